"""An attempt ends when its body returns. What follows (encoding its
result, its outcome's wait behind another's, storing it) is no part of the
body's time: a body that returned within its timeout is never timed out,
however long the rest takes. Every job here has no retry left, so a
timed-out attempt would end it dead."""

import asyncio
import os
import time

import pytest

from worker_helpers import run_until

MB = 1 << 20


class SlowToEncode:
    """A result part whose encoding takes `secs` (a large result's on a busy
    machine), after its body has returned; it decodes to `secs`."""

    def __init__(self, secs):
        self.secs = secs

    def __reduce__(self):
        time.sleep(self.secs)
        return (float, (self.secs,))


@pytest.mark.only_backends("sqlite", "redis")
@pytest.mark.parametrize("kind", ["def", "async def"])
def test_a_result_encoded_past_the_timeout_stands(make_app_queue, kind):
    # A body that returned after 0.8 s of its 1 s timeout with a 40 MB
    # result was failed "job timed out after 1000ms" by the sweep (which
    # comes every turn here) while the result was encoded, its result
    # dropped; with a retry left it ran twice.
    q = make_app_queue(workers=1, scheduler_reap_interval=1,
                       scheduler_poll_interval_ms=20)
    runs = []
    # Made before: the body only waits and returns it.
    result = (os.urandom(40 * MB), SlowToEncode(0.6))

    if kind == "def":
        @q.task(name="big", max_retries=0, timeout=1)
        def big():
            runs.append(1)
            time.sleep(0.8)
            return result
    else:
        @q.task(name="big", max_retries=0, timeout=1)
        async def big():
            runs.append(1)
            await asyncio.sleep(0.8)
            return result

    job = big.delay()
    run_until(q, lambda s: s["completed"] + s["dead"] == 1, timeout=300)
    stored = q.native.get_job(job.id)
    assert (stored.status, stored.retry_count, stored.error) == \
        ("complete", 0, None)
    data, secs = q.result(job.id)
    assert (len(data), secs, runs) == (40 * MB, 0.6, [1])


@pytest.mark.only_backends("sqlite", "redis")
def test_an_outcome_waiting_behind_a_large_result_stands(make_app_queue):
    # Two threads: `quick` returned after 0.4 s of its 1 s timeout while
    # `big`'s 100 MB result was being stored; its outcome waited for that,
    # the sweep came first and failed it, its result dropped.
    q = make_app_queue(workers=2, scheduler_reap_interval=1,
                       scheduler_poll_interval_ms=20)
    runs = []

    data = os.urandom(100 * MB)

    @q.task(name="big", max_retries=0)
    def big():
        runs.append("big")
        return data

    @q.task(name="quick", max_retries=0, timeout=1)
    def quick():
        runs.append("quick")
        time.sleep(0.4)
        return "quick"

    jobs = [big.delay(), quick.delay()]
    run_until(q, lambda s: s["completed"] + s["dead"] == 2, timeout=300)
    assert [(q.native.get_job(j.id).status, q.native.get_job(j.id).retry_count)
            for j in jobs] == [("complete", 0)] * 2
    assert q.result(jobs[1].id) == "quick"
    assert sorted(runs) == ["big", "quick"]
