"""What the write-ahead log's checkpoints cost the enqueue that runs them.

SQLite checkpoints the log in the connection whose commit takes it past
wal_autocheckpoint pages, inside that commit: the enqueue that happens to
cross the line copies the log's pages into the database file and syncs it
before it returns. tovrin's engine hands that checkpoint to a thread of its
own instead. One process on a fresh file:
- tovrin: PyQueue.enqueue one job at a time; prints the percentiles and the
  slowest enqueues with their position (a checkpoint run in the commit
  shows as a stall every ~1,460 calls: 10,000 log pages at 7 a call);
- the engine: the same single-row autocommit INSERT as
  bench/multiproc_enqueue.py, with wal_autocheckpoint at SQLite's default
  (1000), at tovrin's (10000) and off (0, no checkpoint at all: the share
  of the time the checkpoints take).

Run from the source tree:
  /usr/bin/python3 bench/checkpoint_stall.py [--jobs 12000]
"""
import argparse
import os
import sqlite3
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from tovrin import _tovrin  # noqa: E402
from multiproc_enqueue import INSERT, PRAGMAS, time_ordered_id  # noqa: E402

PAYLOAD = b"x" * 64


def summary(lat):
    s = sorted(lat)
    n = len(s)
    stalls = [x for x in lat if x > 0.005]
    return (f"total {sum(lat):6.2f} s  p50 {s[n // 2] * 1e3:6.3f}  "
            f"p99 {s[int(n * .99)] * 1e3:6.2f}  p99.9 {s[int(n * .999)] * 1e3:6.2f}  "
            f"max {s[-1] * 1e3:7.1f} ms;  {len(stalls)} over 5 ms, "
            f"{sum(stalls):5.2f} s in all")


def tovrin_run(jobs):
    with tempfile.TemporaryDirectory() as tmp:
        q = _tovrin.PyQueue(os.path.join(tmp, "a.db"), workers=1)
        perf = time.perf_counter
        lat = []
        for _ in range(jobs):
            t0 = perf()
            q.enqueue("bench", PAYLOAD)
            lat.append(perf() - t0)
    slowest = sorted(sorted(range(jobs), key=lambda i: -lat[i])[:10])
    print("tovrin enqueue:            " + summary(lat))
    print("  slowest (call: ms): " +
          ", ".join(f"{i}: {lat[i] * 1e3:.1f}" for i in slowest))


def engine_run(jobs, autocheckpoint):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "a.db")
        _tovrin.PyQueue(path, workers=1)  # the schema
        conn = sqlite3.connect(path, isolation_level=None)
        for pragma in PRAGMAS:
            conn.execute(pragma)
        conn.execute(f"PRAGMA wal_autocheckpoint = {autocheckpoint}")
        perf = time.perf_counter
        lat = []
        for _ in range(jobs):
            now = int(time.time() * 1000)
            args = (time_ordered_id(), PAYLOAD, now, now)
            t0 = perf()
            conn.execute(INSERT, args)
            lat.append(perf() - t0)
        conn.close()
    print(f"engine, autocheckpoint {autocheckpoint:5d}: " + summary(lat))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=12000)
    args = ap.parse_args()
    print(f"{args.jobs} single enqueues on a fresh file, one process; "
          f"load {os.getloadavg()[0]:.1f}")
    tovrin_run(args.jobs)
    for autocheckpoint in (1000, 10000, 0):
        engine_run(args.jobs, autocheckpoint)


if __name__ == "__main__":
    main()
