"""A worker run from a test: the worker runs on the test's thread until
enough jobs have ended, watched from another thread that then asks it to
stop. A bounded wait for a condition while a worker process runs, and the
start of such a process (one of the apps beside this file)."""

import json
import logging
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import PG_URL, ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


def app_env(store, **extra):
    """The environment of an app process beside this file on `store` (its
    options as TOVRIN_TEST_STORE), with `extra` set over it. Its prefork
    children run this interpreter, whatever TOVRIN_PYTHON a test left."""
    env = dict(os.environ, TOVRIN_TEST_STORE=json.dumps(store),
               PYTHONPATH=os.pathsep.join([ROOT, HERE]))
    env.pop("TOVRIN_PYTHON", None)
    env.update(extra)
    return env


def start_app(app, store, *args, **extra):
    """Starts the app file `app` beside this file with `args`, in
    app_env(store, **extra); its stderr is piped. Its PostgreSQL
    connections carry the application name kept as `proc.pg_app`."""
    pg_app = f"tovrin-test-{uuid.uuid4().hex[:12]}"
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, app), *args],
                            env=app_env(store, PGAPPNAME=pg_app, **extra),
                            stderr=subprocess.PIPE, text=True)
    proc.pg_app = pg_app
    return proc


def run_app_until_ended(app, store, native, ids, *args, **extra):
    """Runs the app file `app` as a worker (start_app) until every job of
    `ids` has ended, then stops it with SIGTERM; the jobs' records."""
    proc = start_app(app, store, *args, **extra)
    try:
        wait_for(lambda: all(native.get_job(i).status in
                             ("complete", "dead", "cancelled") for i in ids),
                 240, "the worker to end every job", proc)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return [native.get_job(i) for i in ids]


def ended(n):
    """True of stats once `n` jobs have completed, died or been cancelled."""
    return lambda s: s["completed"] + s["dead"] + s["cancelled"] >= n


def run_until(queue, done, timeout=60.0, **kwargs):
    """Runs a worker until `done(stats)` holds and nothing runs (or the
    timeout passes), then stops it; returns the stats it ended with."""
    native = queue.native
    stop = threading.Event()

    def watch():
        deadline = time.monotonic() + timeout
        while not stop.is_set() and time.monotonic() < deadline:
            s = native.stats()
            if done(s) and s["running"] == 0:
                break
            stop.wait(0.02)
        native.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        queue.run_worker(**kwargs)
    finally:
        stop.set()
        watcher.join()
    return native.stats()


def eventually(predicate, timeout=60.0):
    """Polls `predicate` until it holds or `timeout` seconds pass; returns
    its last value. For a task that waits for the store (a test failure
    raised there would only fail the job)."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return predicate()
        time.sleep(0.01)
    return True


def a_whole_turn(native):
    """Returns once a scheduler turn of the worker running on `native`'s
    store began and ended after the call: a job that expires at once is
    cancelled by the maintenance that ends every turn (the timeout sweep
    among it), so two in a row span one turn whole."""
    import tovrin.serialization
    payload = tovrin.serialization.dumps_payload((), {})
    for _ in range(2):
        probe = native.enqueue("probe", payload, queue="probes",
                               expires=0.001)
        wait_for(lambda: native.get_job(probe.id).status == "cancelled", 60,
                 "an expired probe to be cancelled")


def wait_for(predicate, timeout, what, proc=None):
    """Polls `predicate` until it holds; fails the test after `timeout`
    seconds, with the stderr of the worker process `proc` (killed then),
    when one is given."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            detail = ""
            if proc is not None:
                # What the worker said explains why it made no progress.
                proc.kill()
                _, err = proc.communicate()
                detail = f"; worker exit {proc.returncode}, stderr: {err[-3000:]}"
            pytest.fail(f"timed out waiting for {what}{detail}")
        time.sleep(0.02)


def signal_when(proc, ready, what, *signals, timeout=120):
    """Waits until `ready` holds for the worker process `proc`, sends it
    `signals` in order and waits for its exit (killing it should the test
    fail first); when the first signal went (monotonic clock) and its
    stderr."""
    try:
        wait_for(ready, timeout, what, proc)
        sent = time.monotonic()
        for sig in signals:
            proc.send_signal(sig)
        _, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return sent, err


class FirstTime(threading.Thread):
    """Records when `predicate` first holds (`at`, on `clock`), polling
    until then or until halted."""

    def __init__(self, predicate, clock=time.time):
        super().__init__(daemon=True)
        self.predicate = predicate
        self.clock = clock
        self.at = None
        self.halt = threading.Event()
        self.start()

    def run(self):
        while not self.halt.is_set():
            if self.predicate():
                self.at = self.clock()
                return
            self.halt.wait(0.02)


class LogLine(logging.Handler):
    """Sets `seen` once a record whose text holds `text` reaches the logger
    `name` (INFO and up from then on, until `close`): a test waits for what
    the worker says instead of for a guessed time."""

    def __init__(self, text, name="_tovrin"):
        super().__init__(logging.INFO)
        self.text = text
        self.seen = threading.Event()
        self.logger = logging.getLogger(name)
        self.level_before = self.logger.level
        self.logger.setLevel(logging.INFO)
        self.logger.addHandler(self)

    def emit(self, record):
        if self.text in record.getMessage():
            self.seen.set()

    def close(self):
        self.logger.removeHandler(self)
        self.logger.setLevel(self.level_before)
        super().close()


def stop_outside_a_write(proc, store):
    """SIGSTOPs `proc` (started by start_app) at a moment it holds no write
    transaction. On SQLite a process stopped inside one keeps the file's
    only write lock, and no other process writes until it runs again; on
    PostgreSQL it keeps the rows it locked, and another worker's write of
    them waits for it: those stalls are the store's, not the one a test of
    reaping is about, so such a stop is undone and tried again. A SIGSTOP
    takes effect some time after it is sent (long on a busy machine): it
    returns once every thread of `proc` has stopped, so that nothing the
    caller does next is seen by a worker still running."""
    for _ in range(50):
        proc.send_signal(signal.SIGSTOP)
        wait_for(lambda: all_threads_stopped(proc.pid), 60,
                 "the worker to stop", proc)
        if store.get("backend") == "postgres":
            if not _pg_busy_sessions(proc.pg_app):
                return
        elif "db_path" not in store:
            return
        else:
            conn = sqlite3.connect(store["db_path"], timeout=2.0,
                                   isolation_level=None)
            try:
                conn.execute("BEGIN IMMEDIATE")
                conn.execute("ROLLBACK")
                return
            except sqlite3.OperationalError:
                pass
            finally:
                conn.close()
        proc.send_signal(signal.SIGCONT)
    pytest.fail("the worker held a write transaction at every stop")


def thread_states(pid):
    """The state letter of each thread of the process `pid` (/proc's: "T"
    stopped by a signal, "Z" a zombie...); none once the process is gone."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return []
    states = []
    for tid in threads:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
    return states


def all_threads_stopped(pid):
    """Whether every thread of the live process `pid` is stopped by a
    signal (a SIGSTOP reaches each thread only when it next runs)."""
    states = thread_states(pid)
    return bool(states) and all(state == "T" for state in states)


def _pg_busy_sessions(app):
    """How many sessions of the application `app` on the test PostgreSQL
    server are not idle (in a transaction, or running a statement)."""
    return int(psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
        f"'{app}' AND state IS DISTINCT FROM 'idle'").strip())


def psql(sql, url=None):
    """Runs `sql` as one transaction on the test PostgreSQL server (or the
    one at `url`), tried again when the server picked it to break a
    deadlock with a worker's own; returns what it printed (rows unaligned,
    no headers)."""
    for _ in range(5):
        done = subprocess.run(["psql", "-X", "-q", "-1", "-A", "-t", "-v",
                               "ON_ERROR_STOP=1", url or PG_URL, "-c", sql],
                              capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout
    pytest.fail(done.stderr)


class CpuShare:
    """What the machine gives one busy process of the test's own: a child
    spins through rounds of a fixed computation and writes, every 20 ms,
    the monotonic time and how many rounds it has done. A throughput
    measured in two stretches of one run is weighed by what this process
    got in each (the same on a steady machine; less in the stretch where
    the machine's other work grew). Stop it with finish()."""

    _SPIN = ("import sys, time\n"
             "out = open(sys.argv[1], 'w', buffering=1)\n"
             "n, last = 0, 0.0\n"
             "while True:\n"
             "    for _ in range(1000):\n"
             "        n += 1\n"
             "    now = time.monotonic()\n"
             "    if now - last >= 0.02:\n"
             "        out.write(f'{now} {n}\\n')\n"
             "        last = now\n")

    def __init__(self, path):
        self.path = str(path)
        self.proc = subprocess.Popen([sys.executable, "-c", self._SPIN,
                                      self.path])

    def finish(self):
        self.proc.kill()
        self.proc.wait()

    def rounds(self, start, end):
        """How many rounds the spinning child did from `start` to `end`
        (monotonic clock), to the nearest 20 ms."""
        marks = []
        with open(self.path) as f:
            for line in f:
                words = line.split()
                if len(words) == 2:
                    marks.append((float(words[0]), int(words[1])))

        def done_by(at):
            return max((n for t, n in marks if t <= at), default=0)
        return done_by(end) - done_by(start)


class SchedulingLag:
    """The machine's share of a timed stretch: while it runs, a thread of
    this process asks to wake every 5 ms and keeps how late it woke at
    worst. A bound on another process's work adds that much, the delay a
    loaded machine puts on any process's next step (an idle one: a
    millisecond or two), so that only the system's own lateness fails it.
    Use as a context manager; `worst` is read after it."""

    STEP = 0.005

    def __init__(self):
        self.worst = 0.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._done.is_set():
            asked = time.monotonic() + self.STEP
            time.sleep(self.STEP)
            self.worst = max(self.worst, time.monotonic() - asked)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        return False


class PreforkWorker:
    """A prefork stop_app worker of `children` children and a drain budget
    of `drain` seconds, logging at info level and up (with levels) to its
    stderr, which is read as it comes."""

    def __init__(self, store, children=1, drain=2, **env):
        self.proc = start_app("stop_app.py", store, "--prefork",
                              TOVRIN_TEST_THREADS=str(children),
                              TOVRIN_TEST_DRAIN=str(drain),
                              TOVRIN_TEST_LOG_INFO="1", **env)
        self.err = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def said(self, text):
        return any(text in line for line in list(self.err))

    def lines(self, pattern):
        """Its lines so far that hold a match of the regular expression."""
        import re
        return [line for line in list(self.err) if re.search(pattern, line)]

    def tail(self):
        return "".join(self.err[-60:])

    def end(self, *signals):
        """Sends each of `signals` (SIGTERM when none), waits for the
        process (two minutes at most, then kills it) and its stderr's
        reader; all it said."""
        if self.proc.poll() is None:
            for sig in signals or (signal.SIGTERM,):
                self.proc.send_signal(sig)
            try:
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(60)
        return "".join(self.err)

