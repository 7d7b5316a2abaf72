import pytest

import tovrin._tovrin as native

ZERO = {"pending": 0, "running": 0, "completed": 0, "failed": 0, "dead": 0,
        "cancelled": 0}


def set_running(sql, job_id):
    sql.execute("UPDATE jobs SET status = 1, started_at = 1 WHERE id = ?",
                (job_id,))


def test_get_job_unknown_is_none(queue):
    assert queue.get_job("nope") is None


def test_cancel_cascades_to_pending_dependents(queue, sql):
    a = queue.enqueue("t", b"")
    b = queue.enqueue("t", b"", depends_on=[a.id])
    c = queue.enqueue("t", b"", depends_on=[b.id])
    running = queue.enqueue("t", b"", depends_on=[a.id])
    set_running(sql, running.id)
    assert queue.cancel_job(a.id) is True
    for dep in (b, c):
        job = queue.get_job(dep.id)
        assert job.status == "cancelled"
        assert job.error == f"dependency cancelled: {a.id}"
    assert queue.get_job(running.id).status == "running"
    assert queue.cancel_job(a.id) is False  # no longer pending
    assert queue.cancel_job(running.id) is False
    assert queue.cancel_job("unknown") is False


def test_request_cancel_only_flags_running_jobs(queue, sql):
    job = queue.enqueue("t", b"")
    assert queue.request_cancel(job.id) is False
    assert queue.is_cancel_requested(job.id) is False
    set_running(sql, job.id)
    assert queue.request_cancel(job.id) is True
    assert queue.is_cancel_requested(job.id) is True
    assert queue.is_cancel_requested("unknown") is False


def test_update_progress_range(queue):
    job = queue.enqueue("t", b"")
    for value in (0, 100):
        assert queue.update_progress(job.id, value) is None
        assert queue.get_job(job.id).progress == value
    for value in (-1, 101):
        with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
            queue.update_progress(job.id, value)
    assert queue.get_job(job.id).progress == 100
    with pytest.raises(RuntimeError, match="^job not found: nope$"):
        queue.update_progress("nope", 5)


def test_bulk_cancellation_counts(queue):
    queue.enqueue("a", b"", queue="q1")
    queue.enqueue("b", b"", queue="q1")
    queue.enqueue("b", b"", queue="q2")
    assert queue.purge_queue("q1") == 2
    assert queue.revoke_task("b") == 1
    assert queue.revoke_task("b") == 0
    errors = {j.error for j in queue.list_jobs(status="cancelled")}
    assert errors == {"purged", "revoked"}


def test_stats(make_queue, queue):
    assert queue.stats() == ZERO
    assert list(queue.stats()) == list(ZERO)
    assert queue.stats_all_queues() == {}
    queue.enqueue("t", b"", queue="q1")
    cancelled = queue.enqueue("t", b"", queue="q2")
    queue.cancel_job(cancelled.id)
    make_queue(namespace="ns").enqueue("t", b"", queue="q1")
    assert queue.stats() == {**ZERO, "pending": 2, "cancelled": 1}
    assert queue.stats_all_queues() == {
        "q1": {**ZERO, "pending": 2}, "q2": {**ZERO, "cancelled": 1}}
    scoped = make_queue(namespace="ns")
    assert scoped.stats_by_queue("q1") == {**ZERO, "pending": 1}
    assert scoped.stats_by_queue("q2") == ZERO


def test_pause_and_resume_are_idempotent(queue):
    assert queue.list_paused_queues() == []
    assert queue.pause_queue("q") is None
    assert queue.pause_queue("q") is None
    assert queue.list_paused_queues() == ["q"]
    assert queue.resume_queue("q") is None
    assert queue.resume_queue("never-paused") is None
    assert queue.list_paused_queues() == []


def test_count_pending_spans_namespaces(make_queue, queue):
    scoped = make_queue(namespace="ns")
    scoped.enqueue("t", b"", queue="q")
    queue.enqueue("t", b"", queue="q")
    assert scoped.count_pending_by_queue("q") == 2
    assert scoped.stats_by_queue("q")["pending"] == 1


def test_purge_completed(queue, sql):
    job = queue.enqueue("t", b"")
    sql.execute("UPDATE jobs SET status = 2, completed_at = 1 WHERE id = ?",
                (job.id,))
    assert queue.migrate()["archived_jobs"] == 1  # finished jobs move to the archive
    assert queue.get_job(job.id).status == "complete"
    assert queue.purge_completed(2**62) == 0  # saturates: nothing that old
    with pytest.raises(ValueError, match="^older_than_seconds must be non-negative$"):
        queue.purge_completed(-1)
    assert queue.purge_completed(0) == 1
    assert queue.get_job(job.id) is None
