"""Jobs a prefork worker holds while every child is busy (claimed ahead,
after quick attempts, by a worker that claims far ahead): one waiting
behind a long job is never failed as timed out, a cancel ends it without
running, and shutdown puts every waiting job back to Pending untouched."""

import os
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
def q(tmp_path, monkeypatch):
    db = str(tmp_path / "q.db")
    monkeypatch.delenv("TOVRIN_PYTHON", raising=False)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([ROOT, HERE]))
    monkeypatch.setenv("PREFORK_POOL_DB", db)
    # One child, and the store's timeout sweep on every maintenance pass.
    queue = tovrin.Queue(db, workers=1, scheduler_poll_interval_ms=5,
                         scheduler_batch_size=16, scheduler_reap_interval=1)
    return prefork_pool_app.register(queue)


def run_while(q, watch):
    prefork_helpers.run_while(q, watch, app_path="prefork_pool_app:queue")


def status(q, job):
    return q.native.get_job(job.id).status


def started(path):
    return wait_for(lambda: os.path.exists(path) and open(path).read())


def test_a_job_behind_a_long_one_runs_instead_of_timing_out(q, tmp_path):
    marker = str(tmp_path / "long.pid")
    long = q._tasks["linger"].delay(marker, 3.0)
    quick = []

    def watch():
        assert started(marker)
        # Claimed at once, its 1 s timeout running in the store, while the
        # only child is busy for 3 s.
        quick.append(q._tasks["brief"].delay())
        assert wait_for(lambda: status(q, quick[0]) == "complete", timeout=30)

    run_while(q, watch)
    for job in (long, quick[0]):
        assert status(q, job) == "complete"
        assert q.native.get_job_errors(job.id) == []
    assert q.native.get_job(quick[0].id).retry_count == 0
    assert no_children_left()


def quick_attempts_first(q):
    """Runs a few quick jobs: a worker claims ahead of its children only
    what they get through soon, judged by the attempts it ran."""
    quick = [q._tasks["brief"].delay() for _ in range(8)]
    assert wait_for(lambda: all(status(q, j) == "complete" for j in quick),
                    timeout=30)


def test_a_cancel_ends_a_waiting_job_without_running_it(q, tmp_path,
                                                        claims_far_ahead):
    marker = str(tmp_path / "long.started")
    release = str(tmp_path / "release")
    long = []
    waiting = []

    def watch():
        quick_attempts_first(q)
        # The only child stays busy until the waiting job was cancelled.
        long.append(q._tasks["hold"].delay(marker, release))
        assert wait_for(lambda: os.path.exists(marker))
        waiting.append(q._tasks["whoami"].delay())
        assert wait_for(lambda: status(q, waiting[0]) == "running")
        assert q.native.request_cancel(waiting[0].id)
        assert wait_for(lambda: status(q, waiting[0]) == "cancelled")
        open(release, "w").close()
        assert wait_for(lambda: status(q, long[0]) == "complete")

    run_while(q, watch)
    assert status(q, waiting[0]) == "cancelled"
    assert q.native.get_job(waiting[0].id).result_bytes is None


def test_shutdown_puts_waiting_jobs_back_to_pending(q, tmp_path,
                                                    claims_far_ahead):
    marker = str(tmp_path / "long.started")
    release = str(tmp_path / "release")
    long = []
    waiting = []
    # The only child stays busy until the stop has given back the jobs
    # behind it: freed before that (the stop begins a moment before the pool
    # hears of it), it could start one of them.
    stopping = LogLine("stopping: no more claims")
    ended = threading.Event()

    def release_once_given_back():
        stopping.seen.wait(60)
        wait_for(lambda: ended.is_set() or
                 all(status(q, j) == "pending" for j in waiting))
        open(release, "w").close()

    def watch():
        quick_attempts_first(q)
        long.append(q._tasks["hold"].delay(marker, release))
        assert wait_for(lambda: os.path.exists(marker))
        waiting.extend(q._tasks["whoami"].delay() for _ in range(3))
        assert wait_for(
            lambda: all(status(q, j) == "running" for j in waiting))

    releaser = threading.Thread(target=release_once_given_back)
    releaser.start()
    try:
        run_while(q, watch)
    finally:
        ended.set()  # a test that failed before the stop
        stopping.seen.set()
        releaser.join()
        stopping.close()
    assert status(q, long[0]) == "complete"  # the running job was drained
    for job in waiting:
        assert status(q, job) == "pending"
        assert q.native.get_job_errors(job.id) == []
        assert q.native.get_job(job.id).retry_count == 0
    assert no_children_left()
