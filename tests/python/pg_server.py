"""A PostgreSQL server of a test's own, for the tests that stop it (the
run's shared server serves other tests at the same time). It runs as the
`postgres` user, as the server refuses root, with its data in a folder of
its own under /tmp that the user can reach."""

import glob
import os
import shutil
import subprocess
import tempfile

from redis_server import free_port


def server_bin():
    """The newest server's bin folder, or None when none is installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    return os.path.dirname(found[-1]) if found else None


class PgServer:
    def __init__(self):
        self.bin = server_bin()
        self.dir = tempfile.mkdtemp(prefix="tovrin-pg-")
        os.chmod(self.dir, 0o755)
        shutil.chown(self.dir, "postgres")
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/postgres"
        self._as_postgres(os.path.join(self.bin, "initdb"), "-D", self.data,
                          "-U", "postgres", "--auth=trust")

    def _as_postgres(self, *argv):
        subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _pg_ctl(self, *args):
        self._as_postgres(os.path.join(self.bin, "pg_ctl"), "-D", self.data,
                          "-w", *args)

    def start(self):
        self._pg_ctl("-l", os.path.join(self.dir, "log"), "-o",
                     f"-p {self.port} -c listen_addresses=127.0.0.1 "
                     f"-k {self.dir} -c fsync=off", "start")

    def stop(self):
        self._pg_ctl("-m", "fast", "stop")

    def restart(self):
        """Ends every session and starts again with the same options."""
        self._pg_ctl("-l", os.path.join(self.dir, "log"), "-m", "fast",
                     "restart")

    def remove(self):
        subprocess.run(["runuser", "-u", "postgres", "--",
                        os.path.join(self.bin, "pg_ctl"), "-D", self.data,
                        "-m", "immediate", "-w", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)
