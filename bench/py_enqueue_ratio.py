"""Enqueue through Python against the SQLite engine's own limit.

Each round measures, on fresh files and each side in a fresh process: the
engine control (one INSERT ... SELECT of 100,000 job rows, and single-row
autocommit inserts, both run by bench/enqueue_engine_bench.cc through the
SQLite C API, twice), then PyQueue.enqueue_batch of 100,000 jobs twice and
20,000 PyQueue.enqueue calls. The first run of each process ("cold") finds
all its memory new, which on a virtual machine costs a page fault per page;
the second ("warm") is what a long-running process sees. Prints the median
rates of all rounds and the ratios PyQueue / engine, cold to cold and warm
to warm.

Build the C++ bench first (see bench/CMakeLists.txt), then, from the source
tree:
  /usr/bin/python3 bench/py_enqueue_ratio.py [--rounds 3]
      [--bench build/bench/enqueue_engine_bench]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from tovrin import _tovrin  # noqa: E402

BATCH_JOBS = 100_000
SINGLE_JOBS = 20_000
PAYLOAD = b"x" * 32


def engine_control(bench):
    out = subprocess.run(
        [bench, "--json", "--rounds=2", "--benchmark_filter=engine"],
        check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def py_batch():
    with tempfile.TemporaryDirectory() as tmp:
        q = _tovrin.PyQueue(os.path.join(tmp, "bench.db"), workers=1)
        names = ["noop"] * BATCH_JOBS
        payloads = [PAYLOAD] * BATCH_JOBS
        queues = ["bench"] * BATCH_JOBS
        start = time.perf_counter()
        q.enqueue_batch(names, payloads, queues=queues)
        return BATCH_JOBS / (time.perf_counter() - start)


def py_single():
    with tempfile.TemporaryDirectory() as tmp:
        q = _tovrin.PyQueue(os.path.join(tmp, "bench.db"), workers=1)
        enqueue = q.enqueue
        start = time.perf_counter()
        for _ in range(SINGLE_JOBS):
            enqueue("noop", PAYLOAD, "bench")
        return SINGLE_JOBS / (time.perf_counter() - start)


def measure_in_fresh_process():
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if "--child" in sys.argv:
        cold = py_batch()
        warm = py_batch()
        print(json.dumps({"py_batch_cold": cold, "py_batch_warm": warm,
                          "py_single": py_single()}))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bench", default=os.path.join(ROOT, "build/bench/enqueue_engine_bench"))
    args = ap.parse_args()
    rates = {}
    for r in range(args.rounds):
        for name, both in engine_control(args.bench).items():
            rates.setdefault(name + "_cold", []).append(both[0])
            rates.setdefault(name + "_warm", []).append(both[1])
        for name, rate in measure_in_fresh_process().items():
            rates.setdefault(name, []).append(rate)
        print(f"round {r + 1}: " + "  ".join(f"{k}={v[-1]:.0f}" for k, v in sorted(rates.items())),
              flush=True)
    med = {k: statistics.median(v) for k, v in rates.items()}
    print(f"\nmedian rates (rows/s) over {args.rounds} round(s):")
    for k, v in sorted(med.items()):
        print(f"  {k:20s} {v:12.0f}")
    print("ratios:")
    for kind in ("cold", "warm"):
        b = med[f"py_batch_{kind}"]
        print(f"  py batch ({kind}) / engine bulk (staged, {kind}) "
              f"{b / med[f'engine_bulk_staged_{kind}']:6.3f}")
        print(f"  py batch ({kind}) / engine bulk (CTE, {kind})    "
              f"{b / med[f'engine_bulk_cte_{kind}']:6.3f}")
    print(f"  py single / engine autocommit (warm)          "
          f"{med['py_single'] / med['engine_single_warm']:6.3f}")


if __name__ == "__main__":
    main()
