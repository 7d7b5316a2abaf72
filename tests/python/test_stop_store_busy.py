"""A worker process stops within its budget whatever its store is doing:
another process holds SQLite's write lock or a PostgreSQL table lock, the
PostgreSQL server is down, Redis is paused or its server frozen, each from
before the signal, with an outcome write already waiting for the store.
SIGTERM and one Ctrl-C end it within the budget, a second Ctrl-C at once;
the outcomes it could not write are named in its error line and their jobs
left for recovery, and no job is lost."""

import os
import re
import signal
import sqlite3
import subprocess
import threading
import uuid

import pytest

import stop_app
from conftest import PG_URL
from stop_app import ends
from worker_helpers import start_app, wait_for

BUDGET = 2
# What a loaded machine may add to a bound (the process's own exit
# included); a stop that waits for the store takes 25 s and more.
SLACK = 5
JOBS = 8


class Busy:
    """Keeps the store busy from begin() to end(); `store` opens it."""

    def __init__(self, kind, store, own_redis, own_pg):
        self.kind = kind
        self.store = store
        self.psql = None
        if kind in ("paused", "frozen"):
            self.server = own_redis()
            self.store = {"backend": "redis", "db_url": self.server.url}
        elif kind == "down":
            self.server = own_pg
            self.store = {"backend": "postgres", "db_url": own_pg.url,
                          "schema": "s" + uuid.uuid4().hex[:12]}

    def _pg_locked(self):
        schema = self.store["schema"]
        out = subprocess.run(
            ["psql", "-X", "-At", PG_URL, "-c",
             "SELECT count(*) FROM pg_locks l JOIN pg_class c "
             "ON c.oid = l.relation JOIN pg_namespace n "
             "ON n.oid = c.relnamespace WHERE c.relname = 'jobs' "
             f"AND n.nspname = '{schema}' AND l.granted "
             "AND l.mode = 'AccessExclusiveLock'"],
            capture_output=True, text=True).stdout.strip()
        return out == "1"

    def begin(self):
        if self.kind == "write lock":
            self.conn = sqlite3.connect(self.store["db_path"],
                                        isolation_level=None, timeout=30)
            self.conn.execute("BEGIN IMMEDIATE")
        elif self.kind == "table lock":
            # Held by another connection until end() rolls it back.
            self.psql = subprocess.Popen(
                ["psql", "-X", "-q", PG_URL], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, text=True)
            self.psql.stdin.write(
                f'BEGIN; LOCK TABLE "{self.store["schema"]}".jobs '
                "IN ACCESS EXCLUSIVE MODE;\n")
            self.psql.stdin.flush()
            wait_for(self._pg_locked, 30, "the table lock")
        elif self.kind == "down":
            self.server.stop()
        elif self.kind == "paused":
            # Writes only: a pause of every command would hold the
            # UNPAUSE that ends it too.
            self.server.cli("CLIENT", "PAUSE", "120000", "WRITE")
        elif self.kind == "frozen":
            os.kill(self.server.proc.pid, signal.SIGSTOP)

    def end(self):
        if self.kind == "write lock":
            self.conn.close()
        elif self.kind == "table lock" and self.psql is not None:
            self.psql.stdin.write("ROLLBACK;\n")
            self.psql.stdin.close()
            self.psql.wait(30)
        elif self.kind == "down":
            self.server.start()
        elif self.kind == "paused":
            self.server.cli("CLIENT", "UNPAUSE")
        elif self.kind == "frozen":
            os.kill(self.server.proc.pid, signal.SIGCONT)


@pytest.fixture(scope="module")
def pg_to_stop():
    """A PostgreSQL server of this module's own, started by the first test
    that stops one."""
    from pg_server import PgServer, server_bin

    servers = []

    def get():
        if not servers:
            if server_bin() is None:
                pytest.skip("no PostgreSQL server is installed")
            servers.append(PgServer())
            servers[0].start()
        return servers[0]

    yield get
    for server in servers:
        server.remove()


class Worker:
    """A stop_app process, its stderr read as it comes."""

    def __init__(self, store, pool, drain):
        args = ["--prefork"] if pool == "prefork" else []
        self.proc = start_app("stop_app.py", store, *args,
                              TOVRIN_TEST_DRAIN=str(drain),
                              TOVRIN_TEST_LOG_INFO="1",
                              TOVRIN_TEST_THREADS="2")
        self.err = []
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def said(self, text):
        return any(text in line for line in self.err)

    def exited_within(self, seconds):
        try:
            self.proc.wait(seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join()
        return "".join(self.err)


KINDS = [("sqlite", "write lock"), ("postgres", "table lock"),
         ("postgres", "down"), ("redis", "paused"), ("redis", "frozen")]
POOLS = ["threads", "async", "prefork"]
# Each kind and each pool meets every way to signal once.
SIGNALS = ["SIGTERM", "SIGINT", "SIGINT twice"]
CASES = [pytest.param(backend, kind, pool,
                      SIGNALS[(k + p) % len(SIGNALS)],
                      id=f"{kind}-{pool}-{SIGNALS[(k + p) % len(SIGNALS)]}")
         for k, (backend, kind) in enumerate(KINDS)
         for p, pool in enumerate(POOLS)]


@pytest.mark.parametrize("backend,kind,pool,how", CASES,
                         indirect=["backend"])
def test_a_stop_keeps_its_budget_whatever_the_store_is_doing(
        backend, kind, pool, how, store, tmp_path, own_redis, pg_to_stop):
    busy = Busy(kind, store, own_redis,
                pg_to_stop() if kind == "down" else None)
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(busy.store))
    task = app.hold_async if pool == "async" else app.hold
    # Two run at once in every pool and end a second apart; the others
    # still run when the stop's deadline comes (and are left behind).
    for secs in [0.3, 1.3] + [30] * (JOBS - 2):
        task.delay(log, secs)
    twice = how == "SIGINT twice"
    # A second Ctrl-C must end what one would have let run its budget.
    worker = Worker(busy.store, pool, 60 if twice else BUDGET)
    try:
        wait_for(lambda: ends(log) >= 1, 60, "a job to end")
        ended = ends(log)
        busy.begin()
        try:
            # The outcome of a job that ends now waits for the store.
            wait_for(lambda: ends(log) > ended or worker.proc.poll() is not None,
                     30, "a job to end while the store is busy")
            worker.proc.send_signal(
                signal.SIGTERM if how == "SIGTERM" else signal.SIGINT)
            if twice:
                wait_for(lambda: worker.said("stopping: no more claims"), 60,
                         "the stop to begin")
                worker.proc.send_signal(signal.SIGINT)
                limit = 1 + SLACK
            else:
                limit = BUDGET + 1 + SLACK
            exited = worker.exited_within(limit)
        finally:
            busy.end()
    finally:
        err = worker.end()
    assert exited, f"the stop outlasted {limit} s: {err[-3000:]}"
    assert worker.proc.returncode == (0 if how == "SIGTERM"
                                      else -signal.SIGINT), err[-3000:]
    assert "Fatal Python error" not in err

    # Nothing is lost: every job is done, waiting or Running for recovery,
    # and every job whose body ended but is not done is counted in the
    # error line (the store may still take a write it had not answered).
    stats = app.queue.native.stats()
    assert stats["dead"] == stats["cancelled"] == 0, stats
    assert stats["completed"] + stats["pending"] + stats["running"] == JOBS
    not_written = ends(log) - stats["completed"]
    named = re.search(r"the stop ended with (\d+) outcomes", err)
    if not_written > 0:
        assert named and int(named[1]) >= not_written, err[-3000:]
