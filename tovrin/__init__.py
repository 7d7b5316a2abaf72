# SPDX-License-Identifier: Apache-2.0
"""tovrin: a durable background-job queue.

The native core lives in the extension module ``tovrin._tovrin``; this
package is the Python layer around it: :class:`Queue` with its task
decorator, results, events and middleware, the job context tasks read, workflows, and
the modules the native worker calls back into.
"""

from tovrin import _tovrin  # noqa: F401  (fails loudly when not built)
from tovrin.context import JobContext, current_job
from tovrin.events import EventType
from tovrin.exceptions import (
    JobFailedError,
    JobNotFoundError,
    NoJobContextError,
    ResultNotReadyError,
    SerializationError,
    TaskCancelledError,
    TovrinError,
)
from tovrin.middleware import Middleware
from tovrin.queue import Queue
from tovrin.steps.errors import StepSleepSignal
from tovrin.task import Task, TaskOptions
from tovrin.workflows import Workflow, WorkflowRun

__all__ = [
    "EventType",
    "JobContext",
    "JobFailedError",
    "JobNotFoundError",
    "Middleware",
    "NoJobContextError",
    "Queue",
    "ResultNotReadyError",
    "SerializationError",
    "StepSleepSignal",
    "Task",
    "TaskCancelledError",
    "TaskOptions",
    "TovrinError",
    "Workflow",
    "WorkflowRun",
    "_tovrin",
    "current_job",
]
