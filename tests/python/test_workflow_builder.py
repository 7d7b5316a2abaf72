"""PyWorkflowBuilder and the workflow result classes, as Python sees them.

The builder: exact documents, the refusal table with its texts and what a
refusal leaves behind, argument conversion, and serialize() being
repeatable. The result classes: no constructor, read-only properties,
absent values as None, node_statuses() and the unescaped reprs.
"""
import json

import pytest

import tovrin._tovrin as native

B = native.PyWorkflowBuilder

EXTRACT_LOAD = (
    b'{\n'
    b'  "nodes": [\n'
    b'    {\n'
    b'      "name": "extract"\n'
    b'    },\n'
    b'    {\n'
    b'      "name": "load"\n'
    b'    }\n'
    b'  ],\n'
    b'  "edges": [\n'
    b'    {\n'
    b'      "from": "extract",\n'
    b'      "to": "load",\n'
    b'      "weight": 1.0\n'
    b'    }\n'
    b'  ]\n'
    b'}'
)


def graph(builder):
    return json.loads(builder.serialize()[0])


def steps(builder):
    return json.loads(builder.serialize()[1])


def edges(builder):
    return [(e["from"], e["to"]) for e in graph(builder)["edges"]]


def test_empty_builder():
    b = B()
    assert b.serialize() == (b'{\n  "nodes": [],\n  "edges": []\n}', "{}")
    assert b.step_count() == 0
    assert b.step_names() == []


def test_two_steps_exact_documents():
    b = B()
    b.add_step("extract", "t1")
    b.add_step("load", "t2", after=["extract"], max_retries=3)
    dag_bytes, metadata = b.serialize()
    assert dag_bytes == EXTRACT_LOAD
    assert metadata in (
        '{"extract":{"task_name":"t1"},"load":{"task_name":"t2","max_retries":3}}',
        '{"load":{"task_name":"t2","max_retries":3},"extract":{"task_name":"t1"}}',
    )
    assert b.step_count() == 2
    assert b.step_names() == ["extract", "load"]
    # Repeatable, and each call returns fresh objects.
    assert b.serialize() == (dag_bytes, metadata)
    names = b.step_names()
    names.append("x")
    assert b.step_names() == ["extract", "load"]
    # Another builder with the same steps gives the same graph bytes: a
    # submission reuses a stored definition only when they are equal.
    again = B()
    again.add_step("extract", "t1")
    again.add_step("load", "t2", after=("extract",), max_retries=3)
    assert again.serialize()[0] == dag_bytes
    assert json.loads(again.serialize()[1]) == json.loads(metadata)


def test_every_option_in_member_order_positional_and_keyword():
    b = B()
    b.add_step("a", "ta")
    b.add_step("s", "t", ["a"], "q", -1, 9_000_000_000, -5, "[1]", "{}",
               "fo", "fi", "cond")
    b.add_step(name="k", task_name="tk", condition="c", priority=2147483647)
    meta = b.serialize()[1]
    start = meta.index('"s":')
    assert meta[start:].startswith(
        '"s":{"task_name":"t","queue":"q","args_template":"[1]",'
        '"kwargs_template":"{}","max_retries":-1,"timeout_ms":9000000000,'
        '"priority":-5,"fan_out":"fo","fan_in":"fi","condition":"cond"}')
    assert steps(b)["k"] == {"task_name": "tk", "priority": 2147483647,
                             "condition": "c"}
    # None is the same as leaving an option out; empty texts are kept.
    b.add_step("n", "", None, None, None, None, None, None, None, None, None,
               None)
    b.add_step("", "t", queue="")
    assert steps(b)["n"] == {"task_name": ""}
    assert steps(b)[""] == {"task_name": "t", "queue": ""}


@pytest.mark.parametrize("setup,step,message", [
    ([("a", [])], ("a", []), "add_node failed: Duplicate node: a"),
    ([], ("b", ["x"]), "add_edge failed: Node not found: x"),
    ([], ("c", ["c"]),
     "add_edge failed: Cycle detected: Edge c -> c would create a cycle: c"),
    ([("a", [])], ("b", ["a", "ghost", "a"]),
     "add_edge failed: Node not found: ghost"),
])
def test_refusals(setup, step, message):
    b = B()
    for name, after in setup:
        b.add_step(name, "t", after=after)
    before = b.step_names()
    with pytest.raises(ValueError) as err:
        b.add_step(step[0], "t", after=step[1])
    assert str(err.value) == message
    assert type(err.value) is ValueError
    assert b.step_names() == before
    assert step[0] not in steps(b) or step[0] in before


def test_refused_edge_leaves_its_node_in_the_graph():
    b = B()
    b.add_step("a", "t")
    with pytest.raises(ValueError):
        b.add_step("b", "t", after=["a", "x", "a"])
    assert b.step_count() == 1
    assert b.step_names() == ["a"]
    assert [n["name"] for n in graph(b)["nodes"]] == ["a", "b"]
    assert edges(b) == [("a", "b")]  # added before the failure, not after
    assert set(steps(b)) == {"a"}
    with pytest.raises(ValueError, match=r"^add_node failed: Duplicate node: b$"):
        b.add_step("b", "t")


def test_after_forms():
    b = B()
    b.add_step("a", "t")
    b.add_step("twice", "t", after=["a", "a"])
    b.add_step("tuple", "t", after=("a",))
    b.add_step("empty", "t", after=[])
    b.add_step("none", "t", after=None)
    assert edges(b) == [("a", "twice"), ("a", "twice"), ("a", "tuple")]
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        b.add_step("s", "t", after="a")
    with pytest.raises(TypeError):
        b.add_step("i", "t", after=[1])
    assert b.step_names() == ["a", "twice", "tuple", "empty", "none"]


@pytest.mark.parametrize("kwargs,exc", [
    ({"max_retries": 2147483648}, OverflowError),
    ({"priority": -2147483649}, OverflowError),
    ({"timeout_ms": 2**63}, OverflowError),
    ({"max_retries": "3"}, TypeError),
    ({"queue": 1}, TypeError),
    ({"timeout_ms": 1.5}, TypeError),
])
def test_conversion_errors_leave_the_builder_unchanged(kwargs, exc):
    b = B()
    with pytest.raises(exc) as err:
        b.add_step("a", "t", **kwargs)
    assert any("while processing" in n for n in getattr(err.value, "__notes__", []))
    assert b.step_count() == 0
    assert graph(b)["nodes"] == []
    b.add_step("a", "t")  # the name is still free


def test_binding_errors():
    with pytest.raises(TypeError):
        B(1)
    with pytest.raises(TypeError):
        B(x=1)
    b = B()
    with pytest.raises(TypeError):
        b.add_step("a")
    with pytest.raises(TypeError):
        b.add_step("a", "t", bogus=1)
    with pytest.raises(TypeError):
        b.step_count(1)


def test_hostile_names_round_trip_through_both_documents():
    names = ['q"uote', "back\\slash", "tab\tnl\n", "\x01\x1f", "é ✓ 名", "a/b"]
    b = B()
    prev = []
    for name in names:
        b.add_step(name, name, after=prev[-1:])
        prev.append(name)
    dag_bytes, metadata = b.serialize()
    assert b'"\\u0001\\u001f"' in dag_bytes
    assert "é ✓ 名".encode() in dag_bytes
    assert [n["name"] for n in json.loads(dag_bytes)["nodes"]] == names
    assert {k: v["task_name"] for k, v in json.loads(metadata).items()} == {
        n: n for n in names}


def test_class_surface():
    assert B.__module__ == "builtins"
    assert B.__text_signature__ == "()"
    assert B.__doc__.startswith("Builder for a workflow DAG.\n\n")
    assert B.step_count.__text_signature__ == "($self)"
    assert B.step_count.__doc__ == "Return the number of steps added."
    assert B.step_names.__doc__ == "Return the names of steps in insertion order."
    assert B.add_step.__doc__.startswith("Add a step to the workflow.\n\n")
    assert B.serialize.__doc__.startswith(
        "Serialize the DAG and its step metadata for storage.")
    with pytest.raises(TypeError):
        type("Sub", (B,), {})
    with pytest.raises(AttributeError):
        B().extra = 1


# ---- result classes --------------------------------------------------------

RESULT_CLASSES = [
    (native.PyWorkflowHandle,
     "Opaque handle returned from `PyQueue::submit_workflow`."),
    (native.PyWorkflowRunStatus,
     "Snapshot of a workflow run's state and per-node status."),
    (native.PyWorkflowRun,
     "One row of the dashboard ``/api/workflows/runs`` listing."),
    (native.PyWorkflowRunNode,
     "One node entry for the dashboard ``/api/workflows/runs/{run_id}`` "
     "detail view."),
]


@pytest.mark.parametrize("cls,doc", RESULT_CLASSES)
def test_result_classes_have_no_constructor(cls, doc):
    assert cls.__module__ == "builtins"
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.fixture
def samples():
    return native.TEST_workflow_result_samples()


def test_result_values_and_reprs(samples):
    handle, status, empty_status, run, bare_run, node, bare_node = samples
    assert (handle.run_id, handle.name, handle.definition_id) == ("r'1", "etl'x", "d1")
    assert repr(handle) == "PyWorkflowHandle(run_id='r'1', name='etl'x')"

    assert (status.run_id, status.state, status.started_at, status.completed_at,
            status.error) == ("r'1", "completed_with_failures", 10, 20, "boom")
    assert repr(status) == (
        "PyWorkflowRunStatus(run_id='r'1', state='completed_with_failures', nodes=3)")
    assert (empty_status.started_at, empty_status.completed_at,
            empty_status.error, empty_status.state) == (None, None, None, "pending")
    assert empty_status.node_statuses() == {}
    assert repr(empty_status).endswith("nodes=0)")

    assert (run.id, run.definition_id, run.state, run.params, run.started_at,
            run.completed_at, run.error, run.parent_run_id, run.parent_node_name,
            run.created_at) == ("r'1", "d1", "completed_with_failures", '{"k":1}',
                                10, 20, "boom", "p1", "sub", 5)
    assert repr(run) == "PyWorkflowRun(id='r'1', state='completed_with_failures')"
    assert (bare_run.params, bare_run.started_at, bare_run.completed_at,
            bare_run.error, bare_run.parent_run_id, bare_run.parent_node_name,
            bare_run.created_at) == (None, None, None, None, None, None, -1)

    assert (node.node_name, node.status, node.job_id, node.result_hash,
            node.fan_out_count, node.started_at, node.completed_at, node.error,
            node.compensation_job_id, node.compensation_started_at,
            node.compensation_completed_at, node.compensation_error) == (
        "fan'[0]", "cache_hit", "j1", "h", -2**31, 1, 2, "e", "cj", 3, 4, "ce")
    assert repr(node) == "PyWorkflowRunNode(node_name='fan'[0]', status='cache_hit')"
    assert bare_node.fan_out_count is None
    assert bare_node.job_id is None
    assert bare_node.status == "waiting_approval"


def test_node_statuses_builds_fresh_dicts(samples):
    status = samples[1]
    first = status.node_statuses()
    # "gate" appears twice: first position, later value.
    assert list(first) == ["gate", "fan'[0]"]
    assert first["gate"] == {"status": "skipped", "job_id": None, "error": "skipped"}
    assert list(first["gate"]) == ["status", "job_id", "error"]
    assert first["fan'[0]"] == {"status": "cache_hit", "job_id": "j1", "error": "e"}
    first["gate"]["status"] = "changed"
    assert status.node_statuses()["gate"]["status"] == "skipped"
    assert native.PyWorkflowRunStatus.node_statuses.__text_signature__ == "($self)"


def test_results_are_read_only(samples):
    handle, status, _, run, _, node, _ = samples
    for obj, attr in [(run, "state"), (handle, "run_id"), (status, "error"),
                      (node, "fan_out_count")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, "failed")
        with pytest.raises(AttributeError):
            delattr(obj, attr)
    with pytest.raises(AttributeError):
        run.extra = 1
    assert run.state == "completed_with_failures"
