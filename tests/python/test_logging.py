"""Native log records reach Python `logging` through the bridge."""
import logging
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tovrin._tovrin as native
from tovrin import log_config


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def collect():
    handlers = []

    def attach(name, level):
        logger = logging.getLogger(name)
        logger.setLevel(level)
        h = Collect()
        logger.addHandler(h)
        handlers.append((logger, h))
        return h

    log_config.configure()
    yield attach
    for logger, h in handlers:
        logger.removeHandler(h)


def wait_for(cond, timeout=60.0):
    # A guard against a hang only: the forwarder may take a while to get
    # the interpreter on a loaded machine.
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return cond()
        time.sleep(0.01)
    return True


def test_warning_reaches_the_logger_of_its_target(collect):
    h = collect("tovrin_core.storage_test", logging.DEBUG)
    native.TEST_log("warn", "tovrin_core::storage_test", "100% of it")
    assert wait_for(lambda: h.records)
    (rec,) = h.records
    assert (rec.name, rec.levelno, rec.getMessage()) == \
        ("tovrin_core.storage_test", 30, "100% of it")
    assert rec.pathname.endswith(".cc") and rec.lineno > 0


def test_levels_and_filtering(collect):
    h = collect("_tovrin.levels_test", logging.INFO)
    for level in ("trace", "debug", "info", "error"):
        native.TEST_log(level, "_tovrin::levels_test", level)
    native.TEST_flush_log()
    assert wait_for(lambda: len(h.records) >= 2)
    assert [(r.levelno, r.getMessage()) for r in h.records] == \
        [(20, "info"), (40, "error")]


def test_debug_reaches_a_debug_logger_and_second_init_is_harmless(collect):
    h = collect("tovrin_core.scheduler.debug_test", logging.DEBUG)
    assert native._init_rust_logging() is None
    native.TEST_log("debug", "tovrin_core::scheduler::debug_test", "tick")
    native.TEST_log("trace", "tovrin_core::scheduler::debug_test", "never")
    assert wait_for(lambda: h.records)
    native.TEST_flush_log()
    assert [r.getMessage() for r in h.records] == ["tick"]


def test_a_level_lowered_after_the_first_record_takes_effect(collect):
    h = collect("tovrin_core.level_change_test", logging.WARNING)
    target = "tovrin_core::level_change_test"
    native.TEST_log("info", target, "before")
    native.TEST_flush_log()
    logging.getLogger("tovrin_core.level_change_test").setLevel(logging.DEBUG)
    native.TEST_log("info", target, "after")
    native.TEST_flush_log()
    assert [r.getMessage() for r in h.records] == ["after"]


def test_flush_delivers_every_record_logged_before_it(collect):
    # The forwarder may hold a record it took while it waits for the GIL:
    # flush() must wait for that batch, not skip it or overtake it.
    h = collect("_tovrin.flush_test", logging.INFO)
    for i in range(500):
        native.TEST_log("info", "_tovrin::flush_test", f"line {i}")
        native.TEST_flush_log()
        assert [r.getMessage() for r in h.records] == \
            [f"line {n}" for n in range(i + 1)]


# A worker whose application set up logging with basicConfig() and nothing
# else: the failing tasks' errors must reach standard error under the
# logger names that tovrin.log_config documents. Each task fails twice: the
# attempt that will be retried is a warning, the one that ends the job (its
# dead letter) an error. The prefork children import this module as "app"
# and log under tovrin.prefork.
_BASIC_CONFIG_APP = """
import logging, sys, threading, time
import tovrin

logging.basicConfig()
queue = tovrin.Queue("q.db")

@queue.task(name="sync_fails", max_retries=1, retry_delays=[0])
def sync_fails():
    raise ValueError("sync went wrong")

@queue.task(name="async_fails", max_retries=1, retry_delays=[0])
async def async_fails():
    raise ValueError("async went wrong")

if __name__ == "__main__":
    jobs = [sync_fails.delay(), async_fails.delay()]

    def stop_when_done():
        while any(queue.native.get_job(j.id).status in ("pending", "running")
                  for j in jobs):
            time.sleep(0.05)
        queue.native.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    pool = sys.argv[1]
    queue.run_worker(pool=pool, app_path="app:queue" if pool else None)
"""

_LOGGERS = {
    None: {"sync": "_tovrin.py_worker:[tovrin] ",
           "async": "tovrin.async_support.executor:"},
    "prefork": {"sync": "tovrin.prefork:[tovrin] ",
                "async": "tovrin.prefork:[tovrin] "},
}


@pytest.mark.parametrize("pool", [None, "prefork"])
def test_basic_config_shows_a_retried_attempt_as_a_warning_and_the_last_as_an_error(
        tmp_path, pool):
    root = Path(__file__).resolve().parents[2]
    readme = (root / "README.md").read_text(encoding="utf-8")
    for name in ("_tovrin.py_worker", "tovrin.async_support.executor"):
        assert f"`{name}`" in readme, f"the README does not name {name}"
    (tmp_path / "app.py").write_text(_BASIC_CONFIG_APP, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "app.py", pool or ""],
        env={**os.environ, "PYTHONPATH": str(root)}, cwd=tmp_path,
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Each record starts a line and carries the task's traceback after it.
    records = re.split(r"\n(?=[A-Z]+:)", done.stderr)
    for kind, logger in _LOGGERS[pool].items():
        levels = [r.split(":", 1)[0] for r in records
                  if r.split(":", 1)[1:] and
                  r.split(":", 1)[1].startswith(f"{logger}Task {kind}_fails [")
                  and f"ValueError: {kind} went wrong" in r]
        assert levels == ["WARNING", "ERROR"], done.stderr


# -- What a worker says of itself and of the jobs it ends ---------------------

def records_of(handler, level=logging.DEBUG):
    return [(r.levelname, r.name, r.getMessage()) for r in handler.records
            if r.levelno >= level]


def until(cond, secs=120):
    """Waits for an event (a record, a status) on a loaded machine."""
    deadline = time.monotonic() + secs
    while not cond():
        assert time.monotonic() < deadline, "the event never came"
        time.sleep(0.02)


def test_a_worker_says_where_and_how_it_runs_when_it_starts_and_when_it_stopped(
        collect, store):
    import tovrin

    h = collect("_tovrin.py_queue.worker", logging.INFO)
    options = dict(store)
    if store.get("backend") == "postgres":
        # The test server trusts its clients: a password is sent, not needed.
        options["db_url"] = store["db_url"].replace("postgres@",
                                                    "postgres:s3cret@")
    queue = tovrin.Queue(**options, workers=3)

    class StopOnceStarted(logging.Handler):
        # A stop asked before the run has started its worker (or while the
        # store holds its registration) ends it with no start line.
        def emit(self, record):
            if " started: " in record.getMessage():
                queue.native.request_shutdown()

    stopper = StopOnceStarted()
    logging.getLogger("_tovrin.py_queue.worker").addHandler(stopper)
    try:
        queue.run_worker(["mail", "reports"], drain_timeout_secs=7)
    finally:
        logging.getLogger("_tovrin.py_queue.worker").removeHandler(stopper)
    lines = [m for _, _, m in records_of(h)]
    started = [m for m in lines if " started: " in m]
    assert len(started) == 1, lines
    where = {"sqlite": f"sqlite '{store.get('db_path')}'",
             "postgres": f"postgres 'postgresql://postgres:***@",
             "redis": f"redis '{store.get('db_url')}'"}[
        store.get("backend", "sqlite")]
    assert where in started[0], started[0]
    assert "s3cret" not in started[0]
    if store.get("backend") == "postgres":
        assert f", schema '{store['schema']}'" in started[0]
    assert started[0].endswith(
        "; queues ['mail', 'reports']; in-process pool of 3 task threads and "
        "100 async slots; drain budget 7 s"), started[0]
    assert re.fullmatch(r"\[tovrin\] worker [0-9a-f-]{36} stopped", lines[-1]), \
        lines


def test_a_worker_says_when_ctrl_c_is_left_to_the_applications_handler(
        collect, make_app_queue):
    # An application's own SIGINT handler that does not raise kept Ctrl-C
    # from stopping the worker, and no line said so; the stop's line came
    # before the line that named its cause.
    import signal
    import threading

    h = collect("_tovrin.py_queue.worker", logging.INFO)
    queue = make_app_queue(workers=1)
    interrupted = threading.Event()

    def on_sigint(signum, frame):
        interrupted.set()

    class InterruptOnceStarted(logging.Handler):
        # Ctrl-C once the run has started; once the application's handler
        # has run (the worker going on), a shutdown request stops it.
        def emit(self, record):
            if " started: " in record.getMessage():
                os.kill(os.getpid(), signal.SIGINT)
                threading.Thread(target=stop_once_interrupted).start()

    def stop_once_interrupted():
        interrupted.wait(120)
        queue.native.request_shutdown()

    previous = signal.signal(signal.SIGINT, on_sigint)
    starter = InterruptOnceStarted()
    logging.getLogger("_tovrin.py_queue.worker").addHandler(starter)
    try:
        queue.run_worker(drain_timeout_secs=3)
    finally:
        logging.getLogger("_tovrin.py_queue.worker").removeHandler(starter)
        signal.signal(signal.SIGINT, previous)
    assert interrupted.is_set()
    lines = [m for _, _, m in records_of(h)]
    [started] = [m for m in lines if " started: " in m]
    assert started.endswith(
        "; drain budget 3 s; Ctrl-C is left to the application's own SIGINT "
        "handler, which does not stop the worker (raise KeyboardInterrupt in "
        "it, or call request_shutdown(), to stop it)"), started
    [stopping] = [m for m in lines if m.startswith("[tovrin] stopping")]
    assert stopping == ("[tovrin] stopping: no more claims; the running tasks "
                        "have 3 s to end (request_shutdown())"), lines


def test_a_worker_stopped_with_a_task_still_running_says_what_it_left(
        collect, make_app_queue):
    import threading

    h = collect("_tovrin.py_queue.worker", logging.INFO)
    queue = make_app_queue(workers=1)
    release = threading.Event()
    began = threading.Event()

    @queue.task(name="stuck")
    def stuck():
        began.set()
        release.wait(120)

    stuck.delay()

    def stop_once_running():
        # Once the body runs: a job claimed and not yet started goes back
        # at the stop, and the stop says nothing of it.
        try:
            until(began.is_set)
        finally:
            queue.native.request_shutdown()

    threading.Thread(target=stop_once_running, daemon=True).start()
    try:
        queue.run_worker(drain_timeout_secs=0)
    finally:
        release.set()
    last = records_of(h)[-1]
    assert last[0] == "WARNING", records_of(h)
    assert re.fullmatch(
        r"\[tovrin\] worker [0-9a-f-]{36} stopped, leaving 1 job Running for "
        r"the store's recovery \(the sweep of another worker runs them "
        r"again\)", last[2]), last


def test_every_job_that_ends_dead_leaves_one_error_and_a_timeout_is_told_once(
        collect, make_app_queue):
    """A job timed out is logged when the sweep fails it; its task's late
    return says once, as a warning, that the result is dropped (no success
    line, no lost claim, no superseded error). A job whose retry budget
    ran out and one whose retries ran out each leave one error record."""
    import threading

    h = collect("", logging.INFO)
    queue = make_app_queue(scheduler_reap_interval=2)
    returned = threading.Event()

    @queue.task(name="slow", max_retries=0, timeout=1)
    def slow():
        from tovrin import context
        me = context.current_job().job_id
        until(lambda: queue.native.get_job(me).status != "running")
        returned.set()
        return "late"

    @queue.task(name="budgeted", max_retries=3, retry_delays=[0],
                retry_budget="1/h")
    def budgeted():
        raise ValueError("budgeted went wrong")

    @queue.task(name="plain", max_retries=0)
    def plain():
        raise ValueError("plain went wrong")

    jobs = {"slow": slow.delay(), "budgeted": budgeted.delay(),
            "plain": plain.delay()}

    def told(text):
        return any(text in m for _, _, m in records_of(h))

    def stop_when_done():
        # The sweep writes the failure before it logs it: both lines are
        # waited for, whichever comes first.
        try:
            until(lambda: returned.is_set() and told("already timed out") and
                  told(f"[{jobs['slow'].id}] failed: job timed out") and all(
                      queue.native.get_job(j.id).status == "dead"
                      for j in jobs.values()))
        finally:
            queue.native.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker()
    for name, job in jobs.items():
        about = [r for r in records_of(h) if f"[{job.id}]" in r[2]
                 or r[2].endswith(job.id) or f"job {job.id}" in r[2]]
        errors = [r for r in about if r[0] == "ERROR"]
        assert len(errors) == 1, (name, about)
    slow_lines = [r for r in records_of(h) if jobs["slow"].id in r[2]]
    # The sweep's failure and the late return's warning, in either order:
    # the return may be told before the sweep logs what it wrote.
    levels = sorted((level, message.split(f"[{jobs['slow'].id}] ", 1)[1])
                    for level, _, message in slow_lines
                    if "received" not in message)
    assert len(levels) == 2, levels
    assert levels[0] == ("ERROR", "failed: job timed out after 1000ms"), levels
    assert levels[1][0] == "WARNING" and re.fullmatch(
        r"returned after \d+\.\d{3}s, when its job had already timed out: its "
        r"result is dropped", levels[1][1]), levels
    budget = [r for r in records_of(h, logging.ERROR)
              if jobs["budgeted"].id in r[2]]
    assert budget == [("ERROR", "tovrin_core.scheduler.result_handler",
                       f"retry budget exhausted for budgeted; dead-lettering "
                       f"{jobs['budgeted'].id}")]


@pytest.mark.only_backends("postgres")
def test_a_postgres_connection_killed_under_a_poll_is_one_warning_line(
        collect, store):
    """The server ends the session that claims the job (as
    pg_terminate_backend does to a connection): the next poll claims it on
    a new connection and it runs; the lost connection is a warning of one
    line that the store is unavailable and an info line that it is back,
    never an error, since nothing was lost."""
    import threading

    import tovrin

    schema = store["schema"]
    h = collect("tovrin_core", logging.INFO)
    queue = tovrin.Queue(**store, retention={})

    @queue.task(name="noop")
    def noop():
        return None

    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    store["db_url"], "-c", f"""
        CREATE SEQUENCE "{schema}".claims;
        CREATE FUNCTION "{schema}".kill_first_claim() RETURNS trigger
        LANGUAGE plpgsql AS $$ BEGIN
          IF nextval('"{schema}".claims') = 1 THEN
            PERFORM pg_terminate_backend(pg_backend_pid());
          END IF;
          RETURN NEW;
        END $$;
        CREATE TRIGGER kill_first_claim BEFORE UPDATE OF status ON
        "{schema}".jobs FOR EACH ROW
        WHEN (NEW.status IS DISTINCT FROM OLD.status)
        EXECUTE FUNCTION "{schema}".kill_first_claim();"""],
                   check=True, capture_output=True)
    job = noop.delay()

    def stop_when_done():
        try:
            until(lambda: queue.native.get_job(job.id).status == "complete")
        finally:
            queue.native.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker()
    assert queue.native.get_job(job.id).status == "complete"
    loud = records_of(h, logging.WARNING)
    assert [r[:2] for r in loud] == [("WARNING", "tovrin_core.storage")], loud
    assert loud[0][2].startswith("[tovrin] the store is unavailable: storage "
                                 "error: ") and "\n" not in loud[0][2], loud
    assert len([r for r in records_of(h) if r[:2] == (
        "INFO", "tovrin_core.storage") and "the store is back" in r[2]]) == 1


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("retries", [0, 1], ids=["dead", "retried"])
def test_a_body_returning_after_its_job_timed_out_says_so_in_one_warning(
        collect, make_app_queue, kind, retries):
    """A job that the sweep fails on its timeout returns later, a thread's
    body or a coroutine alike: it logs once, as a warning, that its result
    is dropped, and no line calls the result superseded. Retried, the next
    attempt completes before the first returns."""
    import asyncio
    import threading

    h = collect("", logging.INFO)
    queue = make_app_queue(scheduler_reap_interval=2)
    settled = "complete" if retries else "dead"
    returned = threading.Event()
    guard = 120  # seconds: against a hang only

    def first_attempt():
        from tovrin import context
        job = context.current_job()
        return job.job_id if job.retry_count == 0 else None

    def settled_now(job_id):
        return queue.native.get_job(job_id).status == settled

    if kind == "sync":
        @queue.task(name="slow", max_retries=retries, timeout=1,
                    retry_delays=[0])
        def slow():
            job_id = first_attempt()
            if job_id is None:
                return "on time"
            deadline = time.monotonic() + guard
            while not settled_now(job_id) and time.monotonic() < deadline:
                time.sleep(0.02)
            returned.set()
            return "late"
    else:
        @queue.task(name="slow", max_retries=retries, timeout=1,
                    retry_delays=[0])
        async def slow():
            job_id = first_attempt()
            if job_id is None:
                return "on time"
            deadline = time.monotonic() + guard
            while not settled_now(job_id) and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            returned.set()
            return "late"

    job = slow.delay()

    def lines():
        return [r for r in records_of(h) if job.id in r[2]]

    def stop_when_done():
        try:
            until(lambda: returned.is_set() and any(
                "already timed out" in m for _, _, m in lines()))
        finally:
            queue.native.request_shutdown()

    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker()
    assert queue.native.get_job(job.id).status == settled
    said = [(level, message.split(f"[{job.id}] ", 1)[-1])
            for level, _, message in lines()]
    assert not [s for s in said if "superseded" in s[1]], said
    late = [s for s in said if "already timed out" in s[1]]
    assert len(late) == 1 and late[0][0] == "WARNING" and re.fullmatch(
        r"returned after \d+\.\d{3}s, when its job had already timed out: its "
        r"result is dropped", late[0][1]), said
    failed = "failed: job timed out after 1000ms"
    assert (("ERROR", failed) if settled == "dead" else
            ("WARNING", failed + "; it will be retried")) in said, said


class _OwnServer:
    """A server of the test's own whose data outlives a restart: Redis
    (with an append-only file) or PostgreSQL."""

    def __init__(self, backend, own_redis):
        if backend == "redis":
            self.server = own_redis("--appendonly", "yes",
                                    "--appendfsync", "always")
        else:
            from pg_server import PgServer, server_bin
            if server_bin() is None:
                pytest.skip("no PostgreSQL server is installed")
            self.server = PgServer()
            self.server.start()
        self.store = {"backend": backend, "db_url": self.server.url}

    def stop(self):
        """Stops the server and keeps its port: a socket bound there without
        listening refuses the worker's connections as a stopped server does,
        while no other process (other tests run beside) can take it."""
        import socket
        self.server.stop()
        self.hold = socket.socket()
        # Past the server's connections in TIME_WAIT; a port bound so is
        # still never handed out to another process's bind to port 0.
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.hold.bind(("127.0.0.1", self.server.port))

    def start(self):
        self.hold.close()
        self.server.start()

    def remove(self):
        if hasattr(self.server, "remove"):
            self.server.remove()


# A Redis connection the server closed while idle is replaced unseen (the
# server's idle timeout closes them too), so a Redis restart that no call
# met is no outage to tell: Redis is stopped until the worker misses it.
@pytest.mark.parametrize("backend,how", [
    ("redis", "stopped until missed"), ("postgres", "stopped until missed"),
    ("postgres", "restarted")], indirect=["backend"])
def test_a_store_that_restarts_under_a_worker_is_one_warning_and_one_info(
        collect, backend, own_redis, how):
    """The server goes away while a worker runs 60 short jobs, on the same
    port afterwards: stopped until the worker finds it missing, or restarted
    at once (PostgreSQL: pg_ctl restart, which every pooled connection
    outlives only as a dead socket). The worker says once, as a warning,
    that the store is unavailable and once, at info, that it is back; no
    other warning and no error, since waiting mended it all; every job
    completes."""
    import threading

    import tovrin

    server = _OwnServer(backend, own_redis)
    try:
        h = collect("", logging.INFO)
        collect("tovrin_core", logging.INFO)  # whatever an earlier test set
        queue = tovrin.Queue(**server.store, workers=4, retention={})

        @queue.task(name="step")
        def step(i):
            time.sleep(0.05)

        jobs = [step.delay(i) for i in range(60)]

        def said(text):
            return [r for r in records_of(h) if text in r[2]]

        def outage():
            try:
                until(lambda: queue.native.stats()["completed"] >= 10)
                if how == "restarted":
                    server.server.restart()
                else:
                    server.stop()
                    try:
                        until(lambda: said("the store is unavailable"))
                    finally:
                        server.start()
                until(lambda: said("the store is back")
                      and queue.native.stats()["completed"] == len(jobs))
            finally:
                queue.native.request_shutdown()

        threading.Thread(target=outage, daemon=True).start()
        queue.run_worker()
        loud = records_of(h, logging.WARNING)
        assert len(loud) == 1, loud
        assert loud[0][:2] == ("WARNING", "tovrin_core.storage"), loud
        assert re.fullmatch(
            r"\[tovrin\] the store is unavailable: .+; the worker goes on "
            r"trying and says when it is back", loud[0][2]), loud
        back = said("the store is back")
        assert len(back) == 1 and back[0][:2] == (
            "INFO", "tovrin_core.storage") and re.fullmatch(
            r"\[tovrin\] the store is back after \d+\.\d s", back[0][2]), back
        assert queue.native.stats()["completed"] == len(jobs)
    finally:
        server.remove()
