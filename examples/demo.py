"""A worker processing real jobs: the example a new user would copy.

Registers three tasks (one that always succeeds, one that fails now and
then and is retried, one that always fails and ends in the dead letters),
enqueues a batch of jobs into the default SQLite file, then runs a worker
until every job has ended, showing progress, and prints a summary: the
jobs/s counts the time the worker had jobs to run, and the seconds when the
last retries only waited out their back-off are shown apart. The
worker's log (its warnings, and each failed attempt with its traceback)
goes to .tovrin/demo.log, so the terminal shows the progress alone.

    PYTHONPATH=. /usr/bin/python3 examples/demo.py [number of jobs]
"""

import logging
import random
import sys
import threading
import time

import tovrin

LOG_FILE = ".tovrin/demo.log"

queue = tovrin.Queue(".tovrin/tovrin.db")
retried = 0


# Each task is named: a worker and the programs that enqueue for it must
# agree on the names, and a function of a script run as __main__ would
# otherwise be named "__main__.resize_image" in this process alone.
@queue.task(name="demo.resize_image", max_retries=3,
            retry_delays=[0.05, 0.1, 0.2])
def resize_image(width: int, height: int) -> dict:
    """A task that succeeds: the work an application would do."""
    return {"pixels": width * height}


@queue.task(name="demo.call_flaky_service", max_retries=5, retry_delays=[0.05])
def call_flaky_service(request_id: int) -> str:
    """A task that fails one time in three and is retried."""
    if random.random() < 1 / 3:
        raise ConnectionError(f"service unavailable for request {request_id}")
    return f"ok {request_id}"


@queue.task(name="demo.parse_corrupt_file", max_retries=1,
            retry_delays=[0.05])
def parse_corrupt_file(name: str) -> None:
    """A task that always fails: it ends in the dead letters."""
    raise ValueError(f"{name} is not a valid file")


@queue.on(tovrin.EventType.JOB_RETRYING)
def count_retry(event, payload):
    global retried
    retried += 1


def ended_jobs(stats: dict) -> int:
    return stats["completed"] + stats["dead"] + stats["cancelled"]


class Watch:
    """Prints progress and stops the worker once every job has ended.

    The file keeps the jobs of earlier runs: only what ended since
    ``before`` (the counts taken before this run enqueued) is this run's.
    ``waited`` adds up the seconds during which jobs were pending but none
    ran: failed attempts waiting out their retry back-off (up to 16 s for
    call_flaky_service's last retries), when the worker has nothing to do.
    """

    def __init__(self, total: int, before: dict) -> None:
        self.total = total
        self.before = before
        self.waited = 0.0
        self.done = threading.Event()

    def run(self) -> None:
        last = time.monotonic()
        width = 0
        while not self.done.is_set():
            stats = queue.native.stats()
            now = time.monotonic()
            ended = ended_jobs(stats) - ended_jobs(self.before)
            backing_off = (stats["running"] == 0 and stats["pending"] > 0
                           and ended > 0)
            if backing_off:
                self.waited += now - last
            last = now
            line = (f"{ended}/{self.total} done, {stats['running']} running, "
                    f"{retried} retries")
            if backing_off:
                line += (f", {stats['pending']} waiting out a retry back-off "
                         f"({self.waited:.0f} s so far)")
            # Pad over the end of a longer line printed before.
            width = max(width, len(line))
            print(f"\r{line:<{width}}", end="", flush=True)
            if stats["pending"] == 0 and stats["running"] == 0:
                queue.native.request_shutdown()
                return
            self.done.wait(0.2)


def main() -> None:
    total = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    # The queue made .tovrin/; this run's log replaces the last run's.
    logging.basicConfig(
        filename=LOG_FILE, filemode="w", level=logging.WARNING,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    before = queue.native.stats()
    kinds = [(resize_image, lambda i: (640 + i, 480)),
             (call_flaky_service, lambda i: (i,)),
             (parse_corrupt_file, lambda i: (f"upload-{i}.csv",))]
    for i in range(total):
        # Mostly successes, some flaky calls, a few corrupt files.
        task, args = kinds[0 if i % 10 < 7 else 1 if i % 10 < 9 else 2]
        task.delay(*args(i))
    print(f"enqueued {total} jobs into .tovrin/tovrin.db; the worker logs to "
          f"{LOG_FILE}")
    started = time.monotonic()
    watch = Watch(total, before)
    watcher = threading.Thread(target=watch.run)
    watcher.start()
    try:
        queue.run_worker()
    finally:
        watch.done.set()
        watcher.join()
    elapsed = time.monotonic() - started
    after = queue.native.stats()
    completed = after["completed"] - before["completed"]
    dead = after["dead"] - before["dead"]
    # The rate counts the time the worker had jobs to run, not the back-offs.
    working = max(elapsed - watch.waited, 1e-3)
    print(f"\ncompleted {completed}, retried {retried}, dead {dead}, "
          f"{(completed + dead) / working:.0f} jobs/s over {working:.1f} s "
          "of work")
    if watch.waited >= 0.1:
        print(f"and {watch.waited:.1f} s waiting out retry back-offs with "
              "nothing to run")
    print(f"the failed attempts, with their tracebacks, are in {LOG_FILE}")


if __name__ == "__main__":
    main()
