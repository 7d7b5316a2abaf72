"""Workflow runs through the queue: the workflow migrations, submission,
node outcomes and run finalisation, and the worker driving a run to its end.
"""

import pytest

import tovrin
import tovrin._tovrin as native
from workflow_helpers import DIAMOND, build, payloads, statuses, submit
from worker_helpers import ended, run_until


@pytest.mark.sql_only(reason="Redis has no schema to migrate")
def test_migrate_reports_the_workflow_migrations_once(make_queue):
    q = make_queue(auto_migrate=False)
    with pytest.raises(RuntimeError):
        q.list_workflow_runs()
    first = q.migrate()
    assert len(first["workflow_applied"]) == 4
    assert first["workflow_applied"][0] == "0001_workflow_initial"
    assert q.migrate()["workflow_applied"] == []
    assert q.list_workflow_runs() == []


def test_a_submission_stores_the_run_nodes_and_linked_jobs(queue):
    h = submit(queue, "etl", DIAMOND)
    assert h.name == "etl"
    st = queue.get_workflow_run_status(h.run_id)
    assert st.state == "running"
    entries = st.node_statuses()
    assert set(entries) == {"a", "b", "c", "d"}
    jobs = {n: queue.get_job(e["job_id"]) for n, e in entries.items()}
    assert all(j.status == "pending" for j in jobs.values())
    assert jobs["b"].metadata == (
        '{"workflow_node_name":"b","workflow_run_id":"%s"}' % h.run_id)
    assert set(queue.get_dependencies(jobs["d"].id)) == {jobs["b"].id,
                                                          jobs["c"].id}
    # The same graph again reuses its definition.
    again = submit(queue, "etl", DIAMOND)
    assert again.definition_id == h.definition_id
    assert again.run_id != h.run_id
    assert queue.get_workflow_definition_dag(h.run_id) == build(DIAMOND)[0]


@pytest.mark.parametrize("call, exc, text", [
    (lambda q, dag, meta: q.submit_workflow("w", 1, dag, "{", {}),
     ValueError, "invalid step_metadata: invalid JSON: "),
    (lambda q, dag, meta: q.submit_workflow("w", 1, dag, meta, {}),
     ValueError, "step 'a' missing from node_payloads"),
    (lambda q, dag, meta: q.submit_workflow("w", 1, b"\xff", meta, {}),
     RuntimeError, "serialization error: workflow DAG is not valid UTF-8"),
    (lambda q, dag, meta: q.submit_workflow("w", 1, "text", meta, {}),
     TypeError, None),
    (lambda q, dag, meta: q.submit_workflow(
        "w", 1, dag, meta, payloads(["a"]), deferred_node_names="a"),
     TypeError, None),
])
def test_submission_refusals_store_nothing(queue, call, exc, text):
    dag, meta = build([("a", "t", None)])
    with pytest.raises(exc) as err:
        call(queue, dag, meta)
    if text:
        assert str(err.value).startswith(text)
    assert queue.list_workflow_runs() == []


def test_a_changed_graph_under_a_taken_version_is_refused(queue):
    submit(queue, "w", [("a", "t", None)])
    with pytest.raises(ValueError, match="workflow 'w' version 1 already "
                       "exists with a different graph"):
        submit(queue, "w", [("a", "t", None), ("b", "t", ["a"])])


def test_cache_hits_and_deferred_steps_get_no_job(queue):
    h = submit(queue, "w", [("a", "t", None), ("b", "t", None),
                            ("c", "t", ["a", "b"])],
               cache_hit_nodes={"a": "h1"}, deferred_node_names=["b", "b"])
    nodes = {n.node_name: n for n in queue.get_workflow_run_detail(h.run_id)[1]}
    assert (nodes["a"].status, nodes["a"].result_hash, nodes["a"].job_id) == (
        "cache_hit", "h1", None)
    assert (nodes["b"].status, nodes["b"].job_id) == ("pending", None)
    assert queue.get_dependencies(nodes["c"].job_id) == []


def job_of(q, run_id, node):
    return q.get_workflow_run_status(run_id).node_statuses()[node]["job_id"]


def test_outcomes_finalise_the_run_once(queue):
    h = submit(queue, "w", [("a", "t", None), ("b", "t", None)])
    a, b = job_of(queue, h.run_id, "a"), job_of(queue, h.run_id, "b")
    assert queue.mark_workflow_node_result(a, True, result_hash="x") == (
        h.run_id, "a", None)
    assert queue.mark_workflow_node_result(b, True) == (
        h.run_id, "b", "completed")
    # A repeated report finds the run final already: nothing to finalise.
    assert queue.mark_workflow_node_result(b, True) == (h.run_id, "b", None)
    st = queue.get_workflow_run_status(h.run_id)
    assert (st.state, st.error) == ("completed", None)
    assert queue.finalize_run_if_terminal(h.run_id) is None
    assert dict((n, hsh) for n, _, hsh in
                queue.get_base_run_node_data(h.run_id))["a"] == "x"


def test_a_failure_skips_pending_nodes_and_fails_the_run(queue):
    h = submit(queue, "w", DIAMOND)
    a = job_of(queue, h.run_id, "a")
    assert queue.mark_workflow_node_result(a, False, error="boom") == (
        h.run_id, "a", "failed")
    assert statuses(queue, h.run_id) == {"a": "failed", "b": "skipped",
                                         "c": "skipped", "d": "skipped"}
    assert queue.get_job(job_of(queue, h.run_id, "d")).status == "cancelled"
    assert queue.get_workflow_run_status(h.run_id).error == "boom"


def test_skip_cascade_leaves_pending_nodes_to_the_caller(queue):
    h = submit(queue, "w", DIAMOND)
    a = job_of(queue, h.run_id, "a")
    assert queue.mark_workflow_node_result(a, False, skip_cascade=True) == (
        h.run_id, "a", None)
    assert statuses(queue, h.run_id)["b"] == "pending"


@pytest.mark.parametrize("metadata", [None, "{}", "not json",
                                      '{"workflow_run_id": 1, '
                                      '"workflow_node_name": "a"}'])
def test_a_job_without_a_link_is_no_workflow_job(queue, metadata):
    job = queue.enqueue("t", b"", metadata=metadata)
    assert queue.mark_workflow_node_result(job.id, True) is None


def test_unknown_jobs_and_runs_are_errors(queue):
    with pytest.raises(ValueError, match="job 'nope' not found"):
        queue.mark_workflow_node_result("nope", True)
    with pytest.raises(RuntimeError, match="workflow run not found: nope"):
        queue.finalize_run_if_terminal("nope")


@pytest.fixture
def app(make_app_queue):
    return make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=16)


def test_the_worker_drives_a_diamond_to_completion(app):
    order = []

    @app.task(name="t")
    def step():
        order.append(1)

    @app.task(name="bad", max_retries=0)
    def bad():
        raise ValueError("broken step")

    q = app.native
    ok = submit(q, "diamond", DIAMOND)
    dag, meta = build([("a", "t", None), ("b", "bad", ["a"]),
                       ("c", "t", ["b"])])
    failing = q.submit_workflow("failing", 1, dag, meta,
                                payloads(["a", "b", "c"]))
    run_until(app, ended(7))
    assert q.get_workflow_run_status(ok.run_id).state == "completed"
    assert set(statuses(q, ok.run_id).values()) == {"completed"}
    st = q.get_workflow_run_status(failing.run_id)
    assert st.state == "failed" and "broken step" in st.error
    assert statuses(q, failing.run_id) == {"a": "completed", "b": "failed",
                                           "c": "skipped"}


def test_the_package_workflow_runs_to_its_end(app):
    seen = []

    @app.task
    def record(label, *, suffix=""):
        seen.append(label + suffix)

    flow = tovrin.Workflow("pkg")
    flow.step("first", record, "a")
    flow.step("second", record, "b", after=["first"], suffix="!")
    run = flow.submit(app)
    with pytest.raises(TimeoutError):
        run.wait(timeout=0)
    run_until(app, ended(2))
    assert run.wait(timeout=60) == "completed"
    assert seen == ["a", "b!"]
    with pytest.raises(ValueError):
        flow.step("first", record)


def test_a_step_past_its_timeout_fails_its_run(make_app_queue):
    # The timeout sweep fails the step outside the pool's own results.
    app = make_app_queue(scheduler_poll_interval_ms=5, scheduler_reap_interval=1)
    import time as _time

    runs = []

    @app.task(name="slow", max_retries=0)
    def slow():
        # Outlasts its timeout until the sweep has ended the run (a minute
        # at most: a sweep that never comes then shows).
        end = _time.monotonic() + 60
        while runs[0].state == "running" and _time.monotonic() < end:
            _time.sleep(0.01)

    flow = tovrin.Workflow("timeouts")
    flow.step("only", "slow", timeout_ms=200, max_retries=0)
    run = flow.submit(app)
    runs.append(run)
    run_until(app, lambda s: run.state != "running", timeout=90)
    assert run.wait(timeout=60) == "failed"
    st = run.status()
    assert st.node_statuses()["only"]["status"] == "failed"
    assert "timed out" in st.error


def test_a_step_of_a_task_object_takes_the_task_options(app):
    @app.task(name="once", queue="side", max_retries=0, timeout=7, priority=4)
    def once():
        pass

    flow = tovrin.Workflow("options")
    flow.step("own", once)
    flow.step("given", once, after=["own"], max_retries=2, queue="other")
    flow.step("named", "once", after=["given"])
    run = flow.submit(app)
    jobs = {name: app.native.get_job(node["job_id"])
            for name, node in run.status().node_statuses().items()}
    got = {name: (j.queue, j.max_retries, j.timeout_ms, j.priority)
           for name, j in jobs.items()}
    default = app.native.get_job(once.delay().id)  # the task's own enqueue
    assert got["own"] == (default.queue, default.max_retries,
                          default.timeout_ms, default.priority) == ("side", 0, 7000, 4)
    assert got["given"] == ("other", 2, 7000, 4)
    assert got["named"][1] == 3  # a bare name takes the queue's defaults
