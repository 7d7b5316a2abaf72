"""A redis-server of a test's own, for the tests that change a server's
settings, restart it, kill its connections or watch its every client (the
run's shared server serves other tests at the same time). conftest's
`own_redis` fixture starts them. A Pinger is another client of such a
server, which notes how long each of its PINGs waited; a Watch holds the
steps of a test to what bounded work makes the Pinger wait (conftest's
`watch` fixture makes one on a server of the test's own)."""

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import time

from worker_helpers import wait_for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """A redis-server of this test's own, on loopback, without persistence;
    `args` are extra configuration options."""

    def __init__(self, workdir, args):
        self.exe = shutil.which("redis-server")
        self.port = free_port()
        self.workdir = workdir
        self.args = list(args)
        self.url = f"redis://127.0.0.1:{self.port}/0"
        self.proc = None

    def cli(self, *args):
        return subprocess.run(
            ["redis-cli", "-p", str(self.port), *args],
            capture_output=True, text=True).stdout

    def start(self):
        self.proc = subprocess.Popen(
            [self.exe, "--bind", "127.0.0.1", "--port", str(self.port),
             "--save", "", "--appendonly", "no", "--dir", str(self.workdir),
             *self.args],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A server with a password answers NOAUTH.
        wait_for(lambda: self.cli("PING").split()[:1] in (["PONG"],
                                                           ["NOAUTH"]),
                 30, "redis-server to answer")

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(30)
            self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def clients(self):
        """Connections the server holds, this check's own left out."""
        return len(self.cli("CLIENT", "LIST").splitlines()) - 1

    def info(self, section, key):
        """A number of the server's INFO `section`."""
        return int(self.cli("INFO", section).split(f"{key}:")[1].split()[0])

    def slow_log(self):
        """The commands of the slow log: (name, seconds it ran, its
        arguments as logged), newest first."""
        entries = json.loads(self.cli("--json", "SLOWLOG", "GET", "1000"))
        return [(e[3][0], e[2] / 1e6, e[3][1:]) for e in entries]


def above_the_load(pid):
    """Runs process `pid` before the machine's other work where this test
    may say so (as root): what it then measures of the server is the
    server's doing, not the scheduler's."""
    try:
        os.setpriority(os.PRIO_PROCESS, pid, -10)
    except PermissionError:
        pass


# The pinging client's own process: it notes each PING's send time and
# wait (monotonic seconds) a line at a time.
_PINGER = """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
answers = s.makefile("rb")
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        sent = time.monotonic()
        s.sendall(b"PING\\r\\n")
        if answers.readline() != b"+PONG\\r\\n":
            break
        log.write(f"{sent} {time.monotonic() - sent}\\n")
        time.sleep(0.02)
"""


class Pinger:
    """Another client of a server, in a process of its own (nothing this
    process holds, its GIL among them, delays it): it sends PING every
    20 ms and notes when each went out and how long its answer took in
    `log`, in monotonic seconds (one clock for every process)."""

    def __init__(self, port, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, "-c", _PINGER,
                                      str(port), log])

    def pings(self):
        """(sent, waited) of every PING answered so far."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = f.read().split("\n")[:-1]  # the last may be half-written
        return [tuple(float(v) for v in line.split()) for line in lines]

    def answered(self):
        return len(self.pings())

    def worst(self, since, until):
        """The longest wait of a PING waiting at any time from `since` to
        `until` (one sent before `until` is waited for)."""
        wait_for(lambda: any(s > until for s, _ in self.pings()), 120,
                 "a PING sent after the span to be answered")
        return max((w for s, w in self.pings()
                    if s <= until and s + w >= since), default=0.0)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


# How much longer than in the quiet phase any client may wait for one
# command during a step.
HELD = 0.5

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

    def bound(self):
        """How long a client may wait for one command during a step: HELD
        beyond the worst wait of bounded work so far."""
        return max(self.allowed) + HELD

    def check(self):
        """After the last step, a quiet phase; then no PING of any step
        waited HELD longer than bounded work made it wait."""
        self.quiet()
        bound = self.bound()
        held = [s for s in self.steps if s[1] > bound]
        assert not held, (bound, self.allowed, held)

    def close(self):
        self.pinger.stop()
