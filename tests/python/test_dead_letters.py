import json

import pytest

import tovrin._tovrin as native

ENTRY_KEYS = ["id", "original_job_id", "queue", "task_name", "error",
              "retry_count", "failed_at", "metadata", "dlq_retry_count"]


def add_dead(sql, dead_id, *, task="t", failed_at=1000, namespace=None):
    sql.execute(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
        "payload, error, retry_count, failed_at, metadata, namespace) "
        "VALUES (?, ?, 'q', ?, x'01', 'boom', 3, ?, '{\"m\":1}', ?)",
        (dead_id, "orig-" + dead_id, task, failed_at, namespace))


def test_listings_and_keyset_pages(queue, sql):
    for i in range(3):
        add_dead(sql, f"d{i}", failed_at=1000 + i, task="a" if i else "b")
    entries = queue.dead_letters()
    assert [e["id"] for e in entries] == ["d2", "d1", "d0"]
    assert list(entries[0]) == ENTRY_KEYS
    assert entries[0] == {"id": "d2", "original_job_id": "orig-d2",
                          "queue": "q", "task_name": "a", "error": "boom",
                          "retry_count": 3, "failed_at": 1002,
                          "metadata": '{"m":1}', "dlq_retry_count": 0}
    assert [e["id"] for e in queue.dead_letters(limit=1, offset=1)] == ["d1"]
    assert [e["id"] for e in queue.dead_letters_by_task("a")] == ["d2", "d1"]
    page, cursor = queue.dead_letters_after(limit=2)
    assert ([e["id"] for e in page], cursor) == (["d2", "d1"], "1001:d1")
    page, cursor = queue.dead_letters_after(limit=1, after=cursor)
    assert ([e["id"] for e in page], cursor) == (["d0"], "1000:d0")
    assert queue.dead_letters_after(after=cursor) == ([], None)
    assert queue.dead_letters(limit=0) == []
    assert queue.dead_letters_after(limit=0) == ([], None)


@pytest.mark.parametrize("call, message", [
    (lambda q: q.dead_letters(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_by_task("t", limit=-1),
     "limit and offset must be non-negative"),
    (lambda q: q.dead_letters_after(limit=-1, after="bad"),
     "limit must be non-negative"),
    (lambda q: q.dead_letters_after(after="-1:x"), "invalid cursor: -1:x"),
    (lambda q: q.purge_dead(-1), "older_than_seconds must be non-negative"),
    (lambda q: q.replay_job("nope"), "Job not found: nope"),
])
def test_argument_checks(queue, sql, call, message):
    add_dead(sql, "d")
    with pytest.raises(ValueError) as err:
        call(queue)
    assert str(err.value) == message
    assert len(queue.dead_letters()) == 1


def test_retry_delete_and_purges(queue, sql):
    add_dead(sql, "d1", task="a")
    add_dead(sql, "d2", task="a", namespace="other")
    add_dead(sql, "d3", task="b", failed_at=2**62)
    new_id = queue.retry_dead("d1")
    job = queue.get_job(new_id)
    assert (job.task_name, job.queue, job.status) == ("a", "q", "pending")
    assert "d1" not in [e["id"] for e in queue.dead_letters()]
    with pytest.raises(RuntimeError, match="^job not found: d1$"):
        queue.retry_dead("d1")
    assert queue.delete_dead("d1") is False
    assert queue.purge_dead_by_task("a") == 1  # every namespace
    assert queue.purge_dead(0) == 0  # d3 failed in the future
    assert queue.purge_dead(2**62) == 0  # saturated cutoff lies before 1970
    assert queue.delete_dead("d3") is True
    assert queue.dead_letters() == []


def test_namespaced_queue_sees_only_its_entries(db_path, sql):
    mine = native.PyQueue(db_path, namespace="ns")
    add_dead(sql, "own", namespace="ns")
    add_dead(sql, "foreign", namespace="x")
    assert [e["id"] for e in mine.dead_letters()] == ["own"]
    with pytest.raises(RuntimeError, match="^job not found: foreign$"):
        mine.retry_dead("foreign")
    assert mine.delete_dead("foreign") is False


def test_replay_copies_the_job_and_records_history(queue, sql):
    dep = queue.enqueue("t", b"")
    original = queue.enqueue("t", b"payload", queue="q", priority=7,
                             max_retries=9, timeout=12, result_ttl=30,
                             metadata='{"keep":false}', notes='{"n":1}',
                             unique_key="u", expires=3600, depends_on=[dep.id])
    sql.execute("UPDATE jobs SET status = 3, error = 'bad' WHERE id = ?",
                (original.id,))
    replay_id = queue.replay_job(original.id)
    replay = queue.get_job(replay_id)
    assert json.loads(replay.metadata) == {"replayed_from": original.id}
    assert (replay.payload_bytes, replay.queue, replay.priority,
            replay.max_retries, replay.timeout_ms, replay.notes) == (
        b"payload", "q", 7, 9, 12000, '{"n":1}')
    assert (replay.unique_key, replay.status) == (None, "pending")
    assert sql.execute("SELECT result_ttl_ms, expires_at FROM jobs WHERE id = ?",
                       (replay_id,)).fetchone() == (30000, None)
    assert queue.get_dependencies(replay_id) == []
    [entry] = queue.get_replay_history(original.id)
    assert list(entry) == ["id", "original_job_id", "replay_job_id",
                           "replayed_at", "original_error", "replay_error"]
    assert (entry["replay_job_id"], entry["original_error"],
            entry["replay_error"]) == (replay_id, "bad", None)
    second = queue.replay_job(replay_id)
    assert json.loads(queue.get_job(second).metadata) == {"replayed_from": replay_id}
    assert len(queue.get_replay_history(original.id)) == 1


def test_job_errors_and_requeue(queue, sql):
    job = queue.enqueue("t", b"")
    assert queue.get_job_errors(job.id) == []
    sql.execute("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) "
                "VALUES ('e1', ?, 2, 'oops', 77)", (job.id,))
    assert queue.get_job_errors(job.id) == [
        {"id": "e1", "job_id": job.id, "attempt": 2, "error": "oops",
         "failed_at": 77}]
    assert queue.requeue_job(job.id) is False  # pending
    assert queue.requeue_job("unknown") is False
    sql.execute("UPDATE jobs SET status = 1, started_at = 1 WHERE id = ?",
                (job.id,))
    assert queue.requeue_job(job.id) is True
    assert queue.get_job(job.id).status == "pending"
