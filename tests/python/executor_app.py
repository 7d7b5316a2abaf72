# SPDX-License-Identifier: Apache-2.0
"""The application the attached-executor tests load: plain task functions."""

import time

from tovrin import context, steps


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


def bump(path, name):
    with open(path, "a") as f:
        f.write(name + "\n")


def checkout(path):
    """Two steps, a failure on the first attempt, then a durable sleep on
    the second: the side effects land in `path` once per real run."""
    quote = steps.run("quote", lambda: bump(path, "quote") or 42)
    receipt = steps.run("charge", lambda: bump(path, "charge") or "paid",
                        key="order-1")
    bump(path, "attempt")
    if context.current_job().retry_count == 0:
        raise RuntimeError("the mail server is down")
    steps.sleep(0.05)
    return [quote, receipt]


tasks = {"add": add, "slow": slow, "report": report, "checkout": checkout}
