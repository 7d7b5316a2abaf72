# SPDX-License-Identifier: Apache-2.0
"""The application the prefork worker tests run in their children (as
"prefork_pool_app:queue") and register in the worker itself (register()).

The children's queue opens the store the test's worker uses: the options in
PREFORK_TEST_STORE, else the file named by PREFORK_POOL_DB.
"""

import os
import time

import tovrin
from prefork_helpers import store_from_env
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

    @q.task(name="wait_for_cancel")
    def wait_for_cancel(started):
        with open(started, "w") as f:
            f.write(str(os.getpid()))
        while True:
            context.raise_if_cancelled()
            time.sleep(0.01)

    @q.task(name="chatty")
    def chatty(n):
        for _ in range(n):
            print('{"type":"success","job_id":"x"}')
            print("plain text\nwith lines")
        return n

    @q.task(name="reporting")
    def reporting(lines):
        context.report_progress(40)
        for i in range(lines):
            context.task_log(f"line {i}", extra={"i": i})
        context.report_progress(100)
        return lines

    return q


queue = register(tovrin.Queue(**store_from_env("PREFORK_POOL_DB",
                                               ".tovrin/prefork-pool.db")))
