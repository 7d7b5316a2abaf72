"""Throughput of the Python face on a temporary SQLite file.

Prints enqueue calls/s, batch-enqueued jobs/s and get_job calls/s.
Run from the source tree: /usr/bin/python3 bench/py_enqueue.py [N]
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tovrin import _tovrin  # noqa: E402


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        q = _tovrin.PyQueue(os.path.join(tmp, "bench.db"), workers=1)
        payload = b"x" * 64

        start = time.perf_counter()
        ids = [q.enqueue("bench", payload).id for _ in range(n)]
        enqueue_s = time.perf_counter() - start

        # One call with 100,000 jobs, as a bulk import would make it.
        batch_jobs = 100_000
        names = ["bench"] * batch_jobs
        payloads = [payload] * batch_jobs
        start = time.perf_counter()
        q.enqueue_batch(names, payloads)
        batch_s = time.perf_counter() - start

        start = time.perf_counter()
        for job_id in ids:
            q.get_job(job_id)
        get_s = time.perf_counter() - start

    print(f"enqueue:       {rate(n, enqueue_s):12.0f} calls/s")
    print(f"enqueue_batch: {rate(batch_jobs, batch_s):12.0f} jobs/s")
    print(f"get_job:       {rate(n, get_s):12.0f} calls/s")


if __name__ == "__main__":
    main()
