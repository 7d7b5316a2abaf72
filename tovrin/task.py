# SPDX-License-Identifier: Apache-2.0
"""Tasks: functions registered with a queue, and their options.

``@queue.task`` turns a function into a :class:`Task`. Calling the task
runs the function here and now; ``task.delay(*args, **kwargs)`` enqueues a
job that a worker runs later with those arguments. The options given to
the decorator apply to every job of the task: where it is enqueued and how
the worker runs it (retries, timeout, rate limit, concurrency, circuit
breaker).
"""

from __future__ import annotations

import dataclasses
import functools
import inspect
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Generic, ParamSpec, TypeVar

if TYPE_CHECKING:
    from tovrin._tovrin import PyJob
    from tovrin.queue import Queue

__all__ = ["Task", "TaskOptions"]

P = ParamSpec("P")
R = TypeVar("R")
C = TypeVar("C")


@dataclasses.dataclass(frozen=True)
class TaskOptions:
    """The options of one task, named as the worker's task configuration names them.

    ``timeout`` is in seconds; ``rate_limit`` and ``retry_budget`` are rate
    texts such as "100/m"; ``retry_on`` and ``dont_retry_on`` are the
    exception classes a failure is (or is not) retried for, with
    ``dont_retry_on`` checked first and an empty ``retry_on`` meaning
    "retry everything else". :meth:`tovrin.Queue.task` has the rate
    texts, ranges and ``on_excess`` words judged by the worker's own check
    when the task is registered.
    """

    name: str
    queue: str = "default"
    max_retries: int = 3
    timeout: int = 300
    priority: int = 0
    retry_backoff: float = 1.0
    rate_limit: str | None = None
    max_concurrent: int | None = None
    retry_on: tuple[type[BaseException], ...] = ()
    dont_retry_on: tuple[type[BaseException], ...] = ()
    circuit_breaker_threshold: int | None = None
    circuit_breaker_window: int | None = None
    circuit_breaker_cooldown: int | None = None
    circuit_breaker_half_open_probes: int | None = None
    circuit_breaker_half_open_success_rate: float | None = None
    retry_delays: tuple[float, ...] | None = None
    max_retry_delay: int | None = None
    max_in_flight_per_task: int | None = None
    retry_budget: str | None = None
    on_excess: str | None = None

    def retry_filter(self) -> dict[str, list[type[BaseException]]] | None:
        """The worker's retry-filter entry for this task, or None without filters."""
        entry: dict[str, list[type[BaseException]]] = {}
        if self.retry_on:
            entry["retry_on"] = list(self.retry_on)
        if self.dont_retry_on:
            entry["dont_retry_on"] = list(self.dont_retry_on)
        return entry or None

    def to_config(self, config_class: Callable[..., C]) -> C:
        """Build the native task configuration (``PyTaskConfig``) of these options."""
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                  if f.name not in ("retry_on", "dont_retry_on")}
        if self.retry_delays is not None:
            fields["retry_delays"] = list(self.retry_delays)
        return config_class(**fields)


class Task(Generic[P, R]):
    """A function registered with a :class:`tovrin.Queue`.

    ``_tovrin_is_async`` tells the worker to run the task on its event loop
    (a coroutine function) rather than on a thread.
    """

    def __init__(self, queue: Queue, func: Callable[P, R],
                 options: TaskOptions) -> None:
        self._queue = queue
        self.func = func
        self.options = options
        self._tovrin_is_async = inspect.iscoroutinefunction(func)
        functools.update_wrapper(self, func)

    @property
    def name(self) -> str:
        """The registered task name, which jobs carry."""
        return self.options.name

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R:
        """Run the function directly, in this process, without a job."""
        return self.func(*args, **kwargs)

    def delay(self, *args: P.args, **kwargs: P.kwargs) -> PyJob:
        """Enqueue a job that runs this task with these arguments.

        The arguments are serialised with the queue's serialiser; the job
        takes the task's queue, priority, retry limit and timeout. Returns
        the stored job (``tovrin._tovrin.PyJob``); read its outcome later
        with :meth:`tovrin.Queue.result`. Raises
        :class:`tovrin.exceptions.SerializationError` when an argument
        cannot be serialised, and the queue's ``ValueError`` or
        ``RuntimeError`` when the job cannot be stored.
        """
        return self._queue._enqueue_task(self.options, args, kwargs)

    def __repr__(self) -> str:
        return f"<Task {self.name!r} queue={self.options.queue!r}>"


def exception_classes(value: Any, option: str) -> tuple[type[BaseException], ...]:
    """Normalise a retry filter option: an exception class or an iterable of them.

    Raises ``TypeError`` naming ``option`` for anything else: the worker
    would silently never match an item that is not a class.
    """
    if value is None:
        return ()
    expected = f"{option} must be an exception class or an iterable of them"
    # A str is iterable, but its characters are never what was meant.
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{expected}, got the {type(value).__name__} {value!r}; "
                        "pass the class itself, e.g. ConnectionError")
    items: Iterable[Any] = (value,) if isinstance(value, type) else value
    try:
        classes = tuple(items)
    except TypeError:
        raise TypeError(f"{expected}, got {type(value).__name__} "
                        f"{value!r}") from None
    for item in classes:
        if not (isinstance(item, type) and issubclass(item, BaseException)):
            raise TypeError(f"{option} must hold exception classes, got "
                            f"{type(item).__name__} {item!r}")
    return classes
