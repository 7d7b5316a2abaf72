"""Workflows through a real worker on each backend: the worker runs every
step's job and records its outcome, and a stand-in tracker makes the
decisions left to it. A fan-out of a hundred with its fan-in, a condition,
an approval gate approved and rejected, a sub-workflow and a compensation
path each end in their final run and node states; cancelling mid-run
stops the run and its sub-workflow while the running step finishes."""
import threading

import pytest

import tovrin
import tovrin._tovrin as native
from workflow_helpers import DIAMOND
from workflow_stores import flow_store  # noqa: F401 (a fixture)
from workflow_tracker import drive, nodes, now_ms, payload


@pytest.fixture
def app(flow_store):
    app = tovrin.Queue(**flow_store, scheduler_poll_interval_ms=5,
                       scheduler_batch_size=32)
    app.seen = []
    lock = threading.Lock()

    def note(label):
        with lock:
            app.seen.append(label)

    app.task(name="t")(lambda *a: note(a))
    app.task(name="seven")(lambda *a: 7)
    app.task(name="undo")(lambda name: note(("undo", name)))
    app.release = threading.Event()
    app.task(name="hold")(lambda *a: app.release.wait(30))

    @app.task(name="bad", max_retries=0)
    def bad(*a):
        raise ValueError("broken step")
    return app


def submit(q, name, steps, deferred=(), **kw):
    b = native.PyWorkflowBuilder()
    for step, task, after in steps:
        # A failing step fails at once instead of after the default retries.
        b.add_step(step, task, after=after,
                   max_retries=0 if task == "bad" else None)
    dag, meta = b.serialize()
    live = [s[0] for s in steps if s[0] not in deferred]
    return q.submit_workflow(name, 1, dag, meta,
                             {n: payload(n) for n in live},
                             deferred_node_names=list(deferred) or None, **kw)


def statuses(q, run_id):
    return {n: node.status for n, node in nodes(q, run_id).items()}


def deferred_job(q, run_id, node, task="t"):
    q.create_deferred_job(run_id, node, payload(node), task, "default", 0,
                          30000, 0)


def test_a_worker_that_made_no_workflow_call_records_the_outcomes(flow_store):
    # The worker's queue object is not the submitter's: its workflow store
    # is opened when the worker starts.
    submitter = native.PyQueue(**flow_store)
    ok = submit(submitter, "diamond", DIAMOND)
    failing = submit(submitter, "failing", [("a", "t", None),
                                            ("b", "bad", ["a"]),
                                            ("c", "t", ["b"])])
    worker = tovrin.Queue(**flow_store, scheduler_poll_interval_ms=5)
    worker.task(name="t")(lambda *a: None)
    worker.task(name="bad", max_retries=0)(lambda *a: 1 / 0)
    drive(worker, lambda: None, lambda: [ok.run_id, failing.run_id],
          observer=submitter)
    assert submitter.get_workflow_run_status(ok.run_id).state == "completed"
    assert set(statuses(submitter, ok.run_id).values()) == {"completed"}
    st = submitter.get_workflow_run_status(failing.run_id)
    assert st.state == "failed" and "division by zero" in st.error
    assert statuses(submitter, failing.run_id) == {
        "a": "completed", "b": "failed", "c": "skipped"}


def test_a_fan_out_of_a_hundred_meets_at_its_fan_in(app):
    q = app.native
    h = submit(q, "fan", [("split", "t", None), ("fan", "t", ["split"]),
                          ("join", "t", ["fan"])], deferred=["fan", "join"])
    width, won = 100, []

    def step():
        n = nodes(q, h.run_id)
        if n["split"].status == "completed" and n["fan"].fan_out_count is None:
            q.expand_fan_out(h.run_id, "fan",
                             [f"fan[{i}]" for i in range(width)],
                             [payload(i) for i in range(width)],
                             "t", "default", 0, 30000, 0)
        elif n["fan"].status == "running":
            result = q.check_fan_out_completion(h.run_id, "fan")
            if result is not None:
                won.append(result)
        elif n["fan"].status == "completed" and n["join"].job_id is None:
            deferred_job(q, h.run_id, "join")

    drive(app, step, lambda: [h.run_id])
    st = q.get_workflow_run_status(h.run_id)
    assert (st.state, st.error) == ("completed", None)
    n = nodes(q, h.run_id)
    assert len(n) == width + 3
    assert {node.status for node in n.values()} == {"completed"}
    assert n["fan"].fan_out_count == width
    assert len(won) == 1 and won[0][0] is True
    assert sorted(won[0][1]) == sorted(n[f"fan[{i}]"].job_id
                                       for i in range(width))
    assert sorted(a[0] for a in app.seen if isinstance(a[0], int)) == list(
        range(width))
    assert app.seen[-1] == ("join",)


def test_a_failing_fan_out_child_fails_the_parent_and_the_run(app):
    @app.task(name="child")
    def child(i):
        if i == 3:
            raise ValueError("child 3 broke")

    q = app.native
    h = submit(q, "fan", [("fan", "t", None), ("join", "t", ["fan"])],
               deferred=["fan", "join"])
    won, finals = [], []

    def step():
        n = nodes(q, h.run_id)
        if n["fan"].fan_out_count is None:
            q.expand_fan_out(h.run_id, "fan", [f"fan[{i}]" for i in range(10)],
                             [payload(i) for i in range(10)], "child",
                             "default", 0, 30000, 0)
        elif n["fan"].status == "running":
            result = q.check_fan_out_completion(h.run_id, "fan")
            if result is not None:
                won.append(result)
                # The child's failure skipped the join already.
                finals.append(q.finalize_run_if_terminal(h.run_id))

    drive(app, step, lambda: [h.run_id])
    assert len(won) == 1 and won[0][0] is False
    # A sibling still running when the verdict came keeps the run open:
    # then the outcome that ends the last of them ends the run instead.
    assert finals in (["failed"], [None])
    st = q.get_workflow_run_status(h.run_id)
    assert st.state == "failed" and st.error
    n = nodes(q, h.run_id)
    assert (n["fan"].status, n["fan"].error) == ("failed",
                                                 "fan-out child failed")
    assert "child 3 broke" in n["fan[3]"].error
    assert n["join"].status == "skipped"
    assert {n[f"fan[{i}]"].status for i in range(10) if i != 3} <= {
        "completed", "skipped"}


def test_a_fan_out_refused_part_way_is_finished_by_a_retry(app):
    q = app.native
    h = submit(q, "fan", [("fan", "t", None)], deferred=["fan"])
    names = [f"fan[{i}]" for i in range(5)]
    payloads = [payload(i) for i in range(5)]

    def expand(timeout_ms):
        return q.expand_fan_out(h.run_id, "fan", names, payloads, "t",
                                "default", 0, timeout_ms, 0)

    # The first child's job is refused: no child gets one.
    with pytest.raises(RuntimeError, match="timeout must be non-negative"):
        expand(-1)
    ids = expand(30000)
    assert len(set(ids)) == 5
    assert expand(30000) == ids
    finals = []

    def step():
        if q.check_fan_out_completion(h.run_id, "fan") is not None:
            finals.append(q.finalize_run_if_terminal(h.run_id))

    drive(app, step, lambda: [h.run_id])
    assert finals == ["completed"]
    assert sorted(a[0] for a in app.seen) == list(range(5))  # each once
    assert {n.job_id for n in nodes(q, h.run_id).values()} - {None} == set(ids)


def test_a_condition_runs_one_branch_and_skips_the_other(app):
    q = app.native
    h = submit(q, "cond", [("a", "seven", None), ("big", "t", ["a"]),
                           ("small", "t", ["a"])], deferred=["big", "small"])
    conditions = {"big": lambda r: r > 5, "small": lambda r: r <= 5}

    def step():
        n = nodes(q, h.run_id)
        if n["a"].status != "completed":
            return
        value = app.result(n["a"].job_id)
        for name, holds in conditions.items():
            if n[name].status != "pending" or n[name].job_id:
                continue
            if holds(value):
                deferred_job(q, h.run_id, name)
            else:
                q.skip_workflow_node(h.run_id, name)
                q.finalize_run_if_terminal(h.run_id)

    drive(app, step, lambda: [h.run_id])
    assert q.get_workflow_run_status(h.run_id).state == "completed"
    assert statuses(q, h.run_id) == {"a": "completed", "big": "completed",
                                     "small": "skipped"}
    assert ("big",) in app.seen and ("small",) not in app.seen


@pytest.mark.parametrize("approve, run_state, error, after", [
    (True, "completed", None, "completed"),
    (False, "failed", "rejected", "skipped"),
])
def test_an_approval_gate_holds_the_run_until_resolved(app, approve, run_state,
                                                       error, after):
    q = app.native
    h = submit(q, "gate", [("a", "t", None), ("gate", "t", ["a"]),
                           ("after", "t", ["gate"])], deferred=["gate", "after"])
    waited = []

    def step():
        n = nodes(q, h.run_id)
        gate = n["gate"].status
        if n["a"].status == "completed" and gate == "pending":
            q.set_workflow_node_waiting_approval(h.run_id, "gate")
        elif gate == "waiting_approval":
            # The approver answers only once the worker has nothing to do.
            waited.append(q.get_workflow_run_status(h.run_id).state)
            if len(waited) >= 5 and q.stats()["pending"] == 0:
                q.resolve_workflow_gate(h.run_id, "gate", approve)
        elif gate == "completed" and n["after"].job_id is None:
            deferred_job(q, h.run_id, "after")
        elif gate == "failed" and n["after"].status == "pending":
            q.skip_workflow_node(h.run_id, "after")
            q.finalize_run_if_terminal(h.run_id)

    drive(app, step, lambda: [h.run_id])
    assert set(waited) == {"running"}
    st = q.get_workflow_run_status(h.run_id)
    assert (st.state, st.error) == (run_state, error)
    assert statuses(q, h.run_id) == {
        "a": "completed", "gate": "completed" if approve else "failed",
        "after": after}


def test_a_sub_workflow_completes_its_parent_node(app):
    q = app.native
    h = submit(q, "outer", [("a", "t", None), ("sub", "t", ["a"]),
                            ("z", "t", ["sub"])], deferred=["sub", "z"])
    children = []

    def step():
        n = nodes(q, h.run_id)
        if n["a"].status == "completed" and n["sub"].status == "pending":
            children.append(submit(q, "inner", [("x", "t", None),
                                                ("y", "t", ["x"])],
                                   parent_run_id=h.run_id,
                                   parent_node_name="sub").run_id)
            q.set_workflow_node_running(h.run_id, "sub")
        elif n["sub"].status == "running":
            child = q.get_workflow_run_status(children[0])
            if child.state == "completed":
                q.resolve_workflow_gate(h.run_id, "sub", True)
            elif child.state == "failed":
                q.fail_workflow_node(h.run_id, "sub", child.error)
        elif n["sub"].status == "completed" and n["z"].job_id is None:
            deferred_job(q, h.run_id, "z")

    drive(app, step, lambda: [h.run_id] + children)
    assert q.get_workflow_run_status(h.run_id).state == "completed"
    assert statuses(q, h.run_id) == {"a": "completed", "sub": "completed",
                                     "z": "completed"}
    [child] = q.get_child_workflow_runs(h.run_id)
    assert (child.id, child.state, child.parent_node_name) == (
        children[0], "completed", "sub")
    assert statuses(q, child.id) == {"x": "completed", "y": "completed"}
    assert app.seen.index(("y",)) < app.seen.index(("z",))


def test_a_failure_compensates_the_completed_steps_newest_first(app):
    q = app.native
    order = ["a", "b", "c", "d"]
    h = submit(q, "saga", [("a", "t", None), ("b", "t", ["a"]),
                           ("c", "bad", ["b"]), ("d", "t", ["c"])])
    states = []

    def step():
        state = q.get_workflow_run_status(h.run_id).state
        if not states or states[-1] != state:
            states.append(state)
        if state == "failed":
            q.set_workflow_run_compensating(h.run_id)
        if state != "compensating":
            return
        n = nodes(q, h.run_id)
        for name in reversed(order):
            node = n[name]
            if node.status == "compensating":
                job = q.get_job(node.compensation_job_id)
                if job.status == "complete":
                    q.set_workflow_node_compensated(h.run_id, name, now_ms())
                elif job.status in ("dead", "failed", "cancelled"):
                    q.set_workflow_node_compensation_failed(
                        h.run_id, name, job.error or job.status, now_ms())
                return
            if node.status == "completed":
                job = q.enqueue("undo", payload(name))
                q.set_workflow_node_compensation_job(h.run_id, name, job.id,
                                                     now_ms())
                return
        q.set_workflow_run_compensated(h.run_id, now_ms())

    drive(app, step, lambda: [h.run_id] if "compensated" in states or
          "compensation_failed" in states else [])
    st = q.get_workflow_run_status(h.run_id)
    assert st.state == "compensated" and st.completed_at is not None
    assert states[-3:] == ["failed", "compensating", "compensated"]
    n = nodes(q, h.run_id)
    assert {k: v.status for k, v in n.items()} == {
        "a": "compensated", "b": "compensated", "c": "failed", "d": "skipped"}
    assert "broken step" in n["c"].error
    assert q.get_job(n["d"].job_id).status == "cancelled"
    assert all(n[k].compensation_started_at <= n[k].compensation_completed_at
               for k in "ab")
    assert [x for x in app.seen if x[0] == "undo"] == [("undo", "b"),
                                                        ("undo", "a")]


def test_cancelling_mid_run_reaches_the_sub_workflow(app):
    q = app.native
    h = submit(q, "outer", [("hold", "hold", None), ("next", "t", ["hold"]),
                            ("sub", "t", None)], deferred=["sub"])
    child = submit(q, "inner", [("c1", "t", None), ("c2", "t", ["c1"])],
                   deferred=["c1", "c2"], parent_run_id=h.run_id,
                   parent_node_name="sub")
    q.set_workflow_node_running(h.run_id, "sub")

    def step():
        n = nodes(q, h.run_id)
        if q.get_job(n["hold"].job_id).status != "running":
            return
        if q.get_workflow_run_status(h.run_id).state == "running":
            q.cancel_workflow_run(h.run_id)
            app.release.set()

    drive(app, step, lambda: [h.run_id, child.run_id])
    for run in (h.run_id, child.run_id):
        st = q.get_workflow_run_status(run)
        assert (st.state, st.error) == ("cancelled", None)
        assert st.completed_at is not None
    n = nodes(q, h.run_id)
    # The running step finished and reported; the run stayed cancelled.
    assert {k: v.status for k, v in n.items()} == {
        "hold": "completed", "next": "skipped", "sub": "running"}
    assert q.get_job(n["next"].job_id).status == "cancelled"
    assert statuses(q, child.run_id) == {"c1": "skipped", "c2": "skipped"}
    assert ("next",) not in app.seen
