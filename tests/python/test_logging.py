"""Native log records reach Python `logging` through the bridge."""
import logging
import time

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


def wait_for(cond, tries=200, delay=0.01):
    for _ in range(tries):
        if cond():
            return True
        time.sleep(delay)
    return cond()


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


def test_flush_delivers_every_record_logged_before_it(collect):
    # The forwarder may hold a record it took while it waits for the GIL:
    # flush() must wait for that batch, not skip it or overtake it.
    h = collect("_tovrin.flush_test", logging.INFO)
    for i in range(500):
        native.TEST_log("info", "_tovrin::flush_test", f"line {i}")
        native.TEST_flush_log()
        assert [r.getMessage() for r in h.records] == \
            [f"line {n}" for n in range(i + 1)]
