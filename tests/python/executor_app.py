# SPDX-License-Identifier: Apache-2.0
"""The application the attached-executor tests load: plain task functions."""

import os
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


def reorder(path):
    """Takes a different first step on its retry."""
    first = "fetch" if context.current_job().retry_count == 0 else "load"
    steps.run(first, lambda: bump(path, first))
    if context.current_job().retry_count == 0:
        raise RuntimeError("retry me")


def guarded(marker):
    """Holds its step until `marker` exists; notes a refused commit in
    `marker` + ".refused"."""
    context.report_progress(1)  # tells the test the job is in a child
    deadline = time.monotonic() + 30
    while not os.path.exists(marker) and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        return steps.run("quote", lambda: 42)
    except steps.StepSupersededError:
        open(marker + ".refused", "w").close()
        raise


def fail_once(path, name):
    """One step, then a failure on the first attempt only."""
    steps.run("a", lambda: bump(path, name))
    if context.current_job().retry_count == 0:
        raise RuntimeError("retry me")


tasks = {"add": add, "slow": slow, "report": report, "checkout": checkout,
         "reorder": reorder, "guarded": guarded,
         "fail_once": fail_once}
