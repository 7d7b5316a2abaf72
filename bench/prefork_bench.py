"""Throughput of a prefork worker (pool="prefork") on a temporary SQLite file.

Prints jobs/s for no-op tasks on 4 children, and for a 20 ms pure-Python CPU
task on 1, 2 and 4 children (ideal: 50 jobs/s per child, as far as the
machine has cores). Each line gives the steady rate, from the first
completion to the last (the jobs' own instants: the scheduler claims its
first jobs before the children have imported the application, so the
first claim would count their start-up), then the rate over the whole
run, which adds the children's start-up.
Run from the source tree: /usr/bin/python3 bench/prefork_bench.py [N]
"""
import os
import sqlite3
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import tovrin  # noqa: E402

APP = "prefork_pool_app"


def run(children, task, args, n):
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        # The children import the app from the tests folder and open this store.
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [ROOT, os.path.join(ROOT, "tests", "python")])
        os.environ["PREFORK_POOL_DB"] = db
        import prefork_pool_app
        q = prefork_pool_app.register(tovrin.Queue(
            db, workers=children, scheduler_poll_interval_ms=5,
            scheduler_batch_size=64))
        t = q._tasks[task]
        for _ in range(n):
            t.delay(*args)

        def watch():
            while True:
                s = q.native.stats()
                if s["completed"] + s["dead"] >= n and s["running"] == 0:
                    break
                time.sleep(0.1)  # a stats() call counts every row: keep it rare
            q.native.request_shutdown()

        watcher = threading.Thread(target=watch)
        start = time.perf_counter()
        watcher.start()
        q.run_worker(pool="prefork", app_path=f"{APP}:queue")
        elapsed = time.perf_counter() - start
        watcher.join()
        done = q.native.stats()["completed"]
        if done != n:
            raise SystemExit(f"only {done} of {n} jobs completed")
        with sqlite3.connect(db) as conn:
            first, last = conn.execute(
                "SELECT MIN(completed_at), MAX(completed_at) FROM archived_jobs"
            ).fetchone()
        return (n - 1) / max((last - first) / 1000, 1e-3), n / elapsed


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    steady, whole = run(4, "noop", (), n)
    print(f"no-op, 4 children:    {steady:8.0f} jobs/s (whole run {whole:.0f})")
    for children in (1, 2, 4):
        jobs = 50 * children * 4  # about 4 s of work per child
        steady, whole = run(children, "spin", (20,), jobs)
        print(f"20 ms CPU, {children} children: {steady:8.1f} jobs/s"
              f" ({steady / (50 * children):.0%} of ideal; whole run"
              f" {whole:.1f}, {whole / (50 * children):.0%})")


if __name__ == "__main__":
    main()
