"""A large job's whole-document paths on Redis: its move to the dead
letters and what reads and retries a dead letter, a debounced enqueue that
slides it, the keyed enqueues that make a large new job, and the counts of
another namespace beside it once completed; each beside a worker of 4
threads running a small job every 50 ms and another client that PINGs the
server every 20 ms.

    TOVRIN_TEST_REDIS_URL=redis://... python bench/large_moves.py [--mb 60]
        [--paths dead-letter,slide,slide-replace,debounce-new,unique-new,
                 namespace-counts]

Prints, per path: the time from the large job's failure to its dead letter
(then the time of `dead_letters`, `dead_letters_by_task` and `retry_dead`
on it), or of the enqueue's call, or of `stats`, `stats_by_queue` and
`stats_all_queues` in a namespace of no jobs beside the completed large
job and 5,500 small archived ones of the default namespace (and the bytes
the server sent for each); for each timed step the PINGing client's
longest wait ("held": the server held every client that long) and the
longest command of the server's slow log; the longest and median
small-job wait from enqueue to start, and the worker's peak RSS (VmHWM)
over the payload; for a slide also this process's peak growth during the
call. Uses the test suite's worker app (tests/python/stop_app.py);
flushes the database and sets the server's slow-log threshold: give it a
server of its own.
"""

import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, TESTS)

import stop_app  # noqa: E402
from redis_server import Pinger  # noqa: E402
from tovrin._tovrin import PyQueue  # noqa: E402


def peak(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    return 0


def waits(log):
    return [float(w[1]) for w in stop_app.logged(log) if w[0] == "waited"]


def cli(url, *args):
    return subprocess.run(["redis-cli", "-u", url, *args], check=True,
                          capture_output=True, text=True).stdout


def sent_bytes(url):
    """The bytes the server has sent its clients."""
    return int(cli(url, "INFO", "stats").split(
        "total_net_output_bytes:")[1].split()[0])


class Held:
    """Times steps; for each, the PINGing client's longest wait and the
    slow log's longest command (over 10 ms)."""

    def __init__(self, url, out):
        self.url, self.out = url, out
        cli(url, "CONFIG", "SET", "slowlog-log-slower-than", "10000")
        self.pinger = Pinger(urlparse(url).port,
                             tempfile.mktemp(suffix=".pings"))

    @contextlib.contextmanager
    def step(self, name):
        cli(self.url, "SLOWLOG", "RESET")
        began = time.monotonic()
        yield
        ended = time.monotonic()
        slow = json.loads(cli(self.url, "--json", "SLOWLOG", "GET", "1000"))
        self.out[f"{name}_s"] = round(ended - began, 3)
        self.out[f"{name}_held_s"] = round(self.pinger.worst(began, ended), 3)
        longest = max(slow, key=lambda e: e[2], default=None)
        self.out[f"{name}_longest_command"] = (
            f"{longest[3][0]} {longest[2] / 1e6:.3f} s" if longest else "")

    def close(self):
        self.pinger.stop()


def run(path, mb, url):
    cli(url, "FLUSHDB")
    store = {"backend": "redis", "db_url": url}
    log = tempfile.mktemp(suffix=".log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    env = dict(os.environ, TOVRIN_TEST_STORE=json.dumps(store),
               TOVRIN_TEST_THREADS="4",
               PYTHONPATH=os.pathsep.join([os.path.join(HERE, ".."), TESTS]))
    proc = subprocess.Popen([sys.executable, os.path.join(TESTS, "stop_app.py")],
                            env=env, stderr=subprocess.DEVNULL)
    halt = threading.Event()
    sent = [0]

    def produce():
        while not halt.is_set():
            app.stamp.delay(log, time.time())
            sent[0] += 1
            time.sleep(0.05)

    size = mb << 20
    out = {"path": path}
    held = Held(url, out)
    try:
        app.stamp.delay(log, time.time())
        while not waits(log):
            time.sleep(0.02)
        producer = threading.Thread(target=produce)
        producer.start()
        if path == "dead-letter":
            app.carry_fail.delay(log, os.urandom(size), False)
            while native.stats()["running"] + native.stats()["dead"] == 0:
                time.sleep(0.01)
            with held.step("failure_to_dead_letter"):
                while native.stats()["dead"] == 0:
                    time.sleep(0.01)
            with held.step("dead_letters"):
                entry = native.dead_letters(limit=10)[0]
            with held.step("dead_letters_by_task"):
                native.dead_letters_by_task("carry_fail", limit=10)
            with held.step("retry_dead"):
                native.retry_dead(entry["id"])
        elif path == "namespace-counts":
            big = app.carry_once.delay(log, os.urandom(size), 0)
            while cli(url, "EXISTS", f"tovrin:archived:{big.id}").strip() != "1":
                time.sleep(0.05)
            for _ in range(5500):  # never due: the worker leaves them
                native.cancel_job(
                    native.enqueue("carry", b"x", delay_seconds=3600).id)
            other = PyQueue(backend="redis", db_url=url, namespace="zz")
            for name, count in [
                    ("stats", other.stats),
                    ("stats_by_queue", lambda: other.stats_by_queue("default")),
                    ("stats_all_queues", other.stats_all_queues)]:
                before = sent_bytes(url)
                with held.step(name):
                    count()
                out[f"{name}_sent_bytes"] = sent_bytes(url) - before
        elif path in ("debounce-new", "unique-new"):
            key = ({"debounce_key": "k", "debounce_window_ms": 3_600_000,
                    "debounce_max_wait_ms": 7_200_000}
                   if path == "debounce-new" else {"unique_key": "k"})
            data = os.urandom(size)
            with held.step("enqueue"):
                native.enqueue("carry", data, delay_seconds=3600, **key)
        else:
            window = {"debounce_key": "k", "debounce_window_ms": 3_600_000,
                      "debounce_max_wait_ms": 7_200_000,
                      "debounce_replace_payload": path == "slide-replace"}
            native.enqueue("carry", os.urandom(size), **window)
            later = os.urandom(size) if path == "slide-replace" else b"x"
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = peak(os.getpid())
            with held.step("slide_call"):
                native.enqueue("carry", later, **window)
            out["slide_growth_x"] = round((peak(os.getpid()) - before) / size, 2)
        time.sleep(1)
        halt.set()
        producer.join()
        while len(waits(log)) < sent[0] + 1:
            time.sleep(0.05)
        w = waits(log)
        out["small_wait_max_s"] = round(max(w), 2)
        out["small_wait_median_s"] = round(statistics.median(w), 3)
        out["worker_peak_x"] = round(peak(proc.pid) / size, 2)
    finally:
        halt.set()
        held.close()
        proc.terminate()
        proc.wait()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mb", type=int, default=60)
    p.add_argument("--paths", default="dead-letter,slide,slide-replace,"
                                      "debounce-new,unique-new,"
                                      "namespace-counts")
    args = p.parse_args()
    url = os.environ["TOVRIN_TEST_REDIS_URL"]
    for path in args.paths.split(","):
        load = os.getloadavg()[0]
        print(json.dumps({**run(path, args.mb, url), "load": load}),
              flush=True)


if __name__ == "__main__":
    main()
