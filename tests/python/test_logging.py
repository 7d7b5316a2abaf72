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
