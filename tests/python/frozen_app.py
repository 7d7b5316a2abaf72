"""A worker process for the tests of a worker frozen inside a transaction.

    TOVRIN_TEST_STORE=<json options> TOVRIN_TEST_LOG=<file> TOVRIN_TEST_WORKER_ID=<id> python frozen_app.py

Runs a worker with four task threads for ``work`` (sleeps its pause),
``beat`` (the periodic task), ``until_cancelled`` (runs until its cancel is
asked for) and ``one_at_a_time`` (at most one running in the store). Each
task appends "<job id> <worker id> <wall time> <attempt> <task>" to the log
as it starts (one short O_APPEND write, so concurrent lines never
interleave). TOVRIN_TEST_QUEUES names the queues it serves (comma-separated,
default "default"); TOVRIN_TEST_DEAD_AFTER_MS shortens the dead-worker
window; TOVRIN_TEST_IDLE_TRANSACTION_MS sets how long the server lets its
sessions sit idle in a transaction; TOVRIN_TEST_STOP_AFTER makes it stop
itself (SIGSTOP) right after the first statement holding that SQL text
that it runs inside a transaction.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))

import tovrin  # noqa: E402
import tovrin.context  # noqa: E402

STORE = json.loads(os.environ["TOVRIN_TEST_STORE"])
WORKER_ID = os.environ["TOVRIN_TEST_WORKER_ID"]
DEAD_AFTER_MS = int(os.environ.get("TOVRIN_TEST_DEAD_AFTER_MS", "0"))
if DEAD_AFTER_MS:
    tovrin._tovrin.TEST_set_worker_dead_after_ms(DEAD_AFTER_MS)
    tovrin._tovrin.TEST_set_worker_heartbeat_ms(max(DEAD_AFTER_MS // 10, 1))
if "TOVRIN_TEST_IDLE_TRANSACTION_MS" in os.environ:
    tovrin._tovrin.TEST_set_pg_idle_transaction_ms(
        int(os.environ["TOVRIN_TEST_IDLE_TRANSACTION_MS"]))
if "TOVRIN_TEST_STOP_AFTER" in os.environ:
    tovrin._tovrin.TEST_stop_in_transaction_after(
        os.environ["TOVRIN_TEST_STOP_AFTER"])

queue = tovrin.Queue(**STORE, workers=4, scheduler_poll_interval_ms=5,
                     scheduler_reap_interval=int(
                         os.environ.get("TOVRIN_TEST_REAP_INTERVAL", "20")))


def note_start(task: str) -> None:
    job = tovrin.context.current_job()
    line = f"{job.job_id} {WORKER_ID} {time.time():.3f} {job.retry_count} {task}\n"
    fd = os.open(os.environ["TOVRIN_TEST_LOG"],
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


@queue.task(name="work", max_retries=5)
def work(pause: float) -> None:
    note_start("work")
    time.sleep(pause)


@queue.task(name="beat", max_retries=5)
def beat() -> None:
    note_start("beat")


@queue.task(name="until_cancelled", max_retries=5, queue="solo")
def until_cancelled() -> None:
    note_start("until_cancelled")
    end = time.monotonic() + 120
    while time.monotonic() < end:
        tovrin.context.raise_if_cancelled()
        time.sleep(0.01)


@queue.task(name="one_at_a_time", max_retries=5, queue="solo",
            max_concurrent=1)
def one_at_a_time(pause: float) -> None:
    note_start("one_at_a_time")
    time.sleep(pause)


if __name__ == "__main__":
    queues = os.environ.get("TOVRIN_TEST_QUEUES", "default").split(",")
    queue.run_worker(queues, worker_id=WORKER_ID)
