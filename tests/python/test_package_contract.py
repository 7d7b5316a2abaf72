# SPDX-License-Identifier: Apache-2.0
"""The modules the native worker calls back into: serialisation, error
texts, events, the job context, steps and the package's exceptions."""

import logging
import threading
from types import SimpleNamespace

import cloudpickle
import pytest

import tovrin
from tovrin import context, serialization
from tovrin.events import EventBus, EventType
from tovrin.exceptions import (NoJobContextError, SerializationError,
                               TaskCancelledError, TovrinError)
from tovrin.steps.errors import StepSleepSignal
from tovrin.task_errors import encode_from_parts


def test_payload_round_trip_carries_closures_and_kwargs():
    offset = 7
    payload = serialization.dumps_payload((1, lambda x: x + offset),
                                          {"k": [b"\x00", None]})
    args, kwargs = serialization.unpack_payload(serialization.loads_payload(payload))
    assert args[0] == 1 and args[1](1) == 8
    assert kwargs == {"k": [b"\x00", None]}
    # The stored form is plain cloudpickle, which a worker without the
    # queue reference decodes by itself.
    assert cloudpickle.loads(payload)[1] == {"k": [b"\x00", None]}


def test_result_round_trip_and_unpicklable_values():
    assert serialization.loads_result(serialization.dumps_result({"a": (1, 2.5)})) == \
        {"a": (1, 2.5)}
    with pytest.raises(SerializationError, match="cannot serialize task arguments") as info:
        serialization.dumps_payload((threading.Lock(),), {})
    assert info.value.__cause__ is not None
    with pytest.raises(SerializationError, match="cannot serialize task result"):
        serialization.dumps_result(threading.Lock())
    for loads in (serialization.loads_payload, serialization.loads_result):
        with pytest.raises(SerializationError, match="cannot deserialize"):
            loads(b"not a pickle")


@pytest.mark.parametrize("decoded,error,text", [
    ([(), {}], TypeError, "'list' object is not an instance of 'tuple'"),
    (((), {}, 1), ValueError,
     "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
    (((), []), TypeError, "'list' object is not an instance of 'dict'"),
    (([1], {}), TypeError, "'list' object is not an instance of 'tuple'"),
])
def test_unpack_payload_refuses_malformed_shapes(decoded, error, text):
    with pytest.raises(error) as info:
        serialization.unpack_payload(decoded)
    assert str(info.value) == text


def test_unpack_payload_accepts_none_kwargs():
    assert serialization.unpack_payload(((1,), None)) == ((1,), {})


def _raised(exc):
    try:
        raise exc
    except BaseException as caught:  # noqa: BLE001
        return type(caught), caught, caught.__traceback__


def test_encode_from_parts_gives_the_full_traceback_with_causes():
    try:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise ValueError("outer") from inner
    except ValueError as exc:
        text = encode_from_parts(type(exc), exc, exc.__traceback__)
    assert text.startswith("Traceback (most recent call last):\n")
    assert "KeyError: 'inner'" in text and "direct cause" in text
    assert text.endswith("ValueError: outer\n")


def test_encode_from_parts_without_traceback_and_with_broken_str():
    assert encode_from_parts(ValueError, ValueError("x"), None) == "ValueError: x\n"

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    text = encode_from_parts(*_raised(Unprintable()))
    assert "Unprintable" in text and isinstance(text, str)


def test_event_types_the_worker_emits():
    assert {m.name for m in EventType} >= {"JOB_RETRYING", "JOB_DEAD", "JOB_CANCELLED"}
    assert EventType("job.dead") is EventType.JOB_DEAD


def test_event_bus_runs_every_handler_even_after_one_fails(caplog):
    bus, seen = EventBus(), []

    def broken(event, payload):
        raise RuntimeError("handler bug")

    bus.on(EventType.JOB_DEAD, broken)
    bus.on("job.dead", lambda e, p: seen.append((e, p)))
    bus.on(EventType.JOB_RETRYING, lambda e, p: seen.append("wrong event"))
    payload = {"job_id": "j", "task_name": "t", "error": "e", "duration_ms": None}
    with caplog.at_level(logging.WARNING, logger="tovrin"):
        bus.emit(EventType.JOB_DEAD, payload)
    assert seen == [(EventType.JOB_DEAD, payload)]
    assert "JOB_DEAD failed" in caplog.text and "handler bug" in caplog.text


def test_event_bus_refuses_unknown_events_and_non_callables():
    bus = EventBus()
    with pytest.raises(ValueError, match="unknown event 'job.done'"):
        bus.on("job.done", print)
    with pytest.raises(TypeError, match="must be callable"):
        bus.on(EventType.JOB_DEAD, "print")


def test_context_set_and_clear():
    with pytest.raises(NoJobContextError, match="outside a task"):
        tovrin.current_job()
    steps = object()
    context._set_context("j1", "t", 2, "q", None, steps)
    try:
        ctx = tovrin.current_job()
        assert (ctx.job_id, ctx.task_name, ctx.retry_count, ctx.queue,
                ctx.namespace, ctx.steps) == ("j1", "t", 2, "q", None, steps)
    finally:
        context._clear_context()
    with pytest.raises(NoJobContextError):
        tovrin.current_job()


def test_context_is_per_thread():
    context._set_context("mine", "t", 0, "q", "ns", None)
    seen = []
    try:
        thread = threading.Thread(target=lambda: seen.append(context._current.get()))
        thread.start()
        thread.join()
        assert seen == [None]
        assert tovrin.current_job().job_id == "mine"
    finally:
        context._clear_context()


def test_a_report_whose_answer_was_lost_is_written_again_only_when_a_value(
        monkeypatch, caplog):
    """A store write whose answer never came may have been applied: the
    progress (a value) is written again as after a transient refusal, a
    task-log line (an addition) is not, and is warned of."""
    calls = []

    def answer_lost_once(name):
        def write(*args):
            calls.append(name)
            if calls.count(name) == 1:
                lost = RuntimeError("no reply (the command may have been "
                                    "applied)")
                lost.tovrin_outcome_unknown = True
                raise lost
        return write

    native = SimpleNamespace(update_progress=answer_lost_once("progress"),
                             write_task_log=answer_lost_once("log"))
    monkeypatch.setattr(context, "_queue_ref", SimpleNamespace(native=native))
    monkeypatch.setattr(context, "_REPORT_RETRY_DELAY_S", 0)
    caplog.set_level(logging.WARNING, logger="tovrin")
    context._set_context("j1", "t", 0, "q", None, None)
    try:
        context.report_progress(40)
        context.task_log("a line")
    finally:
        context._clear_context()
    assert calls == ["progress", "progress", "log"]
    assert [r.getMessage() for r in caplog.records if r.name == "tovrin"] == [
        "a task log line of job j1 may not have been recorded: no reply "
        "(the command may have been applied)"]


def test_step_sleep_signal_carries_wake_at_and_escapes_except_exception():
    with pytest.raises(StepSleepSignal) as info:
        try:
            raise StepSleepSignal(1_700_000_000_123)
        except Exception:  # a task's broad handler must not swallow it
            pytest.fail("StepSleepSignal was caught by except Exception")
    assert info.value.wake_at == 1_700_000_000_123
    for bad in (1.5, "1", True):
        with pytest.raises(TypeError, match="wake_at must be an int"):
            StepSleepSignal(bad)


def test_exception_hierarchy():
    for exc in (TaskCancelledError, SerializationError, NoJobContextError,
                tovrin.JobNotFoundError, tovrin.ResultNotReadyError,
                tovrin.JobFailedError):
        assert issubclass(exc, TovrinError)
    assert issubclass(NoJobContextError, LookupError)
    err = tovrin.JobFailedError("j", "dead", "boom")
    assert (str(err), err.status, err.error) == ("job 'j' ended dead: boom", "dead", "boom")
