"""What a worker owes the store for the jobs it claims: it claims no more
than its slots can start plus one claim batch, its registry row comes back
when another worker reaped it during a stall, and an outcome the store
refuses for a while is held and applied once it takes writes again."""

import json
import logging
import os
import subprocess
import threading
import time

import pytest

import tovrin

import prefork_pool_app
from conftest import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))


def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def run_in_background(queue, **kwargs):
    """Starts queue.run_worker on a thread; returns (thread, errors)."""
    errors = []

    def run():
        try:
            queue.run_worker(**kwargs)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, errors


def stop(queue, thread, errors):
    queue.native.request_shutdown()
    thread.join(120)
    assert not thread.is_alive()
    assert errors == []


@pytest.mark.parametrize("pool", ["threads", "threads+coroutines", "prefork"])
def test_a_worker_claims_only_what_its_slots_can_start(
        store, make_app_queue, tmp_path, monkeypatch, pool):
    """Two slots busy with tasks that wait: the worker holds Running no
    more than those two jobs plus one claim batch (here one job), whatever
    kind of pool; a crash would charge an attempt to no job beyond them."""
    monkeypatch.delenv("TOVRIN_PYTHON", raising=False)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([ROOT, HERE]))
    monkeypatch.setenv("PREFORK_TEST_STORE", json.dumps(store))
    queue = prefork_pool_app.register(
        make_app_queue(workers=2, scheduler_poll_interval_ms=5,
                       scheduler_batch_size=1))
    if pool == "threads+coroutines":
        @queue.task(name="coro")
        async def coro():
            return None

    release = str(tmp_path / "release")
    started = tmp_path / "started"
    started.mkdir()
    jobs = [queue._tasks["hold"].delay(str(started / str(i)), release)
            for i in range(40)]
    options = ({"pool": "prefork", "app_path": "prefork_pool_app:queue"}
               if pool == "prefork" else {})
    most = [0]

    def running():
        n = queue.native.stats()["running"]
        most[0] = max(most[0], n)
        return n

    thread, errors = run_in_background(queue, **options)
    try:
        assert wait_for(lambda: len(os.listdir(started)) == 2)
        # Whatever more the scheduler would claim, its 5 ms passes claim
        # within this second; a slower machine can only claim less.
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            running()
            time.sleep(0.01)
        open(release, "w").close()
        assert wait_for(lambda: queue.native.stats()["completed"] == len(jobs),
                        120)
    finally:
        open(release, "w").close()
        stop(queue, thread, errors)
    assert 2 <= most[0] <= 3


def delete_worker_row(store, worker_id):
    """Removes a worker's registry row behind its back, as a reap does."""
    if "db_path" in store:
        import sqlite3
        with sqlite3.connect(store["db_path"]) as conn:
            conn.execute("DELETE FROM workers WHERE worker_id = ?", (worker_id,))
    elif store["backend"] == "postgres":
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                        store["db_url"], "-c",
                        f'DELETE FROM "{store["schema"]}".workers '
                        f"WHERE worker_id = '{worker_id}'"],
                       check=True, stdout=subprocess.DEVNULL)
    else:
        for command in (["DEL", f"tovrin:worker:{worker_id}"],
                        ["SREM", "tovrin:workers:all", worker_id]):
            subprocess.run(["redis-cli", "-u", store["db_url"], *command],
                           check=True, stdout=subprocess.DEVNULL)


def test_a_worker_whose_row_was_reaped_registers_again(store, make_app_queue,
                                                       heartbeat_every):
    heartbeat_every(0.05)
    queue = make_app_queue(scheduler_poll_interval_ms=5)

    def row():
        rows = [w for w in queue.native.list_workers()
                if w["worker_id"] == "stalled"]
        return rows[0] if rows else None

    thread, errors = run_in_background(queue, worker_id="stalled",
                                       queues=["a", "b"], tags="t")
    try:
        assert wait_for(lambda: row() is not None)
        delete_worker_row(store, "stalled")
        assert wait_for(lambda: row() is not None), "the row never came back"
        again = row()
        assert (again["queues"], again["tags"], again["pid"],
                again["status"]) == ("a,b", "t", os.getpid(), "active")
    finally:
        stop(queue, thread, errors)
    assert row() is None


def test_a_worker_silent_since_its_registration_stops_claiming(
        make_app_queue, heartbeat_every, caplog):
    """The registration counts as the first heartbeat: a worker stopped
    before its first beat, whom the others may count dead on its return,
    claims nothing until a heartbeat reaches the store."""
    heartbeat_every(3600)
    tovrin._tovrin.TEST_set_worker_dead_after_ms(400)
    queue = make_app_queue(scheduler_poll_interval_ms=5)
    try:
        with caplog.at_level(logging.WARNING):
            thread, errors = run_in_background(queue, worker_id="silent")
            try:
                assert wait_for(lambda: any(
                    "not claiming" in r.getMessage() for r in caplog.records))
            finally:
                stop(queue, thread, errors)
    finally:
        tovrin._tovrin.TEST_set_worker_dead_after_ms(0)


def psql(store, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    store["db_url"], "-c", sql],
                   check=True, stdout=subprocess.DEVNULL)


@pytest.mark.sql_only
def test_an_outcome_the_store_refuses_is_applied_once_it_can_be(
        store, make_app_queue, tmp_path):
    """PostgreSQL's archive answers "disk full" while the task's success is
    reported; the job stays Running past its timeout without the timeout
    sweep failing it, and completes once writes go through."""
    if store.get("backend") != "postgres":
        pytest.skip("SQLite cannot be made to answer 'disk full' from outside")
    schema = store["schema"]
    queue = make_app_queue(scheduler_poll_interval_ms=5,
                           scheduler_reap_interval=1)
    ran = []

    @queue.task(name="once", timeout=1, max_retries=3)
    def once():
        ran.append(time.monotonic())
        return "done"

    job = once.delay()
    # Only the outcome writes to the archive: refuse it before the worker
    # starts, so the task itself stays well within its timeout.
    psql(store, f"""
        CREATE FUNCTION "{schema}".refuse() RETURNS trigger
        LANGUAGE plpgsql AS $$ BEGIN
          RAISE EXCEPTION 'could not extend file' USING ERRCODE = 'disk_full';
        END $$;
        CREATE TRIGGER refuse BEFORE INSERT ON "{schema}".archived_jobs
        FOR EACH ROW EXECUTE FUNCTION "{schema}".refuse();""")
    thread, errors = run_in_background(queue)
    try:
        assert wait_for(lambda: ran)
        started = ran[0]
        # Past the job's timeout, with the sweep running on every tick.
        assert wait_for(lambda: time.monotonic() > started + 2.5)
        assert queue.native.get_job(job.id).status == "running"
        psql(store, f'DROP TRIGGER refuse ON "{schema}".archived_jobs')
        assert wait_for(lambda: queue.native.get_job(job.id).status
                        in ("complete", "dead", "failed"))
    finally:
        stop(queue, thread, errors)
    done = queue.native.get_job(job.id)
    assert done.status == "complete"
    assert len(ran) == 1
    assert queue.native.get_job_errors(job.id) == []
