"""A redis-server of a test's own, for the tests that change a server's
settings, restart it, kill its connections or watch its every client (the
run's shared server serves other tests at the same time). conftest's
`own_redis` fixture starts them. A Pinger is another client of such a
server, which notes how long each of its PINGs waited."""

import json
import os
import shutil
import socket
import subprocess
import sys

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
