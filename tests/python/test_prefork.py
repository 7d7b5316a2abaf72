"""A prefork worker with real children (`python -m tovrin.prefork`): jobs
complete across children, a child killed mid-job has its job retried at once
and is replaced, the watchdog ends a job past its timeout, a cancel reaches
the running task, task output stays out of the protocol, and the run leaves
no child behind."""

import json
import os
import signal
import threading

import pytest

import tovrin

import prefork_helpers
import prefork_pool_app
from conftest import ROOT
from prefork_helpers import no_children_left, wait_for
from worker_helpers import LogLine

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def children_env(store, monkeypatch):
    """The children run this interpreter, import the app from here and open
    the worker's store."""
    monkeypatch.delenv("TOVRIN_PYTHON", raising=False)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([ROOT, HERE]))
    monkeypatch.setenv("PREFORK_TEST_STORE", json.dumps(store))
    return store


@pytest.fixture
def q(children_env):
    # Maintenance's own timeout sweep stays out of the way of the watchdog.
    queue = tovrin.Queue(**children_env, workers=2,
                         scheduler_poll_interval_ms=5, scheduler_batch_size=16,
                         scheduler_reap_interval=100000)
    return prefork_pool_app.register(queue)


def run_while(q, watch, **kwargs):
    prefork_helpers.run_while(q, watch, app_path="prefork_pool_app:queue",
                              **kwargs)


def ended(q, n):
    s = q.native.stats()
    return s["completed"] + s["dead"] + s["cancelled"] >= n and s["running"] == 0


def read_pid(path):
    assert wait_for(lambda: os.path.exists(path) and open(path).read())
    return int(open(path).read())


def test_two_thousand_jobs_complete_across_four_children(children_env):
    q = prefork_pool_app.register(
        tovrin.Queue(**children_env, workers=4, scheduler_poll_interval_ms=5,
                     scheduler_batch_size=16))
    whoami = q._tasks["whoami"]
    jobs = [whoami.delay() for _ in range(2000)]
    run_while(q, lambda: wait_for(lambda: ended(q, 2000), timeout=120))
    assert q.native.stats()["completed"] == 2000
    pids = {q.result(j.id) for j in jobs}
    assert 1 < len(pids) <= 4 and os.getpid() not in pids
    assert q.native.list_workers() == []
    assert no_children_left()


def test_a_child_killed_mid_job_has_its_job_retried_by_a_new_child(q, tmp_path):
    marker = str(tmp_path / "hang.pid")
    job = q._tasks["hang_once"].delay(marker)

    def kill_it():
        first = read_pid(marker)
        os.kill(first, signal.SIGKILL)
        assert wait_for(lambda: ended(q, 1), timeout=30)
        assert q.result(job.id) != first

    run_while(q, kill_it)
    (error,) = q.native.get_job_errors(job.id)
    assert "died while running job " + job.id in error["error"]
    assert "killed by signal 9" in error["error"]
    assert no_children_left()


def test_a_job_past_its_timeout_is_killed_and_retried(q, tmp_path):
    marker = str(tmp_path / "stall.pid")
    job = q._tasks["stall_once"].delay(marker)

    def wait_retry():
        first = read_pid(marker)
        assert wait_for(lambda: ended(q, 1), timeout=30)
        assert q.result(job.id) != first  # its child was killed

    run_while(q, wait_retry)
    (error,) = q.native.get_job_errors(job.id)
    assert error["error"] == "job timed out after 1000ms"


def test_a_cancel_request_ends_the_running_task_cancelled(q, tmp_path):
    started = str(tmp_path / "started")
    job = q._tasks["wait_for_cancel"].delay(started)

    def cancel_it():
        read_pid(started)
        assert q.native.request_cancel(job.id)
        assert wait_for(lambda: ended(q, 1), timeout=30)

    run_while(q, cancel_it)
    assert q.native.get_job(job.id).status == "cancelled"


def test_a_stop_does_not_wait_for_children_still_starting(q, tmp_path,
                                                         monkeypatch):
    """The stop comes while the children still import the application:
    it does not wait for their hello (up to a minute), and nothing is
    reported failed."""
    release = str(tmp_path / "release")
    monkeypatch.setenv("PREFORK_IMPORT_WAIT", release)
    failed = LogLine("no prefork children started")
    stopped = []

    def stop_while_they_start():
        assert wait_for(lambda: q.native.list_workers())
        # (returning asks for the shutdown)

    def guard():
        # Lets the children start if the stop still waits for them a minute
        # on: the test then fails below rather than hanging.
        wait_for(lambda: stopped, timeout=60)
        open(release, "w").close()

    guarding = threading.Thread(target=guard)
    guarding.start()
    try:
        run_while(q, stop_while_they_start)
        stopped.append(os.path.exists(release))
    finally:
        stopped.append(True)
        guarding.join()
        failed.close()
    assert stopped[0] is False, "the stop waited for the children's hello"
    assert not failed.seen.is_set()
    assert q.native.list_workers() == []
    assert no_children_left()


def test_a_printing_task_does_not_disturb_the_protocol(q):
    chatty = q._tasks["chatty"]
    jobs = [chatty.delay(i) for i in range(1, 6)]
    run_while(q, lambda: wait_for(lambda: ended(q, 5)))
    assert [q.result(j.id) for j in jobs] == [1, 2, 3, 4, 5]
    assert no_children_left()


def run_in_process_while(q, watch):
    """run_worker() in this process until `watch()` returns."""
    t = threading.Thread(target=lambda: (watch(), q.native.request_shutdown()))
    t.start()
    try:
        q.run_worker()
    finally:
        t.join()


@pytest.mark.parametrize("app", ["prefork_pool_app:queue", "prefork_pool_app:tasks", None],
                         ids=["prefork", "prefork_dict_app", "in_process"])
def test_progress_and_task_logs_reach_the_store_from_every_pool(q, app):
    reporting = q._tasks["reporting"]
    small, flood = reporting.delay(2), reporting.delay(2000)
    watch = lambda: wait_for(lambda: ended(q, 2))  # noqa: E731
    if app is None:
        run_in_process_while(q, watch)
    else:
        prefork_helpers.run_while(q, watch, app_path=app)
    for job, n in ((small, 2), (flood, 2000)):
        assert q.native.get_job(job.id).status == "complete"
        assert q.native.get_job(job.id).progress == 100
        logs = q.native.get_task_logs(job.id)
        assert sorted(json.loads(e["extra"])["i"] for e in logs) == list(range(n))
        assert {(e["task_name"], e["level"]) for e in logs} == {("reporting", "INFO")}
