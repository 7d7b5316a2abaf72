# SPDX-License-Identifier: Apache-2.0
"""The application the durable-step prefork tests run in their children (as
"prefork_steps_app:queue") and register in the worker itself (register()).

Each task appends the names of its side effects to the file it is given,
so the test can count how often each really ran across the children.
"""

import os
import time

import tovrin
from prefork_helpers import opened_on_first_use, store_from_env
from tovrin import context, steps


def bump(path, name):
    with open(path, "a") as f:
        f.write(name + "\n")


def register(q):
    """Registers the tests' tasks on `q` and returns it."""

    @q.task(name="checkout", max_retries=3, retry_delays=[0.01])
    def checkout(path, order):
        priced = steps.run("quote", lambda: bump(path, "quote") or 42)
        receipt = steps.run("charge", lambda: bump(path, "charge")
                            or f"charged-{order}", key=order)
        bump(path, "attempt")
        if context.current_job().retry_count < 2:
            raise RuntimeError("the mail server is down")
        return [priced, receipt, os.getpid()]

    @q.task(name="reorder", max_retries=5, retry_delays=[0.01])
    def reorder(path):
        first = "fetch" if context.current_job().retry_count == 0 else "load"
        steps.run(first, lambda: bump(path, first))
        if context.current_job().retry_count == 0:
            raise RuntimeError("retry me")

    @q.task(name="remind", max_retries=0)
    def remind(path, seconds):
        bump(path, "before")
        steps.sleep(seconds)
        bump(path, "after")
        return time.time()

    return q


# The children's queue, opened when they first read it.
__getattr__ = opened_on_first_use(
    "queue", lambda: register(tovrin.Queue(**store_from_env(
        "PREFORK_STEPS_DB", ".tovrin/prefork-steps.db"))))
