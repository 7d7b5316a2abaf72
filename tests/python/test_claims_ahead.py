"""A worker claims ahead of its free slots only what they will start
soon: a job it cannot start yet stays Pending for a cancel, another worker
or a crash, and a job it gives back is still its own."""

import os
import signal
import threading
import time
from collections import Counter

import pytest

import tovrin
from app_workers import (bodies_running, end, gater, recorder, start_worker,
                         starts, wait_until_ended)
from worker_helpers import (a_whole_turn, psql, run_until,
                            stop_outside_a_write, wait_for)

def test_a_cancel_reaches_the_jobs_waiting_behind_busy_threads(make_app_queue):
    q = make_app_queue(workers=2, scheduler_poll_interval_ms=5,
                       scheduler_reap_interval=1)
    release = threading.Event()
    busy = threading.Semaphore(0)
    ran = []

    @q.task
    def warm():
        time.sleep(0.05)  # attempts that outlast the claim-ahead's horizon

    @q.task
    def block():
        busy.release()
        release.wait(60)

    @q.task
    def work(i):
        ran.append(i)

    def a_whole_turn():
        """Returns once a scheduler turn began and ended after the call: a
        job that expires at once is cancelled by the maintenance that ends
        every turn, so two in a row span one turn whole."""
        payload = tovrin.serialization.dumps_payload((), {})
        for _ in range(2):
            probe = q.native.enqueue("probe", payload, queue="probes",
                                     expires=0.001)
            wait_for(lambda: q.native.get_job(probe.id).status ==
                     "cancelled", 60, "an expired probe to be cancelled")

    outcome = {}

    def drive():
        try:
            wait_for(lambda: q.native.stats()["completed"] == 2, 60,
                     "the warm-up")
            block.delay()
            block.delay()
            assert busy.acquire(timeout=60) and busy.acquire(timeout=60)
            waiting = [work.delay(i) for i in range(20)]
            a_whole_turn()  # the worker had its chance to claim them
            outcome["cancelled"] = [q.native.cancel_job(j.id) for j in waiting]
        finally:
            release.set()

    for _ in range(2):
        warm.delay()
    driver = threading.Thread(target=drive)
    driver.start()
    try:
        stats = run_until(q, lambda s: release.is_set() and
                          s["completed"] >= 4, timeout=120)
    finally:
        driver.join()
    assert outcome["cancelled"] == [True] * 20
    assert ran == []
    assert (stats["cancelled"], stats["pending"], stats["running"]) == \
        (22, 0, 0)


POOLS = {"threads": (), "prefork": ("--prefork",), "async": ("--async",)}

# The slots of the workers of the change-of-pace tests (task threads, prefork
# children, or async slots for coroutine tasks).
SLOTS = 2
# What such a worker may hold unstarted once its slots sit on slow jobs: its
# slots' worth, and a small margin for jobs on their way to a free slot
# when the store's count and the log are read.
MOST_HELD_UNSTARTED = SLOTS + 8


def change_of_pace(queue, release, quick, slow, max_retries):
    """`quick` instant jobs, then `slow` ones that run until the file
    `release` exists: a worker that ran the first claims ahead as for
    instant attempts when the slow ones come."""
    record = recorder(queue, max_retries=max_retries)
    gate = gater(queue, max_retries=max_retries)
    quick_ids = [record.delay(i).id for i in range(quick)]
    slow_ids = [gate.delay(i, release).id for i in range(slow)]
    return record, quick_ids, slow_ids


def held_unstarted(queue, log, slow_ids):
    """Jobs Running in the store whose bodies have not started (or have
    ended), once only slow jobs are left to run."""
    return queue.native.stats()["running"] - bodies_running(log, slow_ids)


def settled(queue, log, quick_ids, slow_ids, proc, slots, most):
    """Waits until the quick jobs have run (or, on a machine slow enough
    that one went back to Pending while it waited, will run once a slot is
    free), every slot runs a slow one and the worker has held at most
    `most` jobs it has not started for ten looks in a row (half a
    second)."""
    def quick_ran_or_pending():
        started = {j for j, _ in starts(log)}
        return all(j in started or queue.native.get_job(j).status == "pending"
                   for j in quick_ids)

    wait_for(lambda: bodies_running(log, slow_ids) == slots
             and quick_ran_or_pending(), 60,
             "every slot to run a slow job", proc)
    looks = []

    def steady():
        looks.append(held_unstarted(queue, log, slow_ids) <= most)
        time.sleep(0.05)
        return looks[-10:] == [True] * 10

    wait_for(steady, 30, "the jobs claimed ahead of the slow ones to go "
             "back for good", proc)


@pytest.mark.parametrize("pool", POOLS)
def test_after_a_change_of_pace_a_worker_holds_no_more_than_its_slots(
        store, tmp_path, pool):
    """Instant jobs, then slow ones: the jobs claimed ahead while the
    attempts were instant go back once the slots sit on slow ones, and no
    more are claimed; so cancels reach the jobs behind them, and a crash
    charges no job that never started."""
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    queue = tovrin.Queue(**store)
    record, quick_ids, slow_ids = change_of_pace(queue, release, 300, 100, 0)
    env = {"TOVRIN_TEST_THREADS": str(SLOTS),
           "TOVRIN_TEST_ASYNC_SLOTS": str(SLOTS),
           "TOVRIN_TEST_DEAD_AFTER_MS": "1500", "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, *POOLS[pool], **env)
    b = None
    try:
        settled(queue, log, quick_ids, slow_ids, a, SLOTS, MOST_HELD_UNSTARTED)
        # Jobs behind the slow ones, enqueued once the slots sit on those (a
        # job given back goes behind the jobs already due, so jobs enqueued
        # with these at first could pass slow ones the worker gave back
        # before it reached them, and run before the slots filled): the
        # worker has its turn to claim them, and takes none.
        behind = [record.delay(i).id for i in range(20)]
        a_whole_turn(queue.native)
        # It stays there, not only dipped there for the looks of settled().
        samples = []
        for _ in range(30):  # sampled for about 1.5 s
            samples.append(held_unstarted(queue, log, slow_ids))
            time.sleep(0.05)
        assert max(samples) <= MOST_HELD_UNSTARTED, samples
        assert [queue.native.cancel_job(j) for j in behind] == [True] * 20
        a.kill()
        a.communicate()
        open(release, "w").close()
        b = start_worker(store, log, *POOLS[pool], **env)

        wait_until_ended(queue, len(quick_ids) + len(slow_ids), b)
    finally:
        end(*[p for p in (a, b) if p is not None])
    started = {job_id for job_id, _ in starts(log)}
    assert started.isdisjoint(behind)
    dead_unstarted = [j for j in quick_ids + slow_ids if j not in started
                      and queue.native.get_job(j).status == "dead"]
    # At most the jobs on their way to a free slot when it was killed.
    assert len(dead_unstarted) <= 2, [queue.native.get_job(j).error
                                      for j in dead_unstarted[:3]]


@pytest.mark.parametrize("pool", POOLS)
def test_a_crash_just_after_a_change_of_pace_charges_few_jobs_unstarted(
        store, tmp_path, pool):
    """Killed once its slots sit on slow jobs, a worker that ran instant
    jobs, claiming up to 1,024 at a time, has given back what it claimed
    ahead of its slots: the next worker's recovery charges only the jobs on
    their way to a slot."""
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    queue = tovrin.Queue(**store)
    _, quick_ids, slow_ids = change_of_pace(queue, release, 2000, 1000, 0)
    env = {"TOVRIN_TEST_THREADS": str(SLOTS),
           "TOVRIN_TEST_ASYNC_SLOTS": str(SLOTS), "TOVRIN_TEST_BATCH": "1024",
           "TOVRIN_TEST_DEAD_AFTER_MS": "1500", "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, *POOLS[pool], **env)
    b = None
    try:
        wait_for(lambda: bodies_running(log, slow_ids) > 0, 120,
                 "the first slow start", a)
        # Until every slot sits on a slow job, a free one still claims
        # ahead as for instant attempts; a busy machine gets there later
        # than an idle one, so the kill waits for it, not for a time.
        settled(queue, log, quick_ids, slow_ids, a, SLOTS,
                MOST_HELD_UNSTARTED)
        a.kill()
        a.communicate()
        open(release, "w").close()
        b = start_worker(store, log, *POOLS[pool], **env)
        wait_until_ended(queue, len(quick_ids) + len(slow_ids), b)
    finally:
        end(*[p for p in (a, b) if p is not None])
    started = {job_id for job_id, _ in starts(log)}
    dead_unstarted = [j for j in quick_ids + slow_ids if j not in started
                      and queue.native.get_job(j).status == "dead"]
    assert len(dead_unstarted) <= MOST_HELD_UNSTARTED, len(dead_unstarted)


@pytest.mark.only_backends("postgres")
def test_a_give_back_the_store_refuses_leaves_no_job_stranded(store,
                                                              tmp_path):
    """After a change of pace the store refuses (until the worker says it
    holds the give-back) to put a Running
    job back to Pending, not for now but as a trigger does (or a server
    read-only after a failover, a missing permission): the jobs the worker
    claimed ahead stay its own, and go back once the store takes them. None
    is left Running unstarted under the live worker, none dies unstarted,
    none runs twice."""
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    queue = tovrin.Queue(**store)
    _, quick_ids, slow_ids = change_of_pace(queue, release, 1000, 20, 0)
    ids = quick_ids + slow_ids
    schema = store["schema"]
    psql(f"""
        CREATE FUNCTION "{schema}".refuse_give_back() RETURNS trigger
        LANGUAGE plpgsql AS $$ BEGIN
          RAISE EXCEPTION 'jobs go back to Pending by hand only';
        END $$;
        CREATE TRIGGER refuse_give_back BEFORE UPDATE ON "{schema}".jobs
          FOR EACH ROW WHEN (OLD.status = 1 AND NEW.status = 0)
          EXECUTE FUNCTION "{schema}".refuse_give_back();""")
    a = start_worker(store, log, TOVRIN_TEST_THREADS=str(SLOTS))
    said = []

    def read():
        for line in a.stderr:
            said.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for(lambda: bodies_running(log, slow_ids) == SLOTS, 120,
                 "every slot to run a slow job", a)
        assert held_unstarted(queue, log, slow_ids) > 0  # claimed ahead
        wait_for(lambda: any("holding the give-back of" in line
                             for line in said), 120,
                 "the worker to hold the give-back the store refused")
        psql(f'DROP FUNCTION "{schema}".refuse_give_back() CASCADE')
        settled(queue, log, quick_ids, slow_ids, a, SLOTS, 0)
        open(release, "w").close()
        wait_until_ended(queue, len(ids), a)
    finally:
        end(a)
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (len(ids), 0)
    assert [key for key, n in Counter(starts(log)).items() if n > 1] == []


REFUSE_GIVE_BACKS = """
    CREATE FUNCTION "{schema}".refuse_give_back() RETURNS trigger
    LANGUAGE plpgsql AS $$ BEGIN
      RAISE EXCEPTION 'jobs go back to Pending by hand only';
    END $$;
    CREATE TRIGGER refuse_give_back BEFORE UPDATE ON "{schema}".jobs
      FOR EACH ROW WHEN (OLD.status = 1 AND NEW.status = 0)
      EXECUTE FUNCTION "{schema}".refuse_give_back();"""


def refused_give_backs(store, tmp_path, drain):
    """A worker "a" of SLOTS threads whose slots sit on slow jobs after a
    change of pace, holding the give-backs of the jobs it claimed ahead:
    the store refuses them for good, as a trigger does (or a server
    read-only after a failover, a missing permission), for the whole test.
    Returns the queue, the ids, the file that releases the slow jobs, the
    worker and the list its stderr lines go to."""
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    queue = tovrin.Queue(**store)
    _, quick_ids, slow_ids = change_of_pace(queue, release, 1000, 20, 0)
    psql(REFUSE_GIVE_BACKS.format(schema=store["schema"]))
    a = start_worker(store, log, TOVRIN_TEST_THREADS=str(SLOTS),
                     TOVRIN_TEST_WORKER_ID="a", TOVRIN_TEST_DRAIN=str(drain),
                     TOVRIN_TEST_REAP_INTERVAL="1")
    said = []

    def read():
        for line in a.stderr:
            said.append(line)

    threading.Thread(target=read, daemon=True).start()
    wait_for(lambda: bodies_running(log, slow_ids) == SLOTS, 120,
             "every slot to run a slow job", a)
    wait_for(lambda: any("holding the give-back of" in line for line in said),
             120, "the worker to hold the give-back the store refused")
    wait_for(lambda: held_unstarted(queue, log, slow_ids) > 0, 60,
             "jobs held unstarted")
    return queue, log, quick_ids + slow_ids, release, a, said


@pytest.mark.only_backends("postgres")
def test_a_job_whose_give_back_the_store_refuses_runs_here(store, tmp_path):
    """The jobs whose give-back the store refuses for good are still the
    worker's: once the slow jobs end they run here, on the threads that
    would otherwise sit idle, and none dies unrun or runs twice."""
    queue, log, ids, release, a, said = refused_give_backs(store, tmp_path,
                                                           30)
    try:
        open(release, "w").close()
        wait_until_ended(queue, len(ids), a, timeout=120)
    finally:
        end(a)
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (len(ids), 0)
    assert [key for key, n in Counter(starts(log)).items() if n > 1] == []


@pytest.mark.only_backends("postgres")
def test_a_stop_leaves_the_give_backs_the_store_refuses_uncharged(store,
                                                                  tmp_path):
    """SIGTERM while the worker holds give-backs the store refuses for
    good, its slow tasks ending at once: with no task left running the
    stop ends at once rather than at the end of its drain budget, names
    every job it leaves unstarted, and the next worker's recovery gives
    each back uncharged (none has a retry left, so a charge makes it dead)
    and runs it. None dies unrun, none runs twice."""
    drain = 20
    queue, log, ids, release, a, said = refused_give_backs(store, tmp_path,
                                                           drain)
    b = None
    try:
        a.send_signal(signal.SIGTERM)
        sent = time.monotonic()
        open(release, "w").close()
        a.wait(drain + 30)
        took = time.monotonic() - sent
        schema = store["schema"]
        left = set(psql(f'SELECT job_id FROM "{schema}".execution_claims '
                        "WHERE worker_id = 'unstarted-scheduler-a'").split())
        b = start_worker(store, log, TOVRIN_TEST_THREADS=str(SLOTS),
                         TOVRIN_TEST_WORKER_ID="b",
                         TOVRIN_TEST_REAP_INTERVAL="1")
        wait_until_ended(queue, len(ids), b, timeout=120)
    finally:
        end(*[p for p in (a, b) if p is not None])
    assert took < drain / 2, f"the stop took {took:.1f} s: {''.join(said)[-3000:]}"
    named = [line for line in said if "Running unstarted" in line]
    assert left and len(named) == 1, "".join(said)[-3000:]
    assert set(named[0].strip().rsplit(": ", 1)[1].split(", ")) == left
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (len(ids), 0)
    seen = Counter(starts(log))
    assert [key for key, n in seen.items() if n > 1] == []
    assert left <= {job_id for job_id, _ in seen}


def test_a_worker_of_slow_tasks_holds_no_more_than_its_threads(store,
                                                               tmp_path):
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)
    record = recorder(queue, max_retries=0)
    ids = [record.delay(i, 0.2).id for i in range(60)]
    workers = [start_worker(store, log, TOVRIN_TEST_THREADS="2")
               for _ in range(3)]
    running = []
    try:
        def ended():
            s = queue.native.stats()
            running.append(s["running"])
            return s["completed"] == len(ids)

        wait_for(ended, 240, "every job to end", workers[0])
    finally:
        end(*workers)
    # Three workers of two threads: a worker that claimed ahead of them
    # would hold jobs the others wait for.
    assert max(running) <= 6 + 3, running
    assert Counter(job_id for job_id, _ in starts(log)) == \
        Counter({j: 1 for j in ids})


@pytest.mark.parametrize("pool", POOLS)
def test_a_worker_back_from_a_stall_runs_nothing_another_took(store,
                                                             tmp_path, pool):
    """Stopped past the dead-worker window after a change of pace, a
    worker finds its jobs taken over by the other: it neither gives them
    back from under the other's claim nor runs them again under the same
    attempt, and no job is charged an attempt it did not start."""
    log = str(tmp_path / "runs.log")
    release = str(tmp_path / "release")
    queue = tovrin.Queue(**store)
    _, quick_ids, slow_ids = change_of_pace(queue, release, 200, 60, 3)
    ids = quick_ids + slow_ids
    env = {"TOVRIN_TEST_THREADS": str(SLOTS),
           "TOVRIN_TEST_ASYNC_SLOTS": str(SLOTS),
           "TOVRIN_TEST_DEAD_AFTER_MS": "3000", "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, *POOLS[pool], TOVRIN_TEST_WORKER_ID="a",
                     **env)
    b = None
    try:
        settled(queue, log, quick_ids, slow_ids, a, SLOTS, 0)
        stop_outside_a_write(a, store)
        open(release, "w").close()
        b = start_worker(store, log, *POOLS[pool], TOVRIN_TEST_WORKER_ID="b",
                         **env)
        wait_for(lambda: {w["worker_id"] for w in queue.native.list_workers()}
                 == {"b"}, 60, "a reaped by b", b)
        # b took over what a had: it runs a's jobs again as their next
        # attempt.
        wait_for(lambda: any(attempt > 0 for _, attempt in starts(log)), 60,
                 "b to run a job a had", b)
        a.send_signal(signal.SIGCONT)

        wait_until_ended(queue, len(ids), b)
    finally:
        end(*[p for p in (a, b) if p is not None])
    seen = Counter(starts(log))
    assert [key for key, n in seen.items() if n > 1] == []
    # Every attempt charged (retry_count moved past it) had started.
    for job_id in ids:
        job = queue.native.get_job(job_id)
        for attempt in range(job.retry_count):
            assert (job_id, attempt) in seen, (job_id, attempt)
    assert queue.native.stats()["completed"] == len(ids)


def test_a_prefork_worker_whose_children_cannot_start_gives_its_jobs_back(
        make_app_queue, monkeypatch, tmp_path):
    """No child starts (its interpreter exits at once): the worker stops
    with the reason, and the jobs it claimed for the children are Pending
    again, uncharged, for another worker."""
    broken = tmp_path / "python"
    broken.write_text("#!/bin/sh\nexit 3\n")
    broken.chmod(0o755)
    monkeypatch.setenv("TOVRIN_PYTHON", str(broken))
    q = make_app_queue(workers=2, scheduler_poll_interval_ms=5)

    @q.task
    def never(i):
        return i

    jobs = [never.delay(i) for i in range(10)]
    stopped = threading.Event()

    def stop_if_it_hangs():
        if not stopped.wait(60):
            q.native.request_shutdown()

    watchdog = threading.Thread(target=stop_if_it_hangs)
    watchdog.start()
    try:
        with pytest.raises(RuntimeError, match="no prefork children started"):
            q.run_worker(pool="prefork")
    finally:
        stopped.set()
        watchdog.join()
    for job in jobs:
        back = q.native.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0)
    assert q.native.list_workers() == []


def children_of(pid):
    """The processes `pid` has started and not yet lost (any thread's)."""
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += f.read().split()
    except OSError:  # the process or a thread of it is gone
        pass
    return found


def test_a_prefork_worker_claims_nothing_while_its_children_start(store,
                                                                  tmp_path):
    """A prefork worker started beside queued jobs claims none while no
    child can start one (its four children import the application for
    5 s): no job is Running meanwhile, and killed -9 three seconds after
    its children started, it leaves every job Pending and uncharged (with
    max_retries=0 one charged would be dead, never run). The next worker's
    children claim as they come up, and run every job once, on its first
    attempt."""
    log = str(tmp_path / "runs.log")
    queue = tovrin.Queue(**store)
    record = recorder(queue, max_retries=0)
    ids = [record.delay(i).id for i in range(200)]
    env = {"TOVRIN_TEST_THREADS": "4", "TOVRIN_TEST_DEAD_AFTER_MS": "1500",
           "TOVRIN_TEST_REAP_INTERVAL": "1"}
    a = start_worker(store, log, "--prefork",
                     TOVRIN_TEST_CHILD_IMPORT_SECS="5", **env)
    b = None
    try:
        wait_for(lambda: queue.native.list_workers(), 120,
                 "the worker to register", a)
        running = []

        def children_started():
            running.append(queue.native.stats()["running"])
            return len(children_of(a.pid)) == 4

        # Its children start after its registration: the store is watched
        # from before they start until the kill.
        wait_for(children_started, 120, "the children to start", a)
        # The scenario's delay: the kill comes while they still import.
        killed_at = time.monotonic() + 3.0
        while time.monotonic() < killed_at:
            running.append(queue.native.stats()["running"])
            time.sleep(0.02)
        a.kill()
        a.communicate()
        assert max(running) == 0, "jobs held Running while no child was up"
        for job_id in ids:
            job = queue.native.get_job(job_id)
            assert (job.status, job.retry_count) == ("pending", 0)
        b = start_worker(store, log, "--prefork", **env)
        wait_until_ended(queue, len(ids), b)
    finally:
        end(*[p for p in (a, b) if p is not None])
    stats = queue.native.stats()
    assert (stats["completed"], stats["dead"]) == (len(ids), 0)
    assert sorted(starts(log)) == sorted((job_id, 0) for job_id in ids)
