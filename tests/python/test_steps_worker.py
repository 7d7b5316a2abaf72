"""Durable steps in a worker run: a retried job replays its recorded steps
instead of repeating their side effects, a changed step order stops the job
with the divergence error, and a durable sleep ends the attempt and wakes
the job at its deadline without using up a retry."""

import time

import pytest

import tovrin
from tovrin import steps
from worker_helpers import ended, run_until


class Counter:
    """Counts calls per name in a file, the way a side effect would leave
    a trace outside the process."""

    def __init__(self, path):
        self.path = path
        path.write_text("")

    def bump(self, name):
        with open(self.path, "a") as f:
            f.write(name + "\n")

    def counts(self):
        names = self.path.read_text().split()
        return {n: names.count(n) for n in set(names)}


@pytest.fixture
def q(make_app_queue):
    return make_app_queue(scheduler_poll_interval_ms=5)


@pytest.fixture
def counter(tmp_path):
    return Counter(tmp_path / "effects.txt")


def test_a_retried_job_replays_its_steps_instead_of_repeating_them(q, counter):
    @q.task(max_retries=3, retry_delays=[0.01])
    def checkout(order):
        def quote():
            counter.bump("quote")
            return {"order": order, "price": 42}

        def charge():
            counter.bump("charge")
            return f"charged-{order}"

        priced = steps.run("quote", quote)
        receipt = steps.run("charge", charge, key=order)
        counter.bump("attempt")
        if tovrin.current_job().retry_count < 2:
            raise RuntimeError("the mail server is down")
        return [priced["price"], receipt, steps.idempotency_key(f"charge:{order}")]

    job = checkout.delay("o-17")
    stats = run_until(q, ended(1))
    assert stats["completed"] == 1
    assert counter.counts() == {"quote": 1, "charge": 1, "attempt": 3}
    assert q.result(job.id) == [42, "charged-o-17", f"{job.id}:charge:o-17"]


def test_a_step_that_raises_records_nothing_and_runs_again(q, counter):
    @q.task(max_retries=2, retry_delays=[0.01])
    def flaky():
        def call():
            counter.bump("call")
            if tovrin.current_job().retry_count == 0:
                raise ConnectionError("refused")
            return "ok"
        return steps.run("call", call)

    job = flaky.delay()
    run_until(q, ended(1))
    assert counter.counts() == {"call": 2}
    assert q.result(job.id) == "ok"


def test_a_changed_step_order_dead_letters_the_job_with_the_divergence(q, counter):
    @q.task(max_retries=5, retry_delays=[0.01])
    def reorder():
        first = "fetch" if tovrin.current_job().retry_count == 0 else "load"
        steps.run(first, lambda: counter.bump(first))
        if tovrin.current_job().retry_count == 0:
            raise RuntimeError("retry me")

    job = reorder.delay()
    stats = run_until(q, ended(1))
    assert stats["dead"] == 1
    stored = q.native.get_job(job.id)
    assert stored.retry_count == 1  # the divergence is not retried
    assert "StepDivergedError" in stored.error
    assert "step 0 was 'fetch#0', now 'load#0'" in stored.error
    assert counter.counts() == {"fetch": 1}


def test_a_durable_sleep_wakes_the_job_at_its_deadline(q, counter):
    @q.task(max_retries=0)
    def remind():
        counter.bump("before")
        steps.run("send", lambda: counter.bump("send") or time.time())
        steps.sleep(0.4)
        counter.bump("after")
        return time.time()

    job = remind.delay()
    started = time.time()
    stats = run_until(q, ended(1))
    assert stats["completed"] == 1
    # The attempt that slept and the one that woke; no retry was used.
    assert counter.counts() == {"before": 2, "send": 1, "after": 1}
    stored = q.native.get_job(job.id)
    assert stored.retry_count == 0
    assert q.result(job.id) - started >= 0.4


def test_a_durable_sleep_survives_a_retry(q, counter):
    @q.task(max_retries=2, retry_delays=[0.01])
    def wait_then_fail_once():
        counter.bump("ran")
        steps.sleep(0.3, name="cool_down")
        counter.bump("woke")
        if tovrin.current_job().retry_count == 0:
            raise RuntimeError("fails after waking")
        return "done"

    job = wait_then_fail_once.delay()
    run_until(q, ended(1))
    # The retry found the deadline recorded and passed: it did not sleep
    # again, so the job took one sleep, not two: three runs (the one that
    # slept, the one that woke and failed, the retry), where a second
    # sleep would have ended the retry once more.
    assert counter.counts() == {"ran": 3, "woke": 2}
    assert q.result(job.id) == "done"


def test_steps_outside_a_worker_just_run(counter):
    assert steps.run("plain", lambda: counter.bump("plain") or 7) == 7
    steps.sleep(0)
    with pytest.raises(steps.StepError):
        steps.run("bad#name", lambda: None)
    assert counter.counts() == {"plain": 1}


def test_a_coroutine_task_replays_its_steps_too(q, counter):
    @q.task(max_retries=2, retry_delays=[0.01])
    async def fetch_async():
        value = steps.run("fetch", lambda: counter.bump("fetch") or "v")
        if tovrin.current_job().retry_count == 0:
            raise RuntimeError("retry me")
        return value

    job = fetch_async.delay()
    run_until(q, ended(1))
    assert counter.counts() == {"fetch": 1}
    assert q.result(job.id) == "v"
