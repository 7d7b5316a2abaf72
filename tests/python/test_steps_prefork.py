"""Durable steps in prefork children: a retried job replays its recorded
steps even when another child runs the retry, a changed step order ends the
job with the divergence error, and a durable sleep wakes the job at its
deadline. The children commit under the claim owner and the lease their
parent handed them."""

import json
import os
import time

import pytest

import tovrin

import prefork_helpers
import prefork_steps_app
from conftest import ROOT
from prefork_helpers import no_children_left, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def q(store, monkeypatch):
    monkeypatch.delenv("TOVRIN_PYTHON", raising=False)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([ROOT, HERE]))
    monkeypatch.setenv("PREFORK_TEST_STORE", json.dumps(store))
    queue = tovrin.Queue(**store, workers=2, scheduler_poll_interval_ms=5)
    return prefork_steps_app.register(queue)


@pytest.fixture
def effects(tmp_path):
    path = tmp_path / "effects.txt"
    path.write_text("")
    return path


def counts(path):
    names = path.read_text().split()
    return {n: names.count(n) for n in set(names)}


def run_until_ended(q, n):
    def done():
        s = q.native.stats()
        return s["completed"] + s["dead"] >= n and s["running"] == 0

    prefork_helpers.run_while(q, lambda: wait_for(done),
                              app_path="prefork_steps_app:queue")
    assert no_children_left()


def test_retries_in_children_replay_recorded_steps(q, effects):
    jobs = [q._tasks["checkout"].delay(str(effects), f"o-{i}") for i in range(4)]
    run_until_ended(q, 4)
    assert q.native.stats()["completed"] == 4
    assert counts(effects) == {"quote": 4, "charge": 4, "attempt": 12}
    for i, job in enumerate(jobs):
        priced, receipt, pid = q.result(job.id)
        assert (priced, receipt) == (42, f"charged-o-{i}")
        assert pid != os.getpid()


def test_a_changed_step_order_in_a_child_stops_the_job(q, effects):
    job = q._tasks["reorder"].delay(str(effects))
    run_until_ended(q, 1)
    stored = q.native.get_job(job.id)
    assert stored.status == "dead"
    assert stored.retry_count == 1
    assert "step 0 was 'fetch#0', now 'load#0'" in stored.error
    assert counts(effects) == {"fetch": 1}


def test_a_durable_sleep_in_a_child_wakes_at_its_deadline(q, effects):
    job = q._tasks["remind"].delay(str(effects), 0.5)
    started = time.time()
    run_until_ended(q, 1)
    assert counts(effects) == {"before": 2, "after": 1}
    assert q.native.get_job(job.id).retry_count == 0
    assert q.result(job.id) - started >= 0.5
