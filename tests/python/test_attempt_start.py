"""An attempt begins when its body begins. What comes between a job's claim
and its body (a large payload's read and decode, a wait for the thread or
the event loop) is not charged to the job: the store's timeout counts from
the body's start, an outcome that reaches the worker before the timeout
sweep stands, and a stop that comes meanwhile, even while a decode holds
the GIL, keeps the body from starting and charges nothing. Every job here has no retry
left, so an attempt charged without a run would end it dead."""

import asyncio
import ctypes
import hashlib
import logging
import os
import signal
import sqlite3
import threading
import time
from contextlib import closing

import pytest

import stop_app
from tovrin import _tovrin as native
from worker_helpers import (run_app_until_ended, run_until, signal_when,
                            start_app, wait_for)

MB = 1 << 20


def fingerprint(data):
    """The payload's length and a hash of one byte in 4,093: enough to tell
    the job's own bytes, and cheap inside a 2 s timeout (hashing 120 MB
    takes seconds of a loaded machine's CPU, which the body would be
    charged)."""
    return f"{len(data)}:{hashlib.sha256(data[::4093]).hexdigest()}"


def decoded_after(secs):
    time.sleep(secs)
    return secs


class SlowToDecode:
    """A payload part whose decode takes `secs` (a large payload's decode
    on a busy machine), before the body can begin."""

    def __init__(self, secs):
        self.secs = secs

    def __reduce__(self):
        return (decoded_after, (self.secs,))


@pytest.mark.parametrize("kind", ["def", "async def"])
def test_a_large_job_is_timed_out_from_its_body_not_its_claim(
        make_app_queue, kind):
    # The store's timeout counted from the claim, and the read and decode of
    # a large payload came after it: a job whose body never ran, or ran 0.5 s
    # of its 2 s, was failed "job timed out after 2000ms", dead. The sweep
    # comes every turn here.
    q = make_app_queue(workers=1, scheduler_reap_interval=1,
                       scheduler_poll_interval_ms=20)
    runs, returned = [], []

    if kind == "def":
        @q.task(name="big", max_retries=0, timeout=2)
        def big(data, slow):
            runs.append(len(data))
            time.sleep(0.5)
            returned.append(len(data))
            return fingerprint(data)
    else:
        @q.task(name="big", max_retries=0, timeout=2)
        async def big(data, slow):
            runs.append(len(data))
            await asyncio.sleep(0.5)
            returned.append(len(data))
            return fingerprint(data)

    @q.task(name="small", max_retries=0)
    def small(i):
        return i

    digests, ids = {}, []
    for size in (60 * MB, 120 * MB):
        data = os.urandom(size)
        job = big.delay(data, SlowToDecode(2.5))
        digests[job.id] = fingerprint(data)
        ids.append(job.id)
        del data
    smalls = []
    done = threading.Event()

    def produce():
        # A small job every 50 ms beside them until both bodies have
        # returned or a job is dead (the first one at once: on a loaded
        # machine this thread may first run when the worker is through with
        # both). Not get_job: it reads the whole payload.
        while True:
            smalls.append(small.delay(len(smalls)).id)
            if len(returned) == 2 or q.native.stats()["dead"] > 0:
                break
            time.sleep(0.05)
        done.set()

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        run_until(q, lambda s: done.is_set() and s["pending"] == 0,
                  timeout=600)
    finally:
        done.set()
        producer.join()
    for job_id in ids:
        job = q.native.get_job(job_id)
        assert (job.status, job.retry_count, job.error) == \
            ("complete", 0, None), job_id
        assert q.result(job_id) == digests[job_id]
    assert sorted(runs) == [60 * MB, 120 * MB]
    assert smalls and all(q.native.get_job(i).status == "complete"
                          for i in smalls)


@pytest.fixture
def slow_payload_reads():
    """Each large payload's read in this process takes 0.3 s longer: a job
    claimed while another's payload is read reaches the pool with it."""
    native.TEST_set_payload_read_pause_ms(300)
    yield
    native.TEST_set_payload_read_pause_ms(0)


def holding_the_gil(secs):
    """Returns after `secs` without letting go of the GIL (the unpickling
    of a large payload holds it so)."""
    ctypes.PyDLL(None).usleep(int(secs * 1_000_000))
    return secs


class HoldsTheGil:
    """A payload part whose decode holds the GIL for `secs`."""

    def __init__(self, secs):
        self.secs = secs

    def __reduce__(self):
        return (holding_the_gil, (self.secs,))


def test_a_coroutine_is_not_charged_the_decode_of_one_handed_over_with_it(
        make_app_queue, slow_payload_reads):
    # The async pool, given two large jobs at once, asked the first one's
    # start gate, then decoded the second one's payload (the GIL held, no
    # coroutine could begin): the first body began 3 s after its start and
    # was failed "job timed out after 2000ms", dead.
    q = make_app_queue(workers=1, scheduler_reap_interval=1,
                       scheduler_poll_interval_ms=20)

    @q.task(name="big", max_retries=0, timeout=2)
    async def big(data, slow):
        await asyncio.sleep(0.1)
        return fingerprint(data)

    # Both stored apart from their rows, read quickly; the second one's
    # decode is slow.
    payloads = [os.urandom(2 * MB) for _ in range(2)]
    ids = [big.delay(data, HoldsTheGil(secs)).id
           for data, secs in zip(payloads, (0, 3))]
    run_until(q, lambda s: all(q.native.get_job(i).status in
                               ("complete", "dead") for i in ids),
              timeout=600)
    for job_id, data in zip(ids, payloads):
        job = q.native.get_job(job_id)
        assert (job.status, job.retry_count, job.error) == \
            ("complete", 0, None), job_id
        assert q.result(job_id) == fingerprint(data)


def test_a_coroutine_is_not_charged_its_wait_for_the_event_loop(
        make_app_queue):
    # A coroutine that blocks the event loop (a blocking call in its body)
    # keeps the coroutines handed over meanwhile from beginning. Their
    # attempts began at the handover: one that waited 4 s for the loop was
    # failed "job timed out after 2000ms", dead, its body never begun.
    q = make_app_queue(workers=1, scheduler_reap_interval=1,
                       scheduler_poll_interval_ms=20)

    @q.task(name="quick", max_retries=0, timeout=2)
    async def quick():
        await asyncio.sleep(0.1)
        return "done"

    @q.task(name="blocking", max_retries=0)
    async def blocking():
        job_id = quick.delay().id
        # The loop is held until the worker has claimed the quick job, and
        # then twice its timeout.
        wait_for(lambda: q.native.get_job(job_id).status == "running",
                 60, "the quick job claimed")
        time.sleep(4)
        return job_id

    first = blocking.delay()
    run_until(q, lambda s: s["completed"] + s["dead"] == 2, timeout=120)
    assert q.native.get_job(first.id).status == "complete"
    waited = q.native.get_job(q.result(first.id))
    assert (waited.status, waited.retry_count, waited.error) == \
        ("complete", 0, None)
    assert q.result(waited.id) == "done"


def test_a_stop_before_the_loop_begins_a_coroutine_gives_it_back(
        make_app_queue, caplog):
    # A coroutine handed over while another held the event loop had begun
    # its attempt at the handover: the stop could not give it back, and its
    # body ran once the loop was free, after the stop had begun (or, the
    # drain over first, it was left charged without a run).
    caplog.set_level(logging.INFO, logger="tovrin_core")
    q = make_app_queue(workers=1, scheduler_poll_interval_ms=20)
    runs = []

    @q.task(name="quick", max_retries=0)
    async def quick():
        runs.append(1)

    @q.task(name="blocking", max_retries=0)
    async def blocking():
        job_id = quick.delay().id
        wait_for(lambda: q.native.get_job(job_id).status == "running",
                 60, "the quick job claimed")
        q.native.request_shutdown()
        # The loop is held until the stop has given back what never began.
        wait_for(lambda: "the stop gives back 1 job" in caplog.text, 60,
                 "the stop's give-back")
        return job_id

    first = blocking.delay()
    run_until(q, lambda s: False, timeout=120)
    assert q.native.get_job(first.id).status == "complete"
    left = q.native.get_job(q.result(first.id))
    assert (left.status, left.retry_count, runs) == ("pending", 0, [])


@pytest.mark.parametrize("sweeps", [False, True], ids=["no sweep",
                                                       "the sweep first"])
def test_a_body_past_its_timeout(make_app_queue, caplog, sweeps):
    # A body that returns past its timeout before the sweep comes to its job
    # ends the job complete, with its result; one the sweep reaches first is
    # failed by it (dead here: no retry left) and its later result dropped.
    q = make_app_queue(workers=1, scheduler_poll_interval_ms=20,
                       scheduler_reap_interval=1 if sweeps else 10 ** 9)

    @q.task(name="overrun", max_retries=0, timeout=1)
    def overrun():
        if sweeps:
            # Until the sweep has failed the job, however slow the machine.
            end = time.monotonic() + 60
            while (q.native.get_job(job.id).status == "running"
                   and time.monotonic() < end):
                time.sleep(0.02)
        else:
            time.sleep(1.5)
        return "late"

    job = overrun.delay()
    run_until(q, lambda s: s["completed"] + s["dead"] == 1, timeout=120)
    stored = q.native.get_job(job.id)
    if not sweeps:
        assert (stored.status, stored.retry_count) == ("complete", 0)
        assert q.result(job.id) == "late"
        return
    assert (stored.status, stored.error) == \
        ("dead", "job timed out after 1000ms")
    dropped = [r.getMessage() for r in caplog.records
               if f"[{job.id}] returned after" in r.getMessage()]
    assert len(dropped) == 1 and "its result is dropped" in dropped[0]


def hog_size():
    """How many steps of hog_gil hold the GIL about 2 s here and now."""
    n = 10 ** 7
    began = time.monotonic()
    sum(range(n))
    took = max(time.monotonic() - began, 1e-3)
    return int(n * 2.0 / took)


def noted(log, word):
    """The monotonic instants of the lines of `log` that begin with `word`."""
    return [float(w[1]) for w in stop_app.logged(log) if w[0] == word]


def unstarted_owner(store, job_id):
    """Whether the job's claim is under an owner that says it never
    started."""
    with closing(sqlite3.connect(store["db_path"], timeout=60)) as db:
        row = db.execute("SELECT worker_id FROM execution_claims "
                         "WHERE job_id = ?", (job_id,)).fetchone()
    return bool(row) and row[0].startswith("unstarted-")


@pytest.mark.sqlite_only
@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "SIGTERM then SIGKILL"])
def test_a_stop_during_a_decode_begins_at_once(backend, store, tmp_path, how):
    # The handler ran only once the decode let go of the GIL: the stop began
    # then, and the body with it; a service manager's SIGKILL before that
    # found nothing marked, and every job claimed was charged as in a crash.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    data = os.urandom(60 * MB)
    ids = [app.carry_decoded.delay(log, data, stop_app.GilHog(log, hog_size()),
                                   0.5).id]
    del data
    ids += [app.carry_once.delay(log, b"small", 0).id for _ in range(8)]
    # One thread; the small jobs are claimed with the large one and wait.
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN="5",
                     TOVRIN_TEST_BATCH="16",
                     TOVRIN_TEST_CLAIM_AHEAD_MS="600000",
                     TOVRIN_TEST_BUFFERED_WAIT_MS="600000")
    native = app.queue.native
    try:
        wait_for(lambda: noted(log, "decoding"), 120,
                 "the large payload's decode to begin", proc)
        signaled = time.monotonic()
        proc.send_signal(signal.SIGINT if how == "SIGINT" else signal.SIGTERM)
        # While the decode still holds the GIL, the stop gives the small
        # jobs back and leaves the large one under a claim that says it
        # never started (on SQLite its give-back would rewrite its row).
        wait_for(lambda: unstarted_owner(store, ids[0]) and
                 all(native.get_job(i).status == "pending" for i in ids[1:]),
                 120, "the stop to mark and give back its jobs", proc)
        marked = time.monotonic()
        assert not noted(log, "decoded"), \
            f"the stop began {marked - signaled:.2f} s after the signal, " \
            "once the decode had ended"
        if how == "SIGTERM then SIGKILL":
            proc.kill()
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert not any(w[0] == "began" for w in stop_app.logged(log)), err[-3000:]
    jobs = run_app_until_ended("stop_app.py", store, native, ids,
                               TOVRIN_TEST_BATCH="16")
    assert [(j.status, j.retry_count) for j in jobs] == \
        [("complete", 0)] * len(ids), err[-3000:]
    began = [w[1] for w in stop_app.logged(log) if w[0] == "began"]
    assert sorted(began) == sorted(ids)


def test_a_ctrl_c_whose_handler_runs_first_keeps_its_drain(backend, store,
                                                          tmp_path):
    # On a busy machine the Ctrl-C's own handler began the stop before the
    # signal watch saw the signal, and the watch took it for a second
    # Ctrl-C: the stop ended at once, its running task left Running and the
    # outcomes it held dropped.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    job = app.carry_once.delay(log, b"running", 2.0)
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN="30",
                     TOVRIN_TEST_SIGNAL_WATCH_DELAY_MS="1000")
    native = app.queue.native
    _, err = signal_when(
        proc, lambda: any(w[0] == "began" for w in stop_app.logged(log)),
        "the task to begin", signal.SIGINT)
    assert "Running for the store's recovery" not in err, err[-3000:]
    assert native.get_job(job.id).status == "complete", err[-3000:]



def test_two_ctrl_cs_whose_handler_runs_once_end_the_drain(backend, store,
                                                            tmp_path):
    # Two Ctrl-Cs that both came while a decode held the GIL ran the
    # handler once; the signal watch took the second only after that
    # handler had begun the stop, and the run kept the whole drain (60 s
    # here) although the pool had been told to stop at once.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    # A task the drain would wait for, and a decode that holds the GIL
    # about 3 s; the watch takes each signal 2 s after it comes.
    running = app.carry_once.delay(log, b"running", 60).id
    app.carry_decoded.delay(log, b"decoded",
                            stop_app.GilHog(log, hog_size() * 3 // 2), 0)
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN="60",
                     TOVRIN_TEST_THREADS="2",
                     TOVRIN_TEST_SIGNAL_WATCH_DELAY_MS="2000")

    def ready():
        return noted(log, "decoding") and any(
            w[0] == "began" and w[1] == running for w in stop_app.logged(log))

    try:
        wait_for(ready, 120, "the decode to begin", proc)
        first = time.monotonic()
        proc.send_signal(signal.SIGINT)
        # A person's second Ctrl-C, a moment after the first (the scene,
        # not a wait: the watch has taken the first by then, and sleeps on
        # it, while the decode still holds the GIL).
        time.sleep(0.3)
        second = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    ended = stop_app.ended_at(err)
    assert ended is not None, err[-3000:]
    # The stop may end once the watch has taken the second Ctrl-C (2 s
    # after it came, or after the watch is through with the first) and the
    # decode has let go of the GIL (on a loaded machine it outlasts its
    # 3 s), whichever comes later; it ended at the drain's end, a minute
    # after the first.
    since = max([first + 2 * 2, second + 2] + noted(log, "decoded"))
    assert ended - since < 8, err[-3000:]
    assert proc.returncode == -signal.SIGINT, err[-3000:]
