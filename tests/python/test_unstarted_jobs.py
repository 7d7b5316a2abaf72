"""A job is charged only for a run it had: whatever a stop or a crash meets
(a large payload still being read, a slow give-back, a recovery cut short),
a job a worker claimed and never started goes back uncharged, and no body
starts once the stop has begun. Every job here has no retry left, so an
attempt charged without a run would end it dead."""

import hashlib
import os
import re
import signal
import sqlite3
import time
from contextlib import closing

import pytest

import stop_app
from worker_helpers import (all_threads_stopped, run_app_until_ended,
                            signal_when, start_app, wait_for)

LARGE = 60 << 20
DRAIN = 5
SMALL = 10
# How long after its stop began a body may still note its start: one whose
# start the worker let through just before notes it a moment later (in a
# prefork child, once its payload is decoded).
SIGNAL_SEEN = 0.5


def stop_during_the_read(proc):
    """Once the worker `proc` froze as a large payload's read began, sends
    it SIGTERM and lets it go on; when the signal went (monotonic clock),
    when its run_worker ended, and its standard error."""
    signaled, err = signal_when(proc, lambda: all_threads_stopped(proc.pid),
                                "the large job's payload read to begin",
                                signal.SIGTERM, signal.SIGCONT)
    ended = stop_app.ended_at(err)
    assert ended is not None, err[-3000:]
    return signaled, ended, err


def stop_began(err):
    """When the worker's stop began (its "stopping" line), on the monotonic
    clock every process of the machine shares."""
    found = re.search(re.escape(stop_app.STOP_BEGAN) + r" ([\d.]+)", err)
    assert found, err[-3000:]
    return float(found[1])


def run_all(store, native, ids, *args):
    """Runs a worker until every job of `ids` has ended; their records."""
    return run_app_until_ended("stop_app.py", store, native, ids, *args,
                               TOVRIN_TEST_BATCH="16")


@pytest.mark.parametrize("pool", ["threads", "async", "prefork"])
def test_a_stop_as_a_large_job_is_claimed_charges_no_job_it_never_ran(
        backend, store, tmp_path, pool):
    # A stop that came while a large job's payload was still being read
    # left it under the worker's own claim (its give-back came after the
    # deadline), and a later sweep charged it: dead, never run. Or its body
    # started seconds after the signal, ran past the budget and ran again
    # under the next worker.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    task = app.carry_once_async if pool == "async" else app.carry_once
    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    ids = [task.delay(log, data, 2).id]
    del data
    ids += [task.delay(log, b"small", 0).id for _ in range(SMALL)]
    args = ["--prefork"] if pool == "prefork" else []
    # One slot, the small jobs claimed ahead of it with the large one. The
    # worker freezes as the large job's payload read begins, the signal
    # comes, and the read goes on as the stop begins.
    proc = start_app("stop_app.py", store, *args, TOVRIN_TEST_DRAIN=str(DRAIN),
                     TOVRIN_TEST_BATCH="16",
                     TOVRIN_TEST_CLAIM_AHEAD_MS="600000",
                     TOVRIN_TEST_BUFFERED_WAIT_MS="600000",
                     TOVRIN_TEST_STOP_AT="a-large-payload-read")
    native = app.queue.native
    signaled, ended, err = stop_during_the_read(proc)
    # Counted from the stop's start, which came once the frozen worker ran
    # again (on a loaded machine a while after the signal). A prefork
    # worker reads a large payload on the pool's own thread before a child
    # gets the job; its children hear of the stop at once all the same
    # (they were told only once that read had ended, and killed after it
    # on a loaded machine: seconds past the bound).
    stopped = stop_began(err)
    assert signaled <= stopped <= ended, err[-3000:]
    assert ended - stopped < DRAIN + 1.5, err[-3000:]
    late = {i: starts for i, starts in stop_app.bodies_begun(log).items()
            if any(at > stopped + SIGNAL_SEEN for at, _, _ in starts)}
    assert not late, (late, err[-3000:])

    jobs = run_all(store, native, ids, *args)
    assert [(j.status, j.retry_count) for j in jobs] == \
        [("complete", 0)] * len(ids), err[-3000:]
    runs = stop_app.bodies_begun(log)
    # Each body ran once, the large one with its bytes intact.
    assert {i: len(runs.get(i, [])) for i in ids} == {i: 1 for i in ids}
    assert runs[ids[0]][0][1:] == (LARGE, digest)


@pytest.mark.sql_only("the worker freezes in the SQL engines' claim write")
def test_a_drain_0_stop_during_a_large_claim_write_charges_nothing(
        backend, store, tmp_path):
    # SIGTERM with a drain budget of 0 while a large job's claim rewrote its
    # row (seconds on SQLite): once it ended, the pool gave the job back on
    # its own thread while the same pass went on to claim for the async
    # tasks. That claim's write held the lock, and the move of the job's
    # claim to the unstarted owner, past the deadline, waited for nothing
    # and failed: the next worker's recovery charged the job as a dead
    # worker's, dead though it never ran.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    # The thread's lane is claimed first: the worker freezes as that claim
    # begins to write, the signal comes, and the write goes on as the stop
    # begins. The async job is the next lane's, large too.
    ids = [app.carry_once.delay(log, data, 0).id,
           app.carry_once_async.delay(log, data, 0).id]
    del data
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN="0",
                     TOVRIN_TEST_STOP_AT="a-large-claim-write")
    native = app.queue.native
    _, err = signal_when(proc, lambda: all_threads_stopped(proc.pid),
                         "the large job's claim to begin its write",
                         signal.SIGTERM, signal.SIGCONT)
    assert stop_app.ended_at(err) is not None, err[-3000:]
    async_job = native.get_job(ids[1]).status

    jobs = run_all(store, native, ids)
    assert [(j.status, j.retry_count) for j in jobs] == \
        [("complete", 0)] * len(ids), err[-3000:]
    # Nothing was claimed once the stop had begun: another long write, for
    # a job that could only go back.
    assert async_job == "pending", err[-3000:]
    runs = stop_app.bodies_begun(log)
    assert {i: [start[1:] for start in runs.get(i, [])] for i in ids} == \
        {i: [(LARGE, digest)] for i in ids}


def test_a_stop_does_not_wait_for_the_read_of_a_job_it_gives_back(
        backend, store, tmp_path):
    # The stop waited for a large payload's read (the whole drain budget,
    # saying nothing), then said it left the job Running for another
    # worker to run again, although the job had never started.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    data = os.urandom(LARGE)
    job = app.carry_once.delay(log, data, 0)
    del data
    # Its read takes a minute; the worker freezes as it begins, and the
    # signal comes as it goes on.
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN=str(DRAIN),
                     TOVRIN_TEST_READ_PAUSE_MS="60000",
                     TOVRIN_TEST_LOG_INFO="1",
                     TOVRIN_TEST_STOP_AT="a-large-payload-read")
    native = app.queue.native
    _, ended, err = stop_during_the_read(proc)
    # Nothing runs: the stop ends once it has given the job back, long
    # before its budget (where it waited for the read).
    assert ended - stop_began(err) < DRAIN, err[-3000:]
    assert "Running for the store's recovery" not in err, err[-3000:]
    # Given back (on SQLite left under a claim that says it never started:
    # giving it back there rewrites its row), uncharged either way.
    said = ("too large to give back within the stop" if backend == "sqlite"
            else "the stop gives back 1 job it claimed and never started, "
                 "uncharged")
    assert said in err, err[-3000:]
    [after] = run_all(store, native, [job.id])
    assert (after.status, after.retry_count) == ("complete", 0)
    assert len(stop_app.bodies_begun(log)[job.id]) == 1


def claim_owner(store, job_id):
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        row = db.execute("SELECT worker_id FROM execution_claims "
                         "WHERE job_id = ?", (job_id,)).fetchone()
    return row[0] if row else None


@pytest.mark.sqlite_only
def test_a_worker_killed_while_it_recovers_an_unstarted_job_charges_nothing(
        backend, store, tmp_path):
    # The recovery moved an unstarted job's claim to its own ordinary owner
    # before it gave the job back (a rewrite of the whole row on SQLite,
    # seconds for a large one): a worker killed in between left the job
    # under a claim the next sweep charges, dead without a run.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    job = app.carry_once.delay(log, b"payload", 0)
    # As a stopped worker leaves a job it claimed and never started.
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        db.execute("UPDATE jobs SET status = 1, started_at = ? WHERE id = ?",
                   (int(time.time() * 1000), job.id))
        db.execute("INSERT INTO execution_claims (job_id, worker_id, "
                   "claimed_at) VALUES (?, 'unstarted-scheduler-gone', ?)",
                   (job.id, int(time.time() * 1000)))
        db.commit()
    native = app.queue.native
    # The recovering worker stops itself once it has taken the claim over,
    # before the job is back, and is killed there.
    proc = start_app("stop_app.py", store,
                     TOVRIN_TEST_STOP_AT="unstarted-recovery-moved")
    try:
        wait_for(lambda: all_threads_stopped(proc.pid), 120,
                 "the recovery to take the claim over", proc)
        owner = claim_owner(store, job.id)
        assert owner is not None and owner.startswith("unstarted-scheduler-")
        assert owner != "unstarted-scheduler-gone"
        assert native.get_job(job.id).status == "running"
    finally:
        proc.kill()
        proc.communicate()
    [after] = run_all(store, native, [job.id])
    assert (after.status, after.retry_count) == ("complete", 0)
    assert len(stop_app.bodies_begun(log)[job.id]) == 1


# How long the worker stays frozen at least, and how soon the other counts
# it dead.
FROZEN = 30
DEAD_AFTER_MS = 3000


@pytest.mark.parametrize("point", ["a-body-about-to-start",
                                   "a-large-payload-read"])
def test_a_thawed_worker_starts_no_job_it_held_past_its_wait(
        backend, store, tmp_path, point):
    # A worker frozen with a job it was about to start (or whose large
    # payload it was reading), whose claim another worker took and ran
    # meanwhile, started its own copy as soon as it was continued: the body
    # ran again after a success.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    if point == "a-large-payload-read":
        job = app.carry.delay(log, os.urandom(4 << 20), 0)
    else:
        job = app.hold.delay(log, 0)
    native = app.queue.native
    frozen = start_app("stop_app.py", store, TOVRIN_TEST_STOP_AT=point)
    other = None
    try:
        wait_for(lambda: all_threads_stopped(frozen.pid), 120,
                 "the worker to freeze as its job is about to start", frozen)
        frozen_at = time.monotonic()
        other = start_app("stop_app.py", store,
                          TOVRIN_TEST_DEAD_AFTER_MS=str(DEAD_AFTER_MS))
        # The other counts the frozen worker dead, takes the job over (an
        # attempt charged: it cannot tell the job never started) and runs it.
        wait_for(lambda: native.get_job(job.id).status == "complete", 180,
                 "the other worker to run the job", other)
        other.send_signal(signal.SIGTERM)
        other.communicate(timeout=120)
        while time.monotonic() < frozen_at + FROZEN:
            time.sleep(0.1)
        os.kill(frozen.pid, signal.SIGCONT)
        # Its one thread handles the job it held before it takes the next.
        probe = app.quick.delay(log, 7)
        wait_for(lambda: native.get_job(probe.id).status == "complete", 120,
                 "the thawed worker to run its next job", frozen)
    finally:
        for proc in (frozen, other):
            if proc is not None and proc.poll() is None:
                os.kill(proc.pid, signal.SIGCONT)
                proc.kill()
                proc.communicate()
    starts = [w for w in stop_app.logged(log) if w[0] == "start"]
    assert [w[1] for w in starts] == [str(other.pid)], starts
