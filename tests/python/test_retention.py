import json
import logging
import time

import pytest

import tovrin._tovrin as native
from tovrin import log_config

DEFAULT_WINDOWS = {"archived_jobs_ttl_ms": 604800000,
                   "dead_letter_ttl_ms": 2592000000,
                   "task_logs_ttl_ms": 259200000,
                   "task_metrics_ttl_ms": 604800000,
                   "job_errors_ttl_ms": 604800000}
NO_WINDOWS = dict.fromkeys(DEFAULT_WINDOWS)


def preview(q, *args):
    text = q.dry_run_retention(*args)
    assert " " not in text  # compact
    return json.loads(text)


def test_default_windows(queue):
    doc = preview(queue)
    assert list(doc) == ["enabled", "defaulted", "namespace", "reference_time",
                         "windows", "counts", "total"]
    assert (doc["enabled"], doc["defaulted"], doc["namespace"]) == (True, True, "default")
    assert doc["windows"] == DEFAULT_WINDOWS
    assert list(doc["windows"]) == list(DEFAULT_WINDOWS)
    assert list(doc["counts"]) == ["archived_jobs", "dead_letter", "task_logs",
                                   "task_metrics", "job_errors"]


@pytest.mark.parametrize("kwargs, expected", [
    ({"result_ttl": 10}, dict.fromkeys(DEFAULT_WINDOWS, 10000)),
    ({"retention": {"task_logs": 5}}, {**NO_WINDOWS, "task_logs_ttl_ms": 5000}),
    ({"retention": {}, "result_ttl": 10}, NO_WINDOWS),
])
def test_queue_configuration_decides_windows(make_queue, kwargs, expected):
    doc = preview(make_queue(namespace="ns", **kwargs))
    assert doc["windows"] == expected
    assert doc["defaulted"] is False
    assert doc["enabled"] is (expected != NO_WINDOWS)
    assert doc["namespace"] == "ns"


def test_candidate_windows_and_counts(queue, sql):
    queue.write_task_log("j", "t", "info", "old")
    sql.execute("UPDATE task_logs SET logged_at = 1")
    queue.write_task_log("j", "t", "info", "new")
    doc = preview(queue, {"task_logs": 60})
    assert doc["windows"] == {**NO_WINDOWS, "task_logs_ttl_ms": 60000}
    assert doc["counts"]["task_logs"] == 1
    assert doc["total"] == sum(doc["counts"].values()) == 1
    off = preview(queue, {})
    assert (off["enabled"], off["defaulted"], off["total"]) == (False, False, 0)
    assert queue.get_task_logs("j") != []  # nothing deleted


@pytest.mark.parametrize("retention, message", [
    ({"nope": 1}, "unknown retention table 'nope'"),
    ({"task_logs": -1}, "retention windows must be non-negative"),
    ({"task_logs": 2**62}, "retention window too large, would overflow"),
])
def test_candidate_window_errors(queue, retention, message):
    with pytest.raises(ValueError) as err:
        queue.dry_run_retention(retention)
    assert str(err.value) == message


def test_candidate_window_type_error(queue):
    with pytest.raises(TypeError) as err:
        queue.dry_run_retention({"task_logs": "1"})
    assert "while processing 'retention'" in err.value.__notes__


def test_effective_retention_reads_the_published_document(make_queue):
    plain = make_queue()
    named = make_queue(namespace="ns")
    assert plain.effective_retention() is None
    published = {"enabled": True, "defaulted": False, "namespace": "ns",
                 "reported_at": 5, "windows": {**NO_WINDOWS,
                                               "dead_letter_ttl_ms": 9}}
    plain.set_setting("retention:effective:ns", json.dumps(published, indent=1))
    text = named.effective_retention()
    assert json.loads(text) == published and " " not in text
    assert plain.effective_retention() is None  # reads ...:default
    plain.set_setting("retention:effective:default", "{not json")
    assert plain.effective_retention() is None


def test_unparseable_document_logs_a_warning(queue):
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    logger = logging.getLogger("tovrin_core.scheduler.retention")
    logger.setLevel(logging.WARNING)
    logger.addHandler(handler)
    log_config.configure()
    try:
        queue.set_setting("retention:effective:default", "[]")
        assert queue.effective_retention() is None
        # The bridge forwards on its own thread (a minute at most).
        end = time.monotonic() + 60
        while not records and time.monotonic() < end:
            time.sleep(0.01)
    finally:
        logger.removeHandler(handler)
    [record] = records
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(
        "published retention document for default is unparseable: ")
