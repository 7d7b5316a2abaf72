# SPDX-License-Identifier: Apache-2.0
"""Middleware: hooks the worker calls around a job's outcomes.

Subclass :class:`Middleware`, override the hooks you need and register an
instance with :meth:`tovrin.Queue.add_middleware`. The worker calls the
hooks of every registered middleware, in registration order, on its result
thread after the outcome has been recorded; a hook that raises is logged
as a warning on the "tovrin" logger and the next middleware still runs.
Hooks cannot change the outcome.

Each hook receives a job context object with the attributes ``id``,
``task_name``, ``queue_name`` and ``retry_count`` (always 0 there; the
attempt's retry count reaches :meth:`Middleware.on_retry` as its own
argument).
"""

from __future__ import annotations

from typing import Any

__all__ = ["Middleware"]


class Middleware:
    """Base class of middleware; every hook does nothing by default."""

    def on_timeout(self, ctx: Any) -> None:
        """The attempt ran past its timeout; called before on_retry/on_dead_letter."""

    def on_retry(self, ctx: Any, error: Exception, retry_count: int) -> None:
        """The attempt failed and the job will run again.

        ``error`` is a ``RuntimeError`` carrying the recorded error text.
        """

    def on_dead_letter(self, ctx: Any, error: Exception) -> None:
        """The job failed for good and was moved to the dead-letter store."""

    def on_cancel(self, ctx: Any) -> None:
        """The job was cancelled while it ran."""
