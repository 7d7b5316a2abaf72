# SPDX-License-Identifier: Apache-2.0
"""Durable steps: memoised step results and sleeps that survive retries.

Inside a task run by a worker, :func:`run` records what a step returned
the first time it ran; when the job is retried, the same step (same name
in the same order, or the same explicit key) answers from the record and
its function is not called again. :func:`sleep` and :func:`sleep_until`
end the attempt and make the job due again at the deadline, which a later
attempt keeps. Example::

    from tovrin import steps

    @queue.task()
    def checkout(order_id):
        quote = steps.run("quote", lambda: pricing.quote(order_id))
        steps.run("charge", lambda: bank.charge(order_id, quote,
                  idempotency_key=steps.idempotency_key("charge#0")))
        steps.sleep(3600)            # wakes an hour later, on a new attempt
        steps.run("follow_up", lambda: mail.follow_up(order_id))

Step names are 1 to 128 bytes without ``#`` or ``:``; unkeyed steps of one
name are numbered by occurrence (``fetch#0``, ``fetch#1``), keyed ones are
``name:key``. Changing the order of unkeyed steps while jobs are in flight
raises :class:`StepDivergedError` instead of replaying a wrong answer.

Outside a worker (a task called directly), steps simply run and sleeps
block for their duration; inside a worker that holds no step store for
the job, they refuse with :class:`StepError`.
"""

from __future__ import annotations

import datetime as _dt
import time as _time
from typing import Any, Callable, TypeVar

from tovrin import context as _context
from tovrin import serialization as _serialization
from tovrin._tovrin import derive_step_key
from tovrin.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)

__all__ = [
    "StepDivergedError",
    "StepError",
    "StepLimitExceededError",
    "StepSleepSignal",
    "StepSupersededError",
    "StepUnavailableError",
    "derive_step_key",
    "idempotency_key",
    "run",
    "run_key",
    "sleep",
    "sleep_until",
]

T = TypeVar("T")


def _session() -> Any | None:
    """The current attempt's step session, opened on first use.

    None outside a task run by a worker. Raises StepError when the worker
    holds no step store for the job.
    """
    ctx = _context._current.get()
    if ctx is None:
        return None
    holder = _context._step_holder.get()
    if holder is not None and holder[0] is not None:
        return holder[0]
    if ctx.steps is None:
        raise StepError(
            f"job {ctx.job_id} uses durable steps, but this process holds no "
            "step store for it", should_retry=False)
    session = ctx.steps.open_step_session(ctx.job_id, ctx.retry_count)
    if holder is None:
        holder = [None]
        _context._step_holder.set(holder)
    holder[0] = session
    return session


def _encode(value: Any) -> bytes:
    ctx = _context._current.get()
    queue = _context._queue_ref
    if queue is not None and ctx is not None:
        return queue._serialize_result(ctx.task_name, value)
    return _serialization.dumps_result(value)


def _decode(data: bytes) -> Any:
    ctx = _context._current.get()
    queue = _context._queue_ref
    if queue is not None and ctx is not None:
        return queue._deserialize_result(ctx.task_name, data)
    return _serialization.loads_result(data)


def run(name: str, fn: Callable[[], T], *, key: str | None = None) -> T:
    """Run ``fn()`` as the durable step ``name`` and return its result.

    The first attempt that reaches the step calls ``fn`` and records its
    result (serialised like a task result); every later attempt of the
    job returns the recorded result without calling ``fn``. If ``fn``
    raises, nothing is recorded and the exception propagates.
    """
    session = _session()
    if session is None:
        derive_step_key(name, key)  # the same name and key rules as a worker
        return fn()
    decision = session.begin_run(name, key)
    if decision.memoized is not None:
        return _decode(decision.memoized)
    value = fn()
    session.commit_run(decision, _encode(value))
    return value


def _sleep_outcome(outcome: Any) -> None:
    if not outcome.elapsed:
        raise StepSleepSignal(outcome.wake_at)


def sleep(seconds: float, *, name: str | None = None,
          key: str | None = None) -> None:
    """Sleep durably for ``seconds``, measured from the first attempt that
    reached this sleep.

    A fresh sleep is recorded and the attempt ends (the job is due again
    at the deadline); a replayed sleep whose deadline has passed returns
    at once and the task carries on. Unnamed sleeps are numbered
    ``sleep#0``, ``sleep#1``, ...
    """
    millis = _to_millis(seconds, "seconds")
    session = _session()
    if session is None:
        derive_step_key(name if name is not None else "sleep", key)
        _time.sleep(max(0.0, millis / 1000))
        return
    _sleep_outcome(session.sleep_for(millis, name, key))


def sleep_until(when: _dt.datetime | float, *, name: str | None = None,
                key: str | None = None) -> None:
    """Sleep durably until ``when``: an aware ``datetime``, or Unix seconds."""
    if isinstance(when, _dt.datetime):
        if when.tzinfo is None:
            raise ValueError("sleep_until needs an aware datetime "
                             "(one with a tzinfo)")
        wake_ms = _to_millis(when.timestamp(), "when")
    else:
        wake_ms = _to_millis(when, "when")
    session = _session()
    if session is None:
        derive_step_key(name if name is not None else "sleep", key)
        _time.sleep(max(0.0, wake_ms / 1000 - _time.time()))
        return
    _sleep_outcome(session.sleep_until(wake_ms, name, key))


def run_key() -> str:
    """The id the durable run began under: the job's origin (a job re-created
    from a dead letter keeps the first job's id), else its own id."""
    session = _session()
    if session is None:
        return _context.current_job().job_id
    return session.run_key()


def idempotency_key(step_key: str) -> str:
    """The key to hand a downstream service for ``step_key``: the run key,
    ``:``, the step key. It is the same on every attempt of the job."""
    return f"{run_key()}:{step_key}"


def _to_millis(value: float, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, "
                        f"got {type(value).__name__}")
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError(f"{what} must be a finite number of seconds")
    millis = int(value * 1000)
    return max(-(2**63), min(2**63 - 1, millis))
