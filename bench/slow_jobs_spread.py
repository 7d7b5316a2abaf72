"""How evenly slow jobs spread over several worker processes: N jobs of a
fixed length on P worker processes of T threads each, once with the
package's default claim batch and once with batch 1 (a worker that claims
only for a free thread), in the same run, on a fresh SQLite file. The ideal time is
N x length / (P x T); a worker that holds jobs its threads cannot start
yet makes the others idle and the run longer.

    /usr/bin/python3 bench/slow_jobs_spread.py [--jobs 240] [--seconds 0.5]
        [--processes 4] [--threads 2] [--rounds 1]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import tovrin  # noqa: E402


def make_queue(path, batch, threads):
    options = {"workers": threads, "scheduler_poll_interval_ms": 20}
    if batch != "default":
        options["scheduler_batch_size"] = int(batch)
    queue = tovrin.Queue(path, **options)

    @queue.task(name="slow")
    def slow(seconds):
        time.sleep(seconds)

    return queue, slow


def worker(path, batch, threads):
    queue, _ = make_queue(path, batch, threads)
    native = queue.native

    def idle():
        s = native.stats()
        if s["pending"] == 0 and s["running"] == 0:
            native.request_shutdown()
            return True
        return False

    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            if idle():
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        queue.run_worker()
    finally:
        done.set()
        watcher.join()


def one_run(args, batch):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "spread.db")
        queue, slow = make_queue(path, batch, args.threads)
        for _ in range(args.jobs):
            slow.delay(args.seconds)
        started = time.monotonic()
        procs = [subprocess.Popen([sys.executable, __file__, "--role",
                                   "worker", "--path", path, "--batch",
                                   batch, "--threads", str(args.threads)])
                 for _ in range(args.processes)]
        for proc in procs:
            if proc.wait() != 0:
                sys.exit(f"a worker failed with status {proc.returncode}")
        elapsed = time.monotonic() - started
        stats = queue.native.stats()
        if stats["completed"] != args.jobs:
            sys.exit(f"not every job completed: {stats}")
        return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=240)
    parser.add_argument("--seconds", type=float, default=0.5)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--role", default="main")
    parser.add_argument("--path")
    parser.add_argument("--batch", default="default")
    args = parser.parse_args()
    if args.role == "worker":
        worker(args.path, args.batch, args.threads)
        return
    ideal = args.jobs * args.seconds / (args.processes * args.threads)
    for _ in range(args.rounds):
        default = one_run(args, "default")
        one = one_run(args, "1")
        print(f"{args.jobs} jobs of {args.seconds} s on {args.processes} "
              f"workers x {args.threads} threads (ideal {ideal:.1f} s): "
              f"default batch {default:.2f} s, batch 1 {one:.2f} s, "
              f"ratio {default / one:.2f}")


if __name__ == "__main__":
    main()
