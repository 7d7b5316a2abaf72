# SPDX-License-Identifier: Apache-2.0
"""Signals raised by durable steps.

A durable sleep ends the current attempt: the step store has already
recorded the sleep, and the job becomes due again at ``wake_at``. The
task unwinds by raising :class:`StepSleepSignal`, which the worker turns
into a "slept" outcome instead of a success or a failure.
"""

from __future__ import annotations

__all__ = ["StepSleepSignal"]


class StepSleepSignal(BaseException):
    """Unwinds a task that entered a durable sleep.

    ``wake_at`` is the instant, in Unix milliseconds, at which the job is
    due again. The class derives from ``BaseException`` on purpose: a task
    that wraps its steps in ``except Exception`` must not swallow the
    signal, since the attempt would then be reported as a success while the
    store holds the job asleep.
    """

    wake_at: int

    def __init__(self, wake_at: int) -> None:
        if isinstance(wake_at, bool) or not isinstance(wake_at, int):
            raise TypeError(
                f"wake_at must be an int of Unix milliseconds, "
                f"got {type(wake_at).__name__}")
        super().__init__(wake_at)
        self.wake_at = wake_at

    def __str__(self) -> str:
        return f"sleeping until {self.wake_at}"
