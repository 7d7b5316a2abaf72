# SPDX-License-Identifier: Apache-2.0
"""AsyncTaskExecutor against a fake result sender and fake job permits:
every coroutine job reports exactly one outcome and lets go of its permit."""

import asyncio
import threading
import time

import cloudpickle
import pytest

from tovrin import context, serialization
from tovrin.async_support.executor import AsyncTaskExecutor, should_retry
from tovrin.exceptions import TaskCancelledError
from tovrin.steps.errors import StepSleepSignal


class FakeSender:
    """Records reports; refuses the first `full` offers as a full channel would."""

    def __init__(self, full=0):
        self.reports = []
        self.full = full
        self.cond = threading.Condition()

    def _offer(self, report):
        with self.cond:
            if self.full > 0:
                self.full -= 1
                return False
            self.reports.append(report)
            self.cond.notify_all()
            return True

    def try_report_success(self, job_id, task_name, result, wall_time_ns):
        if isinstance(result, str):
            raise TypeError("Can't extract `str` to `Vec`")
        return self._offer(("success", job_id, result, wall_time_ns))

    def try_report_failure(self, job_id, task_name, error, retry_count,
                           max_retries, wall_time_ns, should_retry):
        assert type(should_retry) is bool
        return self._offer(("failure", job_id, error, retry_count, max_retries,
                            should_retry))

    def try_report_cancelled(self, job_id, task_name, wall_time_ns):
        return self._offer(("cancelled", job_id))

    def try_report_slept(self, job_id, task_name, wake_at, wall_time_ns):
        return self._offer(("slept", job_id, wake_at))

    def wait_for(self, count, timeout=60):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.reports) >= count, timeout), \
                self.reports
            return list(self.reports)


class FakePermit:
    def __init__(self):
        self.releases = 0

    def release(self):
        self.releases += 1


class FakeQueueRef:
    """The queue reference's decode/encode side, recording the task names."""

    namespace = "ns"

    def __init__(self, filters=None):
        self._task_retry_filters = filters or {}
        self.calls = []

    def _deserialize_payload(self, task_name, payload):
        self.calls.append(("decode", task_name))
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name, value):
        self.calls.append(("encode", task_name))
        return value if isinstance(value, str) else cloudpickle.dumps(value)


def payload(*args, **kwargs):
    return serialization.dumps_payload(args, kwargs)


@pytest.fixture
def make_executor():
    started = []

    def make(registry, queue_ref=None, concurrency=10, sender=None):
        ex = AsyncTaskExecutor(sender or FakeSender(), registry, queue_ref,
                               concurrency, "steps")
        ex.start()
        started.append(ex)
        return ex

    yield make
    for ex in started:
        ex.stop()


def submit(ex, job_id, task, data, permit=None, retry_count=0):
    permit = permit or FakePermit()
    ex.submit_job(job_id, task, data, retry_count, 3, "q", permit)
    return permit


async def add(a, b=0):
    ctx = context.current_job()
    return (a + b, ctx.job_id, ctx.retry_count, ctx.queue, ctx.namespace, ctx.steps)


async def returns_none():
    return None


def test_success_decodes_runs_and_encodes_through_the_queue_ref(make_executor):
    ref = FakeQueueRef()
    ex = make_executor({"add": add, "none": returns_none}, queue_ref=ref)
    p1 = submit(ex, "j1", "add", payload(2, b=3), retry_count=1)
    p2 = submit(ex, "j2", "none", payload())
    reports = sorted(ex._sender.wait_for(2), key=lambda r: r[1])
    kind, job_id, result, wall = reports[0]
    assert (kind, job_id) == ("success", "j1") and wall > 0
    assert cloudpickle.loads(result) == (5, "j1", 1, "q", "ns", "steps")
    assert reports[1][:3] == ("success", "j2", None)
    # None is never encoded.
    assert ref.calls.count(("encode", "none")) == 0
    ex.stop()
    assert (p1.releases, p2.releases) == (1, 1)


async def fails():
    raise ValueError("bad input")


async def cancels():
    raise TaskCancelledError()


async def sleeps():
    raise StepSleepSignal(1234)


class OddSleep(StepSleepSignal, TaskCancelledError):
    pass


async def sleeps_without_int():
    exc = OddSleep(1)
    exc.wake_at = "later"
    raise exc


def sync_task():
    return 41 + 1


@pytest.mark.parametrize("task,expected", [
    (fails, ("failure", "j", True)),
    (cancels, ("cancelled", "j")),
    (sleeps, ("slept", "j", 1234)),
    (sleeps_without_int, ("cancelled", "j")),
])
def test_outcome_classification(make_executor, task, expected):
    ex = make_executor({"t": task})
    permit = submit(ex, "j", "t", payload())
    report = ex._sender.wait_for(1)[0]
    if report[0] == "failure":
        assert "ValueError: bad input" in report[2] and report[3:5] == (0, 3)
        report = report[:2] + report[5:]
    assert report == expected
    ex.stop()
    assert permit.releases == 1


@pytest.mark.parametrize("registry,data,text", [
    ({}, payload(), "KeyError: \"task 't' not registered\""),
    ({"t": add}, cloudpickle.dumps([(), {}]), "is not an instance of 'tuple'"),
    ({"t": add}, cloudpickle.dumps(((), {}, 1)), "got 3-tuple"),
    ({"t": add}, payload(), "TypeError"),  # missing argument
    ({"t": sync_task}, b"garbage", "UnpicklingError"),
])
def test_failures_before_and_around_the_call(make_executor, registry, data, text):
    ex = make_executor(registry)
    permit = submit(ex, "j", "t", data)
    report = ex._sender.wait_for(1)[0]
    assert report[0] == "failure" and text in report[2], report
    ex.stop()
    assert permit.releases == 1


async def text_result():
    return "text"


def test_a_str_encoding_fails_the_attempt(make_executor):
    ex = make_executor({"t": text_result}, queue_ref=FakeQueueRef())
    submit(ex, "j", "t", payload())
    report = ex._sender.wait_for(1)[0]
    assert report[0] == "failure" and "Can't extract `str` to `Vec`" in report[2]


def test_a_plain_function_flagged_async_still_reports(make_executor):
    ex = make_executor({"t": sync_task})
    submit(ex, "j", "t", payload())
    assert cloudpickle.loads(ex._sender.wait_for(1)[0][2]) == 42


def test_full_channel_is_retried_until_accepted(make_executor):
    sender = FakeSender(full=3)
    ex = make_executor({"t": returns_none}, sender=sender)
    permit = submit(ex, "j", "t", payload())
    assert sender.wait_for(1) == [("success", "j", None, sender.reports[0][3])]
    ex.stop()
    assert permit.releases == 1


def test_concurrency_is_bounded(make_executor):
    state = {"now": 0, "peak": 0}
    gate = threading.Event()

    async def slow():
        state["now"] += 1
        state["peak"] = max(state["peak"], state["now"])
        while not gate.is_set():
            await asyncio.sleep(0.001)
        state["now"] -= 1

    ex = make_executor({"t": slow}, concurrency=3)
    for i in range(10):
        submit(ex, f"j{i}", "t", payload())
    deadline = time.monotonic() + 60
    while state["peak"] < 3 and time.monotonic() < deadline:
        time.sleep(0.005)
    time.sleep(0.05)  # give a fourth job the chance to start if the bound leaks
    assert state["peak"] == 3
    gate.set()
    assert len(ex._sender.wait_for(10)) == 10
    assert state["peak"] == 3


def test_concurrency_below_one_counts_as_one(make_executor):
    ex = make_executor({}, concurrency=0)
    assert ex._concurrency == 1


def test_stop_cancels_running_jobs_reports_nothing_and_joins():
    started = threading.Event()

    async def forever():
        started.set()
        await asyncio.sleep(3600)

    sender = FakeSender()
    ex = AsyncTaskExecutor(sender, {"t": forever}, None, 5, None)
    ex.start()
    permits = [submit(ex, f"j{i}", "t", payload()) for i in range(3)]
    assert started.wait(60)
    ex.stop()
    assert not ex._thread.is_alive()
    assert sender.reports == []
    assert [p.releases for p in permits] == [1, 1, 1]
    ex.stop()  # idempotent
    with pytest.raises(RuntimeError, match="stopped, cannot accept jobs"):
        submit(ex, "late", "t", payload())
    with pytest.raises(RuntimeError, match="cannot start"):
        ex.start()


def test_a_job_stopped_before_it_ever_ran_lets_go_of_its_permit():
    sender = FakeSender()
    ex = AsyncTaskExecutor(sender, {"t": returns_none}, None, 5, None)
    ex.start()
    permits = [submit(ex, f"j{i}", "t", payload()) for i in range(20)]
    ex.stop()  # most of these never reach their first step
    assert [p.releases for p in permits] == [1] * 20
    assert len(sender.reports) <= 20


def test_submit_before_start_is_refused():
    ex = AsyncTaskExecutor(FakeSender(), {}, None, 1, None)
    with pytest.raises(RuntimeError, match="new, cannot accept jobs"):
        ex.submit_job("j", "t", b"", 0, 3, "q", FakePermit())
    ex.stop()


def test_non_dict_retry_filters_are_refused():
    ref = FakeQueueRef()
    ref._task_retry_filters = [("t", {})]
    with pytest.raises(TypeError, match="_task_retry_filters must be a dict"):
        AsyncTaskExecutor(FakeSender(), {}, ref, 1, None)


class Flagged(Exception):
    def __init__(self, flag):
        super().__init__()
        self.tovrin_should_retry = flag


@pytest.mark.parametrize("exc,task_filter,expected", [
    (ValueError(), None, True),
    (ValueError(), "not a dict", True),
    (ValueError(), {"dont_retry_on": [ValueError]}, False),
    (KeyError(), {"dont_retry_on": [LookupError]}, False),
    (ValueError(), {"retry_on": [KeyError]}, False),
    (ValueError(), {"retry_on": [ValueError], "dont_retry_on": [ValueError]}, False),
    (ValueError(), {"retry_on": []}, True),
    (ValueError(), {"retry_on": ["not a class", ValueError]}, True),
    (ValueError(), {"retry_on": (KeyError,)}, True),  # not a list: ignored
    (Flagged(False), {"retry_on": [Flagged]}, False),
    (Flagged(True), {"dont_retry_on": [Flagged]}, True),
    (Flagged(0), {"dont_retry_on": [Flagged]}, False),  # not a bool: filters decide
])
def test_retry_decision(exc, task_filter, expected):
    assert should_retry(exc, task_filter) is expected


def test_retry_filters_reach_the_failure_report(make_executor):
    ref = FakeQueueRef({"t": {"dont_retry_on": [ValueError]}})
    ex = make_executor({"t": fails}, queue_ref=ref)
    submit(ex, "j", "t", payload())
    assert ex._sender.wait_for(1)[0][5] is False
