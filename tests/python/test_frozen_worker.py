"""A worker frozen inside a PostgreSQL transaction (a stopped process, a
paused VM, a debugger) stops nobody else: three worker processes on one
schema with a steady stream of jobs and a periodic task every second; one
of them stops itself (SIGSTOP) inside an outcome's fence, a claim, a
give-back, a cancel or a periodic firing, its session left idle in that
transaction with its locks held. The other two go on starting jobs and
firing the periodic task; the server ends the frozen worker's session
within its idle-transaction bound, so its locks go and, once the
dead-worker window has passed, its running jobs are recovered, all while
it is still frozen. Continued, it carries on, and every job ends once (its
own running jobs may have run again, as a dead worker's do)."""

import os
import signal
import subprocess
import threading
import time
from collections import defaultdict

import pytest

import tovrin
from worker_helpers import (FirstTime, all_threads_stopped, psql, start_app,
                            thread_states, wait_for)

pytestmark = pytest.mark.only_backends("postgres")

# The others count the frozen worker dead this long after its last
# heartbeat; the server ends its session this long after its last
# statement inside a transaction: long enough that the others count it
# dead, and try to recover its jobs, while it still holds its locks (as
# they would if the server could not see it idle: a worker frozen in the
# middle of sending a statement).
DEAD_AFTER_MS = 4000
IDLE_TRANSACTION_MS = 20000
# The stream: a job of 0.2 s every 1/8 s.
EVERY = 0.125
# What the others must do in every window of this length, frozen worker or
# not: start a job.
WINDOW = 5.0
# And fire the periodic task, once per check: a worker checks every 60th
# turn of its loop, a turn waiting at most 200 ms (50 ms when busy), so at
# least once in 12 s by the README's figures; a loaded machine stretches a
# busy worker's 3 s towards that.
BEAT_WINDOW = 60 * 0.2
# How long the product's bounds may take on a loaded machine before the
# test gives up: far beyond them, and reached only when a wait has no end.
GIVE_UP = 60

CASES = {
    # The read of the claims a batch of outcomes is fenced by: their job
    # rows and claim rows are held.
    "fence": 'FROM "execution_claims" WHERE ("execution_claims"."job_id" '
             '= ANY($1)) FOR UPDATE NOWAIT',
    # The claims of the jobs just taken: those jobs are held, still Pending
    # to everyone else.
    "claim": 'INSERT INTO "execution_claims"',
    # The move back to Pending of jobs the worker took but may not start
    # (one at a time per task): held Running, with their claims.
    "give-back": '"scheduled_at" = $2, "started_at" = $3',
    # The cancellation of a running job whose cancel was asked for.
    "cancel": 'octet_length("jobs"."payload") FROM "jobs" WHERE '
              '("jobs"."id" = $2) LIMIT $3 FOR UPDATE',
    # The move of the periodic schedule to its next slot: its row is held.
    "periodic": 'UPDATE "periodic_tasks"',
}


def starts(log):
    """(job id, worker, wall time, attempt, task) of each start logged."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        rows = [line.split() for line in f if line.strip()]
    return [(r[0], r[1], float(r[2]), int(r[3]), r[4]) for r in rows]


def largest_gap(times, start, end):
    """The longest stretch of [start, end] without one of `times`."""
    inside = sorted(t for t in times if start <= t <= end)
    edges = [start, *inside, end]
    return max(b - a for a, b in zip(edges, edges[1:]))


class Stream(threading.Thread):
    """Enqueues a `work` job of 0.2 s every EVERY seconds until stopped."""

    def __init__(self, queue):
        super().__init__()
        self.queue = queue
        self.ids = []
        self.halt = threading.Event()

    def run(self):
        payload = self.queue._serialize_payload("work", (0.2,), {})
        while not self.halt.wait(EVERY):
            self.ids.append(self.queue.native.enqueue("work", payload).id)


def sessions_in_transaction(proc):
    return int(psql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
        f"'{proc.pg_app}' AND state LIKE 'idle in transaction%'").strip())


def running_under(store, owner):
    """Ids of the Running jobs whose claim `owner` holds."""
    schema = store["schema"]
    out = psql(f'SELECT j.id FROM "{schema}".jobs j JOIN '
               f'"{schema}".execution_claims c ON c.job_id = j.id '
               f"WHERE j.status = 1 AND c.worker_id = '{owner}'")
    return set(out.split())


def pending_since(store, ids):
    """Which of `ids` are still Pending."""
    if not ids:
        return set()
    schema = store["schema"]
    listed = ",".join(f"'{i}'" for i in ids)
    out = psql(f'SELECT id FROM "{schema}".jobs WHERE status = 0 '
               f"AND id IN ({listed})")
    return set(out.split())


@pytest.mark.parametrize("case", list(CASES))
def test_a_frozen_worker_holds_up_no_other(store, tmp_path, case):
    log = str(tmp_path / "starts.log")
    queue = tovrin.Queue(**store)

    @queue.task(name="work")
    def work(pause):
        pass

    @queue.task(name="until_cancelled", queue="solo")
    def until_cancelled():
        pass

    @queue.task(name="one_at_a_time", queue="solo")
    def one_at_a_time(pause):
        pass

    queue.native.register_periodic("beat", "beat", "* * * * * *")
    env = {"TOVRIN_TEST_LOG": log,
           "TOVRIN_TEST_DEAD_AFTER_MS": str(DEAD_AFTER_MS)}
    stream = Stream(queue)
    procs = []
    unlocked = None
    try:
        # The worker to freeze runs alone until it stops itself: the
        # schedule's row, too, is then the one it moved.
        a = start_app("frozen_app.py", store, TOVRIN_TEST_WORKER_ID="a",
                      TOVRIN_TEST_QUEUES="default,solo",
                      TOVRIN_TEST_STOP_AFTER=CASES[case],
                      TOVRIN_TEST_IDLE_TRANSACTION_MS=str(IDLE_TRANSACTION_MS),
                      **env)
        procs.append(a)
        stream.start()
        extra = []
        if case == "cancel":
            job = until_cancelled.delay()
            extra.append(job.id)
            wait_for(lambda: any(s[0] == job.id for s in starts(log)),
                     GIVE_UP, "the job to cancel to start", a)
            assert queue.native.request_cancel(job.id)
        elif case == "give-back":
            extra += [one_at_a_time.delay(1.0).id for _ in range(3)]
        wait_for(lambda: all_threads_stopped(a.pid), GIVE_UP,
                 "the worker to stop itself", a)
        frozen_at = time.time()
        before = list(stream.ids)
        held = running_under(store, "scheduler-a")
        assert sessions_in_transaction(a) >= 1
        unlocked = FirstTime(lambda: sessions_in_transaction(a) == 0)

        for name in ("b", "c"):
            procs.append(start_app("frozen_app.py", store,
                                   TOVRIN_TEST_WORKER_ID=name, **env))
        wait_for(lambda: {"b", "c"} <= {
            w["worker_id"] for w in queue.native.list_workers()},
            GIVE_UP, "the other workers to register")
        ready_at = time.time()

        # While it is still frozen: the server ends its session (its locks
        # go) within the bound, its running jobs are recovered once the
        # others count it dead and the locks are gone, and every job that
        # was due when it froze is taken by the others.
        wait_for(lambda: unlocked.at is not None, GIVE_UP,
                 "the server to end the frozen worker's transaction")
        unlocked_at = unlocked.at
        assert unlocked_at - frozen_at < IDLE_TRANSACTION_MS / 1000 + WINDOW
        wait_for(lambda: not running_under(store, "scheduler-a"), GIVE_UP,
                 "the frozen worker's running jobs to be recovered")
        recoverable_at = max(unlocked_at, ready_at + DEAD_AFTER_MS / 1000)
        assert time.time() - recoverable_at < 2 * WINDOW
        wait_for(lambda: not pending_since(store, before), GIVE_UP,
                 "the jobs due at the freeze to be taken")
        # Two whole windows past the others' dead-worker window, and one
        # past the end of the locks.
        end = max(ready_at + DEAD_AFTER_MS / 1000 + 2 * WINDOW,
                  unlocked_at + WINDOW)
        wait_for(lambda: time.time() >= end, GIVE_UP, "the windows to pass")
        end = time.time()
        # Anything that continued it meanwhile would void the windows.
        assert all_threads_stopped(a.pid), (
            f"the frozen worker runs again: threads {thread_states(a.pid)}, "
            f"exit {a.poll()}")

        seen = starts(log)
        work_starts = [t for _, w, t, _, task in seen
                       if w != "a" and task == "work"]
        beats = [t for _, _, t, _, task in seen if task == "beat"]
        assert largest_gap(work_starts, ready_at, end) < WINDOW
        # Frozen while it moved the schedule, the worker holds the
        # schedule's row, and the task fires again once the row is free.
        fires_from = unlocked_at if case == "periodic" else ready_at
        assert largest_gap(beats, fires_from, end) < BEAT_WINDOW

        # Continued, it carries on; every job then ends once.
        a.send_signal(signal.SIGCONT)
        stream.halt.set()
        stream.join()

        def settled():
            s = queue.native.stats()
            return s["pending"] == 0 and s["running"] == 0

        wait_for(settled, GIVE_UP, "every job to end", a)
        assert a.poll() is None, "the continued worker ended"
        a.send_signal(signal.SIGTERM)
        _, err = a.communicate(timeout=GIVE_UP)
        assert a.returncode == 0, err[-3000:]
        stats = queue.native.stats()
        assert stats["dead"] == 0
        for job_id in stream.ids:
            assert queue.native.get_job(job_id).status == "complete"
        if case == "cancel":
            assert queue.native.get_job(extra[0]).status == "cancelled"
        for job_id in extra:
            assert queue.native.get_job(job_id).status in (
                "complete", "cancelled")
        runs = defaultdict(list)
        for job_id, worker, _, _, _ in starts(log):
            runs[job_id].append(worker)
        assert set(stream.ids) <= set(runs)
        # Only the jobs it held Running (started or not) may have run again.
        again = {job_id for job_id, by in runs.items() if len(by) > 1}
        assert again <= held
    finally:
        if unlocked is not None:
            unlocked.halt.set()
        stream.halt.set()
        if stream.is_alive():
            stream.join()
        for proc in procs:
            proc.send_signal(signal.SIGCONT)
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
        for proc in procs:
            try:
                proc.communicate(timeout=GIVE_UP)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
