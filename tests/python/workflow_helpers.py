"""Small builders for workflow tests: a graph from (name, task, after)
triples and the payloads the package's tasks decode."""

import tovrin._tovrin as native
from tovrin import serialization


def build(steps):
    """(dag_bytes, step_metadata_json) of steps given as (name, task, after)."""
    b = native.PyWorkflowBuilder()
    for name, task, after in steps:
        b.add_step(name, task, after=after)
    return b.serialize()


def payloads(names, *args):
    data = serialization.dumps_payload(tuple(args), {})
    return {n: data for n in names}


def submit(q, name, steps, version=1, **kw):
    dag, meta = build(steps)
    names = [s[0] for s in steps]
    deferred = set(kw.get("deferred_node_names") or ())
    cached = set(kw.get("cache_hit_nodes") or ())
    pl = payloads([n for n in names if n not in deferred and n not in cached])
    return q.submit_workflow(name, version, dag, meta, pl, **kw)


def statuses(q, run_id):
    """{node: status} of a run."""
    return {n: s for n, s, _ in q.get_base_run_node_data(run_id)}


DIAMOND = [("a", "t", None), ("b", "t", ["a"]), ("c", "t", ["a"]),
           ("d", "t", ["b", "c"])]
