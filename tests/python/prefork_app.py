# SPDX-License-Identifier: Apache-2.0
"""The application the prefork child tests load: a Queue with tasks that
succeed, fail, sleep, cancel, print and return awkward results, and the
same kind of tasks as a plain dict.

The queue's store is the file named by PREFORK_TEST_DB (the tests give
each child its own).
"""

import asyncio
import os
import sys
import threading
import time

import tovrin
from tovrin import context, steps

queue = tovrin.Queue(os.environ.get("PREFORK_TEST_DB", ".tovrin/prefork-test.db"))

not_tasks = 42


class Picky(Exception):
    pass


@queue.task(name="add")
def add(a, b=0):
    return a + b


@queue.task(name="nothing")
def nothing():
    return None


@queue.task(name="whoami")
def whoami():
    job = context.current_job()
    return {"job_id": job.job_id, "task_name": job.task_name,
            "retry_count": job.retry_count, "queue": job.queue,
            "namespace": job.namespace,
            "claim_owner": os.environ.get("TOVRIN_CLAIM_OWNER")}


@queue.task(name="boom")
def boom(message="boom"):
    raise ValueError(message)


@queue.task(name="picky", dont_retry_on=Picky)
def picky():
    raise Picky("not worth retrying")


@queue.task(name="nap")
def nap(wake_at):
    raise tovrin.StepSleepSignal(wake_at)


@queue.task(name="give_up")
def give_up():
    raise tovrin.TaskCancelledError("the task gave up")


@queue.task(name="exit")
def exit_task():
    sys.exit(3)


@queue.task(name="unpicklable")
def unpicklable():
    return threading.Lock()


@queue.task(name="huge")
def huge():
    return b"x" * (64 * 1024 * 1024 + 1)


def say_started(report_start):
    """A progress frame tells a test that the task runs (when it asks)."""
    if report_start:
        context.report_progress(1)


@queue.task(name="wait_for_cancel")
def wait_for_cancel(seconds=30.0, report_start=False):
    say_started(report_start)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        context.raise_if_cancelled()
        time.sleep(0.01)
    return "never cancelled"


@queue.task(name="async_wait")
async def async_wait(seconds=30.0, report_start=False):
    say_started(report_start)
    await asyncio.sleep(seconds)
    return "never cancelled"


@queue.task(name="async_add")
async def async_add(a, b):
    await asyncio.sleep(0)
    return a + b


@queue.task(name="slow")
def slow(seconds, report_start=False):
    say_started(report_start)
    time.sleep(seconds)
    return "slept"


@queue.task(name="chatty")
def chatty():
    print("printed by a task")
    os.write(1, b"written to descriptor 1 by a task\n")
    return "ok"


@queue.task(name="flood")
def flood():
    chunk = "y" * (1 << 20)
    for _ in range(5):
        sys.stdout.write(chunk)
        os.write(1, chunk.encode())
    sys.stdout.write("\n")
    return "flooded"


def _double(x):
    return 2 * x


tasks = {"double": _double, "boom": boom.func}


@queue.task(name="reporting")
def reporting(lines=1):
    context.report_progress(40)
    for i in range(lines):
        context.task_log(f"line {i}", level="WARNING", extra={"i": i} if i == 0 else None)
    context.report_progress(100)
    return lines


@queue.task(name="bad_report")
def bad_report(kind):
    if kind == "range":
        context.report_progress(101)
    elif kind == "type":
        context.report_progress("5")
    elif kind == "extra":
        context.task_log("x", extra=object())
    elif kind == "huge":
        context.task_log("z" * 70000)
    return "unreachable"


@queue.task(name="stepper")
def stepper(fail_first=False):
    """Two durable steps and a durable sleep; each step's function says
    when it really ran by the step's text."""
    a = steps.run("fetch", lambda: "fetched")
    b = steps.run("charge", lambda: f"charged-{a}", key="k")
    if fail_first and context.current_job().retry_count == 0:
        raise RuntimeError("the mail server is down")
    steps.sleep(0, name="pause")
    return [a, b]


def _decoded(path):
    """What a DecodeGate unpickles to: notes that the decode began
    (path + ".decoding"), then waits until `path` exists."""
    with open(path + ".decoding", "w"):
        pass
    while not os.path.exists(path):
        time.sleep(0.01)
    return path


class DecodeGate:
    """An argument whose decode in the child lasts until a file exists."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (_decoded, (self.path,))
