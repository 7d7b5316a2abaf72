# SPDX-License-Identifier: Apache-2.0
"""The application the attached-executor tests load: plain task functions."""

import time

from tovrin import context


def add(a, b=0):
    return a + b


def slow(seconds):
    context.report_progress(1)  # tells the test the job is in a child
    time.sleep(seconds)
    return seconds


def report(lines):
    context.report_progress(50)
    for i in range(lines):
        context.task_log(f"line {i}", level="DEBUG", extra={"i": i})
    return lines


tasks = {"add": add, "slow": slow, "report": report}
