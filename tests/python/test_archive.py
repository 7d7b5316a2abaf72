import pytest

import tovrin._tovrin as native


def finish(sql, job_id, status=2, completed_at=1000):
    sql.execute("UPDATE jobs SET status = ?, completed_at = ? WHERE id = ?",
                (status, completed_at, job_id))


def test_archive_old_jobs_moves_only_finished(queue, sql):
    done = [queue.enqueue("t", b"") for _ in range(3)]
    for job, status in zip(done, (2, 4, 5)):
        finish(sql, job.id, status)
    failed = queue.enqueue("t", b"")
    finish(sql, failed.id, status=3)
    recent = queue.enqueue("t", b"")
    finish(sql, recent.id, completed_at=2**62)  # not older than the cutoff
    pending = queue.enqueue("t", b"")
    assert queue.archive_old_jobs(0) == 3
    assert queue.archive_old_jobs(0) == 0
    assert {j.id for j in queue.list_archived()} == {j.id for j in done}
    live = {j.id for j in queue.list_jobs()}
    assert {failed.id, recent.id, pending.id} <= live


def test_archive_old_jobs_refuses_negative_age(queue, sql):
    job = queue.enqueue("t", b"")
    finish(sql, job.id, completed_at=2**62)
    with pytest.raises(ValueError,
                       match="^older_than_seconds must be non-negative$"):
        queue.archive_old_jobs(-1)
    assert queue.list_archived() == []


def test_keyset_pages_newest_completion_first(queue, sql):
    jobs = [queue.enqueue("t", b"") for _ in range(3)]
    for i, job in enumerate(jobs):
        finish(sql, job.id, completed_at=1000 + i)
    queue.archive_old_jobs(0)
    page, cursor = queue.list_archived_after(limit=2)
    assert [j.id for j in page] == [jobs[2].id, jobs[1].id]
    assert cursor == f"1001:{jobs[1].id}"
    page, cursor = queue.list_archived_after(limit=2, after=cursor)
    assert [j.id for j in page] == [jobs[0].id]
    assert cursor is None
    assert queue.list_archived_after(limit=0) == ([], None)
    assert [j.id for j in queue.list_archived(limit=1, offset=1)] == [jobs[1].id]


@pytest.mark.parametrize("call, message", [
    (lambda q: q.list_archived(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_archived(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_archived_after(limit=-1, after="garbage"),
     "limit must be non-negative"),
    (lambda q: q.list_archived_after(after="garbage"), "invalid cursor: garbage"),
])
def test_argument_checks(queue, call, message):
    with pytest.raises(ValueError) as err:
        call(queue)
    assert str(err.value) == message


def test_listings_follow_the_namespace_but_the_sweep_does_not(db_path, sql):
    mine = native.PyQueue(db_path, namespace="a")
    theirs = native.PyQueue(db_path, namespace="b")
    a = mine.enqueue("t", b"")
    b = theirs.enqueue("t", b"")
    finish(sql, a.id)
    finish(sql, b.id)
    assert mine.archive_old_jobs(0) == 2
    assert [j.id for j in mine.list_archived()] == [a.id]
    assert [j.id for j in mine.list_archived_after()[0]] == [a.id]
