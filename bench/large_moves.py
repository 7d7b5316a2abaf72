"""A large job's whole-document paths on Redis: its move to the dead
letters and a debounced enqueue that slides it, each beside a worker of 4
threads running a small job every 50 ms.

    TOVRIN_TEST_REDIS_URL=redis://... python bench/large_moves.py [--mb 60]

Prints, per path: the time from the large job's failure to its dead letter
(or the sliding enqueue's call), the longest and median small-job wait
from enqueue to start, and the worker's peak RSS (VmHWM) over the payload;
for the slide also this process's peak growth during the call. Uses the
test suite's worker app (tests/python/stop_app.py); flushes the database.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, TESTS)

import stop_app  # noqa: E402


def peak(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    return 0


def waits(log):
    return [float(w[1]) for w in stop_app.logged(log) if w[0] == "waited"]


def run(path, mb, url):
    subprocess.run(["redis-cli", "-u", url, "FLUSHDB"], check=True,
                   capture_output=True)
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
            began = time.monotonic()
            while native.stats()["dead"] == 0:
                time.sleep(0.01)
            out["failure_to_dead_letter_s"] = round(time.monotonic() - began, 2)
        else:
            window = {"debounce_key": "k", "debounce_window_ms": 3_600_000,
                      "debounce_max_wait_ms": 7_200_000,
                      "debounce_replace_payload": path == "slide-replace"}
            native.enqueue("carry", os.urandom(size), **window)
            later = os.urandom(size) if path == "slide-replace" else b"x"
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = peak(os.getpid())
            began = time.monotonic()
            native.enqueue("carry", later, **window)
            out["slide_call_s"] = round(time.monotonic() - began, 2)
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
        proc.terminate()
        proc.wait()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mb", type=int, default=60)
    p.add_argument("--paths", default="dead-letter,slide,slide-replace")
    args = p.parse_args()
    url = os.environ["TOVRIN_TEST_REDIS_URL"]
    for path in args.paths.split(","):
        load = os.getloadavg()[0]
        print(json.dumps({**run(path, args.mb, url), "load": load}),
              flush=True)


if __name__ == "__main__":
    main()
