"""What a task gets and leaves behind, alike in the in-process pool and in
prefork children whose application is a tovrin.Queue or a dict of
functions: the whole text of an error that UTF-8 cannot carry as it is,
the two ends of one too long to keep whole, a periodic job without
arguments, and cancel requests from this process and from another
(progress and task-log lines: test_prefork.py). And the test apps the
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


@pytest.mark.parametrize("pool, task", [
    ("in_process", "fail_with"), ("in_process", "afail_with"),
    ("prefork", "fail_with"), ("prefork_dict_app", "fail_with")])
def test_an_error_text_longer_than_its_bound_keeps_both_ends(q, pool, task):
    # 1.2 MB of characters of 1 to 4 bytes: no store need take more than
    # the bound, and no cut may split a character.
    message = "\u00e9\u20ac\U0001f600a" * 120_000
    job = q._tasks[task].delay(message)
    run_while(q, pool, lambda: wait_for(lambda: ended(q, 1)))
    stored = q.native.get_job(job.id)
    assert stored.status == "dead"
    (attempt,) = q.native.get_job_errors(job.id)
    (entry,) = q.native.dead_letters()
    # Booleans, so that a failure does not print megabytes.
    for text in (stored.error, attempt["error"], entry["error"]):
        size = len(text.encode())
        assert size <= 8192
        head = text.startswith("Traceback (most recent call last):")
        tail = text.endswith(message[-1000:] + "\n")
        marked = " bytes cut ...]" in text
        whole_characters = "\ufffd" not in text
        assert (head, tail, marked, whole_characters) == (True,) * 4


def psql(store, sql):
    return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v",
                           "ON_ERROR_STOP=1", store["db_url"], "-c", sql],
                          check=True, capture_output=True, text=True).stdout


@pytest.mark.only_backends("postgres")
@pytest.mark.parametrize("pool", POOLS)
def test_a_connection_killed_under_a_report_fails_no_task_and_loses_no_line(
        q, store, pool):
    """The server ends the session that writes the job's first progress
    value and the one that writes its first task-log line (as
    pg_terminate_backend does to a connection): each write is made again
    on a new connection, and the task never sees the fault. The child of
    a Queue app writes them itself; the worker writes those of a dict
    app's child."""
    schema = store["schema"]
    kill_first = """
        CREATE SEQUENCE "{s}".{name}_writes;
        CREATE FUNCTION "{s}".kill_first_{name}() RETURNS trigger
        LANGUAGE plpgsql AS $$ BEGIN
          IF nextval('"{s}".{name}_writes') = 1 THEN
            PERFORM pg_terminate_backend(pg_backend_pid());
          END IF;
          RETURN NEW;
        END $$;
        CREATE TRIGGER kill_first_{name} BEFORE {event} FOR EACH ROW {when}
        EXECUTE FUNCTION "{s}".kill_first_{name}();"""
    psql(store, kill_first.format(
        s=schema, name="progress", event=f'UPDATE OF progress ON "{schema}".jobs',
        when="WHEN (NEW.progress IS DISTINCT FROM OLD.progress)"))
    psql(store, kill_first.format(
        s=schema, name="log", event=f'INSERT ON "{schema}".task_logs', when=""))
    job = q._tasks["reporting"].delay(3)
    run_while(q, pool, lambda: wait_for(lambda: ended(q, 1)))
    done = q.native.get_job(job.id)
    assert (done.status, done.progress) == ("complete", 100)
    assert q.native.get_job_errors(job.id) == []
    assert [line["message"] for line in q.native.get_task_logs(job.id)] == [
        "line 0", "line 1", "line 2"]
    # One write of each was killed and made again: progress 40 twice, then
    # 100; the first line twice, then two more.
    assert psql(store, f'SELECT (SELECT last_value FROM "{schema}".'
                f'progress_writes), (SELECT last_value FROM "{schema}".'
                f'log_writes)').strip() == "3|4"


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
