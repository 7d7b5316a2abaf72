# SPDX-License-Identifier: Apache-2.0
"""tovrin.Queue: the task decorator, enqueueing through a real PyQueue,
reading results, events, middleware, and the run_worker wrapper around
the native run (with a fake native side where the build has none yet)."""

import inspect
import logging
import sys

import cloudpickle
import pytest

import tovrin
import tovrin._tovrin as native
from tovrin import context
from tovrin.events import EventType


@pytest.fixture
def q(make_app_queue):
    return make_app_queue(default_retry=5, default_timeout=60)


def test_decorator_options_and_defaults(q):
    @q.task
    def plain(x):
        return x * 2

    @q.task(name="mail.send", queue="mail", max_retries=0, timeout=5,
            rate_limit="10/s", max_concurrent=2, retry_on=ConnectionError,
            dont_retry_on=[ConnectionRefusedError], retry_delays=(1, 2.5))
    async def send(to):
        return to

    assert plain(4) == 8 and plain.__name__ == "plain"
    assert plain.name == f"{__name__}.test_decorator_options_and_defaults.<locals>.plain"
    assert (plain.options.queue, plain.options.max_retries, plain.options.timeout) == \
        ("default", 5, 60)
    assert plain._tovrin_is_async is False and send._tovrin_is_async is True
    o = send.options
    assert (o.name, o.queue, o.max_retries, o.timeout, o.rate_limit,
            o.max_concurrent, o.retry_delays) == \
        ("mail.send", "mail", 0, 5, "10/s", 2, (1.0, 2.5))
    assert q._task_retry_filters == {"mail.send": {
        "retry_on": [ConnectionError], "dont_retry_on": [ConnectionRefusedError]}}
    assert inspect.iscoroutine(c := send("a")) and c.close() is None


@pytest.mark.parametrize("kwargs,error,text", [
    ({"retry_on": "ValueError"}, TypeError, "retry_on must be an exception class"),
    ({"dont_retry_on": [int]}, TypeError, "dont_retry_on must hold exception classes"),
    ({"retry_on": 3}, TypeError, "retry_on must be an exception class or an iterable"),
    ({"max_retries": -1}, ValueError, "max_retries must be non-negative"),
    ({"timeout": 1.5}, TypeError, "timeout must be an int"),
    ({"priority": True}, TypeError, "priority must be an int"),
    ({"queue": ""}, ValueError, "queue must be a non-empty str"),
    ({"name": ""}, ValueError, "name must be a non-empty str"),
    ({"retry_delays": "1,2"}, TypeError, "not a str"),
    # A lone surrogate: the worker could never send the name to the store.
    ({"name": "mail.\udc80send"}, ValueError,
     r"task name 'mail.\\udc80send' cannot be encoded as UTF-8"),
    ({"queue": "q\ud800"}, ValueError,
     r"queue name 'q\\ud800' cannot be encoded as UTF-8"),
    # The worker's own options, judged by its own check at registration.
    ({"rate_limit": "ten per minute"}, ValueError,
     r'^invalid rate_limit "ten per minute" for task .*<lambda>: expected a '
     r'rate like "100/m"$'),
    ({"retry_budget": "0/s"}, ValueError, r'^invalid retry_budget "0/s"'),
    ({"on_excess": "sometimes"}, ValueError, r'^invalid on_excess "sometimes"'),
    ({"max_concurrent": 0}, ValueError, r"^invalid max_concurrent 0 for task"),
    ({"rate_limit": 10}, TypeError, "cannot be converted to 'str'"),
])
def test_decorator_refuses_malformed_options(q, kwargs, error, text):
    with pytest.raises(error, match=text):
        q.task(**kwargs)(lambda: None)
    assert q._tasks == {}


def test_a_refused_option_reads_as_the_worker_would_say_it(q):
    with pytest.raises(ValueError) as at_registration:
        q.task(name="app.x", rate_limit="ten per minute")(lambda: None)
    config = native.PyTaskConfig("app.x", rate_limit="ten per minute")
    with pytest.raises(ValueError) as at_start:
        q.native.run_worker({}, [config])
    assert str(at_registration.value) == str(at_start.value)


def test_a_name_registers_once(q):
    q.task(name="t")(lambda: 1)
    with pytest.raises(ValueError, match="task 't' is already registered"):
        q.task(name="t")(lambda: 2)


def test_delay_enqueues_a_decodable_job(q, sql):
    @q.task(name="add", queue="math", priority=4, max_retries=1, timeout=9)
    def add(a, b):
        return a + b

    job = add.delay(2, b=3)
    stored = q.native.get_job(job.id)
    assert (stored.task_name, stored.queue, stored.priority, stored.max_retries,
            stored.timeout_ms, stored.status) == ("add", "math", 4, 1, 9000, "pending")
    # What a worker will decode, with or without the queue reference.
    assert q._deserialize_payload("add", stored.payload_bytes) == ((2,), {"b": 3})
    assert cloudpickle.loads(stored.payload_bytes) == ((2,), {"b": 3})


def test_delay_of_an_unpicklable_argument_stores_nothing(q):
    import threading

    @q.task(name="t")
    def t(x):
        pass

    with pytest.raises(tovrin.SerializationError):
        t.delay(threading.Lock())
    assert q.native.stats()["pending"] == 0


def finish(sql, job_id, status, result=None, error=None):
    sql.execute("UPDATE jobs SET status = ?, result = ?, error = ?, "
                "completed_at = 1 WHERE id = ?", (status, result, error, job_id))


def test_result_by_job_status(q, sql):
    t = q.task(name="t")(lambda: None)
    job = t.delay()
    with pytest.raises(tovrin.ResultNotReadyError, match="status pending"):
        q.result(job.id)
    finish(sql, job.id, 2, q._serialize_result("t", {"ok": [1, 2]}))
    assert q.result(job.id) == {"ok": [1, 2]}
    finish(sql, job.id, 2, None)
    assert q.result(job.id) is None
    finish(sql, job.id, 4, None, "boom")
    with pytest.raises(tovrin.JobFailedError) as info:
        q.result(job.id)
    assert (info.value.status, info.value.error) == ("dead", "boom")
    finish(sql, job.id, 5)
    with pytest.raises(tovrin.JobFailedError, match="ended cancelled$"):
        q.result(job.id)
    with pytest.raises(tovrin.JobNotFoundError):
        q.result("00000000-0000-7000-8000-000000000000")


def test_events_and_middleware_chain(q):
    seen = []

    @q.on(EventType.JOB_RETRYING)
    def on_retry(event, payload):
        seen.append(payload["job_id"])

    q.on("job.dead", lambda e, p: seen.append(("dead", p["job_id"])))
    q._emit_event(EventType.JOB_RETRYING, {"job_id": "a"})
    q._emit_event(EventType.JOB_DEAD, {"job_id": "b"})
    assert seen == ["a", ("dead", "b")]
    with pytest.raises(ValueError, match="unknown event"):
        q.on("job.finished")

    class Audit(tovrin.Middleware):
        pass

    first, second = Audit(), Audit()
    q.add_middleware(first)
    q.add_middleware(second)
    assert q._get_middleware_chain("any") == (first, second)
    for hook in ("on_timeout", "on_retry", "on_dead_letter", "on_cancel"):
        assert callable(getattr(first, hook))
    with pytest.raises(TypeError, match="instance of a tovrin.Middleware"):
        q.add_middleware(Audit)


class NoRuntimeQueue:
    """A native queue of a build without the worker runtime: it can be
    enqueued into and read, but has no run_worker."""

    def __init__(self):
        self.calls = []

    def begin_run(self):
        self.calls.append("begin_run")

    def end_run(self):
        self.calls.append("end_run")


@pytest.mark.parametrize("missing", ["PyQueue.run_worker", "PyTaskConfig"])
def test_run_worker_without_a_native_runtime_says_so(q, monkeypatch, missing):
    inner = NoRuntimeQueue()
    if missing == "PyQueue.run_worker":
        monkeypatch.setattr(q, "_inner", inner)
    else:
        inner.run_worker = lambda *a, **k: inner.calls.append("run_worker")
        monkeypatch.setattr(q, "_inner", inner)
        monkeypatch.delattr(native, "PyTaskConfig")
    with pytest.raises(NotImplementedError,
                       match=rf"no worker runtime \(missing: {missing}\)"):
        q.run_worker()
    # Refused before anything was registered or started.
    assert inner.calls == []
    assert context._queue_ref is None


class FakeNativeQueue:
    """Stands in for PyQueue's run surface; records the calls in order."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail

    def begin_run(self):
        self.calls.append("begin_run")

    def end_run(self):
        self.calls.append("end_run")

    def run_worker(self, registry, configs, **kwargs):
        self.calls.append(("run_worker", dict(registry), configs, kwargs,
                           context._queue_ref))
        if self.fail:
            raise self.fail


class FakeTaskConfig:
    def __init__(self, **fields):
        self.fields = fields


@pytest.fixture
def fake_native(q, monkeypatch):
    monkeypatch.setattr(native, "PyTaskConfig", FakeTaskConfig, raising=False)
    fake = FakeNativeQueue()
    monkeypatch.setattr(q, "_inner", fake)
    return fake


def test_run_worker_wraps_the_native_run(q, fake_native):
    t = q.task(name="t", rate_limit="5/s", retry_on=[KeyError])(lambda: 1)
    q.run_worker(["a", "b"], async_concurrency=7, pool="prefork")
    begin, (name, registry, configs, kwargs, ref), end = fake_native.calls
    assert (begin, name, end) == ("begin_run", "run_worker", "end_run")
    assert registry == {"t": t} and ref is q
    assert configs[0].fields["name"] == "t"
    assert configs[0].fields["rate_limit"] == "5/s"
    assert "retry_on" not in configs[0].fields
    assert (kwargs["queues"], kwargs["async_concurrency"], kwargs["pool"]) == \
        (["a", "b"], 7, "prefork")
    assert context._queue_ref is None


def test_run_worker_warns_of_tasks_named_after_the_script(q, fake_native,
                                                           caplog, monkeypatch):
    def resize():
        pass

    resize.__module__ = "__main__"  # defined in a script run as python app.py
    script = q.task(resize)
    q.task(name="app.named")(lambda: None)
    main = type(sys)("__main__")
    main.__file__ = "/srv/app.py"
    monkeypatch.setitem(sys.modules, "__main__", main)
    with caplog.at_level(logging.WARNING, logger="tovrin"):
        q.run_worker()
    (record,) = [r for r in caplog.records if r.name == "tovrin"]
    text = record.getMessage()
    assert script.name.startswith("__main__.") and script.name in text
    assert "app.named" not in text
    assert repr(script.name.replace("__main__", "app", 1)) in text
    assert "not registered" in text and '@queue.task(name="...")' in text

    caplog.clear()
    fake_native.calls.clear()
    del q._tasks[script.name]
    with caplog.at_level(logging.WARNING, logger="tovrin"):
        q.run_worker()
    assert not [r for r in caplog.records if r.name == "tovrin"]


def test_run_worker_ends_the_run_when_the_native_run_raises(q, fake_native):
    fake_native.fail = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        q.run_worker()
    assert fake_native.calls[0] == "begin_run"
    assert fake_native.calls[-1] == "end_run"
    assert context._queue_ref is None
