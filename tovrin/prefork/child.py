# SPDX-License-Identifier: Apache-2.0
"""The prefork child: runs an application's tasks for a worker's prefork pool.

The pool starts each child as ``<python> -m tovrin.prefork <app path>``
and speaks the executor side of the worker protocol with it over the
child's standard input (jobs, cancels, shutdown) and standard output
(outcomes); frames are those of :mod:`tovrin.prefork.frames`.

The application path is ``"module:attr"``: the module is imported (from
the working directory, which the child inherits) and ``attr``, a dotted
name inside it, names either

- a :class:`tovrin.Queue`: its registered tasks are run, payloads and
  results go through its serialisers, its ``retry_on`` / ``dont_retry_on``
  filters decide retries, and it becomes ``tovrin.context._queue_ref``; or
- a plain dict of task names to callables: payloads and results are
  pickled with cloudpickle and every failure may be retried.

What the child does:

1. Moves the protocol off the standard streams: frames go over private
   duplicates of descriptors 0 and 1, descriptor 1 and ``sys.stdout`` then
   point at standard error and descriptor 0 at /dev/null. A task's
   ``print``, ``os.write(1, ...)`` or ``input()`` never touches the
   protocol. SIGINT is ignored and SIGTERM does nothing: the worker stops
   its children itself (a terminal's Ctrl-C, or a service manager's
   SIGTERM to the whole group, reaches them too).
2. Imports the application. A path that cannot be loaded is explained on
   standard error and the child exits with status 1 before its hello (the
   pool then reports "child handshake failed: peer closed the connection").
3. Writes its hello (protocol version 1, sdk "python", its task names, one
   slot, capabilities ["lease"], plus "steps" for an attached executor's
   child) and reads the hello_ack.
4. Serves: a reader thread takes frames from the parent while the main
   thread runs one job at a time. A job is decoded, run and answered with
   success (the encoded result as body), failure, cancelled or slept,
   carrying the job's lease when it came with one; the classification is
   the in-process worker's. A cancel for the running job sets its cancel
   flag (:func:`tovrin.context.cancel_requested`) and cancels a coroutine
   task; the attempt ends cancelled when the task raises
   :class:`tovrin.exceptions.TaskCancelledError` (or its coroutine is
   cancelled). A cancel for a job still waiting ends it cancelled without
   running it. A heartbeat goes out every 5 seconds.
5. Stops after a shutdown frame: the running job is finished and
   answered, a job not yet started is left unanswered (the worker gives it
   back to the scheduler, uncharged, when the child exits 0), and the child
   exits 0. When the parent closes the pipe (it died, or gave up on this
   child) an idle child exits 0 and a busy one exits 1 at once: its job's
   answer has nowhere to go, and the job is run again elsewhere. (On Linux
   the child is also killed when its parent dies.) A frame from the parent
   that cannot be read is explained once on standard error; the child then
   finishes the running job and exits 1.

A result that cannot be encoded, or whose encoding is over the 64 MiB
frame limit, fails its job with a clear error (the latter is not retried)
and the child goes on with the next job. Error texts too long for a frame
header are shortened in the middle.

``TOVRIN_CLAIM_OWNER``, when set, is the claim owner of the worker that
spawned the child; it names the child in its hello. When the application
path names a :class:`tovrin.Queue`, that owner also gives the tasks their
durable steps: each attempt opens its step session on the queue's own
storage, fenced by the owner, the attempt and the lease the job came with,
so a commit of an attempt that was re-dispatched meanwhile is refused by
the store itself.

Without an owner (an attached executor's child) the child holds no store:
it claims "steps", keeps the step snapshot that arrives as a job_steps
frame right ahead of its job, and opens each attempt's steps over
``tovrin._tovrin.AttachedSteps``: recorded steps replay from the snapshot,
and every new commit goes to the parent as a step_commit frame under the
job's lease and waits for the matching step_ack (the parent checks it
against the job this child runs and relays it to the scheduler). When the
parent's hello_ack lacks "steps" the scheduler offers no step store and
the steps refuse, retryably. After a shutdown frame the child keeps
reading, so the running job's commits are still answered.

A task's :func:`tovrin.context.report_progress` and
:func:`tovrin.context.task_log` calls go to that same store when the
child has an owner and a queue (a worker's child, like the in-process
worker); otherwise (an attached executor's child, or a dict application)
they are sent to the parent as progress and task_log frames carrying the
running job's lease, the log's ``extra`` JSON text as the frame's body: a
worker writes them to its store, an executor relays them to its scheduler.
"""

from __future__ import annotations

import asyncio
import dataclasses
import importlib
import inspect
import io
import json
import logging
import os
import queue
import select
import signal
import sys
import threading
import time
import traceback
from dataclasses import dataclass
from typing import Any, BinaryIO

import cloudpickle

from tovrin import context
from tovrin.async_support.executor import failure_log_level, should_retry
from tovrin.exceptions import TaskCancelledError
from tovrin.prefork import frames
from tovrin.serialization import decode_payload
from tovrin.steps.errors import StepSleepSignal
from tovrin.task_errors import encodable, encode_from_parts

__all__ = ["AppPathError", "Child", "ResultTooLargeError", "load_app", "main"]

logger = logging.getLogger("tovrin.prefork")

SDK_NAME = "python"
SDK_VERSION = "2.0.0"
HEARTBEAT_INTERVAL_S = 5.0
_I64_MIN, _I64_MAX = -(2**63), 2**63 - 1
_BUFFER_BYTES = 8192
# The longest a body waits for the frames already on their way to be read
# (a stop among them) before it begins.
_SETTLE_LIMIT_S = 5.0


class AppPathError(Exception):
    """The application path does not name something the child can run."""


class ResultTooLargeError(Exception):
    """A task's encoded result is over the frame limit; never retried."""

    tovrin_should_retry = False


# ---------------------------------------------------------------------------
# The application


def load_app(path: str) -> tuple[dict[str, Any], Any]:
    """Import ``"module:attr"`` and return ``(task registry, queue or None)``.

    Raises :class:`AppPathError` with a text that says what to fix.
    """
    from tovrin.queue import Queue

    if not path:
        raise AppPathError(
            'no application path was given: pass app_path="module:attr" '
            "naming a tovrin.Queue or a dict of task functions")
    module_name, sep, attr = path.partition(":")
    if not sep or not module_name or not attr:
        raise AppPathError(
            f"application path {path!r} is not of the form \"module:attr\" "
            "(for example \"myapp.tasks:queue\")")
    try:
        target: Any = importlib.import_module(module_name)
    except BaseException as exc:  # noqa: BLE001 - SystemExit from the app too
        text = (f"cannot import module {module_name!r} of application path "
                f"{path!r}: {type(exc).__name__}: {exc}")
        missing = getattr(exc, "name", None) if isinstance(
            exc, ModuleNotFoundError) else None
        if missing and (module_name == missing
                        or module_name.startswith(missing + ".")):
            # The module itself is not there: say where it was looked for.
            text += (f" (the child imports from its working directory "
                     f"{os.getcwd()!r} and PYTHONPATH)")
        else:
            # It failed while importing: its traceback says where.
            text += "\n" + "".join(traceback.format_exception(exc)).rstrip()
        raise AppPathError(text) from None
    owner = module_name
    for part in attr.split("."):
        try:
            target = getattr(target, part)
        except AttributeError:
            raise AppPathError(f"application path {path!r}: {owner!r} has no "
                               f"attribute {part!r}") from None
        except Exception as exc:  # noqa: BLE001 - a raising property
            raise AppPathError(
                f"application path {path!r}: reading {part!r} of {owner!r} "
                f"raised {type(exc).__name__}: {exc}") from None
        owner = f"{owner}.{part}"
    if isinstance(target, Queue):
        with target._lock:
            return dict(target._tasks), target
    if isinstance(target, dict):
        for name, fn in target.items():
            if not isinstance(name, str) or not callable(fn):
                raise AppPathError(
                    f"application path {path!r} names a dict, but its entry "
                    f"{name!r}: {fn!r} is not a task name with a callable")
        return dict(target), None
    raise AppPathError(
        f"application path {path!r} names an object of type "
        f"{type(target).__name__}, not a tovrin.Queue or a dict of task "
        "names to callables")


def resolve_task(registry: dict[Any, Any], name: str) -> Any:
    """The registered callable for a job's task name.

    A name "__main__.f" that is not registered matches the one registered
    name ending in ".f" (a task defined in a script that was run as
    __main__ by the enqueuing process). Raises ``KeyError`` "task '{}' not
    registered" or, for several such names, one that lists them.
    """
    task = registry.get(name)
    if task is not None:
        return task
    prefix = "__main__."
    if name.startswith(prefix):
        suffix = name[len(prefix) - 1:]  # keeps the dot
        matches = [k for k in registry if isinstance(k, str) and k.endswith(suffix)]
        if len(matches) == 1:
            return registry[matches[0]]
        if matches:
            raise KeyError(f"task '{name}' matches more than one registered "
                           f"task: {', '.join(matches)}")
    raise KeyError(f"task '{name}' not registered")


# ---------------------------------------------------------------------------
# Reading the parent's frames, stoppably


class _Stopped(Exception):
    """The child is stopping; the reader gives up its read."""


class _WakeableReader(io.RawIOBase):
    """A raw reader on a descriptor whose blocking read a wake pipe ends.

    Closing a descriptor does not wake a thread blocked reading it, so the
    reader waits in poll() on the descriptor and the wake pipe together.
    """

    def __init__(self, fd: int, wake_fd: int) -> None:
        super().__init__()
        self._fd = fd
        self._poll = select.poll()
        self._poll.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
        self._poll.register(wake_fd, select.POLLIN)
        self._wake_fd = wake_fd
        # No frame is on its way: its reader waits in poll() with nothing
        # to read. Cleared as the wait ends, set again as the next begins
        # (the frames read meanwhile have all been handled then).
        self._idle = threading.Event()
        self._pending = select.poll()
        self._pending.register(fd, select.POLLIN | select.POLLHUP)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        while True:
            self._idle.set()
            try:
                events = dict(self._poll.poll())
            finally:
                self._idle.clear()
            if self._wake_fd in events:
                raise _Stopped()
            if self._fd in events:
                data = os.read(self._fd, len(buffer))
                buffer[:len(data)] = data
                return len(data)

    def settle(self, limit_s: float) -> None:
        """Waits (at most `limit_s` seconds) until every frame the parent
        has written so far has been handled by the reader: nothing waits in
        the pipe and the reader is back in its wait. A stop the parent
        sent before this call is then known to the caller."""
        end = time.monotonic() + limit_s
        while True:
            if self._idle.is_set() and not self._pending.poll(0):
                return
            left = end - time.monotonic()
            if left <= 0:
                return
            self._idle.wait(min(left, 0.001))


# ---------------------------------------------------------------------------
# The child


@dataclass
class _Work:
    job: frames.Job
    payload: bytes
    steps_snapshot: bytes = b""


@dataclass
class _Running:
    job_id: str
    lease: str | None = None
    cancel_requested: bool = False
    async_task: asyncio.Task[Any] | None = None
    # When the body began (monotonic ns); 0 until it does.
    began_ns: int = 0


class _NotStarted(Exception):
    """The child stopped before the job's body began: the job is left
    unanswered, and the worker gives it back uncharged."""


_STOP = object()


class _LeasedSteps:
    """The worker's step handle, bound to the lease of one dispatch.

    ``tovrin.steps`` opens a session with ``(job_id, attempt)``; this adds
    the lease, so the session's commits are fenced to that very claim.
    """

    def __init__(self, steps: Any, lease: str | None) -> None:
        self._steps = steps
        self._lease = lease

    @property
    def owner(self) -> str:
        return self._steps.owner

    def open_step_session(self, job_id: str, attempt: int) -> Any:
        return self._steps.open_step_session(job_id, attempt, self._lease)


class _StepRelay:
    """Carries the step commits of an attached executor's child to the
    parent and brings back the scheduler's answer.

    ``commit`` is called by the native step session on the task's thread:
    it writes a step_commit frame and waits for the step_ack the reader
    thread hands over. The parent bounds that wait (it answers a scheduler
    that stays silent with a refusal); this side only stops waiting when
    the parent's answers can no longer arrive.

    THREAD SAFETY: ``_lock`` guards the waiters and the closed flag.
    """

    def __init__(self, child: "Child") -> None:
        self._child = child
        self._lock = threading.Lock()
        self._waiters: dict[tuple[str, int], list[Any]] = {}
        self._closed: str | None = None

    def commit(self, job_id: str, seq: int, step_key: str, kind: str,
               wake_at: int | None, result: bytes) -> Any:
        body = bytes(result)
        message = frames.StepCommit(
            job_id=job_id, seq=seq, step_key=step_key, kind=kind,
            wake_at=wake_at, payload_len=len(body),
            lease=self._child._lease_of(job_id))
        done = threading.Event()
        waiter: list[Any] = [done, None]
        key = (job_id, seq)
        with self._lock:
            if self._closed is not None:
                raise RuntimeError(self._closed)
            self._waiters[key] = waiter
        try:
            self._child._send(message, body)
            done.wait()
        finally:
            with self._lock:
                if self._waiters.get(key) is waiter:
                    del self._waiters[key]
        if waiter[1] is None:
            with self._lock:
                raise RuntimeError(self._closed or "no answer came")
        return waiter[1]

    def deliver(self, ack: frames.StepAck) -> None:
        """Hands a step_ack to the commit waiting for it (none: dropped)."""
        with self._lock:
            waiter = self._waiters.pop((ack.job_id, ack.seq), None)
        if waiter is not None:
            waiter[1] = ack
            waiter[0].set()

    def close(self, reason: str) -> None:
        """No answer can arrive any more: wake every waiting commit."""
        with self._lock:
            if self._closed is None:
                self._closed = reason
            waiters = list(self._waiters.values())
            self._waiters.clear()
        for waiter in waiters:
            waiter[0].set()


class _RelayedSteps:
    """The step handle of one job in an attached executor's child: the
    job's dispatch frame, the snapshot that came ahead of it and the relay.
    The native channel is built on first use, so a job that takes no steps
    pays nothing."""

    def __init__(self, relay: _StepRelay, job: frames.Job, snapshot: bytes,
                 supported: bool) -> None:
        self._relay = relay
        self._job = job
        self._snapshot = snapshot
        self._supported = supported

    def open_step_session(self, job_id: str, attempt: int) -> Any:
        from tovrin._tovrin import AttachedSteps

        frame = frames.encode_message(self._job).decode("utf-8")
        steps = AttachedSteps(self._relay, frame, self._snapshot,
                              self._supported)
        return steps.open_step_session(job_id, attempt)


class Child:
    """One prefork child's protocol loop: frames read from ``reader_fd``,
    answers written to the binary stream ``writer``.

    ``run()`` writes the hello, checks the hello_ack, serves until the
    parent says stop and returns the exit status. Jobs run on the calling
    thread; the reader and heartbeat threads are joined before it returns.

    THREAD SAFETY: ``_write_lock`` serialises frames (main thread and
    heartbeat); ``_state_lock`` guards what the reader thread shares with
    the main thread (the running job, the waiting ids, the stop state).
    """

    def __init__(self, reader_fd: int, writer: BinaryIO,
                 registry: dict[Any, Any], queue_ref: Any, *,
                 claim_owner: str | None = None,
                 heartbeat_interval_s: float = HEARTBEAT_INTERVAL_S) -> None:
        self._wake_r, self._wake_w = os.pipe()
        self._raw_in = _WakeableReader(reader_fd, self._wake_r)
        self._in = io.BufferedReader(self._raw_in, _BUFFER_BYTES)
        self._out = writer
        self._registry = registry
        self._filters: dict[Any, Any] = {}
        if queue_ref is not None:
            try:
                filters = queue_ref._task_retry_filters
            except Exception as exc:  # noqa: BLE001 - a broken app keeps running
                self._note(f"cannot read the retry filters, every failure "
                           f"may be retried: {exc}")
                filters = {}
            if isinstance(filters, dict):
                self._filters = dict(filters)
        self._steps: Any = None
        if queue_ref is not None and claim_owner:
            try:
                self._steps = queue_ref.native.inherited_worker_steps()
            except Exception as exc:  # noqa: BLE001 - steps then refuse
                self._note(f"durable steps are unavailable: {exc}")
        owner = claim_owner or ""
        # An attached executor's child (no owner) holds no store: its steps
        # arrive with each job and its commits go through the parent.
        self._step_relay: _StepRelay | None = None if owner else _StepRelay(self)
        self._step_store_offered = False
        # The parent counts each attempt from its body's start: the child
        # says when each body begins and returns (its hello_ack offers it).
        self._says_start = False
        self._snapshots: dict[str, bytes] = {}
        self._executor_id = f"{owner}/prefork-{os.getpid()}" if owner \
            else f"prefork-{os.getpid()}"
        self._heartbeat_interval_s = heartbeat_interval_s
        self._write_lock = threading.Lock()
        self._inbox: queue.SimpleQueue[Any] = queue.SimpleQueue()
        # Guards _running, _queued, _precancelled, _stopping, _exit_code.
        self._state_lock = threading.Lock()
        self._running: _Running | None = None
        self._queued: set[str] = set()
        self._precancelled: set[str] = set()
        self._stopping = False
        self._exit_code = 0
        self._quit = threading.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._unknown_types: set[str] = set()
        # A worker's child shares the worker's store (its owner says so) and
        # writes its tasks' progress and log lines there, as the in-process
        # worker does; otherwise they go to the parent as frames.
        self._reports_as_frames = not (owner and queue_ref is not None)

    # -- life ---------------------------------------------------------------

    def run(self) -> int:
        # The process's tasks report through this child while it serves.
        previous = context._reporter
        if self._reports_as_frames:
            context._set_reporter(self)
        try:
            if not self._handshake():
                return 1
            threads = []
            try:
                for target, name in ((self._read_loop, "tovrin-prefork-child-reader"),
                                     (self._beat_loop, "tovrin-prefork-child-heartbeat")):
                    thread = threading.Thread(target=target, name=name)
                    thread.start()
                    threads.append(thread)
                self._serve()
            finally:
                self._quit.set()
                os.write(self._wake_w, b"x")
                for thread in threads:
                    thread.join()
            self._close_loop()
            with self._state_lock:
                return self._exit_code
        finally:
            context._set_reporter(previous)
            os.close(self._wake_r)
            os.close(self._wake_w)

    def _handshake(self) -> bool:
        tasks = [name for name in self._registry if isinstance(name, str)]
        hello = frames.Hello(
            executor_id=self._executor_id, sdk=SDK_NAME, version=SDK_VERSION,
            tasks=tasks, slots=1,
            protocol_version=frames.WORKER_PROTOCOL_VERSION,
            capabilities=[frames.CAP_LEASE, frames.CAP_STARTED] + (
                [frames.CAP_STEPS] if self._step_relay is not None else []))
        try:
            self._send(hello)
            frame = frames.read_scheduler_frame_strict(self._in)
        except frames.ProtocolError as exc:
            self._note(f"handshake failed: {exc}")
            return False
        ack = frame.message
        if not isinstance(ack, frames.HelloAck):
            self._note(f"handshake failed: expected a hello_ack frame, got "
                       f"{ack.WIRE}")
            return False
        if ack.protocol_version != frames.WORKER_PROTOCOL_VERSION:
            self._note(f"handshake failed: the worker speaks protocol "
                       f"{ack.protocol_version}, this child speaks "
                       f"{frames.WORKER_PROTOCOL_VERSION}")
            return False
        self._step_store_offered = frames.CAP_STEPS in ack.capabilities
        self._says_start = frames.CAP_STARTED in ack.capabilities
        return True

    def _serve(self) -> None:
        while True:
            item = self._inbox.get()
            if item is _STOP:
                return
            with self._state_lock:
                stopping = self._stopping
                self._queued.discard(item.job.id)
                precancelled = item.job.id in self._precancelled
                self._precancelled.discard(item.job.id)
            if stopping:
                self._note(f"stopping: job {item.job.id} was not started")
                continue
            if not self._run_job(item, precancelled):
                return

    def _stop(self, code: int) -> None:
        """Stop taking jobs; the main loop ends after the running one."""
        with self._state_lock:
            self._stopping = True
            self._exit_code = max(self._exit_code, code)
        self._inbox.put(_STOP)

    def _close_loop(self) -> None:
        loop, self._loop = self._loop, None
        if loop is None:
            return
        try:
            pending = asyncio.all_tasks(loop)
            for task in pending:
                task.cancel()
            if pending:
                loop.run_until_complete(
                    asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        except Exception as exc:  # noqa: BLE001 - exiting anyway
            self._note(f"closing the event loop: {exc}")
        finally:
            loop.close()

    # -- the reader thread --------------------------------------------------

    def _read_loop(self) -> None:
        code = 0
        try:
            while True:
                frame = frames.read_scheduler_frame(self._in)
                if isinstance(frame, frames.UnknownFrame):
                    if frame.type not in self._unknown_types:
                        self._unknown_types.add(frame.type)
                        self._note(f"ignoring frames of unknown type "
                                   f"{frame.type!r}")
                    continue
                message = frame.message
                if isinstance(message, frames.Job):
                    with self._state_lock:
                        self._queued.add(message.id)
                    snapshot = self._snapshots.pop(message.id, b"")
                    self._inbox.put(_Work(message, frame.body, snapshot))
                elif isinstance(message, frames.Cancel):
                    self._cancel(message.job_id)
                elif isinstance(message, frames.Shutdown):
                    # The running job still gets its step acks and cancels:
                    # read on until it is done and the child quits.
                    self._stop(0)
                elif isinstance(message, frames.JobSteps):
                    if self._step_relay is None:
                        self._note(f"ignoring the step snapshot of job "
                                   f"{message.job_id}: this child commits "
                                   "its steps to the worker's store")
                    else:
                        # It rides directly ahead of its job frame.
                        self._snapshots[message.job_id] = frame.body
                elif isinstance(message, frames.StepAck):
                    if self._step_relay is not None:
                        self._step_relay.deliver(message)
                elif isinstance(message, frames.HelloAck):
                    self._note("ignoring a hello_ack after the handshake")
        except _Stopped:
            pass
        except frames.ProtocolError as exc:
            if exc.kind == "closed":
                self._end_if_busy()
                self._note("the worker closed the connection; stopping")
            else:
                self._note(f"cannot read from the worker: {exc}; stopping "
                           "after the running job")
                code = 1
        except Exception as exc:  # noqa: BLE001 - report once, then stop
            self._note("the frame reader failed; stopping after the running "
                       "job:\n" + "".join(traceback.format_exception(exc)))
            code = 1
        finally:
            if self._step_relay is not None:
                self._step_relay.close(
                    "the connection to the worker ended before the step "
                    "was acknowledged")
            self._stop(code)

    def _end_if_busy(self) -> None:
        """The worker closed the pipe: a job still running here would run
        on beside its retry elsewhere, so the process ends now."""
        with self._state_lock:
            running = self._running
        if running is None:
            return
        self._note(f"the worker closed the connection while job "
                   f"{running.job_id} was running; ending now")
        os._exit(1)

    def _cancel(self, job_id: str) -> None:
        with self._state_lock:
            running = self._running
            if running is not None and running.job_id == job_id:
                running.cancel_requested = True
                context._request_cancel(job_id)
                task, loop = running.async_task, self._loop
                if task is not None and loop is not None:
                    loop.call_soon_threadsafe(task.cancel)
            elif job_id in self._queued:
                self._precancelled.add(job_id)
            # Otherwise the job already ended (or never came): nothing to do.

    # -- the heartbeat thread -----------------------------------------------

    def _beat_loop(self) -> None:
        while not self._quit.wait(self._heartbeat_interval_s):
            with self._state_lock:
                free = 0 if self._running is not None or self._queued else 1
            try:
                self._send(frames.Heartbeat(free_slots=free))
            except frames.ProtocolError as exc:
                self._lost_worker(exc)
                return

    # -- one job ------------------------------------------------------------

    def _run_job(self, work: _Work, precancelled: bool) -> bool:
        """Run and answer one job; False when the answer could not be written."""
        job = work.job
        start = time.monotonic_ns()
        running = _Running(job.id, job.lease, cancel_requested=precancelled)
        with self._state_lock:
            self._running = running
        try:
            if precancelled:
                outcome: Any = frames.Cancelled(
                    job_id=job.id, task_name=job.task_name,
                    wall_time_ns=_elapsed(start), lease=job.lease)
                body = b""
            else:
                outcome, body = self._execute(job, work, running, start)
        except _NotStarted:
            self._note(f"stopping: job {job.id} was not started")
            return True
        finally:
            with self._state_lock:
                self._running = None
            context._forget_cancel(job.id)
        return self._answer(job, outcome, body, start)

    def _execute(self, job: frames.Job, work: _Work, running: _Running,
                 start: int) -> tuple[Any, bytes]:
        payload = work.payload
        raised: BaseException | None = None
        result: bytes | None = None
        # The body's time (none: it never began; then the attempt's).
        wall: int | None = None
        try:
            task = resolve_task(self._registry, job.task_name)
            steps: Any = None
            if self._step_relay is not None:
                steps = _RelayedSteps(self._step_relay, job,
                                      work.steps_snapshot,
                                      self._step_store_offered)
            elif self._steps is not None:
                steps = _LeasedSteps(self._steps, job.lease)
            context._set_context(job.id, job.task_name, job.retry_count,
                                 job.queue, job.namespace, steps)
        except BaseException as exc:  # noqa: BLE001 - every exit is an outcome
            raised = exc
        else:
            try:
                value = self._call(task, job, payload, running)
            except _NotStarted:
                raise
            except BaseException as exc:  # noqa: BLE001
                raised = exc
            finally:
                try:
                    context._clear_context()
                except Exception:  # noqa: BLE001 - must not mask the outcome
                    pass
            # The body's time ends here, whatever its value's encoding takes.
            if running.began_ns:
                wall = _elapsed(running.began_ns)
            if raised is None:
                if value is not None:
                    self._tell(frames.Returned(job_id=job.id, lease=job.lease))
                try:
                    result = self._encode(job, value)
                except BaseException as exc:  # noqa: BLE001
                    raised = exc
        if wall is None:
            wall = _elapsed(start)
        if raised is not None:
            return self._classify(job, raised, wall), b""
        return frames.Success(
            job_id=job.id, result_len=None if result is None else len(result),
            task_name=job.task_name, wall_time_ns=wall,
            lease=job.lease), result or b""

    def _call(self, task: Any, job: frames.Job, payload: bytes,
              running: _Running) -> Any:
        args, kwargs = decode_payload(context._queue_ref, job.task_name,
                                      payload)
        # Every wait before the body is over (the frame, the decode): the
        # attempt begins here, unless the worker is stopping or cancelled
        # the job. A stop or cancel it sent meanwhile may still be on its
        # way to the reader: it is let in first (an idle reader and an empty
        # pipe cost one poll).
        if self._says_start:
            self._raw_in.settle(_SETTLE_LIMIT_S)
        with self._state_lock:
            cancelled = running.cancel_requested
            stopping = self._stopping
        if cancelled:
            # Cancelled while its payload was being decoded. Only the
            # parent's cancel counts here: a read of the stored flag would
            # hold the job's start for as long as the store keeps it
            # waiting (another writer's lock), and a stop would then end
            # a job that never ran as an attempt.
            raise TaskCancelledError(f"job '{job.id}' was cancelled")
        if stopping:
            raise _NotStarted()
        running.began_ns = time.monotonic_ns()
        self._tell(frames.Started(job_id=job.id, lease=job.lease))
        value = task(*args, **kwargs)
        if inspect.isawaitable(value):
            value = self._await(job, value, running)
        return value

    def _await(self, job: frames.Job, awaitable: Any, running: _Running) -> Any:
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
        loop = self._loop

        async def wait() -> Any:
            return await awaitable

        # The task copies this thread's context: the job context is set.
        task = loop.create_task(wait())
        with self._state_lock:
            running.async_task = task
            cancel_now = running.cancel_requested
        if cancel_now:
            task.cancel()
        try:
            return loop.run_until_complete(task)
        except asyncio.CancelledError:
            with self._state_lock:
                ours = running.cancel_requested
            if ours:
                raise TaskCancelledError(f"job '{job.id}' was cancelled") from None
            raise
        finally:
            with self._state_lock:
                running.async_task = None

    def _encode(self, job: frames.Job, value: Any) -> bytes | None:
        if value is None:
            return None
        queue_ref = context._queue_ref
        if queue_ref is None:
            encoded = cloudpickle.dumps(value)
        else:
            encoded = queue_ref._serialize_result(job.task_name, value)
        data = _bytes_like(encoded)
        if len(data) > frames.MAX_PAYLOAD_BYTES:
            raise ResultTooLargeError(
                f"the result of task '{job.task_name}' encodes to {len(data)} "
                f"bytes, over the {frames.MAX_PAYLOAD_BYTES}-byte limit of a "
                "prefork child's answer; return something smaller (keep "
                "large data elsewhere and return a reference to it)")
        return data

    def _classify(self, job: frames.Job, exc: BaseException, wall: int) -> Any:
        """Turn what an attempt raised into its answer. Cannot fail."""
        if isinstance(exc, StepSleepSignal):
            wake_at = getattr(exc, "wake_at", None)
            if (isinstance(wake_at, int) and not isinstance(wake_at, bool)
                    and _I64_MIN <= wake_at <= _I64_MAX):
                return frames.Slept(job_id=job.id, task_name=job.task_name,
                                    wake_at=wake_at, wall_time_ns=wall,
                                    lease=job.lease)
        if isinstance(exc, TaskCancelledError):
            return frames.Cancelled(job_id=job.id, task_name=job.task_name,
                                    wall_time_ns=wall, lease=job.lease)
        try:
            error = encode_from_parts(type(exc), exc, exc.__traceback__)
        except Exception:  # noqa: BLE001 - the package's encoder is replaceable
            error = _plain_error(exc)
        retry = should_retry(exc, self._filters.get(job.task_name))
        logger.log(failure_log_level(retry, job.retry_count, job.max_retries),
                   "[tovrin] Task %s [%s] failed: %s", job.task_name, job.id,
                   error)
        return frames.Failure(
            job_id=job.id, error=encodable(error),
            retry_count=job.retry_count, max_retries=job.max_retries,
            task_name=job.task_name, wall_time_ns=wall, should_retry=retry,
            timed_out=False, lease=job.lease)

    def _answer(self, job: frames.Job, outcome: Any, body: bytes,
                start: int) -> bool:
        """Write a job's answer; False when the worker can no longer be reached."""
        try:
            self._send(outcome, body)
            return True
        except frames.ProtocolError as exc:
            if exc.kind == "io":
                return self._lost_worker(exc)
            refused = exc
        # The frame cannot carry this answer: say so in a failure that fits.
        if isinstance(outcome, frames.Failure):
            fallback = _fit_error(outcome)
        else:
            fallback = _fit_error(frames.Failure(
                job_id=job.id, error=f"the answer to job {job.id} could not "
                f"be written: {refused}", retry_count=job.retry_count,
                max_retries=job.max_retries, task_name=job.task_name,
                wall_time_ns=_elapsed(start), should_retry=True,
                timed_out=False, lease=job.lease))
        try:
            self._send(fallback)
        except frames.ProtocolError as exc:
            if exc.kind == "io":
                return self._lost_worker(exc)
            self._note(f"the answer to job {job.id} could not be written "
                       f"and is lost: {exc}")
        return True

    def _tell(self, message: frames.Started | frames.Returned) -> None:
        """Say when a body begins or returns, when the worker asked for it.
        A worker that cannot be reached is noted once, as for an answer."""
        if not self._says_start:
            return
        try:
            with self._write_lock:
                frames.write_body_note(self._out, message)
        except frames.ProtocolError as exc:
            if exc.kind == "io":
                self._lost_worker(exc)
            else:
                self._note(f"cannot send {message.WIRE}: {exc}")

    def _lost_worker(self, error: frames.ProtocolError) -> bool:
        self._note(f"cannot write to the worker: {error}; stopping")
        self._stop(1)
        return False

    # -- what a running task reports (tovrin.context) ------------------------

    def progress(self, job_id: str, progress: int) -> None:
        self._report(frames.Progress(job_id=job_id, progress=progress,
                                     lease=self._lease_of(job_id)))

    def task_log(self, job_id: str, task_name: str, level: str, message: str,
                 extra: str | None) -> None:
        body = b"" if extra is None else encodable(extra).encode("utf-8")
        self._report(frames.TaskLog(
            job_id=job_id, task_name=task_name, level=encodable(level),
            message=encodable(message),
            extra_len=None if extra is None else len(body),
            lease=self._lease_of(job_id)), body)

    def _lease_of(self, job_id: str) -> str | None:
        with self._state_lock:
            running = self._running
        return running.lease if running is not None and running.job_id == job_id \
            else None

    def _report(self, message: frames.ExecutorMessage, body: bytes = b"") -> None:
        """Send a progress or task-log frame. A line the frame cannot carry
        raises ValueError to the task; a gone worker stops the child after
        the running job, whose own answer then has nowhere to go either."""
        try:
            self._send(message, body)
        except frames.ProtocolError as exc:
            if exc.kind == "io":
                self._lost_worker(exc)
                return
            raise ValueError(f"cannot send this {message.WIRE} line to the "
                             f"worker: {exc}") from None

    # -- output -------------------------------------------------------------

    def _send(self, message: frames.ExecutorMessage, body: bytes = b"") -> None:
        with self._write_lock:
            frames.write_executor_frame(self._out, message, body)

    def _note(self, text: str) -> None:
        _note(text)


def _note(text: str) -> None:
    """One operator line on standard error; never raises."""
    try:
        stream = sys.stderr
        stream.write(f"[tovrin] prefork child {os.getpid()}: {text}\n")
        stream.flush()
    except Exception:  # noqa: BLE001 - nowhere left to report
        pass


def _elapsed(start_ns: int) -> int:
    return min(max(time.monotonic_ns() - start_ns, 0), _I64_MAX)


def _bytes_like(value: Any) -> bytes:
    """bytes, bytearray, memoryview or a sequence of ints 0..255; not str."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        raise TypeError("Can't extract `str` to `Vec`")
    try:
        items = list(value)
    except TypeError:
        raise TypeError(f"'{type(value).__name__}' object cannot be converted "
                        "to 'Sequence'") from None
    for item in items:
        if isinstance(item, bool) or not isinstance(item, int):
            raise TypeError(f"'{type(item).__name__}' object cannot be "
                            "interpreted as an integer")
        if not 0 <= item <= 255:
            raise OverflowError("out of range integral type conversion attempted")
    return bytes(items)


def _plain_error(exc: BaseException) -> str:
    try:
        message = str(exc)
    except Exception:  # noqa: BLE001
        message = "<exception str() failed>"
    return f"{type(exc).__qualname__}: {message}"


def _fit_error(failure: frames.Failure) -> frames.Failure:
    """The failure with its error text cut in the middle to fit a header."""
    def size(text: str) -> int:
        return len(json.dumps(text, ensure_ascii=False).encode("utf-8"))

    empty = frames.encode_message(_with_error(failure, ""))
    budget = frames.MAX_HEADER_BYTES - 1 - len(empty)
    error = failure.error
    if size(error) <= budget:
        return failure
    # Every character takes at least one byte: start from the budget.
    keep = min(len(error), budget)
    while keep > 0:
        head = keep // 2
        cut = (error[:head] + f"\n... [{len(error) - keep} characters cut] ...\n"
               + error[len(error) - (keep - head):])
        if size(cut) <= budget:
            return _with_error(failure, cut)
        keep = keep * 3 // 4
    return _with_error(failure, "")


def _with_error(failure: frames.Failure, error: str) -> frames.Failure:
    return dataclasses.replace(failure, error=error)


# ---------------------------------------------------------------------------
# Entry point


def _leave_sigterm_to_the_worker(signum: int, frame: Any) -> None:
    """SIGTERM sent to the whole process group stops the worker, which
    then stops its children in order; the child itself goes on."""


def main(argv: list[str] | None = None) -> int:
    """Run a prefork child; ``argv`` is the arguments after the module name."""
    args = sys.argv[1:] if argv is None else argv
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A handler, not SIG_IGN: processes the tasks start get the default.
    signal.signal(signal.SIGTERM, _leave_sigterm_to_the_worker)
    # The protocol keeps private duplicates (not inherited by subprocesses
    # the tasks start); the standard descriptors are repointed before any
    # application code runs.
    proto_in = os.dup(0)
    proto_out = os.dup(1)
    try:
        sys.stdout.flush()
    except Exception:  # noqa: BLE001
        pass
    try:
        os.dup2(2, 1)
    except OSError:  # no standard error to share: output goes nowhere
        sink = os.open(os.devnull, os.O_WRONLY)
        os.dup2(sink, 1)
        os.dup2(sink, 2)
        os.close(sink)
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    sys.stdout = sys.stderr
    sys.stdin = open(os.devnull, encoding="utf-8")  # noqa: SIM115 - lives as long as the process

    if len(args) != 1:
        _note("usage: python -m tovrin.prefork <module:attr>")
        return 1
    try:
        registry, queue_ref = load_app(args[0])
    except AppPathError as exc:
        _note(str(exc))
        return 1
    if queue_ref is not None:
        context._queue_ref = queue_ref
    writer = open(proto_out, "wb", buffering=_BUFFER_BYTES)  # noqa: SIM115
    try:
        child = Child(proto_in, writer, registry, queue_ref,
                      claim_owner=os.environ.get("TOVRIN_CLAIM_OWNER"))
        return child.run()
    finally:
        # Every frame was flushed; a failed write may have left bytes
        # that a gone worker will never take.
        try:
            writer.close()
        except OSError:
            pass
        os.close(proto_in)
