# SPDX-License-Identifier: Apache-2.0
"""tovrin: a durable background-job queue.

The native core lives in the extension module ``tovrin._tovrin``; this
package is the Python layer around it: the job context tasks read, events,
middleware, exceptions, and the modules the native worker calls back into.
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
from tovrin.steps.errors import StepSleepSignal

__all__ = [
    "EventType",
    "JobContext",
    "JobFailedError",
    "JobNotFoundError",
    "Middleware",
    "NoJobContextError",
    "ResultNotReadyError",
    "SerializationError",
    "StepSleepSignal",
    "TaskCancelledError",
    "TovrinError",
    "_tovrin",
    "current_job",
]
