"""A prefork worker serves with the children that can start a job now,
whatever the others do: a child whose import never ends, a child that dies
in a job and whose replacement hangs in its import, children killed as
they finish their import. None of them keeps a job Running unstarted, or
the other children from their jobs."""

import os
import signal
import threading
import time

import stop_app
import tovrin.serialization
from worker_helpers import CpuShare, PreforkWorker, wait_for

DRAIN = 2
# A job handed to a child that cannot take it goes to another child or back
# to Pending within the pool's second; the most a look at the store may see
# one held Running with its body not started.
MOST_HELD_UNSTARTED = 1.5
# Each job works this long in its child.
WORK_SECS = 0.05


class Worker(PreforkWorker):
    """A prefork stop_app worker of `children` children whose imports follow
    `acts` (see stop_app's TOVRIN_TEST_CHILD_PLAN); its jobs note their runs
    in `log`."""

    def __init__(self, store, tmp_path, children, acts="", **env):
        self.plan = tmp_path / "plan"
        self.plan.mkdir()
        self.log = str(tmp_path / "runs.log")
        super().__init__(store, children, DRAIN,
                         TOVRIN_TEST_CHILD_PLAN=str(self.plan),
                         TOVRIN_TEST_CHILD_ACTS=acts, **env)

    def imports(self, kind):
        """The lines of that kind of the children's imports, as words."""
        return [w for w in stop_app.logged(str(self.plan / "imports.log"))
                if w[0] == kind]

    def ran(self):
        """(job id, attempt, pid, monotonic clock) of every job started."""
        return [(w[1], int(w[2]), int(w[3]), float(w[4]))
                for w in stop_app.logged(self.log) if w[0] == "ran"]

    def first_run_by_pid(self):
        first = {}
        for _, _, pid, at in self.ran():
            first[pid] = min(at, first.get(pid, at))
        return first

    def stop(self):
        """SIGTERM, then waits for the process; when the signal was sent."""
        sent = time.monotonic()
        super().end(signal.SIGTERM)
        return sent

    def ended_at(self):
        return stop_app.ended_at("".join(self.err))

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class HeldUnstarted(threading.Thread):
    """Watches the store while the worker runs: the longest time one claim
    of a job (an attempt, a claim time) was seen Running with its body not
    started, from the first look that saw it so to the last. A look sees
    less than there was, never more."""

    def __init__(self, native, worker):
        super().__init__(daemon=True)
        self.native = native
        self.worker = worker
        self.longest = 0.0
        self.worst = None
        self.halt = threading.Event()
        self.start()

    def run(self):
        seen = {}
        while not self.halt.wait(0.02):
            running = {(j.id, j.retry_count, j.started_at) for j in
                       self.native.list_jobs(status="running", limit=10000)}
            # Read after the store: a body that started meanwhile counts as
            # started.
            started = {(job_id, attempt)
                       for job_id, attempt, _, _ in self.worker.ran()}
            now = time.monotonic()
            held = {key for key in running if key[:2] not in started}
            for key in held:
                held_for = now - seen.setdefault(key, now)
                if held_for > self.longest:
                    self.longest, self.worst = held_for, key
            for key in list(seen):
                if key not in held:
                    del seen[key]

    def finish(self):
        self.halt.set()
        self.join(60)


def enqueue_work(native, log, count, priority=None, kill=False):
    payload = tovrin.serialization.dumps_payload((log, WORK_SECS),
                                                 {"kill": kill})
    if count == 1:
        return [native.enqueue("work", payload, priority=priority).id]
    return [j.id for j in native.enqueue_batch(["work"] * count,
                                               [payload] * count)]


def test_a_child_whose_import_never_ends_holds_no_other_back(store, tmp_path):
    """Eight children, one whose import never ends: the other seven run
    jobs within 5 s of their hello, none waits Running for the hung one,
    which is named in one warning with its pid once its bound has passed
    and started again; a stop while its replacement hangs too ends within
    its budget."""
    bound_ms = 10_000  # well past a healthy child's import on a busy machine
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    # Import 0 never ends; import 8 is its replacement (the only child
    # started again), which never ends either.
    worker = Worker(store, tmp_path, 8, acts="0:hang,8:hang",
                    TOVRIN_TEST_HELLO_BOUND_MS=str(bound_ms))
    enqueue_work(native, worker.log, 3000)
    watch = HeldUnstarted(native, worker)
    try:
        def seven_served():
            ready = {int(w[2]) for w in worker.imports("ready")}
            return len(ready) == 7 and ready <= set(worker.first_run_by_pid())

        wait_for(seven_served, 120, "seven children to run jobs", worker.proc)
        wait_for(lambda: worker.imports("hang"), 60, "the hung import",
                 worker.proc)
        hung = int(worker.imports("hang")[0][2])
        wait_for(lambda: worker.said(f"(pid {hung})"), 120,
                 "the hung child to be named", worker.proc)
        wait_for(lambda: len(worker.imports("hang")) == 2, 120,
                 "its replacement to hang too", worker.proc)
        signaled = worker.stop()
    finally:
        watch.finish()
        worker.end()
    err = worker.tail()
    ended = worker.ended_at()
    assert ended is not None, err
    assert ended - signaled < DRAIN + 1.5, err
    first_runs = worker.first_run_by_pid()
    for _, _, pid, ready_at in worker.imports("ready"):
        assert first_runs[int(pid)] - float(ready_at) < 5.0, (pid, err)
    named = [line for line in worker.err if f"(pid {hung})" in line]
    assert len(named) == 1 and " WARNING " in named[0], named
    assert "did not say hello within 10 s" in named[0], named
    assert watch.longest < MOST_HELD_UNSTARTED, (watch.worst, watch.longest)


def test_a_dead_childs_hung_replacement_holds_no_job_nor_the_others(
        store, tmp_path):
    """Eight children run short jobs; one job kills its child, and the child
    started in its place hangs in its import. No job waits Running
    unstarted longer than the pool's bound allows, and the seven others
    run at least 0.8 of the jobs they ran in as long a time before the
    death, weighed by what the machine gave a process in each stretch."""
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    # Import 8 is the first child started again: the killed one's.
    worker = Worker(store, tmp_path, 8, acts="8:hang")
    enqueue_work(native, worker.log, 4000)
    watch = HeldUnstarted(native, worker)
    share = CpuShare(tmp_path / "share")
    try:
        wait_for(lambda: len(worker.first_run_by_pid()) == 8, 120,
                 "every child to run jobs", worker.proc)
        all_busy = max(worker.first_run_by_pid().values())
        # A few seconds of jobs on all eight, and enough of them to compare
        # (a loaded machine runs fewer in as long), then the killer, ahead
        # of every job still waiting.
        wait_for(lambda: time.monotonic() > all_busy + 3.0 and
                 sum(1 for *_, at in worker.ran() if at >= all_busy) >= 300,
                 120, "a few hundred jobs on every child", worker.proc)
        killer = enqueue_work(native, worker.log, 1, priority=100, kill=True)[0]
        wait_for(lambda: any(r[0] == killer for r in worker.ran()), 60,
                 "the killer job", worker.proc)
        killed_at = next(r[3] for r in worker.ran() if r[0] == killer)
        killed_pid = next(r[2] for r in worker.ran() if r[0] == killer)
        window = killed_at - all_busy
        # After a settling second and a half, as long as the time before.
        after = killed_at + MOST_HELD_UNSTARTED
        wait_for(lambda: time.monotonic() > after + window + 0.2, 120,
                 "as long a time after the death")
        wait_for(lambda: worker.imports("hang"), 60, "the hung replacement",
                 worker.proc)
        signaled = worker.stop()
    finally:
        share.finish()
        watch.finish()
        worker.end()
    err = worker.tail()
    assert worker.ended_at() is not None, err
    assert worker.ended_at() - signaled < DRAIN + 1.5, err
    # A loaded machine's other work may grow between the two stretches,
    # and the seven then run fewer jobs; a hung replacement that held the
    # pool left them next to none whatever the load.
    given = min(1.0, share.rounds(after, after + window)
                / max(share.rounds(all_busy, killed_at), 1))
    others = set(worker.first_run_by_pid()) - {killed_pid}
    runs = [(pid, at) for job_id, _, pid, at in worker.ran()
            if pid in others and job_id != killer]
    before = sum(1 for _, at in runs if all_busy <= at < killed_at)
    since = sum(1 for _, at in runs if after <= at < after + window)
    assert before >= 200, (before, err)  # enough jobs to compare
    assert since >= 0.8 * before * given, (since, before, given, err)
    assert watch.longest < MOST_HELD_UNSTARTED, (watch.worst, watch.longest)


def test_children_killed_at_their_hello_hold_no_job(store, tmp_path):
    """Three of eight children are killed as they finish their import
    (three seconds long, as is each one started again, well past a loaded
    machine's interpreter start): the jobs claimed for the
    five others start at once, none waits Running for the restarts, which
    go side by side, and every job completes."""
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    worker = Worker(store, tmp_path, 8, acts="0:die,1:die,2:die",
                    TOVRIN_TEST_CHILD_IMPORT_SECS="3")
    ids = enqueue_work(native, worker.log, 600)
    watch = HeldUnstarted(native, worker)
    try:
        wait_for(lambda: len(worker.imports("ready")) == 8, 120,
                 "eight children to come up", worker.proc)
        wait_for(lambda: native.stats()["completed"] == len(ids), 120,
                 "every job to complete", worker.proc)
        worker.stop()
    finally:
        watch.finish()
        worker.end()
    assert watch.longest < MOST_HELD_UNSTARTED, (watch.worst, watch.longest)
    # The three were started again side by side: none was made after the
    # hello of one started before it, where that hello came after its own
    # child's death (on a loaded machine the deaths themselves may come a
    # second or more apart). Counted from each process's making, not from
    # its import, which a loaded machine's interpreter start puts off.
    restarts = sorted((float(w[4]), int(w[1])) for w in worker.imports("start")
                      if int(w[1]) >= 8)
    deaths = sorted(float(w[3]) for w in worker.imports("die"))
    ready = {int(w[1]): float(w[3]) for w in worker.imports("ready")}
    assert len(restarts) == 3 and len(deaths) == 3, worker.imports("start")
    tick = 1 / os.sysconf("SC_CLK_TCK")
    for k, (made, _) in enumerate(restarts):
        for _, earlier in restarts[:k]:
            if deaths[k] < ready[earlier]:
                assert made + tick < ready[earlier], (worker.imports("start"),
                                                      deaths, ready)


# The hand-off's bound in the frozen-child test: a job handed to a child
# must begin within it.
HANDOFF_BOUND_MS = 3000


def test_a_child_frozen_after_its_hello_holds_no_job_past_its_bound(
        store, tmp_path):
    """One of two children freezes (SIGSTOP) once both ran a job: the job
    handed to it next is given back once the hand-off's bound has passed
    (it held it Running, unstarted, until the stop, which then ended it
    dead), its child is killed and replaced, and every job runs once,
    uncharged."""
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    worker = Worker(store, tmp_path, 2,
                    TOVRIN_TEST_HANDOFF_BOUND_MS=str(HANDOFF_BOUND_MS))
    frozen = None
    watch = None
    try:
        warm = []

        def both_warm():
            # One child may take every job of a round (its sibling still
            # importing on a busy machine): another round once it ended.
            if any(native.get_job(i).status != "complete" for i in warm):
                return False
            if len({pid for _, _, pid, _ in worker.ran()}) == 2:
                return True
            warm.extend(enqueue_work(native, worker.log, 2))
            return False

        wait_for(both_warm, 120, "both children to run a job", worker.proc)
        frozen = min(pid for _, _, pid, _ in worker.ran())
        os.kill(frozen, signal.SIGSTOP)
        watch = HeldUnstarted(native, worker)
        ids = enqueue_work(native, worker.log, 20)
        wait_for(lambda: all(native.get_job(i).status in ("complete", "dead")
                             for i in ids), 240, "every job to end",
                 worker.proc)
        worker.stop()
    finally:
        if watch is not None:
            watch.finish()
        if frozen is not None:
            try:
                os.kill(frozen, signal.SIGCONT)
            except ProcessLookupError:
                pass
        worker.end()
    assert [(native.get_job(i).status, native.get_job(i).retry_count)
            for i in ids] == [("complete", 0)] * len(ids), worker.tail()
    runs = [job_id for job_id, _, _, _ in worker.ran()]
    assert sorted(runs) == sorted(warm + ids), worker.tail()
    held = [line for line in worker.err if "did not begin job" in line]
    assert len(held) == 1 and f"(pid {frozen})" in held[0], worker.tail()
    # Held no longer than the bound, and what a look at the store adds to
    # it (the watchdog's period, the give-back's write).
    assert watch.longest < HANDOFF_BOUND_MS / 1000 + 3, (watch.worst,
                                                         watch.longest)
