"""How a worker stops. A shutdown request, Ctrl-C and SIGTERM all stop
claiming, give back the jobs no thread started and wait for the running
tasks at most the drain budget, whatever kind of task runs; Ctrl-C then
raises, and a second one ends the wait at once. As a process of its own a
worker exits after one signal with its registry row gone and no job lost,
and a prefork worker killed outright takes its children with it."""

import asyncio
import os
import signal
import sqlite3
import subprocess
import threading
import time
from contextlib import contextmanager

import pytest
from tovrin import _tovrin as native

import stop_app
from stop_app import attempts, logged
from worker_helpers import (LogLine, ended, run_until, start_app,
                            thread_states, wait_for)


class Tasks:
    """Tasks of an in-process worker: `block` runs until the test releases
    it (or a minute passes: a stop that waits for it then shows), `short`
    until it is let go, `quick` at once; `idle` is a coroutine task, and
    `block_async` blocks as `block` does, as a coroutine (`cancelled` says
    whether it was cancelled)."""

    def __init__(self, q):
        self.started = threading.Event()
        self.short_started = threading.Event()
        self.release = threading.Event()
        self.release_short = threading.Event()
        self.running = False
        self.cancelled = False
        self.ran_quick = []

        @q.task
        def block():
            self.running = True
            self.started.set()
            self.release.wait(60)
            self.running = False

        @q.task
        def short():
            self.short_started.set()
            self.release_short.wait(60)

        @q.task
        def quick():
            self.ran_quick.append(1)

        @q.task
        async def idle():
            return None

        @q.task
        async def block_async():
            self.running = True
            self.started.set()
            try:
                for _ in range(6000):  # a minute at most, as `block`
                    if self.release.is_set():
                        break
                    await asyncio.sleep(0.01)
            except asyncio.CancelledError:
                self.cancelled = True
                raise
            self.running = False

        self.block, self.short, self.quick, self.idle = block, short, quick, idle
        self.block_async = block_async


@pytest.fixture(autouse=True)
def last_writes_land():
    """These tests check what a stop writes, not how soon: the writes made
    after the stop's deadline (the worker's row among them), which the
    worker allows 0.3 s, get what a busy machine may need. The default
    comes back after the test."""
    native.TEST_set_stop_last_writes_ms(30000)
    yield
    native.TEST_set_stop_last_writes_ms(0)


@pytest.fixture
def q(make_app_queue):
    return make_app_queue(workers=1, scheduler_poll_interval_ms=5,
                          scheduler_batch_size=8)


@pytest.fixture
def tasks(q):
    t = Tasks(q)
    yield t
    t.release.set()  # the task a stop left behind ends; its outcome is dropped
    t.release_short.set()


@contextmanager
def alongside(body):
    """Runs `body` on a thread of its own for the duration of the block."""
    thread = threading.Thread(target=body)
    thread.start()
    try:
        yield
    finally:
        thread.join()


def assert_left_to_recovery_and_given_back(q, held, waiting):
    # The running job is left to recovery; those no thread started are
    # Pending again, uncharged; the worker row is gone.
    if held is not None:
        assert q.native.get_job(held.id).status == "running"
    for job in waiting:
        back = q.native.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0)
        assert q.native.get_job_errors(job.id) == []
    assert q.native.list_workers() == []


@contextmanager
def interrupts():
    """Ctrl-C raises KeyboardInterrupt as usual; the function yielded
    sends one from another thread and returns once the worker's thread
    has raised it (the stop has begun: nothing new starts)."""
    handled = threading.Semaphore(0)

    def on_sigint(signum, frame):
        handled.release()
        signal.default_int_handler(signum, frame)

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)
        assert handled.acquire(timeout=60), "the interrupt was never handled"

    before = signal.signal(signal.SIGINT, on_sigint)
    try:
        yield interrupt
    finally:
        signal.signal(signal.SIGINT, before)


def no_worker_thread_holds_the_interpreter():
    return not [t for t in threading.enumerate()
                if t.name.startswith("tovrin") and not t.daemon]


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_shutdown_request_waits_for_a_task_at_most_the_drain_budget(
        q, tasks, caplog, kind):
    held = (tasks.block if kind == "sync" else tasks.block_async).delay()
    # Behind a coroutine the task thread is free: nothing waits.
    waiting = [tasks.quick.delay() for _ in range(3)] if kind == "sync" else []

    def stop_once_started():
        tasks.started.wait(60)
        q.native.request_shutdown()

    with alongside(stop_once_started):
        q.run_worker(drain_timeout_secs=1)
    # A task thread is left to finish on its own; a coroutine is cancelled
    # with its event loop, which unwinds it after run_worker returned when
    # the budget is spent (the stop does not wait past it). Neither reached
    # its end.
    assert tasks.running, "run_worker waited for the task past its budget"
    if kind == "async":
        wait_for(lambda: tasks.cancelled, 60, "the coroutine's cancellation")
    else:
        assert not tasks.cancelled
    # What the stop left behind is named as it is.
    assert "the stop's deadline passed with 1 tasks still running" in \
        caplog.text
    assert tasks.ran_quick == []
    assert_left_to_recovery_and_given_back(q, held, waiting)
    assert no_worker_thread_holds_the_interpreter()


def test_ctrl_c_drains_records_what_ends_meanwhile_then_raises(
        make_app_queue):
    q = make_app_queue(workers=2, scheduler_poll_interval_ms=5,
                       scheduler_batch_size=8)
    tasks = Tasks(q)
    try:
        held = tasks.block.delay()
        finishing = tasks.short.delay()
        waiting = [tasks.quick.delay() for _ in range(3)]

        def interrupt_once_both_run():
            tasks.started.wait(60)
            tasks.short_started.wait(60)
            interrupt()
            # The short task ends during the drain: its outcome counts. The
            # handler has run but the worker may not have begun the stop
            # yet; the line says it has.
            assert stopping.seen.wait(60), "the stop never began"
            tasks.release_short.set()

        stopping = LogLine("stopping: no more claims")
        try:
            with interrupts() as interrupt, \
                    alongside(interrupt_once_both_run):
                with pytest.raises(KeyboardInterrupt):
                    q.run_worker(drain_timeout_secs=10)
        finally:
            stopping.close()
        assert tasks.running, "the interrupt waited for the task past its budget"
        assert q.native.get_job(finishing.id).status == "complete"
        assert tasks.ran_quick == []
        assert_left_to_recovery_and_given_back(q, held, waiting)
        assert no_worker_thread_holds_the_interpreter()
    finally:
        tasks.release.set()


def test_a_second_ctrl_c_ends_the_drain_at_once(q, tasks):
    held = tasks.block.delay()
    waiting = [tasks.quick.delay() for _ in range(3)]

    def interrupt_twice():
        tasks.started.wait(60)
        interrupt()
        interrupt()

    with interrupts() as interrupt, alongside(interrupt_twice):
        with pytest.raises(KeyboardInterrupt):
            q.run_worker(drain_timeout_secs=3600)
    assert tasks.running
    assert_left_to_recovery_and_given_back(q, held, waiting)


def test_sigterm_stops_the_worker_as_a_shutdown_request_does(q, tasks):
    seen = []

    def previous(signum, frame):
        seen.append(signum)

    before = signal.signal(signal.SIGTERM, previous)
    try:
        held = tasks.block.delay()
        waiting = [tasks.quick.delay() for _ in range(3)]
        done = threading.Event()

        def terminate_once_started():
            tasks.started.wait(60)
            os.kill(os.getpid(), signal.SIGTERM)
            if not done.wait(30):  # SIGTERM did not stop it
                q.native.request_shutdown()

        # The stop's one line names its cause.
        stopping = LogLine("have 1 s to end (SIGTERM)")
        try:
            with alongside(terminate_once_started):
                try:
                    assert q.run_worker(drain_timeout_secs=1) is None
                finally:
                    done.set()
        finally:
            stopping.close()
        assert stopping.seen.is_set()
        assert seen == []
        assert signal.getsignal(signal.SIGTERM) is previous
        assert tasks.running
        assert_left_to_recovery_and_given_back(q, held, waiting)
    finally:
        signal.signal(signal.SIGTERM, before)


def test_a_task_the_stop_left_behind_still_reaches_its_store(q, store):
    """A task that outlives the stop's deadline runs on, and its own queue
    calls keep the store's full patience: only the worker's give-backs and
    outcome writes end by the deadline. The task thread used to keep the
    stop's bound for its whole life, so the task's calls after the deadline
    were cut short: on Redis each failed at once ("no reply from the server
    before the worker's stop deadline") although nothing was sent, on
    PostgreSQL a large batch was cancelled, and on SQLite a call that met
    another writer's lock for a moment failed at once."""
    release = threading.Event()
    calling = threading.Event()
    started = threading.Event()
    done = threading.Event()
    seen = {}
    names, payloads = ["outlive"] * 20_000, [b""] * 20_000

    @q.task
    def outlive():
        started.set()
        release.wait(60)
        calling.set()
        try:
            seen["enqueue"] = q.native.enqueue("outlive", b"").id
            seen["stats"] = q.native.stats()
            seen["batch"] = len(q.native.enqueue_batch(names, payloads))
        except Exception as exc:  # noqa: BLE001 - what the test reports
            seen["error"] = repr(exc)
        finally:
            done.set()

    outlive.delay()

    def stop_once_started():
        started.wait(60)
        q.native.request_shutdown()

    try:
        with alongside(stop_once_started):
            q.run_worker(drain_timeout_secs=1)
        assert started.is_set() and not done.is_set()
        writer = None
        if "db_path" in store:
            # Another writer holds SQLite's lock while the task's first
            # write begins: the write waits for it as any other would.
            writer = sqlite3.connect(store["db_path"], isolation_level=None)
            writer.execute("BEGIN IMMEDIATE")
        release.set()
        if writer is not None:
            assert calling.wait(60)
            # Lets the task's write meet the lock; nothing waits on time:
            # a write that waits for it goes through once it is let go.
            time.sleep(0.3)
            writer.execute("COMMIT")
            writer.close()
        assert done.wait(120), "the task's calls never returned"
    finally:
        release.set()
    assert "error" not in seen, seen["error"]
    assert seen["batch"] == 20_000
    assert seen["stats"]["pending"] >= 1
    assert q.native.get_job(seen["enqueue"]).status == "pending"


# ---------------------------------------------------------------------------
# Whole processes


def start_worker(store, *args, **env):
    return start_app("stop_app.py", store, *args, **env)


@pytest.mark.parametrize("pool", ["in-process", "prefork"])
@pytest.mark.parametrize("sig,exit_code", [(signal.SIGINT, -signal.SIGINT),
                                           (signal.SIGTERM, 0)],
                         ids=["SIGINT", "SIGTERM"])
def test_one_signal_stops_a_worker_process_within_its_drain_budget(
        store, tmp_path, sig, exit_code, pool):
    log = str(tmp_path / "runs.log")
    # This process's worker finishes the jobs after the stop; its frequent
    # reaping finds the stopped worker's orphan soon.
    app = stop_app.register(stop_app.make_queue(store,
                                                scheduler_reap_interval=5))
    held = app.hold.delay(log, 120)
    waiting = [app.quick.delay(log, i) for i in range(3)]
    # The writes after the deadline (the killed child's outcome, the
    # worker's row) get all the time a store that answers needs: this test
    # is about what they say, the stop tests about how soon a busy machine
    # makes them.
    worker = start_worker(store, *(["--prefork"] if pool == "prefork" else []),
                          TOVRIN_TEST_LAST_WRITES_MS="30000")
    wait_for(lambda: attempts(log, "start") == [0], 60, "the long task", worker)
    worker.send_signal(sig)
    try:
        _, err = worker.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        worker.kill()
        _, err = worker.communicate()
        pytest.fail(f"the worker did not exit after one signal: {err[-3000:]}")
    assert worker.returncode == exit_code, err[-3000:]
    assert "Fatal Python error" not in err
    if pool == "prefork":
        # The child still running at the deadline was killed, and its job
        # failed for it: retried, one attempt charged.
        back = app.queue.native.get_job(held.id)
        assert (back.status, back.retry_count) == ("pending", 1)
        assert "prefork child 0 died while running job" in \
            app.queue.native.get_job_errors(held.id)[0]["error"]
        assert_left_to_recovery_and_given_back(app.queue, None, waiting)
    else:
        assert_left_to_recovery_and_given_back(app.queue, held, waiting)

    # No job was lost: a worker here finishes all four, the long one after
    # its recovery (the stopped worker's attempt never ended).
    stats = run_until(app.queue, ended(4))
    assert (stats["completed"], stats["running"], stats["pending"]) == (4, 0, 0)
    assert attempts(log, "start") == [0, 1]
    assert attempts(log, "end") == [1]


def process_gone(pid):
    """No thread of the process runs any more (it is gone, or a zombie
    nobody reaped: an orphan's new parent may never reap it)."""
    return all(state in ("Z", "X") for state in thread_states(pid))


def test_a_killed_prefork_worker_takes_its_children_with_it(store, tmp_path):
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store,
                                                scheduler_reap_interval=5))
    job = app.hold_timed.delay(log, 120)
    worker = start_worker(store, "--prefork")
    wait_for(lambda: attempts(log, "start") == [0], 60, "the task in the child",
             worker)
    child = int(logged(log)[0][1])
    assert child != worker.pid
    worker.kill()
    worker.wait()  # not its stderr's end: the child shares that pipe
    worker.stderr.close()
    wait_for(lambda: process_gone(child), 30, "the child to end with its parent")

    # Its timeout lets the job run again; nothing else runs it meanwhile.
    stats = run_until(app.queue, ended(1), timeout=120)
    assert stats["completed"] == 1
    assert app.queue.native.get_job(job.id).status == "complete"
    assert attempts(log, "start") == [0, 1]
    assert attempts(log, "end") == [1]


def test_a_stopped_worker_lets_go_of_the_locks_it_won(make_app_queue,
                                                      short_dead_window):
    """A worker that stops releases the cleanup and reaper locks it holds,
    so the next worker cleans (and reaps) at once rather than after the
    locks' lifetime (the cleanup lock's is five minutes). The short
    dead-worker window elects the reaper within a second."""
    def run(worker_id):
        q = make_app_queue(workers=1, scheduler_poll_interval_ms=5,
                           scheduler_cleanup_interval=1)

        @q.task
        def quick():
            return None

        quick.delay()
        owner = "scheduler-" + worker_id
        held = {}

        def won(stats):
            owners = [(q.native.get_lock_info(name) or {}).get("owner_id")
                      for name in ("tovrin:retention", "tovrin:reaper")]
            held["won"] = owners == [owner, worker_id]
            return held["won"]

        run_until(q, won, worker_id=worker_id)
        assert held["won"], f"{worker_id} never held both locks"
        return q

    q = run("a")
    assert q.native.get_lock_info("tovrin:retention") is None
    assert q.native.get_lock_info("tovrin:reaper") is None
    run("b")
