"""A large job beside a stream of small ones, on every backend: the claim
leaves a large payload in the store, and the thread that starts the job
reads it, so the small jobs claimed with it or after it start at once
(the worker's scheduler thread claimed for every slot and read the whole
payload on the way, holding them all for as long). The large job still
runs with its bytes intact, once per attempt, a failed attempt retried."""

import hashlib
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
from contextlib import closing
from types import SimpleNamespace

import pytest

import stop_app
from worker_helpers import (FirstTime, app_env, run_app_until_ended,
                            run_until, start_app, wait_for)

LARGE = 60 << 20
# A Running job's status in a SQL row.
RUNNING = 1


def waits_of(q, small, count, pause=0.05):
    """Enqueues `count` small jobs `pause` seconds apart; their ids."""
    ids = []
    for _ in range(count):
        ids.append(small.delay(time.time()).id)
        time.sleep(pause)
    return ids


def test_small_jobs_start_beside_a_large_job_that_fails_once(
        make_app_queue):
    # On SQLite each write of the large row (its claims, its retry, its
    # end) rebuilds the row under the write lock; the small jobs claim
    # between them, within the same bound.
    q = make_app_queue(scheduler_poll_interval_ms=20, workers=4)
    attempts = []

    @q.task(name="big", max_retries=2, retry_delays=[0.1])
    def big(data):
        attempts.append(len(data))
        if len(attempts) == 1:
            raise RuntimeError("the first attempt fails")
        return hashlib.sha256(data).hexdigest()

    @q.task(name="small")
    def small(enqueued_at):
        return time.time() - enqueued_at

    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    control, beside = [], []

    def produce():
        # A control in the same run: small jobs alone, then the large job
        # and small jobs through its claim, its two attempts and its end.
        control.extend(waits_of(q, small, 10))
        while q.native.stats()["completed"] < len(control):
            time.sleep(0.02)
        began = time.monotonic()
        job.append(big.delay(data).id)
        write.append(time.monotonic() - began)
        while q.native.get_job(job[0]).status != "complete":
            beside.extend(waits_of(q, small, 5))
        beside.extend(waits_of(q, small, 5))
        done.set()

    job, write = [], []
    done = threading.Event()
    producer = threading.Thread(target=produce)
    producer.start()
    try:
        run_until(q, lambda s: done.is_set() and s["pending"] == 0,
                  timeout=600)
    finally:
        producer.join()
    assert q.result(job[0]) == digest
    assert attempts == [LARGE, LARGE]
    least = max(q.result(i) for i in control)
    waits = [q.result(i) for i in beside]
    assert len(waits) >= 10
    # Every small job starts within 15 s of its enqueue beyond the slowest
    # start of the control (the time a busy machine adds to any job), or,
    # on a machine so loaded that one write of the large row (its enqueue,
    # timed here) takes more than 5 s, within three such writes: on SQLite
    # the small jobs wait for the one under way (each claim, retry and end
    # of the large job builds its row again under the write lock).
    bound = max(15, 3 * write[0]) + least
    assert max(waits) < bound, (max(waits), least, write[0])


# -- a stop beside a large job ---------------------------------------------

DRAIN = 5


@pytest.mark.parametrize("state", ["waiting", "running", "finished"])
def test_a_stop_beside_a_large_job_ends_within_its_drain_budget(
        backend, store, tmp_path, state):
    # The stop waited for the read of a large job's document in a claim or
    # a sweep on the scheduler's thread, far past the drain budget, and the
    # outcome of a large job that had just finished was left for recovery.
    # On SQLite the stop gave the unstarted large job back itself, a
    # rewrite of its whole row that no deadline cuts short: seconds on a
    # busy machine.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    if state == "waiting":
        # A worker claims ahead of its slots only once it has seen an
        # outcome: the quick job's.
        app.quick.delay(log, 0)
        app.hold.delay(log, 120)
    big = app.carry.delay(log, data, 120 if state == "running" else 0)
    del data
    # The large job waits for the slot until the stop, however slow the
    # test is to see it waiting. A budget of 1 s: a give-back that rewrites
    # the large row outlasts it, where it would end within a longer one.
    drain = 1 if state == "waiting" else DRAIN
    # Its stop's stages logged with their times, for a stop held past its
    # budget.
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN=str(drain),
                     TOVRIN_TEST_CLAIM_AHEAD_MS="600000",
                     TOVRIN_TEST_BUFFERED_WAIT_MS="600000",
                     TOVRIN_TEST_LOG_INFO="1")
    native = app.queue.native
    try:
        if state == "waiting":
            # The large job claimed ahead of the one slot, which the held
            # job takes.
            wait_for(lambda: stop_app.attempts(log, "start") == [0]
                     and native.get_job(big.id).status == "running", 120,
                     "the large job to wait in the worker", proc)
        elif state == "running":
            wait_for(lambda: stop_app.attempts(log, "start") == [0], 120,
                     "the large job to start", proc)
        else:
            wait_for(lambda: stop_app.attempts(log, "end") == [0], 120,
                     "the large job to end", proc)
        stop = stop_timed(proc, store, big.id if state == "finished" and
                          backend == "sqlite" else None)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    err, signaled, ended = stop.err, stop.signaled, stop.ended
    assert ended - stop.since < drain + 1, err[-3000:]
    # A stop held past its budget says once what it waits for.
    told = re.findall(r"the stop is [\d.]+ s past its drain budget: it waits "
                      r"for ([^,]+),", err)
    if ended - signaled > drain + 1:
        assert told == [f"the outcome of job {big.id}"], err[-3000:]
    assert len(told) <= 1, err[-3000:]
    stored = native.get_job(big.id)
    if state == "waiting" and backend == "sqlite":
        # Left to the next worker's recovery, under a claim that says it
        # never started.
        assert (stored.status, stored.retry_count) == ("running", 0), \
            err[-3000:]
        assert claim_owner(store, big.id).startswith("unstarted-")
        assert ("the stop left 1 job Running unstarted, too large to give "
                "back within the stop; the next worker's recovery gives them "
                f"back uncharged: {big.id}") in err, err[-3000:]
        assert not [w for w in stop_app.logged(log) if w[0] == "carried"]
        run_next_worker(store, native, big.id)
        stored = native.get_job(big.id)
        assert (stored.status, stored.retry_count) == ("complete", 0)
        assert [w for w in stop_app.logged(log) if w[0] == "carried"] == [
            ["carried", str(LARGE), digest]]
    elif state == "waiting":
        assert (stored.status, stored.retry_count) == ("pending", 0)
        assert not [w for w in stop_app.logged(log) if w[0] == "carried"]
    elif state == "finished":
        # Stored within the stop: no line said it was left.
        assert stored.status == "complete"
        assert "left Running" not in err and "left to" not in err, \
            err[-3000:]
    if state != "waiting":
        assert ["carried", str(LARGE), digest] in stop_app.logged(log)


def stop_timed(proc, store, written=None):
    """Stops the stop_app worker `proc` (SIGTERM) and waits for its process
    to end. With `written`, the id of a large job whose outcome's write may
    be under way on SQLite (it builds the large row once more, the
    archive's copy, which no deadline cuts short: seconds of CPU on a busy
    machine), the stop's bound counts from the end of that write when it
    is later than the signal (the README says so). Its stderr `err`, and
    on the monotonic clock `signaled`, `since` (where the bound counts
    from), `ended` (run_worker's return) and `exited` (the process's
    end)."""
    stored_at = None
    if written is not None:
        stored_at = FirstTime(lambda: not running_in_sqlite(store, written),
                              clock=time.monotonic)
    try:
        signaled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        # Its stderr ends with it.
        _, err = proc.communicate(timeout=120)
        exited = time.monotonic()
    finally:
        if stored_at is not None:
            stored_at.halt.set()
            stored_at.join()
    ended = stop_app.ended_at(err)
    assert ended is not None, err[-3000:]
    since = signaled
    if stored_at is not None and stored_at.at is not None:
        since = max(signaled, stored_at.at)
    return SimpleNamespace(err=err, signaled=signaled, since=since,
                           ended=ended, exited=exited)


def running_in_sqlite(store, job_id):
    """Whether the job's row in a SQLite store says Running (its status
    alone is read, not its payload)."""
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        row = db.execute("SELECT status FROM jobs WHERE id = ?",
                         (job_id,)).fetchone()
    return row is not None and row[0] == RUNNING


def claim_owner(store, job_id):
    """The owner of the job's execution claim in a SQLite store."""
    with closing(sqlite3.connect(store["db_path"])) as db:
        row = db.execute("SELECT worker_id FROM execution_claims "
                         "WHERE job_id = ?", (job_id,)).fetchone()
    return row[0] if row else None


def run_next_worker(store, native, job_id):
    """Runs a worker on the store until the job has ended."""
    run_app_until_ended("stop_app.py", store, native, [job_id])


# -- the process's exit after a stop beside a large job on SQLite ------------

EXIT_LARGE = 120 << 20
# How much longer than beside a small job the process's exit after
# run_worker's return may take: the store's close copies no large log.
EXIT_SLACK = 0.25

ENQUEUE = """
import os, sys, stop_app
app = stop_app.register(stop_app.make_queue(stop_app.STORE))
print(app.carry.delay(sys.argv[1], os.urandom(int(sys.argv[2])), 0).id)
"""


class SyncProbe(threading.Thread):
    """Syncs a small file of its own beside the database, again and again
    until halted, and keeps the longest sync: what one sync's last writes
    cost on this disk meanwhile (seconds when other processes keep it
    busy)."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.halt = threading.Event()
        self.longest = 0.0

    def run(self):
        with open(self.path, "wb") as probe:
            while not self.halt.is_set():
                probe.seek(0)
                probe.write(os.urandom(4096))
                probe.flush()
                began = time.monotonic()
                os.fdatasync(probe.fileno())
                self.longest = max(self.longest, time.monotonic() - began)
                # A pause, so that the probe adds little to what it weighs.
                self.halt.wait(0.01)


def stop_after_end(store, log, size):
    """A `carry` job of `size` bytes, enqueued by a process of its own (the
    test then holds no connection to the file: the worker's last one is
    the file's), run by a worker with a drain of 1 s that is stopped once
    the job has ended: (seconds from the signal, or from the end of the
    job's write if later, to run_worker's return; from that return to the
    process's exit; the longest sync of a small file meanwhile)."""
    job_id = subprocess.run([sys.executable, "-c", ENQUEUE, log, str(size)],
                            env=app_env(store), capture_output=True,
                            text=True, check=True).stdout.split()[-1]
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN="1")
    probe = SyncProbe(log + ".probe")
    try:
        wait_for(lambda: stop_app.attempts(log, "end") == [0], 120,
                 "the job to end", proc)
        probe.start()
        stop = stop_timed(proc, store, job_id)
    finally:
        probe.halt.set()
        if probe.is_alive():
            probe.join()
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return stop.ended - stop.since, stop.exited - stop.ended, probe.longest


@pytest.mark.sqlite_only
def test_a_sqlite_worker_stopped_beside_a_large_job_exits_within_its_bound(
        store, tmp_path):
    # The process ended 0.3 to 4.3 s after run_worker had returned: the
    # file's last connection copied the log that the large job's writes had
    # grown (hundreds of megabytes) into the database file as it closed, or
    # the checkpoint thread ended such a copy first, or the process waited
    # for that thread's sync of the whole log. The stop now gives a sync up
    # between two of its pieces; what the process may still wait for is the
    # last writes of one sync, which cost what a small file's sync costs on
    # the same disk meanwhile.
    _, alone, _ = stop_after_end({"db_path": str(tmp_path / "small.db")},
                                 str(tmp_path / "small.log"), 16)
    stopped, exit_after, one_sync = stop_after_end(
        store, str(tmp_path / "large.log"), EXIT_LARGE)
    assert stopped < 1 + 1
    assert exit_after < alone + EXIT_SLACK + one_sync, (
        exit_after, alone, one_sync)
    # Whatever the close left in the log is the next open's: every row.
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert db.execute("SELECT status, length(payload) > ? FROM "
                          "archived_jobs", (EXIT_LARGE,)).fetchall() == [
                              (2, 1)]
