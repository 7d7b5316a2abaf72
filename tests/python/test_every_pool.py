"""What a task gets and leaves behind, alike in the in-process pool and in
prefork children whose application is a tovrin.Queue or a dict of
functions: the whole text of an error that UTF-8 cannot carry as it is, a
periodic job without arguments, and cancel requests from this process and
from another (progress and task-log lines: test_prefork.py). And the test apps the
children load open no store when a test imports them."""

import json
import os
import subprocess
import sys

import pytest

import tovrin
import tovrin._tovrin as native

import prefork_helpers
import prefork_pool_app
from conftest import ROOT
from prefork_helpers import wait_for

HERE = os.path.dirname(os.path.abspath(__file__))

# How a test's worker runs its jobs: in this process, or in prefork
# children that load the app as a Queue or as a dict of functions.
POOLS = {"in_process": None, "prefork": "prefork_pool_app:queue",
         "prefork_dict_app": "prefork_pool_app:tasks"}


@pytest.fixture
def q(store, monkeypatch):
    # The children run this interpreter, import the app from here and open
    # the worker's store.
    monkeypatch.delenv("TOVRIN_PYTHON", raising=False)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([ROOT, HERE]))
    monkeypatch.setenv("PREFORK_TEST_STORE", json.dumps(store))
    queue = tovrin.Queue(**store, workers=2, scheduler_poll_interval_ms=5,
                         scheduler_batch_size=16)
    return prefork_pool_app.register(queue)


def run_while(q, pool, watch):
    """Runs a worker of `pool` on this thread until `watch()` returns."""
    app = POOLS[pool]
    if app is None:
        prefork_helpers.run_worker_while(q, watch)
    else:
        prefork_helpers.run_while(q, watch, app_path=app)


def ended(q, n):
    s = q.native.stats()
    return s["completed"] + s["dead"] + s["cancelled"] >= n and s["running"] == 0


@pytest.mark.parametrize("task", ["fail_with", "afail_with"])
@pytest.mark.parametrize("pool", POOLS)
def test_an_error_text_keeps_what_utf8_cannot_carry(q, pool, task):
    # A message with a lone surrogate, as a path decoded with
    # surrogateescape holds.
    job = q._tasks[task].delay("bad \udcff byte")
    run_while(q, pool, lambda: wait_for(lambda: ended(q, 1)))
    escaped = "ValueError: bad \\udcff byte"
    assert q.native.get_job(job.id).status == "dead"
    assert escaped in q.native.get_job(job.id).error
    (attempt,) = q.native.get_job_errors(job.id)
    assert escaped in attempt["error"]
    (entry,) = q.native.dead_letters()
    assert escaped in entry["error"]


@pytest.mark.parametrize("task", ["args_seen", "aargs_seen"])
@pytest.mark.parametrize("pool", POOLS)
def test_a_periodic_task_registered_without_args_runs_with_none(q, pool, task):
    q.native.register_periodic("every-second", task, "* * * * * *")

    def one_done():
        assert wait_for(lambda: q.native.stats()["completed"] >= 1)
        q.native.delete_periodic("every-second")

    run_while(q, pool, one_done)
    done = [j for j in q.native.list_jobs(status="complete") if j.task_name == task]
    assert done and all(q.result(j.id) == ((), {}) for j in done)
    assert q.native.stats()["dead"] == 0 and q.native.stats()["failed"] == 0


@pytest.mark.parametrize("task", ["wait_for_cancel", "await_cancel"])
@pytest.mark.parametrize("pool, asked_by", [
    ("in_process", "this process"),
    ("in_process", "another process"),
    ("prefork", "another process"),
    ("prefork_dict_app", "this process"),
])
def test_a_cancel_request_reaches_the_running_task(q, tmp_path, store, pool,
                                                   asked_by, task):
    started = str(tmp_path / "started")
    job = q._tasks[task].delay(started)
    # Another process's queue object: only the stored flag reaches the task.
    asker = q.native if asked_by == "this process" else native.PyQueue(**store)

    def cancel_it():
        assert wait_for(lambda: os.path.exists(started))
        assert asker.request_cancel(job.id)
        assert wait_for(lambda: ended(q, 1), timeout=30)

    run_while(q, pool, cancel_it)
    assert q.native.get_job(job.id).status == "cancelled"


def test_importing_the_apps_opens_no_store(tmp_path):
    """The tests import the children's apps for register(); only reading
    `queue`, as a child does, opens the store."""
    env = {k: v for k, v in os.environ.items() if k != "PREFORK_TEST_STORE"}
    env["PYTHONPATH"] = os.pathsep.join([ROOT, HERE])
    imports = "import prefork_pool_app, prefork_steps_app"
    subprocess.run([sys.executable, "-c", imports], cwd=tmp_path, env=env,
                   check=True)
    assert not (tmp_path / ".tovrin").exists()
    subprocess.run([sys.executable, "-c", imports + "; prefork_pool_app.queue"],
                   cwd=tmp_path, env=env, check=True)
    assert (tmp_path / ".tovrin" / "prefork-pool.db").exists()
