# SPDX-License-Identifier: Apache-2.0
"""tovrin: a durable background-job queue.

The native core lives in the extension module ``tovrin._tovrin``; this
package is the Python layer around it: :class:`Queue` with its task
decorator, results, events and middleware, the job context tasks read, workflows, and
the modules the native worker calls back into.
"""

import importlib.machinery
import os

try:
    from tovrin import _tovrin  # noqa: F401
except ImportError:
    _here = os.path.dirname(__file__)
    if any(name.startswith("_tovrin.") and name.endswith(suffix)
           for name in os.listdir(_here)
           for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        raise  # built, but it does not load: its own error says why
    # Python's own text here blames a circular import.
    raise ImportError(
        f"the native module tovrin._tovrin is not built in {_here}. In a "
        "source checkout the plain build puts it there (`cmake --preset "
        "default && cmake --build --preset default`, or `bash "
        "scripts/test.sh`); `pip install` and scripts/demo.sh build it into "
        "their own install folders, not into the checkout",
        name="tovrin._tovrin") from None
from tovrin.context import JobContext, current_job  # noqa: E402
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
