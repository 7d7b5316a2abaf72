"""A large job on Redis: the worker's peak memory while it runs one, and how
long a stop (SIGTERM, drain 5 s) takes with one waiting, running or just
finished, and what became of the job.

    /usr/bin/python3 bench/large_job_redis.py --url redis://127.0.0.1:PORT/0
        [--rss-mb 120] [--stop-mb 60] [--only rss|stop]

The payload is random bytes. "rss": one worker process runs one job of
--rss-mb and reports its VmHWM (the peak resident size) after, with the
peak of the same process before the job for a base, and the peak over the
payload. "stop": for each case a fresh worker is started and sent SIGTERM
once the job is claimed ("waiting": its task has not started), running
(the task sleeps) or finished (the task returned a moment before); the time
from the signal to the worker's exit, and the job's status afterwards
(Complete, or Running: left for recovery, run again) are reported.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import tovrin  # noqa: E402


def peak_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def make_queue(url, queue_name):
    q = tovrin.Queue(backend="redis", db_url=url,
                     scheduler_poll_interval_ms=20)
    q.bench_url = url

    @q.task(name="large")
    def large(data, mode, marker):
        if mode == "sleep":
            open(marker, "w").close()
            time.sleep(60)
        elif mode == "finish":
            open(marker, "w").close()
        return len(data)

    return q, large


def worker(args):
    q, _ = make_queue(args.url, args.queue)
    base = peak_kb()
    print(f"BASE {base}", flush=True)
    q.run_worker([args.queue], drain_timeout_secs=5)
    print(f"PEAK {peak_kb()}", flush=True)


def start_worker(args, queue):
    return subprocess.Popen(
        [sys.executable, __file__, "--role", "worker", "--url", args.url,
         "--queue", queue], stdout=subprocess.PIPE, text=True)


def status(q, job_id):
    # From the indexes: reading the job would read its whole document.
    def cli(*argv):
        return subprocess.run(["redis-cli", "-u", q.bench_url, *argv],
                              capture_output=True, text=True,
                              check=True).stdout.strip()
    if cli("SISMEMBER", "tovrin:jobs:status:1", job_id) == "1":
        return "running"
    if cli("EXISTS", f"tovrin:archived:{job_id}") == "1":
        return "complete" if cli("SISMEMBER", "tovrin:archived:status:2",
                                 job_id) == "1" else "archived"
    return "pending" if cli("EXISTS", f"tovrin:job:{job_id}") == "1" \
        else "missing"


def rss(args):
    queue = f"rss-{os.getpid()}"
    q, large = make_queue(args.url, queue)
    payload = os.urandom(args.rss_mb << 20)
    job = q.native.enqueue("large", tovrin_args(payload, "", ""), queue=queue)
    del payload
    proc = start_worker(args, queue)
    base = int(proc.stdout.readline().split()[1])
    deadline = time.monotonic() + 600
    while status(q, job.id) != "complete":
        if time.monotonic() > deadline:
            sys.exit("the job did not complete in 10 minutes")
        time.sleep(0.2)
    proc.send_signal(signal.SIGTERM)
    out = proc.communicate(timeout=120)[0]
    peak = int(out.split("PEAK")[1].split()[0])
    mb = args.rss_mb
    print(f"rss: {mb} MB job: peak {peak / 1024:.0f} MB (base {base / 1024:.0f}"
          f" MB before the job); {peak / 1024 / mb:.1f}x the payload,"
          f" {(peak - base) / 1024 / mb:.1f}x above the base")


def tovrin_args(payload, mode, marker):
    from tovrin import serialization
    return serialization.dumps_payload((payload, mode, marker), {})


def stop_case(args, case):
    queue = f"stop-{case}-{os.getpid()}"
    q, _ = make_queue(args.url, queue)
    with tempfile.TemporaryDirectory() as tmp:
        marker = os.path.join(tmp, "marker")
        mode = {"waiting": "sleep", "running": "sleep",
                "finished": "finish"}[case]
        payload = os.urandom(args.stop_mb << 20)
        job = q.native.enqueue("large", tovrin_args(payload, mode, marker),
                               queue=queue)
        del payload
        proc = start_worker(args, queue)
        proc.stdout.readline()
        deadline = time.monotonic() + 600
        if case == "waiting":
            # Claimed (Running in the store) before its task has started.
            while status(q, job.id) != "running" or os.path.exists(marker):
                if time.monotonic() > deadline or os.path.exists(marker):
                    break
                time.sleep(0.005)
        else:
            while not os.path.exists(marker):
                if time.monotonic() > deadline:
                    sys.exit("the task did not start in 10 minutes")
                time.sleep(0.005)
            if case == "finished":
                time.sleep(0.05)
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=900)
        took = time.monotonic() - started
        print(f"stop, job {case}: {took:.1f} s from SIGTERM to exit;"
              f" the job is then {status(q, job.id)}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", default="main")
    parser.add_argument("--url", default=os.environ.get(
        "TOVRIN_TEST_REDIS_URL", "redis://127.0.0.1:6379/0"))
    parser.add_argument("--queue", default="default")
    parser.add_argument("--rss-mb", type=int, default=120)
    parser.add_argument("--stop-mb", type=int, default=60)
    parser.add_argument("--only", choices=["rss", "stop"])
    args = parser.parse_args()
    if args.role == "worker":
        worker(args)
        return
    if args.only in (None, "stop"):
        for case in ("waiting", "running", "finished"):
            stop_case(args, case)
    if args.only in (None, "rss"):
        rss(args)


if __name__ == "__main__":
    main()
