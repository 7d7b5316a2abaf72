# SPDX-License-Identifier: Apache-2.0
"""The current job's context, and the queue reference the worker reads.

While a task runs, :func:`current_job` tells it which job it is running:
its id, task name, retry count, queue, namespace and the worker's durable
step store. The worker sets the context just before calling the task and
clears it right after, on the thread (synchronous tasks) or in the asyncio
task (coroutine tasks) that runs it; the value lives in a
``contextvars.ContextVar``, so concurrent jobs never see each other's.

A worker asked to cancel a running job sets that job's cancel flag; a task
that can stop early polls :func:`cancel_requested` (or calls
:func:`raise_if_cancelled`) and raises
:class:`tovrin.exceptions.TaskCancelledError`, which ends the attempt as
cancelled rather than failed.

``_queue_ref`` is the :class:`tovrin.Queue` whose worker is running in this
process, or None. The native worker reads it anew at each use to decode
payloads, encode results, emit events and find middleware;
:meth:`tovrin.Queue.run_worker` sets it.
"""

from __future__ import annotations

import contextvars
import threading
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from tovrin.exceptions import NoJobContextError, TaskCancelledError

if TYPE_CHECKING:
    from tovrin.queue import Queue

__all__ = ["JobContext", "cancel_requested", "current_job", "raise_if_cancelled"]

# The queue whose worker runs in this process, or None.
_queue_ref: Queue | None = None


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


def _clear_context() -> None:
    """Forget the current job and close its step session, if one was opened.

    Called by the worker after a task; cannot fail.
    """
    holder = _step_holder.get()
    _step_holder.set(None)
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


def cancel_requested() -> bool:
    """True once the worker was asked to cancel the job the caller is running.

    False outside a task. Cancellation is cooperative for synchronous
    tasks: nothing stops the task but the task itself.
    """
    ctx = _current.get()
    if ctx is None:
        return False
    with _cancel_lock:
        return ctx.job_id in _cancelled_jobs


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
