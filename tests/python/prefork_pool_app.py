# SPDX-License-Identifier: Apache-2.0
"""The application the prefork worker tests run in their children (as
"prefork_pool_app:queue", or as the dict of the same functions
"prefork_pool_app:tasks") and register in the worker itself (register()).

The children's queue opens the store the test's worker uses: the options in
PREFORK_TEST_STORE, else the file named by PREFORK_POOL_DB.
"""

import asyncio
import os
import sys
import time

import tovrin
from prefork_helpers import opened_on_first_use, store_from_env
from tovrin import context


def register(q):
    """Registers the tests' tasks on `q` and returns it."""

    @q.task(name="noop")
    def noop():
        return None

    @q.task(name="whoami")
    def whoami():
        return os.getpid()

    @q.task(name="spin")
    def spin(ms):
        end = time.perf_counter() + ms / 1000.0
        n = 0
        while time.perf_counter() < end:
            n += 1
        return n

    @q.task(name="stall_once", timeout=1, max_retries=2, retry_delays=[0.01])
    def stall_once(marker):
        """The first attempt notes its pid in `marker` and hangs; a later one
        returns its pid."""
        if not os.path.exists(marker):
            with open(marker, "w") as f:
                f.write(str(os.getpid()))
            time.sleep(120)
        return os.getpid()

    @q.task(name="hang_once", max_retries=2, retry_delays=[0.01])
    def hang_once(marker):
        """Like stall_once, without a timeout: only its child's death ends
        the first attempt."""
        if not os.path.exists(marker):
            with open(marker, "w") as f:
                f.write(str(os.getpid()))
            time.sleep(120)
        return os.getpid()

    @q.task(name="linger")
    def linger(marker, secs):
        """Notes its pid in `marker`, then keeps its child busy for `secs`."""
        with open(marker, "w") as f:
            f.write(str(os.getpid()))
        time.sleep(secs)
        return os.getpid()

    @q.task(name="brief", timeout=1)
    def brief():
        return os.getpid()

    # The two cancel waiters give up after a minute, so a cancel that never
    # arrives fails its test instead of keeping the worker busy for ever.
    @q.task(name="wait_for_cancel")
    def wait_for_cancel(started):
        with open(started, "w") as f:
            f.write(str(os.getpid()))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            context.raise_if_cancelled()
            time.sleep(0.01)
        return "never cancelled"

    @q.task(name="chatty")
    def chatty(n):
        for _ in range(n):
            print('{"type":"success","job_id":"x"}')
            print("plain text\nwith lines")
        return n

    @q.task(name="await_cancel")
    async def await_cancel(started):
        with open(started, "w") as f:
            f.write(str(os.getpid()))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            context.raise_if_cancelled()
            await asyncio.sleep(0.01)
        return "never cancelled"

    @q.task(name="hold")
    def hold(marker, release):
        """Notes its start in `marker`, then waits (a minute at most) for
        `release` to exist."""
        open(marker, "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)

    @q.task(name="reporting")
    def reporting(lines):
        context.report_progress(40)
        for i in range(lines):
            context.task_log(f"line {i}", extra={"i": i})
        context.report_progress(100)
        return lines

    @q.task(name="fail_with", max_retries=0)
    def fail_with(message):
        raise ValueError(message)

    @q.task(name="afail_with", max_retries=0)
    async def afail_with(message):
        raise ValueError(message)

    @q.task(name="args_seen")
    def args_seen(*args, **kwargs):
        return args, kwargs

    @q.task(name="aargs_seen")
    async def aargs_seen(*args, **kwargs):
        return args, kwargs

    return q


class _Functions:
    """Takes register()'s tasks as plain functions, for the dict app."""

    def __init__(self):
        self.tasks = {}

    def task(self, name, **options):
        def keep(fn):
            self.tasks[name] = fn
            return fn
        return keep


# The children's dict app: the same tasks as plain functions, no store.
tasks = register(_Functions()).tasks


# A child slow to start, as one importing a large application is: with
# PREFORK_IMPORT_WAIT naming a file, a child's import waits until it exists
# (a minute at most).
if (os.environ.get("PREFORK_IMPORT_WAIT")
        and sys.argv[0].endswith(os.path.join("prefork", "__main__.py"))):
    _until = time.monotonic() + 60
    while (not os.path.exists(os.environ["PREFORK_IMPORT_WAIT"])
           and time.monotonic() < _until):
        time.sleep(0.01)


# The children's queue, opened when they first read it.
__getattr__ = opened_on_first_use(
    "queue", lambda: register(tovrin.Queue(**store_from_env(
        "PREFORK_POOL_DB", ".tovrin/prefork-pool.db"))))
