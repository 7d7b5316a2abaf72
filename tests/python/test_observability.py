import pytest

import tovrin._tovrin as native

WORKER_KEYS = ["worker_id", "last_heartbeat", "queues", "status", "tags",
               "resources", "resource_health", "threads", "started_at",
               "hostname", "pid", "pool_type", "sdk", "sdk_version",
               "registry_fingerprint"]


def add_metric(sql, metric_id, task, recorded_at, namespace=None):
    sql.execute("INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, "
                "succeeded, recorded_at, namespace) VALUES (?, ?, 'j', 5, 0, ?, ?)",
                (metric_id, task, recorded_at, namespace))


def test_metrics_window_task_filter_and_namespace(db_path, sql):
    plain = native.PyQueue(db_path)
    named = native.PyQueue(db_path, namespace="ns")
    add_metric(sql, "m1", "a", 2**62)  # in the future: inside any window
    add_metric(sql, "m2", "b", 1)
    add_metric(sql, "m3", "a", 2**62, namespace="ns")
    # A queue without a namespace sees every namespace.
    assert {m["id"] for m in plain.get_metrics("a")} == {"m1", "m3"}
    [m] = named.get_metrics("a")
    assert m == {"id": "m3", "task_name": "a", "job_id": "j",
                 "wall_time_ns": 5, "memory_bytes": 0, "succeeded": False,
                 "recorded_at": 2**62}
    assert list(m) == ["id", "task_name", "job_id", "wall_time_ns",
                       "memory_bytes", "succeeded", "recorded_at"]
    assert {m["id"] for m in plain.get_metrics()} == {"m1", "m3"}
    assert {m["id"] for m in plain.get_metrics(since_seconds=2**62)} == {
        "m1", "m2", "m3"}
    assert plain.get_metrics(since_seconds=-(2**62)) == []
    assert [m["id"] for m in named.get_metrics()] == ["m3"]


def test_task_logs_write_read_and_query(make_queue):
    plain = make_queue()
    named = make_queue(namespace="ns")
    assert plain.write_task_log("j1", "t", "info", "hello", extra='{"k":1}') is None
    plain.write_task_log("j1", "t", "custom-level", "second")
    named.write_task_log("j2", "u", "warn", "other namespace")
    logs = plain.get_task_logs("j1")
    assert [l["message"] for l in logs] == ["hello", "second"]
    assert list(logs[0]) == ["id", "job_id", "task_name", "level", "message",
                             "extra", "logged_at"]
    assert (logs[0]["extra"], logs[1]["extra"]) == ('{"k":1}', None)
    assert named.get_task_logs("j1") == []
    assert [l["message"] for l in named.query_task_logs()] == ["other namespace"]
    assert [l["message"] for l in plain.query_task_logs(level="custom-level")] == ["second"]
    assert plain.query_task_logs(task_name="u", limit=0) == []
    assert plain.query_task_logs(since_seconds=-(2**62)) == []


def test_query_limit_is_checked_first(queue):
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        queue.query_task_logs(limit=-1)
    with pytest.raises(TypeError) as err:
        queue.query_task_logs(since_seconds=None)
    assert "while processing 'since_seconds'" in err.value.__notes__


def test_workers_listed_with_every_field(queue, sql):
    assert queue.list_workers() == []
    sql.execute("INSERT INTO workers (worker_id, last_heartbeat, queues, threads, "
                "pid, hostname) VALUES ('w1', 10, 'a,b', 4, 123, 'host')")
    [w] = queue.list_workers()
    assert list(w) == WORKER_KEYS
    assert (w["worker_id"], w["last_heartbeat"], w["queues"], w["status"],
            w["threads"], w["pid"], w["hostname"], w["tags"], w["started_at"]) == (
        "w1", 10, "a,b", "active", 4, 123, "host", None, None)


def test_circuit_breakers(queue, sql):
    assert queue.list_circuit_breakers() == []
    for task, state in (("a", 0), ("b", 1), ("c", 2)):
        sql.execute("INSERT INTO circuit_breakers (task_name, state, opened_at, "
                    "half_open_probe_count) VALUES (?, ?, 7, 3)", (task, state))
    breakers = {b["task_name"]: b for b in queue.list_circuit_breakers()}
    assert {t: b["state"] for t, b in breakers.items()} == {
        "a": "closed", "b": "open", "c": "half_open"}
    assert breakers["c"] == {"task_name": "c", "state": "half_open",
                             "failure_count": 0, "last_failure_at": None,
                             "opened_at": 7, "threshold": 5, "window_ms": 60000,
                             "cooldown_ms": 300000}


def test_supports_steps(queue):
    assert queue.supports_steps() is True
