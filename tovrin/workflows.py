# SPDX-License-Identifier: Apache-2.0
"""Workflows: named steps of registered tasks, each run after the steps it
names, submitted as one run.

Build a :class:`Workflow`, submit it with :meth:`Workflow.submit` and follow
the returned :class:`WorkflowRun`::

    flow = Workflow("etl")
    flow.step("extract", extract, "s3://bucket")
    flow.step("clean", clean, after=["extract"])
    flow.step("load", load, after=["clean"])
    run = flow.submit(queue)
    run.wait(timeout=60)     # "completed", "failed" or "cancelled"

Every step is a job of the queue; its dependencies hold it back until the
steps before it are done, so any worker of the queue runs the workflow. The
worker records each step's outcome on its node: when a step fails (after its
retries), the steps still waiting are skipped and the run fails with the
first failure's text; when every step has ended the run is finalised once.
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Sequence

from tovrin import _tovrin

if TYPE_CHECKING:
    from tovrin.queue import Queue

__all__ = ["Workflow", "WorkflowRun", "FINAL_RUN_STATES"]

FINAL_RUN_STATES = frozenset({
    "completed", "completed_with_failures", "failed", "cancelled",
    "compensated", "compensation_failed",
})


@dataclass
class _Step:
    name: str
    task_name: str
    args: tuple[Any, ...]
    kwargs: dict[str, Any]


class Workflow:
    """A named, versioned graph of steps. A name and version stand for one
    graph: submitting a different graph under a version already used is
    refused, so change the version when the steps change."""

    def __init__(self, name: str, version: int = 1) -> None:
        self.name = name
        self.version = version
        self._builder = _tovrin.PyWorkflowBuilder()
        self._steps: list[_Step] = []

    def step(self, name: str, task: Any, *args: Any,
             after: Sequence[str] | None = None, queue: str | None = None,
             max_retries: int | None = None, timeout_ms: int | None = None,
             priority: int | None = None, **kwargs: Any) -> Workflow:
        """Add step ``name`` running ``task`` (a task or its name) with the
        given arguments, after the steps named in ``after``. Refuses a name
        used twice, an unknown predecessor and a cycle (ValueError).

        Given a task object, the step's queue, retries, timeout and priority
        default to the task's own; given a name, to the queue's defaults."""
        task_name = task if isinstance(task, str) else task.name
        options = getattr(task, "options", None)
        if options is not None:
            queue = options.queue if queue is None else queue
            max_retries = options.max_retries if max_retries is None else max_retries
            if timeout_ms is None:
                timeout_ms = options.timeout * 1000
            priority = options.priority if priority is None else priority
        self._builder.add_step(name, task_name,
                               after=list(after) if after else None,
                               queue=queue, max_retries=max_retries,
                               timeout_ms=timeout_ms, priority=priority)
        self._steps.append(_Step(name, task_name, args, kwargs))
        return self

    def submit(self, queue: Queue, params: str | None = None) -> WorkflowRun:
        """Store the run and enqueue every step's job; returns the run."""
        dag, step_metadata = self._builder.serialize()
        payloads = {s.name: queue._serialize_payload(s.task_name, s.args, s.kwargs)
                    for s in self._steps}
        handle = queue.native.submit_workflow(self.name, self.version, dag,
                                              step_metadata, payloads,
                                              params_json=params)
        return WorkflowRun(queue, handle.run_id)


class WorkflowRun:
    """One run of a workflow, read afresh on every call."""

    def __init__(self, queue: Queue, run_id: str) -> None:
        self.queue = queue
        self.run_id = run_id

    def status(self) -> _tovrin.PyWorkflowRunStatus:
        """The run's state and each node's status, job id and error."""
        return self.queue.native.get_workflow_run_status(self.run_id)

    @property
    def state(self) -> str:
        return self.status().state

    def wait(self, timeout: float | None = None, poll: float = 0.05) -> str:
        """Wait until the run reaches a final state and return it; raises
        TimeoutError when ``timeout`` seconds pass first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            state = self.state
            if state in FINAL_RUN_STATES:
                return state
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(
                    f"workflow run {self.run_id} still {state} after {timeout}s")
            time.sleep(poll)

    def cancel(self) -> None:
        """Cancel the run and its open sub-workflow runs: waiting steps are
        skipped and their jobs cancelled; running steps finish."""
        self.queue.native.cancel_workflow_run(self.run_id)

    def __repr__(self) -> str:
        return f"WorkflowRun(run_id={self.run_id!r})"
