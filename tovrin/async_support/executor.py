# SPDX-License-Identifier: Apache-2.0
"""The executor that runs a worker's coroutine tasks on its own event loop.

The native in-process pool hands every job of a coroutine task (a task
whose ``_tovrin_is_async`` is True) to :class:`AsyncTaskExecutor`. The
executor runs an asyncio event loop on one thread of its own, runs each job
there as an asyncio task, bounded to ``async_concurrency`` jobs at once,
and reports each outcome through the pool's ``PyResultSender``: success
with the encoded result, failure with its error text and retry decision,
cancellation, or a durable sleep. It lets go of the job's ``PyJobPermit``
once the outcome has been reported, on every path. A job's attempt begins
when the permit's ``start()`` lets it, on the loop's thread right before
the body: a job it refuses (a stop has begun) never began and reports
nothing.

THREAD SAFETY: ``submit_job``, ``start`` and ``stop`` may be called from
any thread; ``_lock`` guards ``_state``, ``_loop`` and ``_thread`` and is
held while a job is scheduled, so no job can be scheduled after the loop
was told to stop. ``_jobs`` and ``_slots`` are touched only on the loop's
thread.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import threading
import time
from dataclasses import dataclass
from typing import Any

import cloudpickle

from tovrin import context
from tovrin.exceptions import TaskCancelledError
from tovrin.serialization import decode_payload
from tovrin.steps.errors import StepSleepSignal
from tovrin.task_errors import encode_from_parts

__all__ = ["AsyncTaskExecutor"]

logger = logging.getLogger(__name__)

_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1
# Backing off between reports refused by a full result channel: the
# channel drains every result-loop turn (at most 100 ms apart).
_REPORT_RETRY_FIRST_S = 0.001
_REPORT_RETRY_MAX_S = 0.05


@dataclass(frozen=True)
class _Decoded:
    """A payload decoded before its job was submitted: its ``(args,
    kwargs)``, or what its decode raised (raised where the body begins)."""

    args: Any = None
    error: BaseException | None = None


@dataclass(frozen=True)
class _Job:
    job_id: str
    task_name: str
    payload: bytes
    retry_count: int
    max_retries: int
    queue: str
    lease: str | None = None
    decoded: _Decoded | None = None


@dataclass(frozen=True)
class _Outcome:
    """What one attempt ended in; ``kind`` selects the sender method."""

    kind: str  # "success", "failure", "cancelled" or "slept"
    wall_time_ns: int
    result: Any = None
    error: str = ""
    should_retry: bool = True
    wake_at: int = 0


class _Attempt:
    """One job's attempt on the loop: it begins once the permit's start
    gate lets it, right before the body, and its time counts from there
    (a wait for the loop's thread or a slot is not the job's)."""

    def __init__(self, permit: Any) -> None:
        self._permit = permit
        self.started = False
        self.start_ns = 0
        self.end_ns = 0

    def begin(self) -> bool:
        gate = getattr(self._permit, "start", None)
        if gate is not None and not gate():
            return False
        self.started = True
        self.start_ns = time.monotonic_ns()
        return True

    def end(self) -> None:
        """The body returned or raised: its time ends here, whatever
        encoding and reporting its outcome takes (the worker is told)."""
        if not self.started or self.end_ns:
            return
        self.end_ns = time.monotonic_ns()
        told = getattr(self._permit, "returned", None)
        if told is not None:
            told()

    def wall_ns(self) -> int:
        return _elapsed(self.start_ns, self.end_ns or None)


class AsyncTaskExecutor:
    """Runs coroutine jobs on a private event loop and reports their outcomes.

    Constructed by the worker with (result sender, task registry, queue
    reference, async concurrency, worker steps). ``queue_ref`` is the
    :class:`tovrin.Queue` (or None): it decodes payloads, encodes results,
    and its ``_task_retry_filters`` (read once, here) decide which failures
    are retried. Concurrency below 1 counts as 1.

    Life: new --start()--> running --stop()--> stopped. Raises
    ``TypeError`` when the queue's retry filters are not a dict.
    """

    def __init__(self, result_sender: Any, task_registry: Any, queue_ref: Any,
                 async_concurrency: int, worker_steps: Any) -> None:
        self._sender = result_sender
        self._registry = task_registry
        self._queue_ref = queue_ref
        self._concurrency = max(int(async_concurrency), 1)
        self._steps = worker_steps
        self._namespace: str | None = getattr(queue_ref, "namespace", None)
        filters: Any = {}
        if queue_ref is not None:
            filters = getattr(queue_ref, "_task_retry_filters", {})
            if not isinstance(filters, dict):
                raise TypeError("_task_retry_filters must be a dict, got "
                                f"{type(filters).__name__}")
        self._filters: dict[Any, Any] = dict(filters)
        self._lock = threading.Lock()
        self._state = "new"
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._jobs: set[asyncio.Task[None]] = set()
        self._slots = asyncio.Semaphore(self._concurrency)

    # -- life cycle ---------------------------------------------------------

    def start(self) -> None:
        """Start the event-loop thread. Raises ``RuntimeError`` unless new."""
        with self._lock:
            if self._state != "new":
                raise RuntimeError(
                    f"AsyncTaskExecutor cannot start: it is {self._state}")
            loop = asyncio.new_event_loop()
            # A daemon: a coroutine that ignores its cancellation must not
            # keep the interpreter from exiting after the worker stopped.
            thread = threading.Thread(target=self._run_loop, args=(loop,),
                                      name="tovrin-async-executor",
                                      daemon=True)
            try:
                thread.start()
            except BaseException:
                loop.close()
                raise
            self._loop, self._thread, self._state = loop, thread, "running"

    def stop(self, timeout: float | None = None) -> None:
        """Stop the loop and join its thread, for at most ``timeout``
        seconds (None: until it ends). Idempotent.

        Jobs still running are cancelled and report nothing: the worker has
        already drained, and the scheduler's recovery picks those jobs up
        again. Their permits are let go as they unwind; a task that
        swallows its cancellation keeps the thread running, and stop()
        waiting until ``timeout``. Called from the loop's own thread (a
        task stopping its executor) it does not join.
        """
        with self._lock:
            if self._state == "running":
                assert self._loop is not None
                self._loop.call_soon_threadsafe(self._loop.stop)
            self._state = "stopped"
            thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout)

    def decode(self, task_name: str, payload: bytes) -> _Decoded:
        """Decode a job's payload ahead of its submission, for
        ``submit_job(..., decoded=...)``: the worker decodes a large payload
        first and starts the job only if it still may once that is done.
        Never raises; what the decode raised is raised as the job runs."""
        try:
            return _Decoded(decode_payload(self._queue_ref, task_name,
                                           payload))
        except BaseException as exc:  # noqa: BLE001 - the job's own failure
            return _Decoded(error=exc)

    def submit_job(self, job_id: str, task_name: str, payload: bytes,
                   retry_count: int, max_retries: int, queue: str,
                   permit: Any, lease: str | None = None,
                   decoded: _Decoded | None = None) -> None:
        """Schedule one coroutine job and return at once.

        The permit travels with the job and is let go after its outcome was
        reported, or when the job is dropped. ``lease`` names the dispatch
        the job runs under; its outcome is reported with it, so an attempt
        the store has already failed cannot settle a newer one. ``decoded``
        (from :meth:`decode`) stands for the payload, which is then not
        decoded again. Raises ``RuntimeError`` when the executor is not
        running; the permit is then the caller's.
        """
        job = _Job(job_id, task_name, bytes(payload), retry_count,
                   max_retries, queue, lease, decoded)
        with self._lock:
            if self._state != "running":
                raise RuntimeError(
                    f"AsyncTaskExecutor is {self._state}, cannot accept jobs")
            assert self._loop is not None
            self._loop.call_soon_threadsafe(self._spawn, job, permit)

    def _run_loop(self, loop: asyncio.AbstractEventLoop) -> None:
        asyncio.set_event_loop(loop)
        try:
            loop.run_forever()
            # Stopped: unwind the jobs still running so each one lets go of
            # its permit before the loop closes.
            for task in self._jobs:
                task.cancel()
            if self._jobs:
                loop.run_until_complete(
                    asyncio.gather(*self._jobs, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()

    def _spawn(self, job: _Job, permit: Any) -> None:
        assert self._loop is not None
        task = self._loop.create_task(self._run_job(job, permit))
        self._jobs.add(task)
        task.add_done_callback(self._jobs.discard)
        # A done callback, not a finally clause: a job cancelled by stop()
        # before its first step never enters its coroutine body.
        task.add_done_callback(lambda _: _let_go(permit))

    # -- one job ------------------------------------------------------------

    async def _run_job(self, job: _Job, permit: Any) -> None:
        async with self._slots:
            outcome = await self._execute(job, permit)
        if outcome is not None:
            await self._report(job, outcome)

    async def _execute(self, job: _Job, permit: Any) -> _Outcome | None:
        """Run the job's body; its outcome, or None when the permit's start
        gate refused it (a stop began, or the job is no longer this
        worker's): the body never began, and nothing is reported."""
        attempt = _Attempt(permit)
        try:
            try:
                value = await self._call(job, attempt)
            finally:
                attempt.end()
            if not attempt.started:
                return None
            result = None if value is None else self._encode(job, value)
        except asyncio.CancelledError as exc:
            task = asyncio.current_task()
            if task is not None and task.cancelling():
                raise  # the executor is stopping: report nothing
            if not attempt.started:
                return None
            return self._classify(job, exc, attempt.wall_ns())
        except BaseException as exc:  # noqa: BLE001 - every exit is an outcome
            # SystemExit and friends too: let loose they would end the loop.
            if not attempt.started:
                return None
            return self._classify(job, exc, attempt.wall_ns())
        return _Outcome("success", attempt.wall_ns(), result=result)

    async def _call(self, job: _Job, attempt: _Attempt) -> Any:
        """The body's value. The start gate is asked once the task is found
        and the payload decoded, whatever they raised, right before the
        body: what they raised is then the attempt's failure."""
        failed: BaseException | None = None
        context_set = False
        try:
            task = self._task(job.task_name)
            context._set_context(job.job_id, job.task_name, job.retry_count,
                                 job.queue, self._namespace, self._steps)
            context_set = True
            if job.decoded is None:
                args, kwargs = decode_payload(self._queue_ref, job.task_name,
                                              job.payload)
            elif job.decoded.error is not None:
                raise job.decoded.error
            else:
                args, kwargs = job.decoded.args
        except BaseException as exc:  # noqa: BLE001 - raised once started
            failed = exc
        try:
            if not attempt.begin():
                return None
            if failed is not None:
                raise failed
            value = task(*args, **kwargs)
            if inspect.isawaitable(value):
                value = await value
            return value
        finally:
            if context_set:
                try:
                    context._clear_context()
                except Exception:  # noqa: BLE001 - must not mask the outcome
                    pass

    def _task(self, task_name: str) -> Any:
        if not isinstance(self._registry, dict):
            raise TypeError(f"'{type(self._registry).__name__}' object is "
                            "not an instance of 'dict'")
        try:
            return self._registry[task_name]
        except KeyError:
            raise KeyError(f"task '{task_name}' not registered") from None

    def _encode(self, job: _Job, value: Any) -> Any:
        if self._queue_ref is None:
            encoded = cloudpickle.dumps(value)
        else:
            encoded = self._queue_ref._serialize_result(job.task_name, value)
        if isinstance(encoded, str):
            raise TypeError("Can't extract `str` to `Vec`")
        if isinstance(encoded, (bytearray, memoryview)):
            return bytes(encoded)
        return encoded

    def _classify(self, job: _Job, exc: BaseException,
                  wall_time_ns: int) -> _Outcome:
        """Turn what a job raised into its outcome. Cannot fail."""
        if isinstance(exc, StepSleepSignal):
            wake_at = getattr(exc, "wake_at", None)
            if (isinstance(wake_at, int) and not isinstance(wake_at, bool)
                    and _I64_MIN <= wake_at <= _I64_MAX):
                return _Outcome("slept", wall_time_ns, wake_at=wake_at)
        if isinstance(exc, TaskCancelledError):
            return _Outcome("cancelled", wall_time_ns)
        error = encode_from_parts(type(exc), exc, exc.__traceback__)
        retry = should_retry(exc, self._filters.get(job.task_name))
        logger.log(failure_log_level(retry, job.retry_count, job.max_retries),
                   "Task %s [%s] failed: %s", job.task_name, job.job_id, error)
        return _Outcome("failure", wall_time_ns, error=error,
                        should_retry=retry)

    async def _report(self, job: _Job, outcome: _Outcome) -> None:
        """Hand the outcome to the sender, waiting out a full channel.

        A success the sender refuses (a result that is not bytes-like) is
        reported as that failure instead. A failure the sender refuses is
        logged and dropped; the scheduler's timeout recovery finds the job.
        """
        try:
            await self._offer(job, outcome)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            if outcome.kind != "success":
                logger.error("cannot report the outcome of task %s [%s]: %s",
                             job.task_name, job.job_id, exc)
                return
            await self._report(job, self._classify(job, exc,
                                                   outcome.wall_time_ns))

    async def _offer(self, job: _Job, outcome: _Outcome) -> None:
        s = self._sender
        delay = _REPORT_RETRY_FIRST_S
        # Only a leased job passes its lease on: a sender of another kind
        # need not take the argument.
        stamp = {} if job.lease is None else {"lease": job.lease}
        while True:
            if outcome.kind == "success":
                sent = s.try_report_success(job.job_id, job.task_name,
                                            outcome.result,
                                            outcome.wall_time_ns, **stamp)
            elif outcome.kind == "failure":
                sent = s.try_report_failure(
                    job.job_id, job.task_name, outcome.error, job.retry_count,
                    job.max_retries, outcome.wall_time_ns,
                    outcome.should_retry, **stamp)
            elif outcome.kind == "cancelled":
                sent = s.try_report_cancelled(job.job_id, job.task_name,
                                              outcome.wall_time_ns, **stamp)
            else:
                sent = s.try_report_slept(job.job_id, job.task_name,
                                          outcome.wake_at,
                                          outcome.wall_time_ns, **stamp)
            if sent:
                return
            await asyncio.sleep(delay)
            delay = min(delay * 2, _REPORT_RETRY_MAX_S)


def should_retry(exc: BaseException, task_filter: Any) -> bool:
    """Decide whether a failed attempt may be retried.

    In order: an exception attribute ``tovrin_should_retry`` holding a bool
    wins; with no filter dict for the task, retry; a match in the
    ``dont_retry_on`` list means no retry; a non-empty ``retry_on`` list
    retries only what matches it; otherwise retry. Items that are not
    classes never match. Cannot fail.
    """
    try:
        flag = getattr(exc, "tovrin_should_retry", None)
    except Exception:  # noqa: BLE001 - a raising property counts as absent
        flag = None
    if _is_bool(flag):
        return bool(flag)
    if not isinstance(task_filter, dict):
        return True
    dont = task_filter.get("dont_retry_on")
    if isinstance(dont, list) and _matches(exc, dont):
        return False
    retry_on = task_filter.get("retry_on")
    if isinstance(retry_on, list) and retry_on:
        return _matches(exc, retry_on)
    return True


def failure_log_level(retry: bool, retry_count: int, max_retries: int) -> int:
    """The level of a failed attempt's log record: a warning while the job
    will be retried, an error for the failure that ends it (dead letter).

    A retry budget the store finds spent can still end a job logged as a
    warning; the scheduler then logs that it dead-letters it."""
    return logging.WARNING if retry and retry_count < max_retries \
        else logging.ERROR


def _is_bool(value: Any) -> bool:
    kind = type(value)
    return kind is bool or (kind.__module__ == "numpy"
                            and kind.__name__ in ("bool_", "bool"))


def _matches(exc: BaseException, classes: list[Any]) -> bool:
    for item in classes:
        try:
            if issubclass(type(exc), item):
                return True
        except TypeError:
            continue
    return False


def _elapsed(start_ns: int, end_ns: int | None = None) -> int:
    end = time.monotonic_ns() if end_ns is None else end_ns
    return max(end - start_ns, 0)


def _let_go(permit: Any) -> None:
    release = getattr(permit, "release", None)
    if release is None:
        return
    try:
        release()
    except Exception:  # noqa: BLE001 - dropping the permit frees it anyway
        logger.warning("releasing a job permit failed", exc_info=True)
