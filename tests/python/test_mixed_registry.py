"""A worker whose registry holds coroutine tasks beside plain functions:
the plain jobs run to the end, whatever holds the worker's threads, and a
coroutine task added to the registry while the worker runs is run."""

import threading
import time

import pytest

from tovrin import serialization
from worker_helpers import ended, run_until, wait_for

PAYLOAD = serialization.dumps_payload((), {})


def plain():
    # A run of 1000 such jobs on two threads outlives the short dead window.
    time.sleep(0.002)


async def coro():
    return "from a coroutine"


coro._tovrin_is_async = True


def run_native(queue, registry, until, timeout=60):
    """Runs the native worker with `registry` until `until()` holds (the
    test fails when it does not within `timeout` seconds)."""
    stop = threading.Event()
    reached = []

    def watch():
        deadline = time.monotonic() + timeout
        while not stop.is_set() and time.monotonic() < deadline:
            if until():
                reached.append(True)
                break
            stop.wait(0.02)
        queue.request_shutdown()

    watcher = threading.Thread(target=watch)
    queue.begin_run()
    watcher.start()
    try:
        queue.run_worker(registry, [])
    finally:
        stop.set()
        queue.end_run()
        watcher.join()
    assert reached, f"the worker stopped short: {queue.stats()}"


@pytest.mark.parametrize("batch", [1, 256])
def test_plain_jobs_end_beside_a_registered_coroutine_task(
        make_queue, short_dead_window, batch):
    queue = make_queue(scheduler_batch_size=batch,
                       scheduler_poll_interval_ms=20, workers=2)
    queue.enqueue_batch(["plain"] * 1000, [PAYLOAD] * 1000)
    run_native(queue, {"plain": plain, "coro": coro},
               lambda: queue.stats()["completed"] == 1000)
    stats = queue.stats()
    assert (stats["completed"], stats["pending"], stats["running"]) == \
        (1000, 0, 0)


def test_the_package_worker_ends_plain_jobs_beside_a_coroutine_task(
        make_app_queue, short_dead_window):
    q = make_app_queue(scheduler_poll_interval_ms=20, workers=2)

    @q.task
    def add(a, b):
        time.sleep(0.002)
        return a + b

    @q.task
    async def later(x):
        return x

    jobs = [add.delay(i, 1) for i in range(1000)]
    stats = run_until(q, ended(1000))
    assert stats["completed"] == 1000
    assert [q.result(j.id) for j in jobs[:3]] == [1, 2, 3]


def test_a_coroutine_task_added_while_the_worker_runs_is_run(make_queue):
    queue = make_queue(scheduler_poll_interval_ms=20)
    registry = {"plain": plain}
    ids = []

    def add_and_enqueue():
        wait_for(lambda: queue.list_workers(), 30, "the worker to start")
        registry["coro"] = coro
        ids.extend(queue.enqueue("coro", PAYLOAD).id for _ in range(5))

    adder = threading.Thread(target=add_and_enqueue)
    adder.start()
    try:
        run_native(queue, registry,
                   lambda: len(ids) == 5 and all(
                       queue.get_job(i).status not in ("pending", "running")
                       for i in ids))
    finally:
        adder.join()
    assert [queue.get_job(i).status for i in ids] == ["complete"] * 5
    assert {serialization.loads_result(queue.get_job(i).result_bytes)
            for i in ids} == {"from a coroutine"}
