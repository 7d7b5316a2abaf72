"""A large job on Redis whose whole document moves or changes: its move to
the dead letters and a debounced enqueue that slides it. Both read the
whole document into the worker (or the enqueuing process), decoded it and
sent it back whole through a script that compared it, for a 60 MB payload
close to a minute with the server held for seconds at a time, twenty
times the payload in memory, and a stop that came meanwhile far past its
budget. The dead letter now gets the payload's text copied inside the
server and the slide edits the document's tail; the payload reads back
byte for byte."""

import os
import signal
import threading
import time

import pytest

import stop_app
from worker_helpers import start_app, wait_for

pytestmark = pytest.mark.only_backends("redis")

LARGE = 60 << 20
# Each small job starts within this long of its enqueue beyond the slowest
# start of the small jobs that ran before the large one (what a busy
# machine adds to any job): 5 s on an idle machine (bench/large_moves.py
# measures it), 15 s beside a parallel build.
SMALL_START = 15
CONTROL = 10
PEAK_TIMES = 8
DRAIN = 5


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    raise AssertionError(f"no VmHWM for {pid}")


def waits(log):
    return [float(w[1]) for w in stop_app.logged(log) if w[0] == "waited"]


class SmallJobs(threading.Thread):
    """Enqueues a small job every 50 ms until halted, then a few more."""

    def __init__(self, app, log):
        super().__init__(daemon=True)
        self.app, self.log = app, log
        self.halt = threading.Event()
        self.sent = 0

    def run(self):
        after = 0
        while after < 10:
            if self.halt.is_set():
                after += 1
            self.app.stamp.delay(self.log, time.time())
            self.sent += 1
            time.sleep(0.05)

    def stop(self):
        self.halt.set()
        self.join()


def started_alone(log, proc):
    """The slowest start of the first CONTROL small jobs, which run before
    any large one."""
    wait_for(lambda: len(waits(log)) >= CONTROL + 1, 120,
             "the small jobs to run alone", proc)
    return max(waits(log)[:CONTROL + 1])


def stop_worker(proc):
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=120)
    return err


def dead_letter_of(native, job_id):
    entries = [e for e in native.dead_letters(limit=100)
               if e["original_job_id"] == job_id]
    return entries[0] if entries else None


def test_a_large_job_failing_for_good_moves_to_the_dead_letters_beside_small_jobs(
        store, tmp_path):
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    proc = start_app("stop_app.py", store, TOVRIN_TEST_THREADS="4",
                     TOVRIN_TEST_DRAIN=str(DRAIN))
    small = SmallJobs(app, log)
    try:
        app.stamp.delay(log, time.time())
        wait_for(lambda: waits(log), 120, "the worker to run a small job",
                 proc)
        small.start()
        control = started_alone(log, proc)
        big = app.carry_fail.delay(log, os.urandom(LARGE), False)
        sent = big.payload_bytes
        wait_for(lambda: native.stats()["dead"] >= 1, 300,
                 "the large job to be dead", proc)
        small.stop()
        wait_for(lambda: len(waits(log)) >= small.sent + 1, 120,
                 "the small jobs to run", proc)
        peak = peak_rss(proc.pid)
    finally:
        if small.is_alive():
            small.stop()
        err = stop_worker(proc) if proc.poll() is None else ""
    assert max(waits(log)) < SMALL_START + control, (
        sorted(waits(log))[-5:], control, err[-2000:])
    assert peak < PEAK_TIMES * LARGE, (peak / LARGE, err[-2000:])
    entry = dead_letter_of(native, big.id)
    assert entry is not None and "fails" in entry["error"], entry
    # The archived job keeps the payload too, and the dead letter gives it
    # to a new job when retried: both read back byte for byte.
    archived = native.get_job(big.id)
    assert archived.status == "dead"
    assert archived.payload_bytes == sent
    again = native.get_job(native.retry_dead(entry["id"]))
    assert (again.status, again.payload_bytes == sent) == ("pending", True)
    assert dead_letter_of(native, big.id) is None


def test_a_stop_during_a_large_dead_letter_move_ends_within_its_drain(
        store, tmp_path):
    # The task signals its own worker, so the stop comes just as the move
    # of its job to the dead letters begins.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    big = app.carry_fail.delay(log, os.urandom(LARGE), True)
    sent = big.payload_bytes
    proc = start_app("stop_app.py", store, TOVRIN_TEST_DRAIN=str(DRAIN))
    try:
        _, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    signaled = [float(w[1]) for w in stop_app.logged(log)
                if w[0] == "signaled"]
    ended = stop_app.ended_at(err)
    assert signaled and ended is not None, err[-3000:]
    assert ended - signaled[0] < DRAIN + 1, err[-3000:]
    entry = dead_letter_of(native, big.id)
    if entry is None:
        # The deadline cut the move (a loaded machine): the job ran, so it
        # is left Running for another worker's recovery, which charges it
        # and, with no retries left, moves it whole.
        assert "left Running for recovery: " + big.id in err, err[-3000:]
        other = start_app("stop_app.py", store,
                          TOVRIN_TEST_DEAD_AFTER_MS="1500")
        try:
            wait_for(lambda: dead_letter_of(native, big.id) is not None, 300,
                     "the recovery to move the job", other)
        finally:
            stop_worker(other)
        entry = dead_letter_of(native, big.id)
    again = native.get_job(native.retry_dead(entry["id"]))
    assert again.payload_bytes == sent


def reset_peak():
    """Resets this process's VmHWM to its present RSS; False where the
    kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


@pytest.mark.parametrize("replace", [False, True],
                         ids=["keeps-payload", "replaces-payload"])
def test_a_debounced_enqueue_slides_a_large_job_beside_small_jobs(
        store, tmp_path, replace):
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    window = {"debounce_key": "large", "debounce_window_ms": 3_600_000,
              "debounce_max_wait_ms": 7_200_000,
              "debounce_replace_payload": replace}
    proc = start_app("stop_app.py", store, TOVRIN_TEST_THREADS="4",
                     TOVRIN_TEST_DRAIN=str(DRAIN))
    small = SmallJobs(app, log)
    try:
        app.stamp.delay(log, time.time())
        wait_for(lambda: waits(log), 120, "the worker to run a small job",
                 proc)
        small.start()
        control = started_alone(log, proc)
        first = native.enqueue("carry", os.urandom(LARGE), **window)
        later = os.urandom(LARGE) if replace else b"only a nudge"
        peak_known = reset_peak()
        before = peak_rss(os.getpid())
        slid = native.enqueue("carry", later, **window)
        growth = peak_rss(os.getpid()) - before
        small.stop()
        wait_for(lambda: len(waits(log)) >= small.sent + 1, 120,
                 "the small jobs to run", proc)
        worker_peak = peak_rss(proc.pid)
    finally:
        if small.is_alive():
            small.stop()
        err = stop_worker(proc) if proc.poll() is None else ""
    assert max(waits(log)) < SMALL_START + control, (
        sorted(waits(log))[-5:], control, err[-2000:])
    assert worker_peak < PEAK_TIMES * LARGE, worker_peak / LARGE
    assert slid.id == first.id
    if peak_known:
        assert growth < PEAK_TIMES * LARGE, growth / LARGE
    stored = native.get_job(first.id)
    assert stored.status == "pending"
    assert stored.scheduled_at > first.scheduled_at
    assert stored.payload_bytes == (later if replace else first.payload_bytes)
