"""Many processes enqueueing into one SQLite file at once.

Starts N processes (4 and 8 by default), each with its own PyQueue on one
fresh file, each enqueueing one job at a time with a short pause between
enqueues (as a web process does, one per request) for a fixed time. Reports
the total enqueue throughput and the p50, p99, p99.9 and max latency of one
enqueue call (and how many took over 10 ms), measured around the call in the
enqueueing process.

The engine's own limit is measured the same way beside it: N processes on a
fresh file of the same schema, each stepping one single-row autocommit INSERT
of the columns tovrin writes (Python's sqlite3, the same pragmas), with the
same pause. Two forms of waiting for the write lock: "engine/ours" retries a
refused insert on the jittered schedule of tovrin's busy wait (busy timeout
0), "engine/sqlite" leaves it to SQLite's own busy handler (busy_timeout
5000). tovrin's rate is printed as a ratio of each.

Run from the source tree:
  /usr/bin/python3 bench/multiproc_enqueue.py [--procs 4,8] [--seconds 5]
      [--pause-ms 1.0] [--no-engine] [--rounds 1]
"""
import argparse
import multiprocessing as mp
import os
import random
import sqlite3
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


PRAGMAS = (
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA temp_store = MEMORY",
    "PRAGMA wal_autocheckpoint = 10000",
)
INSERT = (
    "INSERT INTO jobs (id, queue, task_name, payload, status, priority, "
    "created_at, scheduled_at, retry_count, max_retries, timeout_ms, "
    "cancel_requested, has_deps) VALUES (?, 'bench', 'bench', ?, 0, 0, ?, ?, "
    "0, 3, 300000, 0, 0)"
)


def time_ordered_id():
    # The shape of a UUIDv7 text: rows land at the end of the key's index
    # as tovrin's do.
    ms = int(time.time() * 1000)
    r = random.getrandbits(74)
    h = f"{ms:012x}7{r >> 62:03x}{8 | (r >> 60) & 3:x}{r & ((1 << 60) - 1):015x}"
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def engine_child(db_path, start_at, seconds, pause_s, own_wait, out):
    conn = sqlite3.connect(db_path, isolation_level=None, timeout=5.0,
                           check_same_thread=False)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    if own_wait:
        conn.execute("PRAGMA busy_timeout = 0")
    payload = b"x" * 64
    latencies = []
    while time.time() < start_at:
        time.sleep(0.001)
    perf = time.perf_counter
    end = perf() + seconds
    execute = conn.execute
    while True:
        t0 = perf()
        if t0 >= end:
            break
        now = int(time.time() * 1000)
        args = (time_ordered_id(), payload, now, now)
        attempt = 0
        while True:
            try:
                execute(INSERT, args)
                break
            except sqlite3.OperationalError as e:
                if not own_wait or "locked" not in str(e):
                    raise
            # tovrin's schedule: 100 us growing by 50 us a try up to 2 ms,
            # scaled by a random factor in [0.5, 1.5).
            base = min(100 + 50 * attempt, 2000)
            time.sleep((base / 2 + random.randrange(base)) / 1e6)
            attempt += 1
        latencies.append(perf() - t0)
        if pause_s > 0:
            time.sleep(pause_s)
    out.put(latencies)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def run(procs, seconds, pause_ms, engine=None):
    """engine: None for tovrin, "ours" or "sqlite" for the raw inserts."""
    from tovrin import _tovrin

    with tempfile.TemporaryDirectory() as tmp:
        db_path = os.path.join(tmp, "multi.db")
        q = _tovrin.PyQueue(db_path, workers=1)  # migrates the fresh file
        del q
        ctx = mp.get_context("spawn")
        out = ctx.Queue()
        start_at = time.time() + 1.5 + 0.1 * procs
        if engine is None:
            target, extra = child, ()
        else:
            target, extra = engine_child, (engine == "ours",)
        ps = [
            ctx.Process(target=target,
                        args=(db_path, start_at, seconds, pause_ms / 1000.0) + extra + (out,))
            for _ in range(procs)
        ]
        for p in ps:
            p.start()
        results = [out.get(timeout=seconds + 120) for _ in ps]
        for p in ps:
            p.join()
        stored = sqlite3.connect(db_path).execute("SELECT COUNT(*) FROM jobs").fetchone()[0]
    lat = sorted(x for r in results for x in r)
    total = len(lat)
    return {
        "what": "tovrin" if engine is None else "engine/" + engine,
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
    ap.add_argument("--no-engine", action="store_true")
    ap.add_argument("--rounds", type=int, default=1,
                    help="rounds of every measurement; the best rate is kept")
    args = ap.parse_args()
    print(f"pause between enqueues: {args.pause_ms} ms, {args.seconds} s per run, "
          f"best of {args.rounds}; load {os.getloadavg()[0]:.1f}")
    kinds = [None] if args.no_engine else [None, "ours", "sqlite"]
    for n in [int(x) for x in args.procs.split(",") if x]:
        best = {}
        for _ in range(args.rounds):
            for kind in kinds:
                r = run(n, args.seconds, args.pause_ms, kind)
                if r["enqueues"] != r["stored_pending"]:
                    sys.exit(f"{r['what']}: {r['enqueues']} enqueued, {r['stored_pending']} stored")
                if kind not in best or r["rate"] > best[kind]["rate"]:
                    best[kind] = r
        for kind in kinds:
            r = best[kind]
            print(
                f"{r['what']:14s} procs={r['procs']:2d}  enqueues={r['enqueues']:7d}  "
                f"total={r['rate']:9.0f}/s  "
                f"p50={r['p50_ms']:6.3f} ms  p99={r['p99_ms']:7.3f} ms  "
                f"p99.9={r['p999_ms']:7.3f} ms  max={r['max_ms']:8.3f} ms  "
                f"over 10 ms: {r['over_10ms']}"
            )
        for kind in kinds[1:]:
            print(f"  tovrin / engine/{kind} ({n} procs): "
                  f"{best[None]['rate'] / best[kind]['rate']:.3f}")


if __name__ == "__main__":
    main()
