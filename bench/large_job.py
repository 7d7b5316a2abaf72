"""What one large job costs the jobs around it: a job of --mb megabytes of
random bytes is enqueued, then a stream of small jobs (--rate a second for
--seconds), and one worker process (--threads task threads, or a prefork
pool of that many children with --prefork) runs them all. Each small job
records how long after its enqueue it started; the script prints the
largest and the median of those waits, how long the large job took from
its enqueue to its end, the worker's peak RSS (VmHWM) and that peak over
the payload's size. The large job hashes its bytes; the script checks the
hash, and that it ran as often as it should (once, twice with --fail-once).

--fail-once: the large job fails its first attempt and is retried.
--progress N: the large job writes its progress N times (the longest write
is printed).
--stop-after S: the worker gets SIGTERM S seconds after the large job
started (drain budget 5 s); prints how long the stop took and what the
store holds of the large job then.

The store: a fresh SQLite file, a throwaway schema of $TOVRIN_TEST_PG_URL,
or the Redis database of $TOVRIN_TEST_REDIS_URL (emptied first and after).

    /usr/bin/python3 bench/large_job.py --backend sqlite|postgres|redis
        [--mb 60] [--rate 20] [--seconds 20] [--threads 4] [--prefork]
        [--fail-once] [--progress N] [--stop-after S]
"""
import argparse
import hashlib
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import tovrin  # noqa: E402
import tovrin.context  # noqa: E402


def store_options(spec):
    kind, _, rest = spec.partition(":")
    if kind == "pg":
        return {"backend": "postgres", "db_url": os.environ["TOVRIN_TEST_PG_URL"],
                "schema": rest}
    if kind == "redis":
        return {"backend": "redis", "db_url": os.environ["TOVRIN_TEST_REDIS_URL"]}
    return {"db_path": rest}


def make_queue(spec, threads=4, prefork=False):
    options = dict(store_options(spec), scheduler_poll_interval_ms=20,
                   workers=threads)
    queue = tovrin.Queue(**options)
    marks = os.environ.get("BENCH_MARKS", "")

    @queue.task(name="big", max_retries=3)
    def big(data, fail_once, progress):
        with open(marks + ".started", "a") as f:
            f.write(f"{time.time()}\n")
        for i in range(progress):
            began = time.monotonic()
            tovrin.context.report_progress(int(100 * (i + 1) / progress))
            with open(marks + ".progress", "a") as f:
                f.write(f"{time.monotonic() - began}\n")
        if fail_once and not os.path.exists(marks + ".failed"):
            open(marks + ".failed", "w").close()
            raise RuntimeError("failing the first attempt")
        return hashlib.sha256(data).hexdigest()

    @queue.task(name="small")
    def small(enqueued_at):
        return time.time() - enqueued_at

    return queue, big, small


def flush_redis():
    subprocess.run(["redis-cli", "-u", os.environ["TOVRIN_TEST_REDIS_URL"],
                    "FLUSHDB"], check=True, capture_output=True)


def peak_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def worker_main(spec, threads, prefork):
    queue, _, _ = make_queue(spec, threads, prefork)
    queue.run_worker(drain_timeout_secs=5,
                     pool="prefork" if prefork else None)


def start_worker(args, spec, marks):
    env = dict(os.environ, BENCH_MARKS=marks)
    cmd = [sys.executable, __file__, "--role", "worker", "--spec", spec,
           "--threads", str(args.threads)]
    if args.prefork:
        cmd.append("--prefork")
    return subprocess.Popen(cmd, env=env)


def watch_peak(proc, peak):
    """The largest VmHWM of the worker and its children seen so far."""
    pids = [proc.pid]
    try:
        pids += [int(p) for p in open(
            f"/proc/{proc.pid}/task/{proc.pid}/children").read().split()]
    except OSError:
        pass
    for pid in pids:
        kb = peak_rss_kb(pid)
        if kb:
            peak[pid] = max(peak.get(pid, 0), kb)


def first_start(marks):
    """When the large job first started, or None before then. The task
    opens the file before it writes the time: an empty file is not yet a
    start."""
    try:
        with open(marks + ".started") as f:
            times = f.read().split()
    except FileNotFoundError:
        return None
    return float(times[0]) if times else None


def one_run(args, spec, marks):
    queue, big, small = make_queue(spec, args.threads)
    data = os.urandom(args.mb << 20)
    digest = hashlib.sha256(data).hexdigest()
    proc = start_worker(args, spec, marks)
    try:
        return measure(args, queue, big, small, data, digest, proc, marks)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def measure(args, queue, big, small, data, digest, proc, marks):
    native = queue.native
    spec_kind = args.backend
    peak = {}
    enqueued = time.time()
    job = big.delay(data, args.fail_once, args.progress)
    del data
    smalls = []
    failed = []
    stop_sent = stopped = None
    t0 = time.monotonic()
    next_at = t0
    while time.monotonic() - t0 < args.seconds:
        watch_peak(proc, peak)
        now = time.monotonic()
        if now >= next_at:
            try:
                smalls.append(small.delay(time.time()).id)
            except RuntimeError as e:  # the store's write lock never came
                failed.append(str(e))
            next_at += 1.0 / args.rate
        started = first_start(marks)
        if (args.stop_after is not None and stop_sent is None
                and started is not None
                and time.time() - started >= args.stop_after):
            stop_sent = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            break
        time.sleep(min(0.005, max(0.0, next_at - time.monotonic())))
    if stop_sent is not None:
        while proc.poll() is None:
            watch_peak(proc, peak)
            time.sleep(0.01)
        stopped = time.monotonic() - stop_sent
    else:
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline:
            watch_peak(proc, peak)
            s = native.stats()
            if s["pending"] == 0 and s["running"] == 0:
                break
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    out = {"backend": spec_kind, "mb": args.mb}
    if failed:
        out["small_enqueues_failed"] = len(failed)
        out["failure"] = failed[0]
    stored = native.get_job(job.id)
    if stop_sent is not None:
        out["stop_s"] = round(stopped, 2)
        out["large_status"] = stored.status if stored else None
        return out
    waits = sorted(queue.result(i) for i in smalls)
    out["small_jobs"] = len(waits)
    out["small_wait_max_s"] = round(waits[-1], 2)
    out["small_wait_median_s"] = round(statistics.median(waits), 3)
    assert stored.status == "complete", stored.status
    assert queue.result(job.id) == digest
    out["large_end_s"] = round(stored.completed_at / 1000 - enqueued, 2)
    runs = len(open(marks + ".started").read().split())
    assert runs == (2 if args.fail_once else 1), runs
    worker_kb = peak.get(proc.pid, 0)
    child_kb = max([kb for pid, kb in peak.items() if pid != proc.pid],
                   default=0)
    out["worker_peak_mb"] = round(worker_kb / 1024, 1)
    if child_kb:
        out["child_peak_mb"] = round(child_kb / 1024, 1)
    out["peak_over_payload"] = round(max(worker_kb, child_kb) / 1024 / args.mb, 2)
    if args.progress:
        writes = [float(x) for x in open(marks + ".progress").read().split()]
        out["progress_write_max_s"] = round(max(writes), 3)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", default="bench")
    parser.add_argument("--spec")
    parser.add_argument("--backend", default="sqlite")
    parser.add_argument("--mb", type=int, default=60)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--prefork", action="store_true")
    parser.add_argument("--fail-once", action="store_true")
    parser.add_argument("--progress", type=int, default=0)
    parser.add_argument("--stop-after", type=float)
    args = parser.parse_args()
    if args.role == "worker":
        worker_main(args.spec, args.threads, args.prefork)
        return
    with tempfile.TemporaryDirectory() as tmp:
        marks = os.path.join(tmp, "marks")
        if args.backend == "postgres":
            spec = "pg:bench_large_" + uuid.uuid4().hex[:8]
        elif args.backend == "redis":
            spec = "redis:"
        else:
            spec = "sqlite:" + os.path.join(tmp, "large.db")
        if args.backend == "redis":
            flush_redis()
        try:
            print(json.dumps(one_run(args, spec, marks)), flush=True)
        finally:
            if args.backend == "redis":
                flush_redis()
            elif args.backend == "postgres":
                subprocess.run(
                    ["psql", os.environ["TOVRIN_TEST_PG_URL"], "-qc",
                     f'DROP SCHEMA IF EXISTS "{spec[3:]}" CASCADE'],
                    check=False)


if __name__ == "__main__":
    main()
