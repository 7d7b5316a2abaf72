"""The full-disk test hook of the SQLite store: in a process started with
TOVRIN_TEST_HOOKS and TOVRIN_TEST_FULL_DISK_FLAG set, every write is
refused as a full disk refuses it while the flag file exists, reads keep
working, and writes go through again once the file is gone. The process
tests of workers facing a full disk run their worker that way."""

import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Run in a child: the hook reads its variables once, at the process's
# first write. Prints what each step answered, as JSON.
CHILD = r"""
import json, os, sys
sys.path.insert(0, sys.argv[2])
import tovrin

flag = os.environ["TOVRIN_TEST_FULL_DISK_FLAG"]
queue = tovrin.Queue(sys.argv[1])

@queue.task(name="noop")
def noop():
    pass

out = {}
before = noop.delay()

def refusal(write):
    try:
        write()
    except RuntimeError as e:
        return {"text": str(e), "transient": getattr(e, "tovrin_transient", False)}
    return None

open(flag, "w").close()
out["enqueue"] = refusal(noop.delay)
out["progress"] = refusal(lambda: queue.native.update_progress(before.id, 50))
job = queue.native.get_job(before.id)
out["read"] = [job.status, job.progress]
os.remove(flag)
after = noop.delay()
out["after"] = queue.native.get_job(after.id).status
out["stats_pending"] = queue.native.stats()["pending"]
print(json.dumps(out))
"""


def run_child(tmp_path, **env):
    flag = str(tmp_path / "disk-full")
    child_env = dict(os.environ, TOVRIN_TEST_FULL_DISK_FLAG=flag, **env)
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "q.db"), ROOT],
        env=child_env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_writes_are_refused_as_a_full_disk_while_the_flag_exists(tmp_path):
    out = run_child(tmp_path, TOVRIN_TEST_HOOKS="1")
    refused = {"text": "storage error: database or disk is full",
               "transient": True}
    # A write transaction (the enqueue) and a write statement outside one
    # (the progress update) alike.
    assert out["enqueue"] == refused
    assert out["progress"] == refused
    assert out["read"] == ["pending", None]
    assert out["after"] == "pending"
    assert out["stats_pending"] == 2


@pytest.mark.parametrize("hooks", ["", "0"])
def test_the_flag_alone_changes_nothing(tmp_path, hooks):
    out = run_child(tmp_path, TOVRIN_TEST_HOOKS=hooks)
    assert out["enqueue"] is None
    assert out["progress"] is None
    assert out["read"] == ["pending", 50]
    assert out["stats_pending"] == 3
