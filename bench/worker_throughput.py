"""Jobs/s of one worker process running no-op tasks on a fresh SQLite file.

The jobs are enqueued in one batch by a separate process first, so the
worker's peak RSS is the worker's own. The rate runs from the first claim
to the last completion (the jobs' own started and completed instants).

    /usr/bin/python3 bench/worker_throughput.py [--jobs N] [--kind sync|async]
        [--batch B] [--threads T] [--profile-secs S]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import tovrin  # noqa: E402


def make_queue(path, batch):
    queue = tovrin.Queue(path, scheduler_batch_size=batch,
                         scheduler_poll_interval_ms=5,
                         workers=int(os.environ.get("BENCH_WORKERS", "0")))

    @queue.task(name="noop_sync")
    def noop_sync():
        return None

    @queue.task(name="noop_async")
    async def noop_async():
        return None

    return queue


def enqueue(path, kind, jobs, batch):
    queue = make_queue(path, batch)
    name = f"noop_{kind}"
    payload = queue._serialize_payload(name, (), {})
    chunk = 50_000
    for start in range(0, jobs, chunk):
        n = min(chunk, jobs - start)
        queue.native.enqueue_batch([name] * n, [payload] * n)


def run(path, jobs, batch, threads, concurrency):
    queue = make_queue(path, batch)
    done = threading.Event()

    def watch():
        while not done.is_set():
            stats = queue.native.stats()
            if stats["pending"] == 0 and stats["running"] == 0:
                queue.native.request_shutdown()
                return
            done.wait(0.05)

    watcher = threading.Thread(target=watch)
    started = time.monotonic()
    watcher.start()
    try:
        queue.run_worker(threads=threads, async_concurrency=concurrency)
    finally:
        done.set()
        watcher.join()
    wall = time.monotonic() - started
    stats = queue.native.stats()
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return wall, stats, peak_mb


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=50_000)
    parser.add_argument("--kind", choices=["sync", "async"], default="sync")
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--role", default="main")
    parser.add_argument("--path")
    args = parser.parse_args()

    if args.role == "enqueue":
        enqueue(args.path, args.kind, args.jobs, args.batch)
        return
    if args.role == "worker":
        wall, stats, peak_mb = run(args.path, args.jobs, args.batch,
                                   args.threads, args.concurrency)
        print(f"{stats['completed']} {wall:.6f} {peak_mb:.1f}")
        return

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        common = ["--jobs", str(args.jobs), "--kind", args.kind,
                  "--batch", str(args.batch), "--path", path]
        subprocess.run([sys.executable, __file__, "--role", "enqueue", *common],
                       check=True)
        out = subprocess.run(
            [sys.executable, __file__, "--role", "worker", *common,
             "--threads", str(args.threads),
             "--concurrency", str(args.concurrency)],
            check=True, capture_output=True, text=True).stdout.split()
        completed, wall, peak_mb = int(out[0]), float(out[1]), float(out[2])
        # First claim to last completion, from the archived jobs themselves.
        import sqlite3
        db = sqlite3.connect(path)
        first, last = db.execute(
            "SELECT MIN(s), MAX(c) FROM (SELECT started_at s, completed_at c"
            " FROM jobs UNION ALL SELECT started_at, completed_at"
            " FROM archived_jobs)").fetchone()
        db.close()
    span = (last - first) / 1000 if first is not None and last else wall
    print(f"{args.kind} no-op, batch {args.batch}, threads {args.threads}: "
          f"{completed} jobs, {completed / span:,.0f} jobs/s "
          f"(claim to completion {span:.2f} s; worker run {wall:.2f} s), "
          f"peak RSS {peak_mb:.1f} MB")


if __name__ == "__main__":
    main()
