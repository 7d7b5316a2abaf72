# SPDX-License-Identifier: Apache-2.0
"""Job events and the bus that delivers them to application handlers.

After the worker has recorded an outcome it emits an event through the
queue: a job that will be retried, one moved to the dead-letter store, one
that was cancelled. Handlers registered with :meth:`tovrin.Queue.on` run
on the worker's result thread, in registration order, with the event type
and its payload dict (for example ``{"job_id": ..., "task_name": ...,
"error": ..., "retry_count": ..., "duration_ms": ...}`` for
``JOB_RETRYING``).
"""

from __future__ import annotations

import enum
import logging
import threading
from collections.abc import Callable
from typing import Any

__all__ = ["EventBus", "EventHandler", "EventType"]

logger = logging.getLogger("tovrin")

EventHandler = Callable[["EventType", dict[str, Any]], object]


class EventType(str, enum.Enum):
    """The job events a worker emits.

    Payload keys, in order: ``JOB_RETRYING`` job_id, task_name, error,
    retry_count, duration_ms; ``JOB_DEAD`` job_id, task_name, error,
    duration_ms; ``JOB_CANCELLED`` job_id, task_name, duration_ms.
    duration_ms is an int, or None when the attempt's time is unknown.
    """

    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"


class EventBus:
    """Handlers per event type; emitting calls them in registration order.

    Registration may happen on any thread while a worker emits. A handler
    that raises is logged as a warning on the "tovrin" logger and the
    remaining handlers still run, so one faulty handler cannot hide an
    event from the others (nor stop the worker's middleware hooks, which
    the worker skips when emitting raises).
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._handlers: dict[EventType, list[EventHandler]] = {}

    def on(self, event: EventType | str, handler: EventHandler) -> None:
        """Register ``handler`` for ``event`` (a member or its value).

        Raises ``ValueError`` for an unknown event and ``TypeError`` for a
        handler that is not callable.
        """
        member = _event_type(event)
        if not callable(handler):
            raise TypeError(
                f"event handler must be callable, got {type(handler).__name__}")
        with self._lock:
            self._handlers.setdefault(member, []).append(handler)

    def emit(self, event: EventType, payload: dict[str, Any]) -> None:
        """Call every handler of ``event`` with ``(event, payload)``.

        Cannot fail because of a handler; handlers see the same dict.
        """
        with self._lock:
            handlers = tuple(self._handlers.get(event, ()))
        for handler in handlers:
            try:
                handler(event, payload)
            except Exception:
                logger.warning("event handler %r for %s failed", handler,
                               event.name, exc_info=True)


def _event_type(event: EventType | str) -> EventType:
    if isinstance(event, EventType):
        return event
    try:
        return EventType(event)
    except ValueError:
        known = ", ".join(m.value for m in EventType)
        raise ValueError(
            f"unknown event {event!r}; known events: {known}") from None
