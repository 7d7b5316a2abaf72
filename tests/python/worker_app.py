"""A worker process for the tests that run several processes on one file.

    TOVRIN_TEST_STORE=<json options> TOVRIN_TEST_LOG=<file> python worker_app.py [--until-idle] [--prefork]

Runs a worker for the ``record`` task, which appends "<job id> <i>
<attempt>" to the log as it starts (one short O_APPEND write, so
concurrent lines never interleave), and for the ``gate`` task, which does
the same, then waits for a file to appear and appends "<job id> end".
With ``--until-idle`` it stops once nothing is pending or running;
otherwise it runs until killed. With ``--prefork`` the tasks run in
prefork children (which import this file as "worker_app:queue"); with
``--async`` ``record`` and ``gate`` are coroutine tasks, run on
TOVRIN_TEST_ASYNC_SLOTS async slots (default: the package's). With
TOVRIN_TEST_CHILD_IMPORT_SECS a prefork child's import of this file takes
that many seconds more (the worker's own does not), as a large
application's does.
"""

import asyncio
import ctypes
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))

import tovrin  # noqa: E402
import tovrin.queue  # noqa: E402

# A prefork child imports this file as a module; the worker runs it.
if __name__ != "__main__" and "TOVRIN_TEST_CHILD_IMPORT_SECS" in os.environ:
    time.sleep(float(os.environ["TOVRIN_TEST_CHILD_IMPORT_SECS"]))

# TOVRIN_TEST_STORE holds the queue's database options as JSON.
STORE = json.loads(os.environ["TOVRIN_TEST_STORE"])
# TOVRIN_TEST_DEAD_AFTER_MS shortens the dead-worker window (and the
# heartbeat period with it); TOVRIN_TEST_REAP_INTERVAL runs the sweeps on
# every that many ticks; TOVRIN_TEST_WORKER_ID names the worker;
# TOVRIN_TEST_DRAIN sets its drain budget in seconds.
DEAD_AFTER_MS = int(os.environ.get("TOVRIN_TEST_DEAD_AFTER_MS", "0"))
if DEAD_AFTER_MS:
    tovrin._tovrin.TEST_set_worker_dead_after_ms(DEAD_AFTER_MS)
    tovrin._tovrin.TEST_set_worker_heartbeat_ms(max(DEAD_AFTER_MS // 10, 1))
# TOVRIN_TEST_BATCH sets the claim batch ("default": the package's own);
# TOVRIN_TEST_THREADS the task threads (default: the queue's).
BATCH = os.environ.get("TOVRIN_TEST_BATCH", "32")
OPTIONS = {} if BATCH == "default" else {"scheduler_batch_size": int(BATCH)}
if "TOVRIN_TEST_THREADS" in os.environ:
    OPTIONS["workers"] = int(os.environ["TOVRIN_TEST_THREADS"])
queue = tovrin.Queue(**STORE, scheduler_poll_interval_ms=5,
                     scheduler_reap_interval=int(
                         os.environ.get("TOVRIN_TEST_REAP_INTERVAL", "100")),
                     **OPTIONS)


def note(line: str) -> None:
    fd = os.open(os.environ["TOVRIN_TEST_LOG"],
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, f"{line}\n".encode())
    finally:
        os.close(fd)


def note_start(i: int) -> None:
    job = tovrin.context.current_job()
    note(f"{job.job_id} {i} {job.retry_count}")


if "--async" in sys.argv:
    @queue.task(name="record", max_retries=5)
    async def record(i: int, pause: float = 0.0) -> int:
        note_start(i)
        if pause:
            await asyncio.sleep(pause)
        return i

    @queue.task(name="gate", max_retries=5)
    async def gate(i: int, release: str) -> int:
        note_start(i)
        end = time.monotonic() + 120
        while not os.path.exists(release) and time.monotonic() < end:
            await asyncio.sleep(0.01)
        note(f"{tovrin.context.current_job().job_id} end")
        return i
else:
    @queue.task(name="record", max_retries=5)
    def record(i: int, pause: float = 0.0) -> int:
        note_start(i)
        if pause:
            time.sleep(pause)
        return i

    @queue.task(name="gate", max_retries=5)
    def gate(i: int, release: str) -> int:
        """Runs until the file `release` exists (two minutes at most)."""
        note_start(i)
        end = time.monotonic() + 120
        while not os.path.exists(release) and time.monotonic() < end:
            time.sleep(0.01)
        note(f"{tovrin.context.current_job().job_id} end")
        return i


@queue.task(name="hold_gil", max_retries=5)
def hold_gil(i: int, seconds: float) -> int:
    """Holds the interpreter lock for `seconds` in one C call (a C library
    sleep through ctypes.PyDLL, which keeps it), as some extensions do."""
    note_start(i)
    ctypes.PyDLL(None).usleep(int(seconds * 1_000_000))
    return i


def main() -> None:
    done = threading.Event()

    def stop_when_idle() -> None:
        while not done.wait(0.05):
            stats = queue.native.stats()
            if stats["pending"] == 0 and stats["running"] == 0:
                queue.native.request_shutdown()
                return

    watcher = threading.Thread(target=stop_when_idle)
    if "--until-idle" in sys.argv:
        watcher.start()
    try:
        drain = os.environ.get("TOVRIN_TEST_DRAIN")
        pool = ({"pool": "prefork", "app_path": "worker_app:queue"}
                if "--prefork" in sys.argv else {})
        if "TOVRIN_TEST_ASYNC_SLOTS" in os.environ:
            pool["async_concurrency"] = int(
                os.environ["TOVRIN_TEST_ASYNC_SLOTS"])
        queue.run_worker(worker_id=os.environ.get("TOVRIN_TEST_WORKER_ID"),
                         drain_timeout_secs=int(drain) if drain else None,
                         **pool)
    finally:
        done.set()
        if watcher.is_alive():
            watcher.join()


if __name__ == "__main__":
    main()
