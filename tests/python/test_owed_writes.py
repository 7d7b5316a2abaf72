"""The writes a worker owes the store (outcomes, give-backs, its
heartbeat) reach it: through an outage that outlasts a stop's start, a
task that holds the interpreter lock, another process's SQLite write lock,
and claims whose reply was lost."""

import os
import signal
import sqlite3
import subprocess
import time
from collections import Counter

import pytest

import tovrin
from app_workers import (end, recorder, start_worker, starts,
                         wait_until_ended)
from worker_helpers import psql, wait_for

# The dead-worker window of the tests where a live worker must not be
# counted dead: its heartbeat (a tenth of the window) must not miss the
# window, which a loaded machine's scheduling or a busy store can stretch
# well past a second.
WINDOW_MS = 3000


class Outage:
    """The store refuses every write the worker makes while it lasts, as a
    full disk or a server out of memory does: SQLite through the engine's
    full-disk test hook, PostgreSQL through triggers answering "disk full",
    Redis (a server of the test's own) through maxmemory."""

    def __init__(self, backend, store, tmp_path, own_redis):
        self.backend = backend
        self.env = {}
        if backend == "sqlite":
            self.flag = str(tmp_path / "disk-full")
            self.env = {"TOVRIN_TEST_FULL_DISK_FLAG": self.flag}
            self.store = store
        elif backend == "redis":
            self.server = own_redis()
            self.store = {"backend": "redis", "db_url": self.server.url}
        else:
            self.store = store

    def begin(self):
        if self.backend == "sqlite":
            open(self.flag, "w").close()
        elif self.backend == "redis":
            self.server.cli("CONFIG", "SET", "maxmemory", "1")
        else:
            schema = self.store["schema"]
            psql(f"""
                CREATE FUNCTION "{schema}".refuse() RETURNS trigger
                LANGUAGE plpgsql AS $$ BEGIN
                  RAISE EXCEPTION 'could not extend file'
                    USING ERRCODE = 'disk_full';
                END $$;""" + "".join(
                f"""CREATE TRIGGER refuse BEFORE INSERT OR UPDATE OR DELETE
                    ON "{schema}".{table} FOR EACH ROW
                    EXECUTE FUNCTION "{schema}".refuse();"""
                for table in ("jobs", "archived_jobs", "execution_claims",
                              "workers")))

    def end(self):
        if self.backend == "sqlite":
            os.remove(self.flag)
        elif self.backend == "redis":
            self.server.cli("CONFIG", "SET", "maxmemory", "0")
        else:
            psql(f'DROP FUNCTION "{self.store["schema"]}".refuse() CASCADE')


def test_a_stop_makes_the_writes_the_store_refused_within_its_budget(
        backend, store, tmp_path, own_redis):
    """3,000 jobs; the store refuses writes for 10 s and Ctrl-C comes 3 s
    in, with a drain budget of 30 s: the outcomes the worker holds are
    written once the store takes writes again, before it exits, so no job
    that ran runs again and none ends dead (each may run once)."""
    outage = Outage(backend, store, tmp_path, own_redis)
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**outage.store)
    record = recorder(queue, max_retries=0)
    for i in range(3000):
        record.delay(i, 0.005)
    a = start_worker(outage.store, log, TOVRIN_TEST_THREADS="4",
                     TOVRIN_TEST_DRAIN="30", **outage.env)
    b = None
    try:
        wait_for(lambda: len(starts(log)) >= 300, 60, "a to run", a)
        outage.begin()
        try:
            time.sleep(3)  # the outage's first 3 s
            a.send_signal(signal.SIGINT)
            time.sleep(7)  # and the other 7
        finally:
            outage.end()
        _, err = a.communicate(timeout=60)
        assert "Running for recovery" not in err, err[-3000:]
        b = start_worker(outage.store, log, "--until-idle",
                         TOVRIN_TEST_DEAD_AFTER_MS="2000",
                         TOVRIN_TEST_REAP_INTERVAL="1")
        _, err = b.communicate(timeout=240)
        assert b.returncode == 0, err[-3000:]
    finally:
        end(a, b)
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (3000, 0)
    assert [key for key, n in Counter(starts(log)).items() if n > 1] == []


def test_after_an_outage_no_worker_times_out_jobs_another_holds_outcomes_of(
        backend, store, tmp_path, own_redis):
    """The store refuses every write (heartbeats too) for three dead-worker
    windows while two workers run jobs with a 3 s timeout: their outcomes
    are held, every heartbeat in the store grows old, and the jobs pass
    their timeout. Once writes go through again, neither worker counts the
    other dead before it has had time to beat again: each job completes
    with its own outcome, none is timed out, none runs twice."""
    outage = Outage(backend, store, tmp_path, own_redis)
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**outage.store)

    record = recorder(queue, max_retries=0, timeout=3)
    for i in range(40):
        record.delay(i, 0.3)
    env = dict(outage.env, TOVRIN_TEST_THREADS="2",
               TOVRIN_TEST_DEAD_AFTER_MS=str(WINDOW_MS),
               TOVRIN_TEST_REAP_INTERVAL="1")
    workers = [start_worker(outage.store, log, TOVRIN_TEST_WORKER_ID=name,
                            **env) for name in ("a", "b")]
    try:
        wait_for(lambda: len(starts(log)) >= 6, 60, "the workers to run",
                 workers[0])
        outage.begin()
        try:
            time.sleep(3 * WINDOW_MS / 1000)  # three dead-worker windows
        finally:
            outage.end()
        wait_until_ended(queue, 40, workers[0], timeout=120)
    finally:
        end(*workers)
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (40, 0), \
        [j.error for j in queue.native.list_jobs(status="dead")]
    assert [key for key, n in Counter(starts(log)).items() if n > 1] == []


def test_a_task_holding_the_interpreter_lock_leaves_its_worker_alive(
        store, tmp_path):
    """A task that holds the GIL three dead-worker windows long: its
    worker's heartbeat goes on, so the worker beside it never takes the
    job over and runs it again."""
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)

    @queue.task(name="hold_gil", max_retries=3)
    def hold_gil(i, seconds):
        return i

    job = hold_gil.delay(0, 3 * WINDOW_MS / 1000)
    env = {"TOVRIN_TEST_DEAD_AFTER_MS": str(WINDOW_MS),
           "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, TOVRIN_TEST_WORKER_ID="a", **env)
    b = None
    try:
        wait_for(lambda: starts(log), 60, "the task to start", a)
        b = start_worker(store, log, TOVRIN_TEST_WORKER_ID="b", **env)
        wait_for(lambda: queue.native.get_job(job.id).status == "complete",
                 120, "the job to complete", b)
    finally:
        end(a, b)
    assert starts(log) == [(job.id, 0)]


@pytest.mark.sqlite_only
def test_a_stop_ends_within_its_budget_while_another_process_holds_the_lock(
        store, tmp_path):
    """Another process holds the SQLite file's write lock, so the worker's
    next write waits for it; SIGTERM with a 2 s budget still ends the
    worker within the budget, not after the lock's 30 s patience."""
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)
    a = start_worker(store, log, TOVRIN_TEST_DRAIN="2")
    conn = sqlite3.connect(store["db_path"], isolation_level=None, timeout=30)
    try:
        wait_for(lambda: queue.native.list_workers(), 60, "a to register", a)
        conn.execute("BEGIN IMMEDIATE")
        a.send_signal(signal.SIGTERM)
        try:
            _, err = a.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            pytest.fail("the stop waited for the other process's lock")
        assert a.returncode == 0, err[-3000:]
    finally:
        conn.close()
        end(a)


def test_the_jobs_of_claims_whose_reply_was_lost_are_given_back(
        own_redis, tmp_path):
    """Every client's connection is killed every 20 ms for 3 s under four
    workers that claim 1,024 jobs at a time: a claim that went through but
    whose reply was lost is found by its worker and given back, so every
    job completes soon after the kills stop (not after its 300 s
    timeout)."""
    server = own_redis()
    store = {"backend": "redis", "db_url": server.url}
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)
    record = recorder(queue, max_retries=10)
    ids = [record.delay(i, 0.002).id for i in range(3000)]
    workers = [start_worker(store, log, TOVRIN_TEST_THREADS="4",
                            TOVRIN_TEST_BATCH="1024")
               for _ in range(4)]
    try:
        wait_for(lambda: len(starts(log)) >= 100, 60, "the workers to run",
                 workers[0])
        until = time.monotonic() + 3
        while time.monotonic() < until:
            server.cli("CLIENT", "KILL", "TYPE", "normal")
            time.sleep(0.02)

        def done():
            try:
                s = queue.native.stats()
            except RuntimeError:  # its own connection was killed
                return False
            return s["completed"] + s["dead"] == len(ids)

        # Well before the 300 s timeout that would free a lost claim's
        # job otherwise, and beyond what a loaded machine takes.
        wait_for(done, 150, "every job to end", workers[0])
    finally:
        end(*workers)
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (len(ids), 0)
