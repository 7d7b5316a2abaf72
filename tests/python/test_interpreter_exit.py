"""A process whose main thread returns while another thread is inside a
queue call exits cleanly (exit code 0), whatever that thread was doing:
daemon threads' calls and worker runs come back for the GIL while the
interpreter finalises, and may still run when the process ends."""

import os
import subprocess
import sys

import pytest

from worker_helpers import HERE, app_env

APP = os.path.join(HERE, "exit_app.py")


@pytest.mark.parametrize("scenario",
                         ["calls", "batch", "atexit", "worker", "prefork"])
def test_the_process_exits_cleanly_with_a_thread_inside_a_queue_call(
        store, scenario, tmp_path):
    done = subprocess.run([sys.executable, APP, scenario,
                           str(tmp_path / "log")],
                          env=app_env(store), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "FATAL" not in done.stderr, done.stderr[-3000:]
    assert "returning" in done.stdout
    if scenario == "atexit":
        assert "atexit ok" in done.stdout
