"""A process runs the workers of one tovrin.Queue at a time: the native
worker finds the queue's serialisers, events and middleware through the
process-wide tovrin.context._queue_ref, so a second queue's run_worker is
refused while the first one's runs, and nothing of the first leaks to the
second."""

import threading

import pytest

import tovrin
from prefork_helpers import wait_for
from tovrin import context
from worker_helpers import ended, run_until


def start_worker(q):
    """Runs q's worker on a thread; returns the thread and what it raised."""
    raised = []

    def run():
        try:
            q.run_worker()
        except BaseException as e:  # noqa: BLE001 - the test reads it
            raised.append(e)

    t = threading.Thread(target=run)
    t.start()
    return t, raised


def test_a_second_queue_is_refused_while_the_first_runs(make_app_queue):
    a = make_app_queue(scheduler_poll_interval_ms=5)
    b = make_app_queue(scheduler_poll_interval_ms=5)
    running, release = threading.Event(), threading.Event()

    @a.task(name="hold")
    def hold():
        running.set()
        release.wait(60)

    for q in (a, b):
        @q.task(name="doomed", max_retries=0)
        def doomed():
            raise ValueError("no")

    dead = {"a": [], "b": []}
    a.on(tovrin.EventType.JOB_DEAD, lambda e, p: dead["a"].append(p["job_id"]))
    b.on(tovrin.EventType.JOB_DEAD, lambda e, p: dead["b"].append(p["job_id"]))

    hold.delay()
    first, first_raised = start_worker(a)
    try:
        assert running.wait(60)
        second, second_raised = start_worker(b)
        second.join(60)
        if second.is_alive():  # it ran: stop it before failing
            b.native.request_shutdown()
            second.join()
            pytest.fail("a second queue's worker ran beside the first")
        (error,) = second_raised
        assert isinstance(error, RuntimeError)
        assert "a worker of another queue" in str(error)
        assert context._queue_ref is a
        # The first worker's events still reach its own handlers.
        job = a._tasks["doomed"].delay()
        assert wait_for(lambda: dead["a"])
        assert dead == {"a": [job.id], "b": []}
    finally:
        release.set()
        a.native.request_shutdown()
        first.join()
    assert first_raised == []
    assert context._queue_ref is None

    # Once the first queue's worker has stopped, the second one runs.
    late = b._tasks["doomed"].delay()
    assert run_until(b, ended(3))["dead"] == 2
    assert dead == {"a": [job.id], "b": [late.id]}
