"""Many processes enqueueing into one SQLite file at once.

Starts N processes (4 and 8 by default), each with its own PyQueue on one
fresh file, each enqueueing one job at a time with a short pause between
enqueues (as a web process does, one per request) for a fixed time. Reports
the total enqueue throughput and the p50, p99, p99.9 and max latency of one
enqueue call (and how many took over 10 ms), measured around the call in the enqueueing process.

Run from the source tree:
  /usr/bin/python3 bench/multiproc_enqueue.py [--procs 4,8] [--seconds 5]
      [--pause-ms 1.0]
"""
import argparse
import multiprocessing as mp
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)


def child(db_path, start_at, seconds, pause_s, out):
    from tovrin import _tovrin

    q = _tovrin.PyQueue(db_path, workers=1, auto_migrate=False)
    payload = b"x" * 64
    latencies = []
    # Everyone starts together, after every process has opened its queue.
    while time.time() < start_at:
        time.sleep(0.001)
    end = time.perf_counter() + seconds
    perf = time.perf_counter
    while True:
        t0 = perf()
        if t0 >= end:
            break
        q.enqueue("bench", payload)
        latencies.append(perf() - t0)
        if pause_s > 0:
            time.sleep(pause_s)
    out.put(latencies)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def run(procs, seconds, pause_ms):
    from tovrin import _tovrin

    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "multi.db")
        q = _tovrin.PyQueue(db_path, workers=1)  # migrates the fresh file
        del q
        ctx = mp.get_context("spawn")
        out = ctx.Queue()
        start_at = time.time() + 1.5 + 0.1 * procs
        ps = [
            ctx.Process(target=child, args=(db_path, start_at, seconds, pause_ms / 1000.0, out))
            for _ in range(procs)
        ]
        for p in ps:
            p.start()
        results = [out.get(timeout=seconds + 120) for _ in ps]
        for p in ps:
            p.join()
        check = _tovrin.PyQueue(db_path, workers=1)
        stored = check.stats().get("pending", None) if hasattr(check, "stats") else None
    lat = sorted(x for r in results for x in r)
    total = len(lat)
    return {
        "procs": procs,
        "enqueues": total,
        "stored_pending": stored,
        "rate": total / seconds,
        "p50_ms": percentile(lat, 50) * 1000,
        "p99_ms": percentile(lat, 99) * 1000,
        "p999_ms": percentile(lat, 99.9) * 1000,
        "over_10ms": sum(1 for x in lat if x > 0.010),
        "max_ms": (lat[-1] * 1000) if lat else float("nan"),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--procs", default="4,8")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--pause-ms", type=float, default=1.0)
    args = ap.parse_args()
    print(f"pause between enqueues: {args.pause_ms} ms, {args.seconds} s per run")
    for n in [int(x) for x in args.procs.split(",") if x]:
        r = run(n, args.seconds, args.pause_ms)
        print(
            f"procs={r['procs']:2d}  enqueues={r['enqueues']:7d}  "
            f"stored={r['stored_pending']}  total={r['rate']:9.0f}/s  "
            f"p50={r['p50_ms']:6.3f} ms  p99={r['p99_ms']:7.3f} ms  "
            f"p99.9={r['p999_ms']:7.3f} ms  max={r['max_ms']:8.3f} ms  "
            f"over 10 ms: {r['over_10ms']}"
        )


if __name__ == "__main__":
    main()
