import pytest


@pytest.fixture
def five(queue):
    return [queue.enqueue("t", b"", queue=f"q{i % 2}") for i in range(5)]


def test_keyset_pages_walk_every_job_once(queue, five):
    seen, cursor, pages = [], None, 0
    while True:
        jobs, cursor = queue.list_jobs_after(limit=2, after=cursor)
        seen += [j.id for j in jobs]
        pages += 1
        if cursor is None:
            break
        last = jobs[-1]
        assert cursor == f"{last.created_at}:{last.id}"
    assert sorted(seen) == sorted(j.id for j in five) and len(seen) == 5
    assert pages == 3


def test_exactly_full_last_page_yields_a_cursor(queue, five):
    jobs, cursor = queue.list_jobs_after(limit=5)
    assert len(jobs) == 5 and cursor is not None
    assert queue.list_jobs_after(limit=5, after=cursor) == ([], None)
    assert queue.list_jobs_after(limit=0) == ([], None)


@pytest.mark.parametrize("after", ["abc", ":x", "x:y", "1.5:x", " 1:x", "-5:x",
                                   "5:", "9223372036854775808:x", "+:x"])
def test_invalid_cursor(queue, after):
    with pytest.raises(ValueError) as info:
        queue.list_jobs_after(after=after)
    assert str(info.value) == f"invalid cursor: {after}"


@pytest.mark.parametrize("after", ["+5:a", "-0:a", "5:a:b"])
def test_accepted_cursor_forms(queue, after):
    assert queue.list_jobs_after(after=after) == ([], None)


def test_status_filter(queue, five):
    queue.cancel_job(five[0].id)
    assert [j.id for j in queue.list_jobs(status="cancelled")] == [five[0].id]
    assert len(queue.list_jobs(status="pending")) == 4
    assert len(queue.list_jobs(status=None)) == 5
    assert queue.list_jobs(status="completed") == queue.list_jobs(status="complete") == []


@pytest.mark.parametrize("status", ["COMPLETE", "Pending", "done", ""])
def test_invalid_status(queue, status):
    with pytest.raises(ValueError) as info:
        queue.list_jobs(status=status)
    assert str(info.value) == (f"Invalid status: {status}. Use: pending, running, "
                               "complete, failed, dead, cancelled")


def test_check_order_limit_then_status_then_cursor(queue):
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        queue.list_jobs_after(limit=-1, status="bad", after="bad")
    with pytest.raises(ValueError, match="^Invalid status"):
        queue.list_jobs_after(status="bad", after="bad")
    with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
        queue.list_jobs(offset=-1)


def test_filters_and_offsets(queue, five):
    assert len(queue.list_jobs(queue="q0")) == 3
    assert len(queue.list_jobs(limit=2, offset=4)) == 1
    queue.enqueue("t", b"", metadata='{"tag":"x"}')
    assert len(queue.list_jobs_filtered(metadata_like="tag")) == 1
    jobs, cursor = queue.list_jobs_filtered_after(queue="q1", limit=1)
    assert len(jobs) == 1 and cursor is not None
