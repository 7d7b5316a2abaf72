# SPDX-License-Identifier: Apache-2.0
"""Durable steps: the Python side of memoised step results and sleeps."""

from tovrin.steps.errors import StepSleepSignal

__all__ = ["StepSleepSignal"]
