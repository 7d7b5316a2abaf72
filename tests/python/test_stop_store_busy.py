"""A worker process stops within its budget whatever its store is doing:
another process holds SQLite's write lock or a PostgreSQL table lock, the
PostgreSQL server is down or the server processes serving the worker are
frozen, Redis is paused or its server frozen, each from before the signal,
with an outcome write already waiting for the store. SIGTERM and one Ctrl-C
end it within the budget and a second within a second, the last writes
included; the outcomes it could not write are named in its error line and
their jobs left for recovery, and no job is lost. The same holds for a
worker stopped while a store that does not answer holds its start."""

import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

import pytest

import stop_app
from conftest import PG_URL
from stop_app import ends
from worker_helpers import SchedulingLag, start_app, wait_for

BUDGET = 2
# What the stop may take past its budget, from the signal to run_worker's
# end: its last writes and their cancels, and a loaded machine's delays.
PAST_BUDGET = 1
# What a loaded machine may add to that for the process's exit; a stop that
# waits for the store takes 25 s and more (and fails the check of its run's
# time, however long the exit is waited for).
SLACK = 5
JOBS = 8
# What a worker stopped before it started logs.
STOPPING_EARLY = "stopping before the worker started"


def slack():
    """SLACK on this machine now: as many times longer as it has more
    runnable processes than cores (its interpreter's teardown and the
    reaping of its children get that share of a core)."""
    return SLACK * max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))


def psql_lines(sql):
    return subprocess.run(["psql", "-X", "-At", PG_URL, "-c", sql],
                          capture_output=True, text=True,
                          check=True).stdout.split()


def server_port(url):
    return int(re.search(r":(\d+)/", url)[1])


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def process_tree(pid):
    """`pid` and its descendants (a prefork worker's children)."""
    out, todo = [], [pid]
    while todo:
        out.append(todo.pop())
        todo.extend(children(out[-1]))
    return out


def _tcp_entries():
    """(local port, remote port, rx queue, inode) of each TCP socket."""
    out = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = fields[1], fields[2]
            rx = int(fields[4].split(":")[1], 16)
            out.append((int(local.rsplit(":", 1)[1], 16),
                        int(remote.rsplit(":", 1)[1], 16), rx,
                        int(fields[9])))
    return out


def client_ports(pid, port):
    """The local ports of the connections of `pid` and its descendants to
    the server on `port`, with the TCP table they were read from."""
    inodes = set()
    for p in process_tree(pid):
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(f"/proc/{p}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    entries = _tcp_entries()
    return {local for local, remote, _, inode in entries
            if inode in inodes and remote == port}, entries


def store_holds_a_call(pid, port):
    """Whether the server on `port` holds, unread, a request that the
    process `pid` sent it: the worker waits for a store that does not
    answer."""
    ours, entries = client_ports(pid, port)
    return any(local == port and remote in ours and rx > 0
               for local, remote, rx, _ in entries)


class Busy:
    """Keeps the store busy from begin() to end(); `store` opens it. The
    worker is the process `worker_pid`, set before begin()."""

    def __init__(self, kind, store, own_redis, own_pg):
        self.kind = kind
        self.store = store
        self.conn = self.psql = self.freezer = None
        self.worker_pid = None
        self.stopped = []
        self.freezing = threading.Event()
        if kind in ("paused", "frozen"):
            self.server = own_redis()
            self.store = {"backend": "redis", "db_url": self.server.url}
        elif kind == "down":
            self.server = own_pg
            self.store = {"backend": "postgres", "db_url": own_pg.url,
                          "schema": "s" + uuid.uuid4().hex[:12]}

    def port(self):
        return server_port(self.store["db_url"])

    def _freeze(self, postmaster):
        """SIGSTOPs the server processes of the worker's connections, those
        it opens later too, until end(); the postmaster runs on."""
        while not self.freezing.is_set():
            ours, _ = client_ports(self.worker_pid, self.port())
            for pid in children(postmaster):
                if pid in self.stopped:
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline") as f:
                        line = f.read()
                except OSError:
                    continue
                served = re.search(r"\((\d+)\)", line)
                if served and int(served[1]) in ours:
                    os.kill(pid, signal.SIGSTOP)
                    self.stopped.append(pid)
            self.freezing.wait(0.005)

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
        elif self.kind == "frozen backends":
            data = psql_lines("SHOW data_directory")[0]
            with open(os.path.join(data, "postmaster.pid")) as f:
                postmaster = int(f.readline())
            # A daemon: should end() never come, the test run still ends.
            self.freezer = threading.Thread(target=self._freeze,
                                            args=(postmaster,), daemon=True)
            self.freezer.start()
            wait_for(lambda: self.stopped, 30, "a server process to freeze")

    def end(self):
        # Whatever begin() got to is undone, should it have failed.
        if self.kind == "write lock" and self.conn is not None:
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
        if self.kind == "frozen backends" and self.freezer is not None:
            self.freezing.set()
            self.freezer.join()
        for pid in self.stopped:
            os.kill(pid, signal.SIGCONT)
        self.stopped = []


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

    def __init__(self, store, pool, drain, threads=2, **env):
        args = ["--prefork"] if pool == "prefork" else []
        self.proc = start_app("stop_app.py", store, *args,
                              TOVRIN_TEST_DRAIN=str(drain),
                              TOVRIN_TEST_LOG_INFO="1",
                              TOVRIN_TEST_THREADS=str(threads), **env)
        self.err = []
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def said(self, text):
        return any(text in line for line in self.err)

    def signal(self, how):
        """Sends SIGTERM or SIGINT; returns when (on the monotonic clock,
        which every process of the machine shares)."""
        sent = time.monotonic()
        self.proc.send_signal(
            signal.SIGTERM if how == "SIGTERM" else signal.SIGINT)
        return sent

    def run_took(self, since):
        """Seconds from `since` to the end of its run_worker call, or None
        when it has not said."""
        ended = stop_app.ended_at("".join(self.err))
        return None if ended is None else ended - since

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


def stop_and_wait(worker, how):
    """Stops `worker` as `how` says and waits for it to exit: when the
    signal that ends it went (the second of two Ctrl-Cs), the bound of its
    run from then, whether it exited within that and slack(), and the
    machine's own lateness meanwhile (SchedulingLag)."""
    with SchedulingLag() as lag:
        sent = worker.signal(how)
        if how == "SIGINT twice":
            wait_for(lambda: worker.said("stopping: no more claims"), 60,
                     "the stop to begin")
            sent = worker.signal("SIGINT")
            bound = PAST_BUDGET
        else:
            bound = BUDGET + PAST_BUDGET
        exited = worker.exited_within(bound + slack())
    return sent, bound, exited, lag


KINDS = [("sqlite", "write lock"), ("postgres", "table lock"),
         ("postgres", "down"), ("postgres", "frozen backends"),
         ("redis", "paused"), ("redis", "frozen")]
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
    # A second Ctrl-C must end what one would have let run its budget.
    worker = Worker(busy.store, pool, 60 if how == "SIGINT twice" else BUDGET)
    busy.worker_pid = worker.proc.pid
    try:
        # Both begun (a prefork child serves from its own hello, which may
        # come after the other's first job), so one ends while the store
        # is busy.
        wait_for(lambda: len(stop_app.attempts(log, "start")) >= 2
                 and ends(log) >= 1, 60, "a job to end")
        ended = ends(log)
        try:
            busy.begin()
            # The outcome of a job that ends now waits for the store.
            wait_for(lambda: ends(log) > ended or worker.proc.poll() is not None,
                     30, "a job to end while the store is busy")
            sent, bound, exited, lag = stop_and_wait(worker, how)
        finally:
            busy.end()
    finally:
        err = worker.end()
    assert exited, f"the stop outlasted {bound} s and slack: {err[-3000:]}"
    took = worker.run_took(sent)
    # Plus what the machine's load put on any process meanwhile.
    assert took is not None and took <= bound + lag.worst, \
        f"the stop took {took} s of {bound} + {lag.worst}: {err[-3000:]}"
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


# A store that does not answer from before run_worker: Redis frozen, or the
# server processes of the worker's PostgreSQL connections.
START_CASES = [
    pytest.param(backend, kind, how, drain, id=f"{backend}-{how}")
    for backend, kind in [("redis", "frozen"), ("postgres", "frozen backends")]
    for how, drain in [("SIGTERM", 10), ("SIGINT", 10), ("SIGINT twice", 60)]
]


@pytest.mark.parametrize("backend,kind,how,drain", START_CASES,
                         indirect=["backend"])
def test_a_stop_while_the_store_holds_the_start_keeps_its_budget(
        backend, kind, how, drain, store, tmp_path, own_redis):
    """The signal comes while run_worker waits for the store to take its
    registration: nothing has been claimed, so nothing is drained."""
    busy = Busy(kind, store, own_redis, None)
    app = stop_app.register(stop_app.make_queue(busy.store))
    log = str(tmp_path / "runs.log")
    for i in range(2):
        app.quick.delay(log, i)
    go = str(tmp_path / "go")
    worker = Worker(busy.store, "threads", drain,
                    TOVRIN_TEST_HOLD_START=go)
    busy.worker_pid = worker.proc.pid
    try:
        wait_for(lambda: worker.said(stop_app.BUILT), 60, "the queue",
                 worker.proc)
        try:
            busy.begin()
            open(go, "w").close()
            wait_for(lambda: store_holds_a_call(worker.proc.pid, busy.port()),
                     60, "the worker to wait for the store")
            sent = worker.signal(how)
            if how == "SIGINT twice":
                wait_for(lambda: worker.said(STOPPING_EARLY), 60,
                         "the stop to begin")
                worker.signal("SIGINT")
            # Nothing started, so the first signal ends the run at once:
            # its drain budget is never waited out.
            bound = PAST_BUDGET
            exited = worker.exited_within(bound + slack())
        finally:
            busy.end()
    finally:
        err = worker.end()
    assert exited, f"the stop outlasted {bound} s and slack: {err[-3000:]}"
    took = worker.run_took(sent)
    assert took is not None and took <= bound, \
        f"the stop took {took} s of {bound}: {err[-3000:]}"
    assert worker.proc.returncode == (0 if how == "SIGTERM"
                                      else -signal.SIGINT), err[-3000:]
    # It claimed nothing.
    stats = app.queue.native.stats()
    assert stats["pending"] == 2 and stats["running"] == 0, stats


def noted(log, kind):
    """The ids of the jobs of `hold_job` whose lines of `kind` ("began",
    "ended") are in `log`."""
    return {words[1] for words in stop_app.logged(log) if words[0] == kind}


def named(err, what):
    """The job ids the stop's line about the `what` ("outcomes",
    "give-backs of unstarted jobs") the store had not taken names."""
    found = re.search(rf"the stop ended with \d+ {what} the store had not "
                      r"taken; those jobs are left Running for recovery: "
                      r"(.*)", err)
    return set(found[1].strip().split(", ")) if found else set()


def left_unstarted(err):
    """The job ids the stop's line about the jobs it left unstarted (their
    give-back refused, their claims marked so) names."""
    found = re.search(r"the stop left \d+ jobs? Running unstarted, .*?: (.*)",
                      err)
    return set(found[1].strip().split(", ")) if found else set()


@pytest.mark.only_backends("postgres")
@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT twice"])
def test_a_prefork_stop_under_a_table_lock_charges_no_job_that_never_ran(
        backend, store, tmp_path, how):
    """A job a prefork child takes while another connection holds a table
    lock starts at once, and the stop that follows, under that lock, names
    no job whose body never ran among the outcomes it could not write.

    The child used to read the job's stored cancel flag before it started
    the body. Under the lock that read waited, so the jobs the children
    took from the worker's waiting jobs never started; at the stop's
    deadline the children were killed with them, and each was reported as
    died while running, an attempt charged (dead, with no retries left)
    that never ran."""
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    for _ in range(30):
        app.hold_job.delay(log, 0.5)
    twice = how == "SIGINT twice"
    # Claims far ahead in batches of 2: 2 jobs wait in the worker for the
    # next free child.
    worker = Worker(store, "prefork", 60 if twice else BUDGET,
                    TOVRIN_TEST_BATCH="2", TOVRIN_TEST_CLAIM_AHEAD_MS="10000")
    busy = Busy("table lock", store, None, None)
    try:
        wait_for(lambda: len(noted(log, "ended")) >= 2
                 and app.queue.native.stats()["running"] >= 4, 60,
                 "jobs claimed ahead of the children")
        # Read before the lock: a start while it is taken counts.
        began = len(noted(log, "began"))
        try:
            busy.begin()
            # The children end what they run and take the waiting jobs.
            wait_for(lambda: len(noted(log, "began")) >= began + 2, 30,
                     "the jobs the children took under the lock to start")
            worker.signal(how)
            if twice:
                wait_for(lambda: worker.said("stopping: no more claims"), 60,
                         "the stop to begin")
                worker.signal("SIGINT")
            exited = worker.exited_within(BUDGET + 1 + slack())
        finally:
            busy.end()
    finally:
        err = worker.end()
    assert exited, f"the stop outlasted its budget: {err[-3000:]}"
    began = noted(log, "began")
    assert not named(err, "outcomes") - began, err[-3000:]
    # What the stop holds unstarted it names as not given back, never as
    # an attempt.
    running = {job.id for job in app.queue.native.list_jobs(status="running")}
    unstarted = named(err, "give-backs of unstarted jobs") | left_unstarted(err)
    assert not running - began - unstarted, err[-3000:]


# Busy loops the many-children stop runs beside: 16 asked by hand
# (TOVRIN_TEST_BUSY_LOOPS=16); none in the suite, whose other backends'
# runs keep the machine busy already.
BUSY_LOOPS = int(os.environ.get("TOVRIN_TEST_BUSY_LOOPS", "0"))


def spin():
    """A process that keeps a CPU busy until it is killed, for two minutes
    at most: another program on the machine, in a session of its own."""
    return subprocess.Popen(
        [sys.executable, "-c",
         "import time\nend = time.monotonic() + 120\n"
         "while time.monotonic() < end: pass"],
        start_new_session=True)


@pytest.mark.only_backends("postgres")
@pytest.mark.parametrize("children", [16, 32])
@pytest.mark.parametrize("how", SIGNALS)
def test_a_stop_of_many_prefork_children_keeps_its_budget(
        backend, store, tmp_path, children, how):
    """A prefork pool of many children, every one busy with a task that
    outlasts the drain, stops within its budget (within a second of a
    second Ctrl-C) while another connection holds a table lock and other
    processes keep the CPUs busy: its children are told at once,
    and those still running at the deadline are ended together, not one
    after another."""
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    # One job ends before the lock, one while the store is locked (its
    # outcome waits for the store); the others run past the deadline.
    for secs in [0.3, 10] + [30] * (children - 2):
        app.hold.delay(log, secs)
    # The stop's own allowances past its deadline (the cancels of the
    # statements the lock holds, then the last writes), half a second
    # together elsewhere, are cut here to a tenth of a second, so that
    # the second past the budget is the machine's: the hand-offs between
    # some forty threads and the deaths of the children, which a busy
    # machine stretches.
    worker = Worker(store, "prefork", 60 if how == "SIGINT twice" else BUDGET,
                    threads=children, TOVRIN_TEST_CANCEL_GRACE_MS="50",
                    TOVRIN_TEST_LAST_WRITES_MS="50")
    busy = Busy("table lock", store, None, None)
    spinning = []
    try:
        wait_for(lambda: len(stop_app.attempts(log, "start")) >= children
                 and ends(log) >= 1, 120, "every child to take a job")
        spinning = [spin() for _ in range(BUSY_LOOPS)]
        try:
            busy.begin()
            wait_for(lambda: ends(log) >= 2, 30,
                     "a job to end while the store is locked")
            sent, bound, exited, lag = stop_and_wait(worker, how)
        finally:
            busy.end()
    finally:
        for p in spinning:
            p.kill()
        for p in spinning:
            p.wait()
        err = worker.end()
    assert exited, f"the stop outlasted {bound} s and slack: {err[-3000:]}"
    took = worker.run_took(sent)
    assert took is not None and took <= bound + lag.worst, \
        f"the stop took {took} s of {bound} + {lag.worst}: {err[-3000:]}"
    assert worker.proc.returncode == (0 if how == "SIGTERM"
                                      else -signal.SIGINT), err[-3000:]
    # Nothing is lost: the jobs killed at the deadline wait for recovery.
    stats = app.queue.native.stats()
    assert stats["dead"] == stats["cancelled"] == 0, stats
    assert stats["completed"] + stats["pending"] + stats["running"] \
        == children, stats
