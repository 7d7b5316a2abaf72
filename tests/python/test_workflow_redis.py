"""Workflow runs on Redis: reported outcomes drive a diamond and a failing
run to their final states, cancellation cascades, and fan-in fires once. Each test
keeps to a namespace, workflow names and a queue of its own on the shared
test server."""
import os
import threading
import uuid

import pytest

import tovrin
from workflow_helpers import DIAMOND, build, payloads, statuses

REDIS_URL = os.environ.get("TOVRIN_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not REDIS_URL,
                                reason="TOVRIN_TEST_REDIS_URL not set")


@pytest.fixture
def app():
    tag = uuid.uuid4().hex[:12]
    q = tovrin.Queue(backend="redis", db_url=REDIS_URL, namespace=f"wf-{tag}",
                     scheduler_poll_interval_ms=5)
    q.tag = tag
    return q


def submit(q, name, steps, queue, **kw):
    dag, meta = build(steps)
    names = [s[0] for s in steps if s[0] not in (kw.get("deferred_node_names") or ())]
    return q.submit_workflow(name, 1, dag, meta, payloads(names),
                             queue_default=queue, **kw)


def jobs(q, run_id):
    return {n: e["job_id"] for n, e in
            q.get_workflow_run_status(run_id).node_statuses().items()}


def test_outcomes_drive_a_diamond_and_a_failing_run(app):
    q, lane = app.native, f"lane-{app.tag}"
    assert q.migrate()["workflow_applied"] == []
    ok = submit(q, f"diamond-{app.tag}", DIAMOND, lane)
    j = jobs(q, ok.run_id)
    for n in "abc":
        assert q.mark_workflow_node_result(j[n], True)[2] is None
    assert q.mark_workflow_node_result(j["d"], True)[2] == "completed"
    assert q.get_workflow_run_status(ok.run_id).state == "completed"

    failing = submit(q, f"failing-{app.tag}", [("a", "t", None),
                                               ("b", "t", ["a"]),
                                               ("c", "t", ["b"])], lane)
    j = jobs(q, failing.run_id)
    q.mark_workflow_node_result(j["a"], True)
    assert q.mark_workflow_node_result(j["b"], False, error="broken step")[2] \
        == "failed"
    st = q.get_workflow_run_status(failing.run_id)
    assert (st.state, st.error) == ("failed", "broken step")
    assert statuses(q, failing.run_id) == {"a": "completed", "b": "failed",
                                           "c": "skipped"}
    assert q.get_job(j["c"]).status == "cancelled"


def test_cancel_and_a_fan_in_racing_eight_callers(app):
    q, lane = app.native, f"lane-{app.tag}"
    parent = submit(q, f"p-{app.tag}", [("a", "t", None), ("f", "t", ["a"])],
                    lane, deferred_node_names=["f"])
    child = submit(q, f"c-{app.tag}", [("x", "t", None)], lane,
                   parent_run_id=parent.run_id, parent_node_name="a")
    ids = q.expand_fan_out(parent.run_id, "f", [f"f[{i}]" for i in range(100)],
                           [b""] * 100, "t", lane, 0, 1000, 0)
    for j in ids:
        q.mark_workflow_node_result(j, True, skip_cascade=True)
    results, barrier = [], threading.Barrier(8)

    def check():
        barrier.wait()
        results.append(q.check_fan_out_completion(parent.run_id, "f"))

    threads = [threading.Thread(target=check) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = [r for r in results if r is not None]
    assert len(won) == 1 and won[0][0] is True and len(won[0][1]) == 100

    q.cancel_workflow_run(parent.run_id)
    assert q.get_workflow_run_status(parent.run_id).state == "cancelled"
    assert q.get_workflow_run_status(child.run_id).state == "cancelled"
    assert statuses(q, parent.run_id)["a"] == "skipped"
    assert statuses(q, child.run_id) == {"x": "skipped"}
