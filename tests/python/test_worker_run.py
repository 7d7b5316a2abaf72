"""A worker run from enqueue to outcome: sync, async and failing tasks,
events and hooks, and the orderly stop."""

import asyncio
from collections import Counter
import os
import subprocess
import sys
import threading
import time

import pytest

import tovrin
from conftest import ROOT
from worker_helpers import (LogLine, a_whole_turn, ended, eventually,
                            run_until, wait_for)


@pytest.fixture
def q(make_app_queue):
    return make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=16)


def test_sync_async_and_failing_tasks_end_as_configured(q):
    @q.task
    def add(a, b):
        return a + b

    @q.task
    async def double(x):
        await asyncio.sleep(0)
        return 2 * x

    @q.task(max_retries=2, retry_delays=[0.01])
    def broken():
        raise ValueError("boom")

    @q.task(max_retries=3, dont_retry_on=KeyError)
    def refused():
        raise KeyError("no")

    events = []
    q.on(tovrin.EventType.JOB_RETRYING, lambda e, p: events.append(("retry", p)))
    q.on(tovrin.EventType.JOB_DEAD, lambda e, p: events.append(("dead", p)))
    hooks = []

    class Recorder(tovrin.Middleware):
        def on_retry(self, ctx, error, retry_count):
            hooks.append(("on_retry", ctx.task_name, retry_count))

        def on_dead_letter(self, ctx, error):
            hooks.append(("on_dead_letter", ctx.task_name, str(error)))

    q.add_middleware(Recorder())
    sums = [add.delay(i, i) for i in range(50)]
    doubles = [double.delay(i) for i in range(20)]
    dead = broken.delay()
    refused_job = refused.delay()

    stats = run_until(q, ended(72))
    assert stats["completed"] == 70 and stats["dead"] == 2
    assert [q.result(j.id) for j in sums] == [2 * i for i in range(50)]
    assert [q.result(j.id) for j in doubles] == [2 * i for i in range(20)]
    # Two retries of `broken`, none of `refused`, then both dead.
    retries = [p for kind, p in events if kind == "retry"]
    assert [p["retry_count"] for p in retries] == [0, 1]
    assert all("boom" in p["error"] for p in retries)
    assert sorted(p["job_id"] for kind, p in events if kind == "dead") == \
        sorted([dead.id, refused_job.id])
    assert [h[0] for h in hooks].count("on_dead_letter") == 2
    assert ("on_retry", broken.name, 0) in hooks
    # The worker deregistered on its orderly stop.
    assert q.native.list_workers() == []


def test_a_missing_task_dead_letters_with_its_text(q):
    q.native.enqueue("nowhere.task", b"\x80\x04N.", max_retries=0)
    stats = run_until(q, ended(1))
    assert stats["dead"] == 1
    (entry,) = q.native.dead_letters()
    assert "task 'nowhere.task' not registered" in entry["error"]


def test_shutdown_requested_before_the_run_stops_at_the_first_turn(
        q, caplog):
    @q.task
    def noop():
        return None

    noop.delay()
    q.native.begin_run()
    q.native.request_shutdown()
    try:
        q.run_worker(drain_timeout_secs=0)
    finally:
        q.native.end_run()
    assert q.native.list_workers() == []
    # It says why it stopped at once.
    assert any("stops at once: request_shutdown() was called before it "
               "started" in r.getMessage() for r in caplog.records)


# A worker of plain functions on a fresh interpreter: it runs its jobs
# without asyncio, which only coroutine tasks need (importing it and
# starting an event loop cost a worker's start a third of its time).
_PLAIN_WORKER = """
import sys, tovrin
q = tovrin.Queue(sys.argv[1])
@q.task
def last():
    q.native.request_shutdown()
last.delay()
q.run_worker(drain_timeout_secs=5)
print(q.native.stats()["completed"], "asyncio" in sys.modules)
"""


def test_a_worker_of_plain_functions_runs_without_asyncio(tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, "-c", _PLAIN_WORKER, str(tmp_path / "q.db")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "False"]


def test_ten_thousand_jobs_each_transition_fires_once(q):
    @q.task
    def add(a, b):
        return a + b

    @q.task
    async def double(x):
        return 2 * x

    @q.task(max_retries=1, retry_delays=[0.01])
    def broken(i):
        raise ValueError(f"boom {i}")

    events = Counter()
    q.on(tovrin.EventType.JOB_RETRYING,
         lambda e, p: events.update([("retry", p["job_id"])]))
    q.on(tovrin.EventType.JOB_DEAD,
         lambda e, p: events.update([("dead", p["job_id"])]))
    hooks = Counter()

    class Recorder(tovrin.Middleware):
        def on_retry(self, ctx, error, retry_count):
            hooks.update([("on_retry", ctx.id, retry_count)])

        def on_dead_letter(self, ctx, error):
            hooks.update([("on_dead_letter", ctx.id)])

    q.add_middleware(Recorder())
    sums = [add.delay(i, 1) for i in range(6000)]
    doubles = [double.delay(i) for i in range(3000)]
    failing = {broken.delay(i).id for i in range(1000)}

    stats = run_until(q, ended(10000), timeout=300)
    assert stats["completed"] == 9000 and stats["dead"] == 1000
    assert stats["pending"] == 0 and stats["running"] == 0
    assert [q.result(j.id) for j in sums[:100]] == [i + 1 for i in range(100)]
    assert [q.result(j.id) for j in doubles[-100:]] == \
        [2 * i for i in range(2900, 3000)]
    assert events == Counter({(kind, job_id): 1 for job_id in failing
                              for kind in ("retry", "dead")})
    assert hooks == Counter({**{("on_retry", job_id, 0): 1 for job_id in failing},
                             **{("on_dead_letter", job_id): 1 for job_id in failing}})
    assert len(q.native.dead_letters(limit=2000)) == 1000


def test_a_task_past_its_timeout_is_retried_with_the_timeout_text(make_app_queue):
    # The timeout sweep runs on every scheduler turn.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_reap_interval=1)
    attempts = []

    @q.task(timeout=1, max_retries=2, retry_delays=[0.01])
    def slow_first():
        attempts.append(time.monotonic())
        if len(attempts) == 1:
            # Outlasts its timeout until the sweep has failed it (a minute
            # at most: a sweep that never comes then shows).
            me = tovrin.current_job().job_id
            eventually(lambda: q.native.get_job_errors(me))
        return "done"

    job = slow_first.delay()
    stats = run_until(q, ended(1), timeout=60)
    assert stats["completed"] == 1
    assert len(attempts) == 2
    # The sweep failed the first attempt; its late success changed nothing.
    errors = q.native.get_job_errors(job.id)
    assert [(e["attempt"], e["error"]) for e in errors] == \
        [(0, "job timed out after 1000ms")]
    assert q.result(job.id) == "done"


def run_while_feeding(q, feed, done):
    # Runs a worker with one async slot while `feed` enqueues from a thread.
    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return run_until(q, done, timeout=60, async_concurrency=1)
    finally:
        feeder.join()


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_job_waiting_behind_a_long_task_runs_instead_of_timing_out(
        make_app_queue, claims_far_ahead, kind):
    # One task thread (sync) or one async slot (async), busy until a job
    # claimed meanwhile (a worker that has seen quick attempts of a kind
    # claims ahead of that kind's slots) has waited in the pool past its
    # 1 s timeout, which runs in the store, and a whole turn (whose
    # maintenance sweeps the timeouts) has passed since.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_reap_interval=1,
                       workers=1)
    began = threading.Event()
    release = threading.Event()
    ran = []

    if kind == "sync":
        @q.task
        def linger():
            began.set()
            release.wait(600)

        @q.task(timeout=1, max_retries=0)
        def brief():
            ran.append(time.monotonic())
    else:
        @q.task
        async def linger():
            began.set()
            end = time.monotonic() + 60
            while not release.is_set() and time.monotonic() < end:
                await asyncio.sleep(0.01)

        @q.task(timeout=1, max_retries=0)
        async def brief():
            ran.append(time.monotonic())

    @q.task
    def warm():
        pass

    @q.task
    async def warm_async():
        pass

    warmed = [w.delay() for w in (warm, warm_async) for _ in range(8)]
    long = []
    quick = []

    def enqueue_when_busy():
        try:
            wait_for(lambda: all(q.native.get_job(j.id).status == "complete"
                                 for j in warmed), 60, "the quick attempts")
            long.append(linger.delay())
            began.wait(60)
            quick.append(brief.delay())
            wait_for(lambda: q.native.get_job(quick[0].id).status == "running",
                     60, "the job to be claimed behind the long one")
            claimed = time.monotonic()
            wait_for(lambda: time.monotonic() > claimed + 1.5, 60,
                     "its timeout to pass")
            a_whole_turn(q.native)
        finally:
            release.set()

    # Eighteen jobs complete; the two probes of the turn expire, cancelled.
    stats = run_while_feeding(q, enqueue_when_busy, ended(20))
    assert (stats["completed"], stats["dead"], stats["cancelled"]) == (18, 0, 2)
    assert len(ran) == 1
    for job in (long[0], quick[0]):
        assert q.native.get_job_errors(job.id) == []
    assert q.native.get_job(quick[0].id).retry_count == 0


@pytest.mark.parametrize("threads", [1, 2])
def test_quick_outcomes_reach_the_store_while_a_slow_job_behind_them_runs(
        make_app_queue, threads, claims_far_ahead):
    # Quick jobs with a 30 s timeout and, behind them, a slow job for each
    # task thread, claimed in one batch: each quick job's outcome leaves
    # when it ends, not when the slow job after it on the thread does (the
    # slow job ends only once every quick one has; the timeout sweep, run
    # on every turn, would fail them meanwhile). The timeout is far beyond
    # what 200 quick jobs take even on a loaded machine. The waits are
    # only how long to wait before giving up: a fault waits them out (the
    # slow job is released only once the quick ones have ended). The pool
    # keeps the batch in its order: with the usual horizon a loaded run gave
    # the tail back, the slow job came back first and held the one thread
    # while 34 quick jobs waited behind it.
    q = make_app_queue(workers=threads, scheduler_poll_interval_ms=5,
                       scheduler_batch_size=256, scheduler_reap_interval=1)
    release = threading.Event()
    runs = Counter()

    @q.task(name="warm")
    def warm():
        pass

    @q.task(name="quick")
    def quick(i):
        runs[i] += 1

    @q.task(name="slow")
    def slow():
        release.wait(600)

    for _ in range(4):
        warm.delay()  # the claims then take the whole batch at once
    held, failure = {}, []

    def drive():
        try:
            wait_for(lambda: q.native.stats()["completed"] == 4, 300,
                     "the warm-up")
            dumps = tovrin.serialization.dumps_payload
            q.native.enqueue_batch(
                ["quick"] * 200 + ["slow"] * threads,
                [dumps((i,), {}) for i in range(200)] +
                [dumps((), {})] * threads,
                timeouts=[30] * 200 + [None] * threads,
                max_retries_list=[0] * 200 + [None] * threads)
            wait_for(lambda: ended(204)(q.native.stats())
                     and q.native.stats()["running"] == threads, 300,
                     "the quick jobs to end beside the slow ones")
            held.update(q.native.stats())
        except BaseException as e:  # a failed wait fails the test, in its words
            failure.append(AssertionError(f"{e} (then: {q.native.stats()})"))
        finally:
            release.set()

    driver = threading.Thread(target=drive)
    driver.start()
    try:
        stats = run_until(q, ended(204 + threads), timeout=600)
    finally:
        driver.join()
    if failure:
        raise failure[0]
    assert (held["dead"], held["running"]) == (0, threads)
    assert runs == Counter({i: 1 for i in range(200)})
    assert stats["completed"] == 204 + threads


def test_coroutine_jobs_waiting_for_a_slot_never_hold_back_a_sync_job(
        make_app_queue, claims_far_ahead):
    # One async slot, busy until the sync job has run (a minute at most);
    # five more coroutine jobs wait for it, and a sync job is claimed behind
    # them (a worker that has seen quick coroutines and claims what its
    # slots start within 10 s claims ahead of a busy slot). The sync job
    # runs while the slot is busy: the jobs waiting for the async slot wait
    # aside (and go back to Pending after a while), not in front of it.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=16,
                       workers=1)
    began = threading.Event()
    lingering = threading.Event()
    quick_ran = threading.Event()
    seen_while_lingering = []

    @q.task
    async def linger():
        began.set()
        lingering.set()
        end = time.monotonic() + 60
        while not quick_ran.is_set() and time.monotonic() < end:
            await asyncio.sleep(0.01)
        lingering.clear()

    @q.task
    async def later():
        pass

    @q.task
    def quick():
        seen_while_lingering.append(lingering.is_set())
        quick_ran.set()

    @q.task
    def warm():
        pass

    @q.task
    async def warm_async():
        pass

    warmed = [w.delay() for w in (warm, warm_async) for _ in range(8)]

    def enqueue_when_busy():
        wait_for(lambda: all(q.native.get_job(j.id).status == "complete"
                             for j in warmed), 30, "the quick attempts")
        linger.delay()
        began.wait(30)
        for _ in range(5):
            later.delay()
        quick.delay()

    stats = run_while_feeding(q, enqueue_when_busy, ended(23))
    assert stats["completed"] == 23 and stats["dead"] == 0
    assert seen_while_lingering == [True]


def test_an_orderly_stop_gives_back_the_jobs_no_thread_started(
        make_app_queue):
    # One task thread busy until the stop gave back the twenty jobs claimed
    # behind it (a minute at most; freed before that, the stop begins a
    # moment before the pool hears of it, it could start one): the stop
    # waits for the running task only, and the others go back to Pending
    # for the next worker, neither run nor failed.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=32,
                       workers=1)
    began = threading.Event()
    ran = []
    stopping = LogLine("stopping: no more claims")

    @q.task
    def linger():
        began.set()
        stopping.seen.wait(60)
        eventually(lambda: all(q.native.get_job(j.id).status == "pending"
                               for j in waiting))

    @q.task
    def quick():
        ran.append(1)

    long = linger.delay()
    waiting = [quick.delay() for _ in range(20)]

    def stop_when_busy():
        began.wait(30)
        q.native.request_shutdown()

    stopper = threading.Thread(target=stop_when_busy)
    stopper.start()
    try:
        q.run_worker()
    finally:
        stopper.join()
        stopping.close()
    assert stopping.seen.is_set()
    assert q.native.get_job(long.id).status == "complete"
    assert ran == []
    for job in waiting:
        back = q.native.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0)
        assert q.native.get_job_errors(job.id) == []


def test_sync_tasks_run_on_every_thread_and_never_on_more(make_app_queue):
    # The pool takes jobs ahead of its task threads (one per worker slot); a
    # task that releases the GIL must still leave the jobs behind it to the
    # other threads, and no more tasks than threads may ever run at once.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=16,
                       workers=3)
    lock = threading.Lock()
    running = [0]
    peak = [0]
    threads_seen = set()
    all_ran_at_once = threading.Event()

    @q.task
    def nap():
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
            threads_seen.add(threading.get_ident())
            if running[0] == 3:
                all_ran_at_once.set()
        # The first naps wait until three run at once (a minute at most: a
        # pool that never runs three then shows), however slowly the
        # machine starts them; the rest overlap as they come.
        all_ran_at_once.wait(60)
        time.sleep(0.01)
        with lock:
            running[0] -= 1

    for _ in range(60):
        nap.delay()
    stats = run_until(q, ended(60))
    assert stats["completed"] == 60
    assert peak[0] == 3
    assert len(threads_seen) == 3
