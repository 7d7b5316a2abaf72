"""What a worker owes the store for the jobs it claims: it claims no more
than its slots can start plus one claim batch, its registry row comes back
when another worker reaped it during a stall, and an outcome the store
refuses for a while is held and applied once it takes writes again."""

import os
import subprocess
import threading
import time
import urllib.parse

import pytest

import tovrin
import tovrin.queue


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


@pytest.mark.parametrize("with_coroutine_task", [False, True])
def test_a_worker_claims_only_what_its_slots_can_start(make_app_queue,
                                                       with_coroutine_task):
    queue = make_app_queue(workers=2, scheduler_poll_interval_ms=5)

    @queue.task(name="slow")
    def slow():
        time.sleep(0.02)

    if with_coroutine_task:
        @queue.task(name="coro")
        async def coro():
            return None

    for _ in range(60):
        slow.delay()
    most = [0]
    thread, errors = run_in_background(queue)
    try:
        def all_done():
            s = queue.native.stats()
            most[0] = max(most[0], s["running"])
            return s["completed"] == 60
        assert wait_for(all_done, 120)
    finally:
        stop(queue, thread, errors)
    # Two threads and a claim batch of one: at most three jobs claimed
    # that have not ended, plus the outcomes of the two threads while they
    # are being written. A crash costs an attempt to no job beyond those.
    assert 1 <= most[0] <= 5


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
                                                       monkeypatch):
    monkeypatch.setattr(tovrin.queue, "HEARTBEAT_INTERVAL_SECS", 0.05)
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


@pytest.mark.sqlite_only
def test_an_outcome_the_store_refuses_is_applied_once_it_can_be(
        make_app_queue, db_path, tmp_path):
    """The archive refuses writes while the task's success is reported (as
    a full disk would); the job stays Running past its timeout without the
    timeout sweep failing it, and completes once writes go through."""
    import sqlite3
    queue = make_app_queue(scheduler_poll_interval_ms=5,
                           scheduler_reap_interval=1)
    ran = []
    refusing = threading.Event()

    def refuse_archive():
        with sqlite3.connect(db_path) as conn:
            conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON archived_jobs "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full');"
                         " END")
        refusing.set()

    @queue.task(name="once", timeout=1, max_retries=3)
    def once():
        ran.append(time.monotonic())
        refuse_archive()
        return "done"

    job = once.delay()
    thread, errors = run_in_background(queue)
    try:
        assert wait_for(refusing.is_set)
        started = ran[0]
        # Past the job's timeout, with the sweep running on every tick.
        assert wait_for(lambda: time.monotonic() > started + 2.5)
        with sqlite3.connect(db_path) as conn:
            conn.execute("DROP TRIGGER refuse")
        assert wait_for(lambda: queue.native.get_job(job.id).status
                        in ("complete", "dead", "failed"))
    finally:
        stop(queue, thread, errors)
    done = queue.native.get_job(job.id)
    assert done.status == "complete"
    assert len(ran) == 1
    assert queue.native.get_job_errors(job.id) == []
