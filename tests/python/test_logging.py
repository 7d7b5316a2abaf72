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


def test_a_worker_stopped_with_a_task_still_running_says_what_it_left(
        collect, make_app_queue):
    import threading

    h = collect("_tovrin.py_queue.worker", logging.INFO)
    queue = make_app_queue(workers=1)
    release = threading.Event()

    @queue.task(name="stuck")
    def stuck():
        release.wait(120)

    job = stuck.delay()

    def stop_once_running():
        try:
            until(lambda: queue.native.get_job(job.id).status == "running")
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
    line, never an error, since nothing was lost."""
    import threading

    import tovrin

    schema = store["schema"]
    h = collect("tovrin_core", logging.WARNING)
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
    lost = [r for r in records_of(h) if "scheduler error" in r[2]]
    assert lost, records_of(h)
    assert [r for r in records_of(h) if r[0] == "ERROR"] == [], records_of(h)
    assert all(r[0] == "WARNING" and "\n" not in r[2] for r in lost), lost
