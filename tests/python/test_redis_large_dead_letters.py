"""A large dead letter on Redis beside the other clients of the server: its
move, the listings, its retry, and the keyed enqueues of a large new job.
Each held every client of the server for seconds: the move sized the
whole dead letter in one command, the listings read each dead letter whole
(216 MB of text for a 60 MB payload they do not return), the retry read it
whole and sent it back as one script argument, and a debounced or unique
enqueue sent a new job's document as one. Another client PINGs the
server every 20 ms all along: during each step none of its PINGs waits
more than half a second beyond what bounded work made it wait in the same
test (the plain enqueue of the large job, the server copying pieces of
4 MiB), nor does the server's slow log show a command that ran half a
second longer than such a piece.
Each test runs a redis-server of its own."""

import contextlib
import hashlib
import os
import signal
import subprocess
import time

import pytest

import stop_app
import tovrin._tovrin as native
from redis_server import Pinger, above_the_load
from worker_helpers import start_app, wait_for

LARGE = 60 << 20
# How much longer than in the quiet phase any client may wait for one
# command during a step.
HELD = 0.5
# A listing sends the fields it lists, never the payload (a document of
# about 216 MB here).
LISTED_BYTES = 1 << 20


# The bounded work of a step: the server copies a piece of 4 MiB from one
# long string into another, one command after another, each piece from the
# next place of the 64 MiB they hold.
FILL = "redis.call('SET', KEYS[1], string.rep('7', 64 * 1048576))"
COPY = """
local at = redis.call('INCR', KEYS[3]) % 16 * 4194304
redis.call('SETRANGE', KEYS[2], at,
           redis.call('GETRANGE', KEYS[1], at, at + 4194303))
"""
CALIBRATE = ["calibrate:from", "calibrate:to", "calibrate:at"]


def is_piece(command):
    """Whether a slow-log entry is the system copying one piece into a
    building key (a script whose first key is one)."""
    name, _, args = command
    return (name in ("EVAL", "EVALSHA") and len(args) > 2
            and args[2].startswith("tovrin:building:"))


class Watch:
    """The server's other client and its slow log over the steps of a
    test, held to what the machine's load makes bounded work cost in the
    same test: quiet phases (before the first step and after the last)
    while the server copies one piece of 4 MiB after another for a client
    of the test's own, and the plain enqueue of the large job (the server
    fills a long argument as it comes)."""

    def __init__(self, server, pings):
        self.server = server
        server.cli("CONFIG", "SET", "slowlog-log-slower-than", "100000")
        self.pinger = Pinger(server.port, pings)
        # On a loaded machine a PING could wait a second for the scheduler
        # alone, in a step as in a quiet phase.
        above_the_load(server.proc.pid)
        above_the_load(self.pinger.proc.pid)
        self.allowed = []  # the worst PING waits of bounded work
        self.pieces = []  # the longest piece copies
        self.steps = []  # (name, worst PING wait, slow log)

    def quiet(self, pings=200):
        """A quiet phase of `pings` PINGs."""
        for key in CALIBRATE[:2]:
            self.server.cli("EVAL", FILL, "1", key)
        self.server.cli("SLOWLOG", "RESET")
        copies = subprocess.Popen(
            ["redis-cli", "-p", str(self.server.port), "-r", "100000000",
             "EVAL", COPY, "3", *CALIBRATE], stdout=subprocess.DEVNULL)
        try:
            since, n = time.monotonic(), self.pinger.answered()
            wait_for(lambda: self.pinger.answered() >= n + pings, 120,
                     "the quiet phase's PINGs")
            self.allowed.append(self.pinger.worst(since, time.monotonic()))
        finally:
            copies.terminate()
            copies.wait()
        self.pieces.append(max((c[1] for c in self.server.slow_log()),
                               default=0.0))
        self.server.cli("DEL", *CALIBRATE)

    @contextlib.contextmanager
    def measured(self):
        """Yields a dict that gets, when the block ends, the bytes the
        server sent meanwhile ("sent"), the worst PING wait ("held") and
        the slow log ("slow")."""
        self.server.cli("SLOWLOG", "RESET")
        sent = self.server.info("stats", "total_net_output_bytes")
        since = time.monotonic()
        out = {}
        yield out
        until = time.monotonic()
        out["sent"] = self.server.info("stats",
                                       "total_net_output_bytes") - sent
        out["held"] = self.pinger.worst(since, until)
        out["slow"] = self.server.slow_log()

    @contextlib.contextmanager
    def baseline(self):
        """Work the system does beside any client anyway: the steps may hold
        the PINGs as long."""
        with self.measured() as out:
            yield
        self.allowed.append(out["held"])

    @contextlib.contextmanager
    def step(self, name):
        """A step, after a quiet phase: no command of the server's slow log
        runs HELD longer than the longest piece copy, the quiet phases' or
        the step's own (the system fills a building key 4 MiB a command;
        the load may grow between a quiet phase and the step). Yields the
        measured dict."""
        with self.measured() as out:
            yield out
        slow = [c[:2] for c in out["slow"]]
        self.steps.append((name, out["held"], slow))
        own_pieces = [c[1] for c in out["slow"] if is_piece(c)]
        bound = max(self.pieces + own_pieces) + HELD
        assert not [c for c in slow if c[1] > bound], (name, bound, slow)

    def check(self):
        """After the last step, a quiet phase; then no PING of any step
        waited HELD longer than bounded work made it wait."""
        self.quiet()
        bound = max(self.allowed) + HELD
        held = [s for s in self.steps if s[1] > bound]
        assert not held, (bound, self.allowed, held)

    def close(self):
        self.pinger.stop()


@pytest.fixture
def watch(own_redis, tmp_path):
    w = Watch(own_redis(), str(tmp_path / "pings.log"))
    yield w
    w.close()


def began(log, job_id):
    return [w for w in stop_app.logged(log)
            if w[:2] == ["began", job_id]]


def dead_letters_stored(server):
    return int(server.cli("ZCARD", "tovrin:dlq:all"))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def building_keys(server):
    return server.cli("--scan", "--pattern", "tovrin:building:*").split()


def test_a_large_dead_letter_holds_no_client_of_the_server(watch, tmp_path):
    server = watch.server
    store = {"backend": "redis", "db_url": server.url}
    log, go = str(tmp_path / "runs.log"), str(tmp_path / "go")
    app = stop_app.register(stop_app.make_queue(store))
    queue = app.queue.native
    data = os.urandom(LARGE)
    # The worker opens its queue after the quiet phase, whose copies of
    # 64 MiB keys a loaded machine stretches to many seconds.
    watch.quiet()
    proc = start_app("stop_app.py", store)
    try:
        with watch.baseline():
            big = app.carry_dead.delay(log, data, go)
        wait_for(lambda: began(log, big.id), 300, "the large job to start",
                 proc)

        with watch.step("the move"):
            open(go, "w").close()
            wait_for(lambda: dead_letters_stored(server) == 1, 300,
                     "the dead letter", proc)

        with watch.step("dead_letters") as listed:
            entries = queue.dead_letters(limit=10)
        assert listed["sent"] < LISTED_BYTES, listed
        with watch.step("dead_letters_by_task") as by_task_listed:
            by_task = queue.dead_letters_by_task("carry_dead", limit=10)
        assert by_task_listed["sent"] < LISTED_BYTES, by_task_listed
        [entry] = entries
        assert (entry["original_job_id"], entry["task_name"]) == (
            big.id, "carry_dead")
        assert f"a payload of {LARGE} bytes fails" in entry["error"], entry
        assert [e["id"] for e in by_task] == [entry["id"]]

        with watch.step("retry_dead"):
            again = queue.retry_dead(entry["id"])
        # The job made from the dead letter runs once with the same bytes,
        # and dies again.
        wait_for(lambda: int(server.cli(
            "EXISTS", f"tovrin:archived:{again}")) == 1, 300,
            "the retried job to end", proc)
        watch.check()
    finally:
        stop(proc)
    runs = began(log, again)
    assert len(runs) == 1, runs
    assert runs[0][3:] == [str(LARGE), hashlib.sha256(data).hexdigest()]
    assert dead_letters_stored(server) == 1
    assert building_keys(server) == []


@pytest.mark.parametrize("key", ["debounce", "unique"])
def test_a_keyed_enqueue_of_a_large_new_job_holds_no_client(watch, key):
    server = watch.server
    queue = native.PyQueue(backend="redis", db_url=server.url)
    data = os.urandom(LARGE)
    options = ({"debounce_key": "k", "debounce_window_ms": 60_000,
                "debounce_max_wait_ms": 60_000}
               if key == "debounce" else {"unique_key": "k"})
    watch.quiet()
    with watch.baseline():
        queue.enqueue("carry", data)
    with watch.step(f"a {key} enqueue"):
        job = queue.enqueue("carry", data, **options)
    watch.check()
    assert queue.get_job(job.id).payload_bytes == data
    assert building_keys(server) == []
