"""Worker heartbeats with the elected dead-worker reap, and worker status."""

import time

import pytest


def add_worker(sql, worker_id, last_heartbeat_ms):
    sql.execute(
        "INSERT INTO workers (worker_id, last_heartbeat, queues, status, "
        "threads) VALUES (?, ?, 'default', 'active', 1)",
        (worker_id, last_heartbeat_ms))


def test_the_leader_reaps_silent_workers_once(queue, sql):
    now = int(time.time() * 1000)
    add_worker(sql, "me", now)
    add_worker(sql, "other", now)
    add_worker(sql, "gone", now - 31_000)
    assert queue.worker_heartbeat("me") == ["gone"]
    assert queue.worker_heartbeat("me", resource_health='{"cpu": 1}') == []
    # Not the leader while "me" holds the reaper lock.
    add_worker(sql, "gone-too", now - 31_000)
    assert queue.worker_heartbeat("other") == []
    rows = dict(sql.execute("SELECT worker_id, resource_health FROM workers"))
    assert rows == {"me": '{"cpu": 1}', "other": None, "gone-too": None}


@pytest.mark.parametrize("status,stored", [("draining", "draining"),
                                           ("active", "active")])
def test_status_words(queue, sql, status, stored):
    add_worker(sql, "w", int(time.time() * 1000))
    queue.set_worker_status("w", status)
    assert sql.execute("SELECT status FROM workers").fetchone() == (stored,)


def test_unknown_status_is_refused_before_any_write(queue, sql):
    add_worker(sql, "w", int(time.time() * 1000))
    queue.set_worker_status("w", "draining")
    with pytest.raises(ValueError, match=r"^unknown worker status 'Draining' "
                       r"\(expected 'active' or 'draining'\)$"):
        queue.set_worker_status("w", "Draining")
    assert sql.execute("SELECT status FROM workers").fetchone() == ("draining",)


def test_argument_types(queue):
    with pytest.raises(TypeError) as info:
        queue.worker_heartbeat("w", resource_health=5)
    assert info.value.__notes__ == ["while processing 'resource_health'"]
