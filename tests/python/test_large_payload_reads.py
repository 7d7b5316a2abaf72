"""A large job's payload read that does not go as it should. A reader
slowed past PostgreSQL's idle-transaction bound reads on, and the job runs
once, uncharged (the read was one transaction the server cut as a frozen
worker's, and the job was given back and read again, for ever under
load). A payload that can never be read is said once, plainly, and its job
ends in the dead letters after a few reads, uncharged, instead of being
claimed and read again for ever. Reads the server's restarts cut are an
outage, however many there are: the job runs once the server stays up."""

import hashlib
import os
import re
import signal
import sqlite3
import time
from contextlib import closing

import pytest

import stop_app
from holding_proxy import HoldingProxy
from worker_helpers import (all_threads_stopped, psql, signal_when, start_app,
                            wait_for)

LARGE = 60 << 20
# The idle-transaction bound of the worker's PostgreSQL sessions.
IDLE_MS = 2000
# A Dead job's status in a SQL row.
DEAD = 4


def began(log):
    """job id -> [(payload size, sha256)] of each body start."""
    out = {}
    for words in stop_app.logged(log):
        if words[0] == "began":
            out.setdefault(words[1], []).append((int(words[3]), words[4]))
    return out


def idle_in_transaction(proc):
    return int(psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
        f"'{proc.pg_app}' AND state LIKE 'idle in transaction%'").strip())


@pytest.mark.only_backends("postgres")
def test_a_payload_read_slowed_past_the_idle_bound_runs_its_job_once(
        store, tmp_path):
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    job = app.carry_once.delay(log, data, 0)
    del data
    # The worker stops itself with the payload's reply taken, before the
    # read is done with.
    proc = start_app("stop_app.py", store,
                     TOVRIN_TEST_STOP_AT="a-large-payload-taken",
                     TOVRIN_TEST_IDLE_TRANSACTION_MS=str(IDLE_MS))
    native = app.queue.native
    try:
        wait_for(lambda: all_threads_stopped(proc.pid), 120,
                 "the worker to stop in the payload's read", proc)
        # Frozen past the bound: for two and a half bounds, and on until no
        # session of the worker sits idle in a transaction (the server has
        # ended any that did).
        frozen = time.monotonic()
        wait_for(lambda: time.monotonic() - frozen > 2.5 * IDLE_MS / 1000
                 and idle_in_transaction(proc) == 0, 120,
                 "the server to end the worker's idle transactions", proc)
        proc.send_signal(signal.SIGCONT)
        _, err = signal_when(proc, lambda: native.get_job(job.id).status in (
            "complete", "dead"), "the large job to end", signal.SIGTERM)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    stored = native.get_job(job.id)
    assert (stored.status, stored.retry_count) == ("complete", 0), err[-3000:]
    assert began(log) == {job.id: [(LARGE, digest)]}
    # Read once: the read was not cut.
    assert "could not read the payload" not in err, err[-3000:]


def sqlite_status(store, job_id):
    """The job's status as its SQLite row has it (live or archived)."""
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        for table in ("jobs", "archived_jobs"):
            row = db.execute(f"SELECT status, retry_count FROM {table} "
                             "WHERE id = ?", (job_id,)).fetchone()
            if row:
                return tuple(row)
    return None


@pytest.mark.sqlite_only
def test_a_payload_that_can_never_be_read_is_said_once_and_does_not_spin(
        store, tmp_path):
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    job = app.carry_once.delay(log, b"payload", 0)
    # Made unreadable: 2 MiB of text where its bytes were, which the claim
    # leaves in the store as it leaves a large payload.
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        db.execute("UPDATE jobs SET payload = hex(zeroblob(1048576)) "
                   "WHERE id = ?", (job.id,))
        db.commit()
    proc = start_app("stop_app.py", store)
    try:
        _, err = signal_when(
            proc, lambda: sqlite_status(store, job.id) == (DEAD, 0),
            "the job to end in the dead letters", signal.SIGTERM)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    reason = f"storage error: job {job.id} has no payload"
    said = [line for line in err.splitlines() if "cannot run" in line]
    assert said == [
        f"job {job.id} (task 'carry_once') cannot run: its payload could not "
        "be read (5 reads in a row failed); moved to the dead letters, from "
        "which retry_dead brings it back once the cause is mended. The last "
        f"read failed with: {reason}"], err[-3000:]
    # A few reads, each given back for longer before it, then no more.
    backs = re.findall(r"could not read the payload of job (\S+), giving it "
                       r"back: (.*)", err)
    assert backs == [(job.id, reason)] * 4, err[-3000:]
    assert not began(log)
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        letters = db.execute("SELECT original_job_id, error, retry_count "
                             "FROM dead_letter").fetchall()
    assert letters == [(job.id, f"its payload could not be read: {reason}",
                        0)]


@pytest.mark.only_backends("postgres")
def test_server_restarts_during_payload_reads_never_end_the_job(
        backend, tmp_path):
    # Five restarts, each during the read, ended a good job in the dead
    # letters ("5 reads in a row failed ... server closed the connection
    # unexpectedly"): the worker had found the store unavailable and back
    # before each read's failure reached it, and counted the failure. A
    # proxy holds the read's reply midway, so that the restart comes during
    # the read, and lets it go on once the worker is back.
    from pg_server import PgServer, server_bin
    if server_bin() is None:
        pytest.skip("no PostgreSQL server is installed")
    if os.geteuid() != 0:
        pytest.skip("the test's own server runs as the postgres user")
    log = str(tmp_path / "runs.log")
    server = PgServer()
    proxy = proc = None
    try:
        server.start()
        proxy = HoldingProxy("127.0.0.1", server.port, hold_after=1 << 20)
        direct = {"backend": "postgres", "db_url": server.url,
                  "schema": "restarts"}
        app = stop_app.register(stop_app.make_queue(direct))
        native = app.queue.native
        data = os.urandom(LARGE)
        digest = hashlib.sha256(data).hexdigest()
        job = app.carry_once.delay(log, data, 0)
        del data
        proxy.hold(True)
        proc = start_app("stop_app.py", dict(direct, db_url=(
            f"postgresql://postgres@127.0.0.1:{proxy.port}/postgres")))
        sessions = ("SELECT count(*) FROM pg_stat_activity WHERE "
                    f"application_name = '{proc.pg_app}'")
        for n in range(1, 6):
            wait_for(lambda: proxy.held >= n, 120, f"read {n} to be under way",
                     proc)
            server.restart()
            # The worker is back (a session of its own again), and the rest
            # of what the server sent before it went reaches the read, then
            # the connection's end.
            wait_for(lambda: int(psql(sessions, server.url)) > 0, 120,
                     "the worker to find the server back", proc)
            proxy.release()
        proxy.hold(False)
        _, err = signal_when(proc, lambda: native.get_job(job.id).status in (
            "complete", "dead"), "the large job to end", signal.SIGTERM)
        stored = native.get_job(job.id)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        if proxy is not None:
            proxy.close()
        server.remove()
    assert (stored.status, stored.retry_count) == ("complete", 0), err[-3000:]
    assert began(log) == {job.id: [(LARGE, digest)]}
    assert "cannot run" not in err, err[-3000:]
