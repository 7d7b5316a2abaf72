"""The tracker's controls over a run: cancellation down the sub-workflow
tree, fan-out with fan-in, deferred jobs, gates, node setters and the
compensation bookkeeping; and the run listings."""
import threading

import pytest

from workflow_helpers import DIAMOND, submit, statuses


def jobs(q, run_id):
    return {n: e["job_id"] for n, e in
            q.get_workflow_run_status(run_id).node_statuses().items()}


def state(q, run_id):
    return q.get_workflow_run_status(run_id).state


# -- cancellation -------------------------------------------------------------

def test_cancel_skips_pending_nodes_and_cascades_to_open_children(queue):
    parent = submit(queue, "p", DIAMOND)
    q = queue
    a = jobs(q, parent.run_id)["a"]
    q.mark_workflow_node_result(a, True)
    child = submit(q, "c", [("x", "t", None)], parent_run_id=parent.run_id,
                   parent_node_name="b")
    grandchild = submit(q, "g", [("y", "t", None)], parent_run_id=child.run_id,
                        parent_node_name="x")
    done = submit(q, "d", [("z", "t", None)], parent_run_id=parent.run_id,
                  parent_node_name="c")
    q.mark_workflow_node_result(jobs(q, done.run_id)["z"], True)
    assert state(q, done.run_id) == "completed"

    q.cancel_workflow_run(parent.run_id)
    assert state(q, parent.run_id) == "cancelled"
    assert q.get_workflow_run_status(parent.run_id).completed_at is not None
    assert statuses(q, parent.run_id) == {"a": "completed", "b": "skipped",
                                          "c": "skipped", "d": "skipped"}
    assert q.get_job(jobs(q, parent.run_id)["d"]).status == "cancelled"
    assert state(q, child.run_id) == "cancelled"
    assert state(q, grandchild.run_id) == "cancelled"
    assert state(q, done.run_id) == "completed"
    # An outcome arriving late leaves the cancelled run cancelled.
    q.mark_workflow_node_result(jobs(q, parent.run_id)["b"], True)
    assert state(q, parent.run_id) == "cancelled"


def test_cancelling_a_finished_or_unknown_run_changes_nothing(queue):
    h = submit(queue, "w", [("a", "t", None)])
    queue.mark_workflow_node_result(jobs(queue, h.run_id)["a"], True)
    before = queue.get_workflow_run_status(h.run_id)
    queue.cancel_workflow_run(h.run_id)
    after = queue.get_workflow_run_status(h.run_id)
    assert (after.state, after.completed_at) == ("completed", before.completed_at)
    assert queue.cancel_workflow_run("nope") is None


def test_cancelling_a_compensating_run_cancels_it(queue):
    h = submit(queue, "w", DIAMOND)
    r, q = h.run_id, queue
    q.mark_workflow_node_result(jobs(q, r)["a"], True)
    q.mark_workflow_node_result(jobs(q, r)["b"], False, error="e",
                                skip_cascade=True)
    q.set_workflow_run_compensating(r)
    q.set_workflow_node_compensation_job(r, "a", "undo-a", 10)
    q.cancel_workflow_run(r)
    st = q.get_workflow_run_status(r)
    assert (st.state, st.error) == ("cancelled", None)
    assert st.completed_at is not None
    # Pending nodes are skipped and their queued jobs cancelled; the node
    # under compensation is left to its compensation job.
    assert statuses(q, r) == {"a": "compensating", "b": "failed",
                              "c": "skipped", "d": "skipped"}
    assert {q.get_job(jobs(q, r)[n]).status for n in "cd"} == {"cancelled"}
    assert [x.id for x in q.list_workflow_runs(state="cancelled")] == [r]
    assert q.list_workflow_runs(state="compensating") == []


def test_a_cycle_of_parent_links_ends(queue):
    a = submit(queue, "a", [("n", "t", None)])
    b = submit(queue, "b", [("n", "t", None)], parent_run_id=a.run_id,
               parent_node_name="n")
    # Close the cycle: a run whose parent is its own child.
    c = submit(queue, "c", [("n", "t", None)], parent_run_id=b.run_id,
               parent_node_name="n")
    queue.cancel_workflow_run(a.run_id)
    assert {state(queue, r.run_id) for r in (a, b, c)} == {"cancelled"}


# -- fan-out, fan-in, deferred -------------------------------------------------

def expand(q, run_id, parent, names, payloads=None):
    return q.expand_fan_out(run_id, parent, names,
                            payloads if payloads is not None else [b""] * len(names),
                            "t", "default", 0, 1000, 0)


def test_fan_out_of_a_hundred_with_fan_in_fires_once(queue):
    h = submit(queue, "w", [("p", "t", None), ("after", "t", ["p"])],
               deferred_node_names=["p", "after"])
    names = [f"p[{i}]" for i in range(100)]
    ids = expand(queue, h.run_id, "p", names)
    assert len(ids) == 100
    # A second expansion creates nothing and names the same children.
    assert expand(queue, h.run_id, "p", names) == ids
    detail = {n.node_name: n for n in queue.get_workflow_run_detail(h.run_id)[1]}
    assert (detail["p"].status, detail["p"].fan_out_count) == ("running", 100)
    assert len(detail) == 102
    assert queue.get_job(ids[7]).metadata == (
        '{"workflow_node_name":"p[7]","workflow_run_id":"%s"}' % h.run_id)
    for j in ids[:-1]:
        queue.mark_workflow_node_result(j, True, skip_cascade=True)
    assert queue.check_fan_out_completion(h.run_id, "p") is None
    queue.mark_workflow_node_result(ids[-1], False, error="x",
                                    skip_cascade=True)

    results, barrier = [], threading.Barrier(8)

    def check():
        barrier.wait()
        results.append(queue.check_fan_out_completion(h.run_id, "p"))

    threads = [threading.Thread(target=check) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    won = [r for r in results if r is not None]
    assert len(won) == 1
    assert won[0][0] is False and sorted(won[0][1]) == sorted(ids)
    parent = {n.node_name: n for n in
              queue.get_workflow_run_detail(h.run_id)[1]}["p"]
    assert (parent.status, parent.error) == ("failed", "fan-out child failed")


def test_fan_out_edges(queue):
    h = submit(queue, "w", [("p", "t", None)], deferred_node_names=["p"])
    with pytest.raises(ValueError, match="child_names and child_payloads must "
                       "have the same length"):
        expand(queue, h.run_id, "p", ["p[0]", "p[1]"], [b""])
    with pytest.raises(ValueError, match="fan-out of 10001 children exceeds "
                       "the limit of 10000"):
        expand(queue, h.run_id, "p", ["x"] * 10001)
    with pytest.raises(RuntimeError, match="workflow run not found: nope"):
        expand(queue, "nope", "p", ["p[0]"])
    with pytest.raises(RuntimeError,
                       match=f"node 'q' not found in workflow run {h.run_id}"):
        expand(queue, h.run_id, "q", ["q[0]"])
    assert queue.stats()["pending"] == 0
    assert queue.check_fan_out_completion(h.run_id, "p") is None
    assert expand(queue, h.run_id, "p", []) == []
    node = queue.get_workflow_run_detail(h.run_id)[1][0]
    assert (node.status, node.fan_out_count) == ("completed", 0)
    assert node.completed_at is not None


def test_an_outcome_before_the_node_names_its_job_counts(queue):
    # A worker can finish a child's job before its id is written on the node.
    h = submit(queue, "w", [("a", "t", None), ("b", "t", None)],
               deferred_node_names=["a", "b"])
    link = '{"workflow_node_name":"%s","workflow_run_id":"' + h.run_id + '"}'
    early = queue.enqueue("t", b"", metadata=link % "a")
    assert queue.mark_workflow_node_result(early.id, True) == (h.run_id, "a",
                                                               None)
    # A job the node does not name is stale and changes nothing.
    queue.create_deferred_job(h.run_id, "b", b"", "t", "default", 0, 1000, 0)
    stale = queue.enqueue("t", b"", metadata=link % "b")
    assert queue.mark_workflow_node_result(stale.id, False) is None
    assert statuses(queue, h.run_id) == {"a": "completed", "b": "pending"}


def test_a_deferred_node_gets_one_job(queue):
    h = submit(queue, "w", [("a", "t", None), ("b", "t", ["a"])],
               deferred_node_names=["b"])
    job = queue.create_deferred_job(h.run_id, "b", b"p", "t", "default", 1,
                                    1000, 0)
    assert queue.create_deferred_job(h.run_id, "b", b"p", "t", "default", 1,
                                     1000, 0) == job
    assert jobs(queue, h.run_id)["b"] == job
    assert statuses(queue, h.run_id)["b"] == "pending"
    with pytest.raises(RuntimeError, match="workflow run not found"):
        queue.create_deferred_job("nope", "b", b"", "t", "default", 1, 1, 0)
    queue.mark_workflow_node_result(jobs(queue, h.run_id)["a"], True)
    assert queue.mark_workflow_node_result(job, True)[2] == "completed"


# -- gates and node setters ---------------------------------------------------

def test_gates_resolve_only_while_open(queue):
    h = submit(queue, "w", [("g1", "t", None), ("g2", "t", None),
                            ("g3", "t", None)],
               deferred_node_names=["g1", "g2", "g3"])
    queue.set_workflow_node_waiting_approval(h.run_id, "g1")
    queue.resolve_workflow_gate(h.run_id, "g1", True, error="ignored")
    queue.resolve_workflow_gate(h.run_id, "g2", False)
    queue.resolve_workflow_gate(h.run_id, "g3", False, error="")
    nodes = {n.node_name: n for n in queue.get_workflow_run_detail(h.run_id)[1]}
    assert (nodes["g1"].status, nodes["g1"].error) == ("completed", None)
    assert nodes["g1"].completed_at is not None
    assert (nodes["g2"].status, nodes["g2"].error) == ("failed", "rejected")
    assert nodes["g3"].error == ""
    with pytest.raises(RuntimeError, match="is completed, not an open gate"):
        queue.resolve_workflow_gate(h.run_id, "g1", False)
    # A running node without a job (a sub-workflow parent) is settled the
    # same way; a running node with a job waits for its job.
    sub = submit(queue, "s", [("sub", "t", None), ("step", "t", None)],
                 deferred_node_names=["sub"])
    for name in ("sub", "step"):
        queue.set_workflow_node_running(sub.run_id, name)
    queue.resolve_workflow_gate(sub.run_id, "sub", True)
    assert statuses(queue, sub.run_id)["sub"] == "completed"
    with pytest.raises(RuntimeError, match="is running, not an open gate"):
        queue.resolve_workflow_gate(sub.run_id, "step", True)
    with pytest.raises(RuntimeError, match="node 'zz' not found"):
        queue.resolve_workflow_gate(h.run_id, "zz", True)
    assert queue.finalize_run_if_terminal(h.run_id) == "failed"
    assert queue.get_workflow_run_status(h.run_id).error == "rejected"


def test_node_setters(queue):
    h = submit(queue, "w", [("a", "t", None), ("b", "t", None)])
    r = h.run_id
    queue.set_workflow_node_running(r, "a")
    queue.set_workflow_node_fan_out_count(r, "b", -3)
    nodes = {n.node_name: n for n in queue.get_workflow_run_detail(r)[1]}
    assert nodes["a"].status == "running" and nodes["a"].started_at
    assert (nodes["b"].status, nodes["b"].fan_out_count) == ("running", -3)
    queue.fail_workflow_node(r, "a", "sub-workflow failed")
    assert queue.get_workflow_run_detail(r)[1][0].completed_at is None
    with pytest.raises(OverflowError):
        queue.set_workflow_node_fan_out_count(r, "b", 2**31)
    for call in (queue.set_workflow_node_running,
                 queue.set_workflow_node_waiting_approval):
        with pytest.raises(RuntimeError, match=f"node 'zz' not found in "
                           f"workflow run {r}"):
            call(r, "zz")
    assert queue.skip_workflow_node(r, "zz") is None


def test_skip_cancels_a_pending_job_and_spares_a_finished_one(make_app_queue):
    from worker_helpers import ended, run_until
    app = make_app_queue(scheduler_poll_interval_ms=5)
    app.task(name="t")(lambda: None)
    q = app.native
    ran = submit(q, "w", [("a", "t", None)])
    run_until(app, ended(1))
    h = submit(q, "w2", [("b", "t", None)])
    q.skip_workflow_node(h.run_id, "b")
    assert q.get_job(jobs(q, h.run_id)["b"]).status == "cancelled"
    assert statuses(q, h.run_id)["b"] == "skipped"
    # a's job ran: the node keeps the outcome its job reported.
    q.skip_workflow_node(ran.run_id, "a")
    assert statuses(q, ran.run_id)["a"] == "completed"


def test_compensation_bookkeeping(queue):
    h = submit(queue, "w", [("a", "t", None), ("b", "t", None)])
    r = h.run_id
    queue.mark_workflow_node_result(jobs(queue, r)["a"], True)
    queue.mark_workflow_node_result(jobs(queue, r)["b"], False, error="e")
    queue.set_workflow_run_completed_with_failures(r)
    st = queue.get_workflow_run_status(r)
    assert (st.state, st.error) == ("completed_with_failures", None)
    assert st.completed_at is not None
    queue.set_workflow_run_compensating(r)
    queue.set_workflow_node_compensation_job(r, "a", "cj", 10)
    queue.set_workflow_node_compensated(r, "a", 20)
    queue.set_workflow_node_compensation_failed(r, "b", "undo failed", 30)
    nodes = {n.node_name: n for n in queue.get_workflow_run_detail(r)[1]}
    a, b = nodes["a"], nodes["b"]
    assert (a.status, a.compensation_job_id, a.compensation_started_at,
            a.compensation_completed_at) == ("compensated", "cj", 10, 20)
    assert (b.status, b.compensation_error, b.compensation_completed_at) == (
        "compensation_failed", "undo failed", 30)
    queue.set_workflow_run_compensation_failed(r, 123)
    st = queue.get_workflow_run_status(r)
    assert (st.state, st.error, st.completed_at) == ("compensation_failed",
                                                     None, 123)
    queue.set_workflow_run_compensated(r, 456)
    st = queue.get_workflow_run_status(r)
    assert (st.state, st.completed_at) == ("compensated", 456)


# -- queries ------------------------------------------------------------------

def test_keyset_listing_visits_each_run_once(queue):
    runs = {submit(queue, "w", [("a", "t", None)]).run_id for _ in range(5)}
    other = submit(queue, "other", [("a", "t", None)]).run_id
    seen, after = [], None
    while True:
        page, after = queue.list_workflow_runs_after("w", limit=2, after=after)
        seen += [r.id for r in page]
        if after is None:
            break
    assert sorted(seen) == sorted(runs) and len(seen) == 5
    assert other not in seen
    assert [r.id for r in queue.list_workflow_runs(limit=0)] == [other]
    assert len(queue.list_workflow_runs(offset=-3)) == 6
    assert queue.list_workflow_runs(state="running", limit=10000)
    assert queue.list_workflow_runs(state="completed") == []


def test_query_refusals(queue):
    with pytest.raises(ValueError, match="invalid workflow state: Running"):
        queue.list_workflow_runs(state="Running")
    with pytest.raises(ValueError, match="invalid workflow state: x"):
        queue.list_workflow_runs_after(state="x")
    for call in (queue.get_workflow_run_status, queue.get_workflow_run_detail):
        with pytest.raises(ValueError, match="workflow run 'nope' not found"):
            call("nope")
    with pytest.raises(ValueError, match="run 'nope' not found"):
        queue.get_workflow_definition_dag("nope")
    assert queue.get_child_workflow_runs("nope") == []
    assert queue.get_base_run_node_data("nope") == []
    assert queue.list_workflow_runs_after(after="+12:a:b") == ([], None)


def test_a_namespace_sees_only_its_own_runs(make_queue):
    a, b = make_queue(namespace="a"), make_queue(namespace="b")
    h = submit(a, "w", [("x", "t", None)])
    with pytest.raises(ValueError):
        b.get_workflow_run_status(h.run_id)
    assert b.list_workflow_runs() == []
    b.cancel_workflow_run(h.run_id)
    with pytest.raises(RuntimeError, match="workflow run not found"):
        b.create_deferred_job(h.run_id, "x", b"", "t", "default", 0, 1, 0)
    assert state(a, h.run_id) == "running"
