"""A test's stand-in for a workflow tracker: while a real worker runs the
jobs of a run, `drive` calls a step function every few milliseconds that
makes the decisions the worker leaves to the tracker (fan-out and fan-in,
conditions, gates, sub-workflows, compensation) through the PyQueue
workflow methods, until every watched run has reached a final state."""

import threading
import time

from tovrin import serialization
from tovrin.workflows import FINAL_RUN_STATES


def payload(*args):
    return serialization.dumps_payload(tuple(args), {})


def nodes(q, run_id):
    """{node name: PyWorkflowRunNode} of a run."""
    return {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}


def now_ms():
    return int(time.time() * 1000)


def drive(app, step, run_ids, timeout=90.0, observer=None):
    """Runs a worker on this thread while another calls `step()` until every
    run of `run_ids()` is final and no job runs, then stops the worker.
    The runs are read through `observer` (a PyQueue; the worker's own by
    default). Raises what `step` raised, and AssertionError when time runs
    out."""
    q = observer if observer is not None else app.native
    stop = threading.Event()
    failure = []

    def finished():
        ids = run_ids()
        return bool(ids) and all(
            q.get_workflow_run_status(r).state in FINAL_RUN_STATES for r in ids)

    def watch():
        deadline = time.monotonic() + timeout
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                step()
                if finished() and q.stats()["running"] == 0:
                    return
                stop.wait(0.02)
            failure.append(AssertionError(
                f"runs not final after {timeout}s: " + ", ".join(
                    f"{r}={q.get_workflow_run_status(r).state}"
                    for r in run_ids())))
        except BaseException as exc:  # handed to the test's thread
            failure.append(exc)
        finally:
            app.native.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        app.run_worker()
    finally:
        stop.set()
        watcher.join()
    if failure:
        raise failure[0]
