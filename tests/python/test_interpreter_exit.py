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


# How many processes a scenario runs: the exit of the hooks scenario lands
# in a hook (or an event, or a look at the signals) most of the time, not
# always.
@pytest.mark.parametrize("scenario, launches",
                         [("calls", 1), ("batch", 1), ("atexit", 1),
                          ("worker", 1), ("prefork", 1), ("hooks", 10)])
def test_the_process_exits_cleanly_with_a_thread_inside_a_queue_call(
        store, scenario, launches, tmp_path):
    # The launches share the store: the jobs an earlier one left behind
    # only add to the work.
    for launch in range(launches):
        done = subprocess.run([sys.executable, APP, scenario,
                               str(tmp_path / f"log{launch}")],
                              env=app_env(store), capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, (launch, done.stderr[-3000:])
        assert "FATAL" not in done.stderr, (launch, done.stderr[-3000:])
        assert "returning" in done.stdout
        if scenario == "atexit":
            assert "atexit ok" in done.stdout
