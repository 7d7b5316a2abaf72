# SPDX-License-Identifier: Apache-2.0
"""The current job's context, and the queue reference the worker reads.

While a task runs, :func:`current_job` tells it which job it is running:
its id, task name, retry count, queue, namespace and the worker's durable
step store. The worker sets the context just before calling the task and
clears it right after, on the thread (synchronous tasks) or in the asyncio
task (coroutine tasks) that runs it; the value lives in a
``contextvars.ContextVar``, so concurrent jobs never see each other's.

Cancelling a running job (``PyQueue.request_cancel``) sets its cancel flag
in storage and interrupts nothing: a task that can stop early polls
:func:`cancel_requested` (or calls :func:`raise_if_cancelled`) and raises
:class:`tovrin.exceptions.TaskCancelledError`, which ends the attempt as
cancelled rather than failed. Where a task's reports go to the queue's
storage (the in-process worker, a prefork child whose application is a
:class:`tovrin.Queue`), :func:`cancel_requested` reads the flag there, so a
cancel made in any process reaches the task. A prefork worker also hands a
cancel made in its own process to the child running the job, which sets
the flag at once and cancels a coroutine task outright; that is the only
way a cancel reaches a child whose application is a dict of functions, and
an attached executor's children learn of cancels from their scheduler.

A task reports how far it got with :func:`report_progress` (0..100) and
writes lines to its job's task log with :func:`task_log`. The same calls
work whichever pool runs the task: the in-process worker writes them to
the queue's storage, and so does a worker's prefork child whose
application is a :class:`tovrin.Queue`; any other prefork child hands them
to the process that spawned it (see ``_set_reporter``), and a worker
stores them, an attached executor relays them to its scheduler. They are
best effort: a store that falters for a moment loses a line at worst and
never fails the task.

``_queue_ref`` is the :class:`tovrin.Queue` whose worker is running in this
process, or None. The native worker reads it anew at each use to decode
payloads, encode results, emit events and find middleware;
:meth:`tovrin.Queue.run_worker` sets it (``_bind_queue``). Being one per
process, it admits the workers of one queue at a time: a second queue's
``run_worker`` is refused while the first one's runs.
"""

from __future__ import annotations

import contextvars
import json
import logging
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from tovrin.exceptions import NoJobContextError, TaskCancelledError

if TYPE_CHECKING:
    from tovrin.queue import Queue

__all__ = ["JobContext", "cancel_requested", "current_job", "raise_if_cancelled",
           "report_progress", "task_log"]

# The queue whose worker runs in this process, or None.
_queue_ref: Queue | None = None

# The queue whose run_worker calls hold _queue_ref, how many they are, and
# what _queue_ref was before the first of them. Guarded by _bind_lock.
_bind_lock = threading.Lock()
_bound_queue: Any = None
_bound_runs = 0
_unbound_ref: Any = None


def _bind_queue(queue: Queue) -> None:
    """Make ``queue`` this process's queue for one more ``run_worker`` call.

    Raises ``RuntimeError`` while a worker of another queue runs in this
    process: its events, middleware and serialisers would be mixed with
    this queue's. Undone by :func:`_unbind_queue`.
    """
    global _queue_ref, _bound_queue, _bound_runs, _unbound_ref
    with _bind_lock:
        if _bound_runs and _bound_queue is not queue:
            raise RuntimeError(
                f"cannot run a worker of {queue!r}: a worker of another queue, "
                f"{_bound_queue!r}, is running in this process, and a process "
                "runs the workers of one queue at a time; run each queue's "
                "worker in a process of its own")
        if not _bound_runs:
            _bound_queue, _unbound_ref = queue, _queue_ref
        _queue_ref = queue
        _bound_runs += 1


def _unbind_queue(queue: Queue) -> None:
    """End one ``run_worker`` call of ``queue``; the last one restores the
    previous ``_queue_ref``. Cannot fail."""
    global _queue_ref, _bound_queue, _bound_runs, _unbound_ref
    with _bind_lock:
        if not _bound_runs or _bound_queue is not queue:
            return
        _bound_runs -= 1
        if not _bound_runs:
            if _queue_ref is queue:
                _queue_ref = _unbound_ref
            _bound_queue = _unbound_ref = None


@dataclass(frozen=True)
class JobContext:
    """What a running task knows about its job.

    ``retry_count`` is the number of earlier attempts (0 on the first run);
    ``namespace`` is None for a queue without one; ``steps`` is the
    worker's durable step store (``tovrin._tovrin.WorkerSteps``) or None
    outside a worker.
    """

    job_id: str
    task_name: str
    retry_count: int
    queue: str
    namespace: str | None
    steps: Any


_current: contextvars.ContextVar[JobContext | None] = contextvars.ContextVar(
    "tovrin_current_job", default=None)

# The durable-step session of the current attempt, opened by tovrin.steps on
# first use: a one-item list, so that contexts copied from the task's (a
# thread or an asyncio task it starts) share the attempt's one session.
_step_holder: contextvars.ContextVar[list[Any] | None] = contextvars.ContextVar(
    "tovrin_step_session", default=None)


def current_job() -> JobContext:
    """Return the context of the job the calling task is running.

    Raises :class:`NoJobContextError` when called outside a task run by a
    tovrin worker.
    """
    ctx = _current.get()
    if ctx is None:
        raise NoJobContextError(
            "current_job() called outside a task run by a tovrin worker")
    return ctx


def _set_context(job_id: str, task_name: str, retry_count: int, queue: str,
                 namespace: str | None, steps: Any) -> None:
    """Make the given job the current one. Called by the worker before a task."""
    _current.set(JobContext(job_id, task_name, retry_count, queue,
                            namespace, steps))
    _step_holder.set([None])
    _cancel_reads.set(_CancelReads())


def _clear_context() -> None:
    """Forget the current job and close its step session, if one was opened.

    Called by the worker after a task; cannot fail.
    """
    holder = _step_holder.get()
    _step_holder.set(None)
    _cancel_reads.set(None)
    _current.set(None)
    if holder is not None and holder[0] is not None:
        session, holder[0] = holder[0], None
        try:
            session.finish()
        except Exception:  # noqa: BLE001 - the attempt's effects already happened
            pass


# Ids of the running jobs whose cancellation was asked for. Set from the
# worker's reader thread, read from the task's thread.
_cancel_lock = threading.Lock()
_cancelled_jobs: set[str] = set()  # guarded by _cancel_lock

# How often one attempt's cancel_requested() reads the flag from storage,
# at most: a task may call it in a tight loop.
_CANCEL_READ_INTERVAL_S = 0.1


@dataclass
class _CancelReads:
    """One attempt's reads of its stored cancel flag. Shared by the contexts
    copied from the task's; a race between them only reads once more."""

    next_read: float = 0.0
    seen: bool = False


_cancel_reads: contextvars.ContextVar[_CancelReads | None] = contextvars.ContextVar(
    "tovrin_cancel_reads", default=None)


def cancel_requested() -> bool:
    """True once cancellation of the job the caller is running was requested.

    False outside a task. Where the task's reports go to the queue's
    storage (the in-process worker, a prefork child whose application is a
    :class:`tovrin.Queue`) the flag is read from storage, at most every
    0.1 s, so ``PyQueue.request_cancel`` from any process is seen; a storage
    error reads as not requested. Elsewhere (a prefork child whose
    application is a dict of functions, an attached executor's child) only
    a cancel handed over by the parent process is seen. Nothing stops the
    task but the task itself.
    """
    ctx = _current.get()
    if ctx is None:
        return False
    with _cancel_lock:
        if ctx.job_id in _cancelled_jobs:
            return True
    return _stored_cancel(ctx.job_id)


def _stored_cancel(job_id: str) -> bool:
    """The job's stored cancel flag, when this process's tasks report to
    storage; read again at most every _CANCEL_READ_INTERVAL_S."""
    reads = _cancel_reads.get()
    queue = _queue_ref
    if reads is None or queue is None or _reporter is not None:
        return False
    if reads.seen:
        return True
    now = time.monotonic()
    if now < reads.next_read:
        return False
    reads.next_read = now + _CANCEL_READ_INTERVAL_S
    try:
        reads.seen = bool(queue.native.is_cancel_requested(job_id))
    except Exception as exc:  # noqa: BLE001 - a storage hiccup is not a cancel
        logging.getLogger("tovrin").debug(
            "cannot read the cancel flag of job %s: %s", job_id, exc)
    return reads.seen


def raise_if_cancelled() -> None:
    """Raise :class:`TaskCancelledError` when :func:`cancel_requested` is true."""
    if cancel_requested():
        raise TaskCancelledError(f"job '{_current.get().job_id}' was cancelled")  # type: ignore[union-attr]


def _request_cancel(job_id: str) -> None:
    """Set a job's cancel flag. Called by the worker; cannot fail."""
    with _cancel_lock:
        _cancelled_jobs.add(job_id)


def _forget_cancel(job_id: str) -> None:
    """Drop a job's cancel flag once its attempt is over. Cannot fail."""
    with _cancel_lock:
        _cancelled_jobs.discard(job_id)


# Where report_progress and task_log send what a task reports: None for the
# queue's storage (the in-process worker), or an object with
# ``progress(job_id, progress)`` and
# ``task_log(job_id, task_name, level, message, extra)`` (a prefork child's
# frame writer). Set once per process, before any task runs.
_reporter: Any = None


def _set_reporter(reporter: Any) -> None:
    """Send the progress and task-log lines of this process's tasks to
    ``reporter`` (None: the queue's storage)."""
    global _reporter
    _reporter = reporter


# A progress value or task-log line is best effort: the task goes on
# whether or not it is stored. A write the store refuses for now (a lost
# connection, a busy or full store: a RuntimeError marked
# ``tovrin_transient``) is tried again a few times within a short budget,
# then dropped with a warning. One the store may have applied although its
# answer never came (marked ``tovrin_outcome_unknown``) is tried again the
# same way when it sets a value (the progress), but not when it adds a
# task-log line, which must never be stored twice: that is warned of. The
# worker's prefork pool stores its children's lines by the same rule.
_REPORT_ATTEMPTS = 3
_REPORT_RETRY_DELAY_S = 0.05  # before the second attempt, doubled after
_REPORT_RETRY_BUDGET_S = 2.0  # no attempt starts later after the first


def _write_report(what: str, write: Any, *, repeatable: bool) -> None:
    """Run ``write()`` as a best-effort report (see above); ``what`` names
    the line in the warning, and ``repeatable`` says whether applying the
    write twice stores the same. Errors that waiting cannot mend are
    raised."""
    start = time.monotonic()
    delay = _REPORT_RETRY_DELAY_S
    attempt = 1
    while True:
        try:
            write()
            return
        except RuntimeError as exc:
            unknown = getattr(exc, "tovrin_outcome_unknown", False)
            if unknown and not repeatable:
                logging.getLogger("tovrin").warning(
                    "%s may not have been recorded: %s", what, exc)
                return
            if not unknown and not getattr(exc, "tovrin_transient", False):
                raise
            if (attempt == _REPORT_ATTEMPTS or
                    time.monotonic() + delay - start > _REPORT_RETRY_BUDGET_S):
                logging.getLogger("tovrin").warning(
                    "could not record %s (%d attempt%s); dropped: %s", what,
                    attempt, "" if attempt == 1 else "s", exc)
                return
        time.sleep(delay)
        delay *= 2
        attempt += 1


def report_progress(progress: int) -> None:
    """Record how far the current job got, as a whole percentage 0..100.

    Raises :class:`NoJobContextError` outside a task, ``TypeError`` for a
    value that is not an int and ``ValueError`` for one out of range. A
    store that cannot take the value for now never fails the task: the
    value is dropped with a warning after a few tries. Another storage
    failure (the job is gone) raises ``RuntimeError``.
    """
    ctx = current_job()
    if isinstance(progress, bool) or not isinstance(progress, int):
        raise TypeError(f"progress must be an int between 0 and 100, not "
                        f"{type(progress).__name__}")
    if not 0 <= progress <= 100:
        raise ValueError(f"progress must be between 0 and 100, got {progress}")
    reporter = _reporter
    if reporter is not None:
        reporter.progress(ctx.job_id, progress)
    else:
        storage = _storage("report_progress")
        _write_report(f"the progress of job {ctx.job_id}",
                      lambda: storage.update_progress(ctx.job_id, progress),
                      repeatable=True)


def task_log(message: str, level: str = "INFO", extra: Any = None) -> None:
    """Append a line to the current job's task log.

    ``extra``, when given, is any JSON-serialisable value stored beside the
    line. Raises :class:`NoJobContextError` outside a task, ``TypeError``
    for a message or level that is not a str and for an ``extra`` that JSON
    cannot encode. Like :func:`report_progress`, a line the store cannot
    take for now is dropped with a warning, never raised.
    """
    ctx = current_job()
    if not isinstance(message, str) or not isinstance(level, str):
        raise TypeError("task_log takes a str message and a str level")
    extra_text = None
    if extra is not None:
        try:
            extra_text = json.dumps(extra)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"task_log extra is not JSON-serialisable: {exc}") from None
    reporter = _reporter
    if reporter is not None:
        reporter.task_log(ctx.job_id, ctx.task_name, level, message, extra_text)
    else:
        storage = _storage("task_log")
        _write_report(f"a task log line of job {ctx.job_id}",
                      lambda: storage.write_task_log(ctx.job_id, ctx.task_name,
                                                     level, message, extra_text),
                      repeatable=False)


def _storage(caller: str) -> Any:
    queue = _queue_ref
    if queue is None:
        raise NoJobContextError(
            f"{caller}() has no queue to write to: no tovrin worker runs in "
            "this process")
    return queue.native
