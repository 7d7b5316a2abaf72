"""Worker processes sharing one database: a worker killed mid-run and
another taking over its jobs (SQLite), two workers splitting one backlog
(every backend), the heartbeat that keeps a running worker alive in the
registry, and the timed-out jobs of a worker that never sweeps, which the
others time out."""

import os
import signal
import sqlite3
import subprocess
import threading
import time
from collections import Counter

import pytest

import tovrin
from worker_helpers import run_until, start_app, stop_outside_a_write, wait_for


@pytest.fixture
def files(tmp_path):
    return str(tmp_path / "q.db"), str(tmp_path / "runs.log")


def enqueue(db, count, pause=0.0):
    queue = tovrin.Queue(db)

    @queue.task(name="record")
    def record(i, pause=0.0):
        return i

    return [record.delay(i, pause).id for i in range(count)]


def start_worker(store, log, *args, **env):
    """A worker_app process on `store` (see worker_app.py for `args` and
    what `env` may set)."""
    return start_app("worker_app.py", store, *args, TOVRIN_TEST_LOG=log, **env)


def runs(log):
    """Job id -> number of times its task ran (the lines a body writes as
    it starts: "<job id> <i> <attempt>")."""
    if not os.path.exists(log):
        return Counter()
    with open(log) as f:
        return Counter(words[0] for words in map(str.split, f)
                       if len(words) == 3)


def finish(proc, timeout=120):
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        pytest.fail(f"worker did not finish: {err[-2000:]}")
    assert proc.returncode == 0, err[-2000:]
    return err


def job_states(db):
    with sqlite3.connect(db) as conn:
        live = dict(conn.execute("SELECT id, status FROM jobs"))
        archived = dict(conn.execute("SELECT id, status FROM archived_jobs"))
    return live, archived


def test_a_killed_workers_jobs_are_finished_by_the_next_one(files, tmp_path):
    db, log = files
    # One body is surely running at the kill (the short ones may all be
    # stored or not yet begun at that moment on a loaded machine): it runs
    # until `release` exists, which the next worker finds at once.
    release = str(tmp_path / "release")
    queue = tovrin.Queue(db)

    @queue.task(name="gate")
    def gate(i, release):
        return i

    held = gate.delay(-1, release).id
    ids = [held] + enqueue(db, 2000, pause=0.002)
    first = start_worker({"db_path": db}, log)
    wait_for(lambda: sum(runs(log).values()) >= 300 and runs(log)[held],
             60, "the first runs", first)
    first.send_signal(signal.SIGKILL)
    first.wait()
    first.stderr.close()
    live, _ = job_states(db)
    running_at_kill = {job_id for job_id, status in live.items() if status == 1}
    assert running_at_kill, "the kill should catch jobs in flight"
    # The dead worker's row goes stale at once instead of after 30 s.
    with sqlite3.connect(db) as conn:
        conn.execute("UPDATE workers SET last_heartbeat = last_heartbeat - 60000")

    open(release, "w").close()
    finish(start_worker({"db_path": db}, log, "--until-idle"))
    live, archived = job_states(db)
    assert live == {}
    assert set(archived) == set(ids)
    assert set(archived.values()) == {2}  # all complete
    counts = runs(log)
    assert set(counts) == set(ids)
    ran_twice = {job_id for job_id, n in counts.items() if n > 1}
    assert held in ran_twice
    assert ran_twice <= running_at_kill
    assert max(counts.values()) == 2


def test_two_workers_on_one_database_run_each_job_once(store, tmp_path):
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)
    payloads = [queue._serialize_payload("record", (i,), {})
                for i in range(20000)]
    ids = [j.id for j in
           queue.native.enqueue_batch(["record"] * len(payloads), payloads)]
    workers = [start_worker(store, log, "--until-idle") for _ in range(2)]
    errors = [finish(w) for w in workers]
    counts = runs(log)
    assert set(counts) == set(ids)
    assert max(counts.values()) == 1
    stats = queue.native.stats()
    assert (stats["pending"], stats["running"], stats["completed"]) == \
        (0, 0, 20000)
    archived = queue.native.list_archived(limit=20001)
    assert {j.id for j in archived} == set(ids)
    for err in errors:
        assert "database is locked" not in err


def test_a_running_worker_renews_its_heartbeat(make_app_queue, heartbeat_every):
    heartbeat_every(0.05)
    queue = make_app_queue(scheduler_poll_interval_ms=5)
    seen = []

    @queue.task
    def slow():
        # Runs until three heartbeats were seen (a minute at most: a worker
        # that does not renew its row then shows), however slowly a loaded
        # machine lets them come.
        end = time.monotonic() + 60
        while len(set(seen)) < 3 and time.monotonic() < end:
            time.sleep(0.05)

    def heartbeats():
        return [w["last_heartbeat"] for w in queue.native.list_workers()]

    slow.delay()
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            seen.extend(heartbeats())
            if queue.native.stats()["completed"] == 1:
                queue.native.request_shutdown()
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        queue.run_worker(worker_id="beating")
    finally:
        done.set()
        watcher.join()
    assert len(set(seen)) >= 3  # renewed while the task ran
    assert queue.native.list_workers() == []


def worker_ids(queue):
    return {w["worker_id"] for w in queue.native.list_workers()}


def test_a_stopped_worker_that_comes_back_runs_no_job_twice(store, tmp_path):
    """A worker stopped (SIGSTOP) past the dead-worker window is reaped by
    the other; once continued, its heartbeat registers it again before it
    claims, so the other's orphan sweep never takes its jobs."""
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)

    @queue.task(name="record")
    def record(i, pause=0.0):
        return i

    # A window a loaded machine's heartbeats keep up with: only the stopped
    # worker misses it.
    env = {"TOVRIN_TEST_DEAD_AFTER_MS": "15000",
           "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, TOVRIN_TEST_WORKER_ID="a", **env)
    b = start_worker(store, log, TOVRIN_TEST_WORKER_ID="b", **env)
    try:
        wait_for(lambda: worker_ids(queue) == {"a", "b"}, 60, "both rows")
        stop_outside_a_write(a, store)
        wait_for(lambda: worker_ids(queue) == {"b"}, 60, "a reaped by b")
        ids = [record.delay(i).id for i in range(20)]
        a.send_signal(signal.SIGCONT)
        wait_for(lambda: worker_ids(queue) == {"a", "b"}, 60,
                 "a registered again")
        ids += [record.delay(i, 0.005).id for i in range(400)]

        def done():
            s = queue.native.stats()
            return s["completed"] + s["dead"] == len(ids)

        wait_for(done, 120, "every job to end")
    finally:
        for proc in (a, b):
            proc.send_signal(signal.SIGCONT)
            proc.kill()
            proc.communicate()
    counts = runs(log)
    assert set(counts) == set(ids)
    assert {job_id for job_id, n in counts.items() if n > 1} == set()
    assert queue.native.stats()["completed"] == len(ids)


def test_a_live_worker_that_never_sweeps_has_its_timeouts_taken(store,
                                                                tmp_path):
    """A worker run with scheduler_reap_interval=0 sweeps nothing: another
    worker times out the job it holds past its timeout, although it is
    alive and beating."""
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store, scheduler_poll_interval_ms=5,
                         scheduler_reap_interval=1)
    job = queue.native.enqueue(
        "record", queue._serialize_payload("record", (0, 120.0), {}),
        timeout=2, max_retries=0)
    idle = start_worker(store, log, TOVRIN_TEST_REAP_INTERVAL="0",
                        TOVRIN_TEST_WORKER_ID="idle")
    try:
        wait_for(lambda: job.id in runs(log), 60, "the job to start", idle)
        assert worker_ids(queue) == {"idle"}
        stats = run_until(queue, lambda s: s["dead"] == 1, timeout=60)
        assert stats["dead"] == 1
        assert worker_ids(queue) >= {"idle"}, "it was never taken for dead"
    finally:
        idle.kill()
        idle.communicate()
    dead = queue.native.get_job(job.id)
    assert dead.error == "job timed out after 2000ms"
