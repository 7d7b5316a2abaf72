# SPDX-License-Identifier: Apache-2.0
"""The application's queue: tasks, enqueueing, results, events and the worker.

:class:`Queue` wraps the native ``tovrin._tovrin.PyQueue``. It owns what
the native worker calls back into: the task registry, payload and result
serialisation, the event bus, the middleware chain and the retry filters. ``run_worker`` publishes the queue as
``tovrin.context._queue_ref`` for the native worker to find, and so runs
while no other queue's worker runs in the process.
"""

from __future__ import annotations

import logging
import numbers
import os
import signal
import sys
import threading
from collections.abc import Callable, Sequence
from typing import Any, NamedTuple, ParamSpec, TypeVar, overload

from tovrin import _tovrin, context, log_config, serialization
from tovrin.events import EventBus, EventHandler, EventType, _event_type
from tovrin.exceptions import JobFailedError, JobNotFoundError, ResultNotReadyError
from tovrin.middleware import Middleware
from tovrin.task import Task, TaskOptions, exception_classes

__all__ = ["Queue"]

P = ParamSpec("P")
R = TypeVar("R")
H = TypeVar("H", bound=EventHandler)

_log = logging.getLogger("tovrin")

# The most jobs a worker claims in one go, unless the queue is given
# ``scheduler_batch_size``. A worker claims for its free slots and, ahead
# of them, only what they will start within about 20 ms (judged by how long
# its attempts took lately), up to this batch: short jobs share large claim
# and completion transactions, while the jobs a worker of slow tasks
# cannot start yet stay Pending for a cancel or another worker. The native
# default, 1, makes every job a claim transaction of its own.
DEFAULT_BATCH_SIZE = 256

# Job statuses after which a job will never produce a result.
_ENDED_WITHOUT_RESULT = frozenset({"failed", "dead", "cancelled"})


class Queue:
    """A durable job queue bound to one store.

    ``db_path`` and the keyword ``options`` are those of
    ``tovrin._tovrin.PyQueue`` (``backend``, ``db_url``, ``namespace``,
    ``workers``, ``default_retry``, ``default_timeout``,
    ``default_priority`` and the rest); bad options raise its
    ``ValueError``. ``scheduler_batch_size`` defaults to
    ``DEFAULT_BATCH_SIZE`` (256) here, where ``PyQueue``'s is 1.

    Security: payloads and results are serialised with cloudpickle, and
    decoding a pickle runs code. Anyone who can write jobs into the store
    can therefore run code in the workers (and anyone who can write results
    can run code in the process that reads them), as with every
    pickle-based queue. Protect the store as you would the workers.
    """

    def __init__(self, db_path: str = ".tovrin/tovrin.db", **options: Any) -> None:
        options.setdefault("scheduler_batch_size", DEFAULT_BATCH_SIZE)
        self._inner = _tovrin.PyQueue(db_path, **options)
        self._namespace: str | None = options.get("namespace")
        self._default_retry: int = options.get("default_retry", 3)
        self._default_timeout: int = options.get("default_timeout", 300)
        self._default_priority: int = options.get("default_priority", 0)
        self._lock = threading.Lock()  # guards _tasks and _middleware
        self._tasks: dict[str, Task[Any, Any]] = {}
        self._middleware: list[Middleware] = []
        self._events = EventBus()

    @property
    def native(self) -> _tovrin.PyQueue:
        """The underlying ``PyQueue``, for the operations not wrapped here."""
        return self._inner

    @property
    def namespace(self) -> str | None:
        """The queue's namespace, or None."""
        return self._namespace

    # -- tasks --------------------------------------------------------------

    @overload
    def task(self, func: Callable[P, R], /) -> Task[P, R]: ...

    @overload
    def task(self, func: None = None, /, *, name: str | None = None,
             queue: str = "default", max_retries: int | None = None,
             timeout: int | None = None, priority: int | None = None,
             retry_backoff: float = 1.0, rate_limit: str | None = None,
             max_concurrent: int | None = None, retry_on: Any = None,
             dont_retry_on: Any = None,
             circuit_breaker_threshold: int | None = None,
             circuit_breaker_window: int | None = None,
             circuit_breaker_cooldown: int | None = None,
             circuit_breaker_half_open_probes: int | None = None,
             circuit_breaker_half_open_success_rate: float | None = None,
             retry_delays: Sequence[float] | None = None,
             max_retry_delay: int | None = None,
             max_in_flight_per_task: int | None = None,
             retry_budget: str | None = None,
             on_excess: str | None = None
             ) -> Callable[[Callable[P, R]], Task[P, R]]: ...

    def task(self, func: Callable[..., Any] | None = None, /, *,
             name: str | None = None, queue: str = "default",
             max_retries: int | None = None, timeout: int | None = None,
             priority: int | None = None, retry_backoff: float = 1.0,
             rate_limit: str | None = None, max_concurrent: int | None = None,
             retry_on: Any = None, dont_retry_on: Any = None,
             circuit_breaker_threshold: int | None = None,
             circuit_breaker_window: int | None = None,
             circuit_breaker_cooldown: int | None = None,
             circuit_breaker_half_open_probes: int | None = None,
             circuit_breaker_half_open_success_rate: float | None = None,
             retry_delays: Sequence[float] | None = None,
             max_retry_delay: int | None = None,
             max_in_flight_per_task: int | None = None,
             retry_budget: str | None = None,
             on_excess: str | None = None) -> Any:
        """Register a function as a task; use as ``@queue.task`` or ``@queue.task(...)``.

        ``name`` defaults to the function's module and qualified name.
        ``max_retries``, ``timeout`` (seconds) and ``priority`` default to
        the queue's ``default_retry``, ``default_timeout`` and
        ``default_priority``. ``retry_on`` / ``dont_retry_on`` take an
        exception class or an iterable of them. The other options are the
        worker's per-task options (see :class:`tovrin.task.TaskOptions`).
        A coroutine function becomes a coroutine task, run on the worker's
        event loop.

        Raises ``TypeError`` or ``ValueError`` for a malformed option (the
        worker's options, such as ``rate_limit``, are judged here as a
        worker judges them when it starts, with its texts),
        ``ValueError`` for a task or queue name that cannot be encoded as
        UTF-8 and ``ValueError`` when the name is already registered.
        """
        settings: dict[str, Any] = dict(
            queue=queue, retry_backoff=retry_backoff, rate_limit=rate_limit,
            max_concurrent=max_concurrent,
            retry_on=exception_classes(retry_on, "retry_on"),
            dont_retry_on=exception_classes(dont_retry_on, "dont_retry_on"),
            max_retries=_whole("max_retries", max_retries, self._default_retry),
            timeout=_whole("timeout", timeout, self._default_timeout),
            priority=_integer("priority", priority, self._default_priority),
            circuit_breaker_threshold=circuit_breaker_threshold,
            circuit_breaker_window=circuit_breaker_window,
            circuit_breaker_cooldown=circuit_breaker_cooldown,
            circuit_breaker_half_open_probes=circuit_breaker_half_open_probes,
            circuit_breaker_half_open_success_rate=(
                circuit_breaker_half_open_success_rate),
            retry_delays=None if retry_delays is None else _delays(retry_delays),
            max_retry_delay=max_retry_delay,
            max_in_flight_per_task=max_in_flight_per_task,
            retry_budget=retry_budget, on_excess=on_excess)
        if not isinstance(queue, str) or not queue:
            raise ValueError("queue must be a non-empty str")
        _check_utf8("queue name", queue)
        if name is not None and (not isinstance(name, str) or not name):
            raise ValueError("name must be a non-empty str")

        def register(fn: Callable[P, R]) -> Task[P, R]:
            if not callable(fn):
                raise TypeError(f"a task must be callable, got {type(fn).__name__}")
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            _check_utf8("task name", task_name)
            options = TaskOptions(name=task_name, **settings)
            # The worker's own check, now rather than when a worker starts.
            options.to_config(_tovrin._check_task_config)
            registered = Task(self, fn, options)
            with self._lock:
                if task_name in self._tasks:
                    raise ValueError(f"task '{task_name}' is already registered")
                self._tasks[task_name] = registered
            return registered

        return register if func is None else register(func)

    def _enqueue_task(self, options: TaskOptions, args: tuple[Any, ...],
                      kwargs: dict[str, Any]) -> _tovrin.PyJob:
        payload = self._serialize_payload(options.name, args, kwargs)
        return self._inner.enqueue(options.name, payload, queue=options.queue,
                                   priority=options.priority,
                                   max_retries=options.max_retries,
                                   timeout=options.timeout)

    # -- results ------------------------------------------------------------

    def result(self, job_id: str) -> Any:
        """Return the decoded result of a completed job (None when it returned None).

        Does not wait. Raises :class:`JobNotFoundError` when no such job is
        stored (never enqueued, or purged), :class:`ResultNotReadyError`
        while it is pending or running, and :class:`JobFailedError` when it
        failed, is dead or was cancelled.
        """
        job = self._inner.get_job(job_id)
        if job is None:
            raise JobNotFoundError(job_id)
        status = job.status
        if status == "complete":
            data = job.result_bytes
            return None if data is None else self._deserialize_result(
                job.task_name, data)
        if status in _ENDED_WITHOUT_RESULT:
            raise JobFailedError(job_id, status, job.error)
        raise ResultNotReadyError(job_id, status)

    # -- events and middleware ---------------------------------------------

    @overload
    def on(self, event: EventType | str, handler: None = None) -> Callable[[H], H]: ...

    @overload
    def on(self, event: EventType | str, handler: H) -> H: ...

    def on(self, event: EventType | str, handler: H | None = None
           ) -> H | Callable[[H], H]:
        """Call ``handler(event, payload)`` whenever a worker emits ``event``.

        Also a decorator: ``@queue.on(EventType.JOB_DEAD)``. Returns the
        handler. Raises ``ValueError`` for an unknown event.
        """
        if handler is None:
            _event_type(event)  # refuse an unknown event at decoration time

            def register(fn: H) -> H:
                self._events.on(event, fn)
                return fn
            return register
        self._events.on(event, handler)
        return handler

    def add_middleware(self, middleware: Middleware) -> None:
        """Append a middleware instance to the chain every task's hooks run through."""
        if not isinstance(middleware, Middleware):
            raise TypeError("middleware must be an instance of a "
                            "tovrin.Middleware subclass, got "
                            f"{middleware!r}")
        with self._lock:
            self._middleware.append(middleware)

    # -- the worker ---------------------------------------------------------

    def run_worker(self, queues: Sequence[str] | None = None, *,
                   drain_timeout_secs: int | None = None,
                   tags: str | None = None, worker_id: str | None = None,
                   resources: str | None = None, threads: int = 1,
                   async_concurrency: int = 100,
                   queue_configs: str | None = None, pool: str | None = None,
                   app_path: str | None = None) -> None:
        """Run a worker for this queue's tasks on the calling thread until it stops.

        ``queues`` defaults to ["default"]; the other arguments are those
        of the native ``PyQueue.run_worker``. While it runs, this queue is
        ``tovrin.context._queue_ref``, so a process runs the workers of one
        queue at a time: raises ``RuntimeError`` while a worker of another
        queue runs in this process (more runs of this one are fine).

        Stopping: ``request_shutdown()`` (from any thread), SIGTERM (while
        the worker runs on the main thread; the handler that was there
        before is put back afterwards) and Ctrl-C all stop claiming, give
        back the jobs not yet started and wait for the running tasks at
        most ``drain_timeout_secs`` (30 by default); tasks still running
        then are left to the scheduler's recovery. Returns after a shutdown
        request or SIGTERM; after Ctrl-C raises KeyboardInterrupt once the
        stop is done. A second Ctrl-C ends the wait at once.

        Logging: the worker's native records are forwarded to Python
        ``logging`` (see :mod:`tovrin.log_config` for the logger names), so
        ``logging.basicConfig()`` shows its warnings and errors, a failing
        task's error among them.
        """
        log_config.configure()
        begin_run, native_run, end_run, config_class = _native_worker_entry(
            self._inner)
        context._bind_queue(self)
        try:
            begin_run()
        except BaseException:
            context._unbind_queue(self)
            raise
        sigterm = _StopOnSigterm(self._inner)
        try:
            with self._lock:
                registry = dict(self._tasks)
            _warn_of_script_names(registry)
            configs = [t.options.to_config(config_class) for t in registry.values()]
            native_run(registry, configs, queues=None if queues is None else list(queues),
                       drain_timeout_secs=drain_timeout_secs, tags=tags,
                       worker_id=worker_id, resources=resources,
                       threads=threads, async_concurrency=async_concurrency,
                       queue_configs=queue_configs, pool=pool,
                       app_path=app_path)
        finally:
            sigterm.restore()
            context._unbind_queue(self)
            end_run()

    # -- called by the native worker (see tovrin.context._queue_ref) --------

    @property
    def _task_retry_filters(self) -> dict[str, dict[str, list[type[BaseException]]]]:
        """Task name to {"retry_on": [...], "dont_retry_on": [...]}, for tasks with filters."""
        with self._lock:
            tasks = list(self._tasks.values())
        filters = {}
        for t in tasks:
            entry = t.options.retry_filter()
            if entry is not None:
                filters[t.name] = entry
        return filters

    def _emit_event(self, event: EventType, payload: dict[str, Any]) -> None:
        self._events.emit(event, payload)

    def _get_middleware_chain(self, task_name: str) -> tuple[Middleware, ...]:
        with self._lock:
            return tuple(self._middleware)

    def _serialize_payload(self, task_name: str, args: tuple[Any, ...],
                           kwargs: dict[str, Any]) -> bytes:
        return serialization.dumps_payload(args, kwargs)

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        return serialization.loads_payload(payload)

    def _serialize_result(self, task_name: str, value: Any) -> bytes:
        return serialization.dumps_result(value)

    def _deserialize_result(self, task_name: str, data: bytes) -> Any:
        return serialization.loads_result(data)

    def __repr__(self) -> str:
        return f"Queue({self._inner!r})"


class _NativeWorkerEntry(NamedTuple):
    begin_run: Callable[[], None]
    run_worker: Callable[..., None]
    end_run: Callable[[], None]
    task_config: Callable[..., _tovrin.PyTaskConfig]


class _StopOnSigterm:
    """While a worker runs on the main thread, SIGTERM (how service
    managers stop a process) asks it to stop as ``request_shutdown()``
    does. The handler that was there before is put back by ``restore()``.
    Off the main thread, where no handler can be set, it does nothing.
    """

    def __init__(self, native: _tovrin.PyQueue) -> None:
        self._installed = False
        self._previous: Any = None
        if threading.current_thread() is not threading.main_thread():
            return

        def on_sigterm(signum: int, frame: Any) -> None:
            # The worker's own stop line names the signal.
            native.request_shutdown()

        # The worker begins its stop natively the moment this signal
        # arrives, before this handler can run (a task may hold the GIL).
        on_sigterm._tovrin_stops_worker = True  # type: ignore[attr-defined]
        self._previous = signal.signal(signal.SIGTERM, on_sigterm)
        self._installed = True

    def restore(self) -> None:
        if not self._installed:
            return
        self._installed = False
        # None: the previous handler was not set from Python; the default
        # is the closest Python can put back.
        previous = self._previous if self._previous is not None \
            else signal.SIG_DFL
        signal.signal(signal.SIGTERM, previous)


def _native_worker_entry(inner: _tovrin.PyQueue) -> _NativeWorkerEntry:
    """THE seam to the native worker runtime: its run-state methods, the
    blocking ``run_worker`` and the ``PyTaskConfig`` class.

    Raises ``NotImplementedError`` naming what is missing when the built
    extension module does not provide them yet, before anything is
    registered or started.
    """
    parts: dict[str, Any] = {
        "PyQueue.begin_run": getattr(inner, "begin_run", None),
        "PyQueue.run_worker": getattr(inner, "run_worker", None),
        "PyQueue.end_run": getattr(inner, "end_run", None),
        "PyTaskConfig": getattr(_tovrin, "PyTaskConfig", None),
    }
    missing = [name for name, value in parts.items() if value is None]
    if missing:
        raise NotImplementedError(
            "this build of tovrin._tovrin has no worker runtime (missing: "
            f"{', '.join(missing)}); jobs can be enqueued and inspected but "
            "not run")
    return _NativeWorkerEntry(*parts.values())


def _warn_of_script_names(registry: dict[str, Task[Any, Any]]) -> None:
    """Warns of the tasks named after the script this process runs.

    A function defined in the script run as ``python app.py`` is named
    ``__main__.f`` here, while a producer that imports ``app`` enqueues
    ``app.f``: this worker would fail every such job as not registered
    until it is dead.
    """
    names = sorted(n for n in registry if n.startswith("__main__."))
    if not names:
        return
    main = sys.modules.get("__main__")
    spec = getattr(main, "__spec__", None)
    path = getattr(main, "__file__", None)
    module = spec.name if spec is not None else (
        os.path.splitext(os.path.basename(path))[0] if path else None)
    if module:
        imported = names[0].replace("__main__", module, 1)
        example = (f"; a producer that imports {module!r} enqueues "
                   f"{imported!r}, which this worker does not have, and such "
                   f"jobs fail \"task '{imported}' not registered\" until "
                   "they are dead")
    else:
        example = ""
    _log.warning(
        "tasks named after the script this worker runs as __main__: %s%s. "
        "Define the tasks in a module that the worker and the producers "
        "both import, or name them: @queue.task(name=\"...\")",
        ", ".join(names), example)


def _check_utf8(what: str, text: str) -> None:
    """Refuses a name the store cannot hold: names are stored as UTF-8 text,
    so one with a lone surrogate would fail later, in the worker."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise ValueError(
            f"{what} {text!r} cannot be encoded as UTF-8 ({exc.reason} at "
            f"position {exc.start}); names are stored as UTF-8 text") from None


def _integer(option: str, value: Any, default: int) -> int:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{option} must be an int, got {type(value).__name__}")
    return value


def _whole(option: str, value: Any, default: int) -> int:
    number = _integer(option, value, default)
    if number < 0:
        raise ValueError(f"{option} must be non-negative")
    return number


def _delays(values: Sequence[float]) -> tuple[float, ...]:
    if isinstance(values, (str, bytes)):
        raise TypeError("retry_delays must be a sequence of numbers, not a "
                        f"{type(values).__name__}")
    try:
        items = tuple(values)
    except TypeError:
        raise TypeError("retry_delays must be a sequence of numbers, got "
                        f"{type(values).__name__} {values!r}") from None
    delays = []
    for item in items:
        if isinstance(item, bool) or not isinstance(item, numbers.Real):
            raise TypeError("retry_delays must hold numbers of seconds, got "
                            f"{type(item).__name__} {item!r}")
        delays.append(float(item))
    return tuple(delays)
