# SPDX-License-Identifier: Apache-2.0
"""A process that returns from its main thread while another thread is
inside a queue call, to show that the interpreter's exit stays clean.

    TOVRIN_TEST_STORE=<json options> python exit_app.py SCENARIO LOG

The queue and its tasks are stop_app's. Scenarios:
  calls     a daemon thread loops enqueue_batch (50 jobs) and stats
  batch     the same with batches of 5,000 jobs
  atexit    calls, and an atexit hook calls the queue too
  worker    a daemon thread runs the worker while its tasks run (on task
            threads, and coroutines on the asyncio loop)
  prefork   the same with prefork children
  hooks     a daemon thread runs the worker over jobs that fail and retry
            at once, whose on_retry hook works in Python (dropping the GIL)
The main thread returns once the other thread is under way (printing
"returning"); an atexit hook that got its answers prints "atexit ok".
"""

import atexit
import sys
import threading
import time

# Registered first, so run last of the atexit hooks.
last_hooks = []
atexit.register(lambda: [hook() for hook in last_hooks])

import stop_app  # noqa: E402
from tovrin.middleware import Middleware  # noqa: E402

SCENARIO, LOG = sys.argv[1], sys.argv[2]
BATCH = {"calls": 50, "atexit": 50, "batch": 5_000}.get(SCENARIO)
native = stop_app.queue.native


class Calls:
    """The daemon thread's loop, and what the main thread sees of it."""

    def __init__(self):
        self.started = 0  # batches begun
        self.inside = False  # in enqueue_batch now

    def loop(self):
        names, payloads = ["quick"] * BATCH, [b"x"] * BATCH
        while True:
            self.started += 1
            self.inside = True
            native.enqueue_batch(names, payloads)
            self.inside = False
            native.stats()


class WaitAtExit:
    """Made garbage by the last atexit hook and deleted by the interpreter's
    last collection, once it finalises: waits there (GIL released) until the
    batch the daemon thread was inside is stored, so that thread comes back
    for the GIL while the interpreter finalises."""

    def __init__(self, calls):
        self.calls, self.native, self.time = calls, native, time
        self.cycle = self  # only the collector frees it

    def __del__(self):
        stored = self.calls.started * BATCH
        deadline = self.time.monotonic() + 60
        while (self.native.stats()["pending"] < stored
               and self.time.monotonic() < deadline):
            self.time.sleep(0.01)


def run_worker(**kwargs):
    app = stop_app.register(stop_app.make_queue(stop_app.STORE, workers=2))
    for _ in range(20):
        app.hold.delay(LOG, 0.05)
        app.quick.delay(LOG, 0)
        if not kwargs:
            app.idle.delay()
    app.queue.run_worker(**kwargs)


def run_retrying_worker():
    q = stop_app.make_queue(stop_app.STORE, workers=2)

    @q.task(name="again", max_retries=1_000_000, retry_delays=[0])
    def again():
        raise RuntimeError("again")

    class Slow(Middleware):
        def on_retry(self, ctx, error, retry_count):
            stop_app.note(LOG, "retry")
            time.sleep(0.01)

    q.add_middleware(Slow())
    for _ in range(8):
        again.delay()
    q.run_worker()


def a_retry_ran():
    with open(LOG, "a+") as f:
        f.seek(0)
        return "retry" in f.read()


def a_job_started():
    with open(LOG, "a+") as f:
        f.seek(0)
        return "start" in f.read()


def wait(condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"timed out waiting for {what}")
        time.sleep(0.001)


def at_exit():
    native.enqueue("quick", b"x")
    native.stats()
    print("atexit ok", flush=True)


if BATCH:
    if SCENARIO == "atexit":
        atexit.register(at_exit)
    calls = Calls()
    threading.Thread(target=calls.loop, daemon=True).start()
    wait(lambda: calls.started > 1 and calls.inside, "a call under way")
    last_hooks.append(lambda: WaitAtExit(calls))
elif SCENARIO in ("worker", "prefork"):
    kwargs = {"pool": "prefork", "app_path": "stop_app:queue"} \
        if SCENARIO == "prefork" else {}
    threading.Thread(target=run_worker, kwargs=kwargs, daemon=True).start()
    wait(a_job_started, "a job to start")
elif SCENARIO == "hooks":
    threading.Thread(target=run_retrying_worker, daemon=True).start()
    wait(a_retry_ran, "a retry's hook")
else:
    sys.exit(f"unknown scenario {SCENARIO}")
print("returning", flush=True)
