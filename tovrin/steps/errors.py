# SPDX-License-Identifier: Apache-2.0
"""Exceptions of durable steps, and the signal that ends a sleeping attempt.

Every refusal of the step machinery arrives as a :class:`StepError` (or
one of its subclasses) carrying ``should_retry``: whether a later attempt
of the job may succeed where this one failed. The worker reads that flag
when it classifies the attempt, so a diverged step sequence or a lost claim
is not retried while a store that is merely out of reach is.

A durable sleep ends the current attempt: the step store has already
recorded the sleep, and the job becomes due again at ``wake_at``. The
task unwinds by raising :class:`StepSleepSignal`, which the worker turns
into a "slept" outcome instead of a success or a failure.
"""

from __future__ import annotations

from tovrin.exceptions import TovrinError

__all__ = [
    "StepDivergedError",
    "StepError",
    "StepLimitExceededError",
    "StepSleepSignal",
    "StepSupersededError",
    "StepUnavailableError",
]


class StepError(TovrinError):
    """A durable step was refused: bad name or key, misuse of the session,
    or a store that cannot hold the step.

    ``should_retry`` tells whether another attempt of the job may succeed.
    """

    should_retry: bool

    def __init__(self, message: str, *, should_retry: bool = False) -> None:
        super().__init__(message)
        self.should_retry = bool(should_retry)

    @property
    def tovrin_should_retry(self) -> bool:
        """The flag the worker reads when it classifies a failed attempt."""
        return self.should_retry


class StepDivergedError(StepError):
    """The code asked for a different step than the one recorded at its
    position: replaying the recorded result would answer another question."""


class StepSupersededError(StepError):
    """This attempt no longer holds the job's execution claim: another
    attempt owns the job now, and this one must stop without writing."""


class StepLimitExceededError(StepError):
    """A step's result, the job's total result bytes or its number of steps
    went over its cap."""


class StepUnavailableError(StepError):
    """The step store could not be reached or read right now; a later
    attempt may succeed."""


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
