"""run_worker(pool="prefork") runs jobs in child processes: the children are
the program TOVRIN_PYTHON names, jobs carry their lease to them and come
back as outcomes, request_cancel reaches the child that runs the job, and
the run leaves no child behind. The child here is the stand-in that the
C++ tests use (built beside them), so these checks hold whatever the
Python child program does."""

import os

import pytest

from conftest import ROOT
from prefork_helpers import no_children_left, run_while, wait_for

FAKE_CHILD = os.path.join(ROOT, "build", "default", "fake_prefork_child")

pytestmark = pytest.mark.skipif(
    not os.access(FAKE_CHILD, os.X_OK),
    reason="the stand-in child is built with the C++ tests")


@pytest.fixture
def q(make_app_queue, monkeypatch):
    monkeypatch.setenv("TOVRIN_PYTHON", FAKE_CHILD)
    return make_app_queue(workers=2, scheduler_poll_interval_ms=5,
                          scheduler_batch_size=16)


def test_jobs_complete_in_children_under_their_lease(q):
    @q.task
    def work(i):
        return i

    jobs = [work.delay(i) for i in range(40)]

    def all_done():
        s = q.native.stats()
        return s["completed"] == 40 and s["running"] == 0

    run_while(q, lambda: wait_for(all_done), app_path="answer")
    assert q.native.stats()["completed"] == 40
    pids = set()
    for j in jobs:
        result = q.native.get_job(j.id).result_bytes.decode()
        # "pid=<pid> <the job frame the child received>"
        pid, header = result.split(" ", 1)
        pids.add(pid)
        assert f'"id":"{j.id}"' in header
        assert '"lease":"' in header
    assert 1 <= len(pids) <= 2
    assert q.native.list_workers() == []
    assert no_children_left()


def test_a_cancel_request_reaches_the_running_child(q):
    @q.task
    def held():
        return None

    job = held.delay()

    def cancel_it():
        assert wait_for(lambda: q.native.get_job(job.id).status == "running")
        # The job may still be on its way to the child: ask until it ends.
        def cancelled():
            q.native.request_cancel(job.id)
            return q.native.get_job(job.id).status == "cancelled"
        assert wait_for(cancelled)

    run_while(q, cancel_it, app_path="hold,cancelled")
    assert q.native.get_job(job.id).status == "cancelled"
    assert no_children_left()
