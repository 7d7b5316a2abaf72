# SPDX-License-Identifier: Apache-2.0
"""Exceptions raised by the tovrin package.

Every error the package defines derives from :class:`TovrinError`, so
an application can catch the package's own failures in one clause: these
and the durable-step errors of :mod:`tovrin.steps.errors`
(:class:`~tovrin.steps.errors.StepError` and its subclasses). The one
exception that is no error, :class:`~tovrin.steps.errors.StepSleepSignal`,
derives from ``BaseException`` so that a task's ``except Exception`` does
not swallow the end of its attempt. Each class is named after what went
wrong. Errors that come from the native
core keep their built-in types (``ValueError`` for bad arguments,
``RuntimeError`` for storage failures) and are not wrapped; a
``RuntimeError`` for a store that refused for now (unreachable, busy,
full), where the same call may succeed later, carries the attribute
``tovrin_transient`` set to True. One for a call the store may have
applied although its answer never came (a Redis server that did not
answer in time: its text ends "(the command may have been applied)")
carries ``tovrin_outcome_unknown`` set to True instead: calling again may
do it twice (an enqueue with a ``unique_key`` is safe to repeat).
"""

from __future__ import annotations

__all__ = [
    "JobFailedError",
    "JobNotFoundError",
    "NoJobContextError",
    "ResultNotReadyError",
    "SerializationError",
    "TaskCancelledError",
    "TovrinError",
]


class TovrinError(Exception):
    """Base class of every exception defined by the tovrin package."""


class TaskCancelledError(TovrinError):
    """Raised inside a task to report that its job was cancelled.

    The worker records the attempt as cancelled rather than failed: it is
    neither retried nor moved to the dead-letter store.
    """


class SerializationError(TovrinError):
    """A payload or result could not be encoded or decoded.

    The original exception is chained as ``__cause__``.
    """


class NoJobContextError(TovrinError, LookupError):
    """:func:`tovrin.context.current_job` was called outside a running task."""


class JobNotFoundError(TovrinError, LookupError):
    """No job with the given id exists in the queue's store."""

    def __init__(self, job_id: str) -> None:
        super().__init__(f"job '{job_id}' not found")
        self.job_id = job_id


class ResultNotReadyError(TovrinError):
    """The job has not finished yet, so it has no result to read."""

    def __init__(self, job_id: str, status: str) -> None:
        super().__init__(f"job '{job_id}' has no result yet (status {status})")
        self.job_id = job_id
        self.status = status


class JobFailedError(TovrinError):
    """The job finished without a result: it failed, is dead or was cancelled.

    ``status`` is the job's status text and ``error`` the last recorded
    error text, or None when none was recorded (a cancelled job).
    """

    def __init__(self, job_id: str, status: str, error: str | None) -> None:
        detail = f": {error}" if error else ""
        super().__init__(f"job '{job_id}' ended {status}{detail}")
        self.job_id = job_id
        self.status = status
        self.error = error
