"""Workflow races and listings on every backend: racing final outcomes
finalise a run once, keyset listing visits every run once however many
share a created_at, and bad cursors are refused."""
import re
import threading

import pytest

import tovrin._tovrin as native
from workflow_helpers import submit
from workflow_stores import flow_store, set_created_at  # noqa: F401


@pytest.fixture
def queue(flow_store):
    return native.PyQueue(**flow_store)


@pytest.mark.parametrize("racers, skip_cascade", [
    (8, True),   # every node reports at once, half of them failures
    (2, False),  # the last two race, the failure's cascade with the success
])
def test_racing_final_outcomes_finalise_the_run_once(queue, racers,
                                                      skip_cascade):
    for attempt in range(3):
        steps = [(f"n{i}", "t", None) for i in range(8)]
        h = submit(queue, f"race{attempt}", steps)
        entries = queue.get_workflow_run_status(h.run_id).node_statuses()
        job = {i: entries[f"n{i}"]["job_id"] for i in range(8)}
        racing = range(8 - racers, 8)
        for i in range(8 - racers):
            queue.mark_workflow_node_result(job[i], True)
        barrier, results = threading.Barrier(racers), []

        def report(i):
            barrier.wait()
            # Even nodes succeed, odd ones fail: every report is final.
            results.append(queue.mark_workflow_node_result(
                job[i], i % 2 == 0, error=f"e{i}",
                skip_cascade=skip_cascade)[2])

        threads = [threading.Thread(target=report, args=(i,)) for i in racing]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [r for r in results if r is not None] == ["failed"]
        st = queue.get_workflow_run_status(h.run_id)
        assert st.state == "failed"
        assert st.error in {f"e{i}" for i in racing if i % 2}


def test_keyset_listing_visits_runs_sharing_a_created_at_once(queue, flow_store):
    tied = [submit(queue, "w", [("a", "t", None)]).run_id for _ in range(5)]
    newer = submit(queue, "w", [("a", "t", None)]).run_id
    older = submit(queue, "w", [("a", "t", None)]).run_id
    set_created_at(flow_store, tied, 5_000)
    set_created_at(flow_store, [newer], 9_000)
    set_created_at(flow_store, [older], 1_000)
    expected = [newer] + sorted(tied, reverse=True) + [older]
    for limit in (1, 2, 7):
        seen, after, pages = [], None, 0
        while True:
            page, after = queue.list_workflow_runs_after("w", limit=limit,
                                                         after=after)
            seen += [r.id for r in page]
            pages += 1
            if after is None:
                break
            assert after == f"{page[-1].created_at}:{page[-1].id}"
        assert seen == expected, limit
        assert pages == len(expected) // limit + 1
    # A cursor inside the tie, with the state filter.
    middle = sorted(tied)[2]
    page, _ = queue.list_workflow_runs_after(state="running", limit=3,
                                             after=f"5000:{middle}")
    assert [r.id for r in page] == sorted(tied)[1::-1] + [older]
    # Offset listing orders by created_at alone.
    listed = [r.id for r in queue.list_workflow_runs("w", limit=500)]
    assert (listed[0], listed[-1], set(listed)) == (newer, older, set(expected))


@pytest.mark.parametrize("after", ["abc", ":r1", "12:", "-5:r1", "+:r1",
                                   "99999999999999999999:r1", "1x:r1"])
def test_bad_cursors_are_value_errors(queue, after):
    with pytest.raises(ValueError, match="^" + re.escape(f"invalid cursor: {after}") + "$"):
        queue.list_workflow_runs_after(after=after)
