"""A redis-server of a test's own, for the tests that change a server's
settings, restart it or kill its connections (the run's shared server
serves other tests at the same time). conftest's `own_redis` fixture
starts them."""

import shutil
import socket
import subprocess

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
