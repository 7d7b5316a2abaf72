"""A worker whose registry holds coroutine tasks beside plain functions:
the plain jobs run to the end, whatever holds the worker's threads, each
kind of job runs while every slot of the other kind is busy, and a
coroutine task added to the registry while the worker runs is run."""

import asyncio
import threading
import time

import pytest

from tovrin import serialization
from worker_helpers import ended, eventually, run_until, wait_for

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


# The worker of the tests where every slot of one kind is busy: its task
# threads and async slots, and the jobs of the other kind run meanwhile.
THREADS, ASYNC_SLOTS, JOBS = 4, 10, 1000


@pytest.mark.parametrize("busy", ["async slots", "task threads"])
def test_jobs_run_while_every_slot_of_the_other_kind_is_busy(make_app_queue,
                                                            busy):
    """Every async slot held by a coroutine that outlasts the jobs (a long
    poll, say), or every task thread by a slow job; then 1,000 instant jobs
    of the other kind: they run as they run on the same worker with nothing
    busy (within twice that time, each the best of two tries, taken in
    turns), not once the busy slots free."""
    q = make_app_queue(workers=THREADS, scheduler_poll_interval_ms=5)
    release = threading.Event()
    holding = []

    @q.task(name="hold_async")
    async def hold_async():
        holding.append(1)
        end = time.monotonic() + 120
        while not release.is_set() and time.monotonic() < end:
            await asyncio.sleep(0.1)

    @q.task(name="hold_sync")
    def hold_sync():
        holding.append(1)
        release.wait(120)

    @q.task(name="noop_sync")
    def noop_sync():
        pass

    @q.task(name="noop_async")
    async def noop_async():
        pass

    if busy == "async slots":
        holder, slots, work = hold_async, ASYNC_SLOTS, "noop_sync"
    else:
        holder, slots, work = hold_sync, THREADS, "noop_async"
    native = q.native

    def run_batch(n):
        """Enqueues `n` jobs of `work`; once they have all completed (a
        minute at most: None otherwise), the seconds from the first start
        to the last end, by their own instants."""
        before = native.stats()["completed"]
        ids = [j.id for j in native.enqueue_batch([work] * n, [PAYLOAD] * n)]
        if not eventually(
                lambda: native.stats()["completed"] >= before + n, 60):
            return None
        jobs = [native.get_job(i) for i in ids]
        return (max(j.completed_at for j in jobs) -
                min(j.started_at for j in jobs)) / 1000

    # Pairs of runs, alone then beside, until the least of each kind meets
    # the bound (a busy machine's pause stretches a run of a fraction of a
    # second), five at most: the fault held every job for the busy ones'
    # whole time, in every pair.
    spans = {"alone": [], "beside": []}
    most_tries = 5

    def bound_met():
        return min(spans["beside"]) <= 2 * min(spans["alone"])

    def drive():
        try:
            run_batch(100)  # the claims' estimates see the attempts first
            for _ in range(most_tries):
                spans["alone"].append(run_batch(JOBS))
                release.clear()
                holding.clear()
                held = [holder.delay().id for _ in range(slots)]
                wait_for(lambda: len(holding) == slots, 60,
                         f"every one of the {busy} to be busy")
                spans["beside"].append(run_batch(JOBS))
                release.set()
                wait_for(lambda: all(native.get_job(i).status == "complete"
                                     for i in held), 60, "the busy ones to end")
                if None in spans["beside"] + spans["alone"] or bound_met():
                    break
        finally:
            release.set()

    driver = threading.Thread(target=drive)
    driver.start()
    try:
        run_until(q, lambda s: not driver.is_alive(), timeout=400,
                  async_concurrency=ASYNC_SLOTS)
    finally:
        driver.join()
    assert None not in spans["beside"], \
        f"the jobs did not run while the {busy} were busy"
    tries = len(spans["beside"])
    assert None not in spans["alone"]
    assert native.stats()["completed"] == 100 + 2 * tries * JOBS + tries * slots
    assert bound_met(), spans
