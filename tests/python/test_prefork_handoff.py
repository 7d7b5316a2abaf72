"""On a prefork worker an attempt begins when the child begins the body:
the frame's transfer and the payload's decode are a hand-off, which is
charged nothing. A decode slower than the job's timeout, a stop, a child
killed or frozen before the start: the job goes back uncharged and runs
once. A payload past the frame limit ends once, uncharged, in the dead
letters, and no child is disturbed for it."""

import hashlib
import os
import signal
import time

import pytest

import stop_app
import tovrin.serialization
from worker_helpers import PreforkWorker, run_app_until_ended, wait_for

LARGE = 60 << 20
# How long a job a stopped prefork worker held may take to go back: its
# stop's budget, then the kill of its children at the deadline.
DRAIN = 2


def gated(native, log, data, gate, secs=0, max_retries=0, timeout=None):
    """Enqueues carry_decoded with `data` and the DecodeGate `gate`."""
    payload = tovrin.serialization.dumps_payload((log, data, gate, secs), {})
    return native.enqueue("carry_decoded", payload, max_retries=max_retries,
                          timeout=timeout).id


def decodes(log, kind="decoding"):
    """(pid, tag) of each decode begun (or, with "decoded", ended)."""
    return [(int(w[1]), w[3]) for w in stop_app.logged(log) if w[0] == kind]


def records(native, ids):
    return [(native.get_job(i).status, native.get_job(i).retry_count)
            for i in ids]


@pytest.mark.only_backends("sqlite", "redis")
def test_a_decode_slower_than_the_timeout_is_not_charged(store, tmp_path):
    # A 60 MB job with timeout=2 whose decode takes 3 s: its child was
    # killed as timed out before the body began, and the job ended dead
    # (three attempts charged with max_retries=2), its body never run.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    data = os.urandom(LARGE)
    digest = hashlib.sha256(data).hexdigest()
    ids = [gated(native, log, data, stop_app.DecodeGate(log, secs=3),
                 secs=0.5, max_retries=retries, timeout=2)
           for retries in (0, 2)]
    del data
    run_app_until_ended("stop_app.py", store, native, ids, "--prefork")
    assert records(native, ids) == [("complete", 0)] * 2
    runs = stop_app.bodies_begun(log)
    assert {i: [start[1:] for start in runs.get(i, [])] for i in ids} == \
        {i: [(LARGE, digest)] for i in ids}


@pytest.mark.parametrize("signals", [
    (signal.SIGTERM,), (signal.SIGINT,), (signal.SIGINT, signal.SIGINT)],
    ids=["SIGTERM", "Ctrl-C", "two Ctrl-Cs"])
def test_a_stop_during_the_hand_off_charges_nothing(
        store, tmp_path, signals):
    # Two Ctrl-Cs while a job was being decoded in its child killed the
    # child at once, and the job was reported dead, never run. After one
    # signal the decode ends within the drain (the child then must not
    # begin the body); after two it is still going when the child is
    # killed.
    log = str(tmp_path / "runs.log")
    go = str(tmp_path / "go")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    job = gated(native, log, b"small", stop_app.DecodeGate(log, go=go))
    worker = PreforkWorker(store, drain=DRAIN)
    try:
        wait_for(lambda: decodes(log), 120, "the child to begin the decode",
                 worker.proc)
        signaled = time.monotonic()
        for sig in signals:
            worker.proc.send_signal(sig)
        if len(signals) == 1:
            # Told of the stop, the child lets its decode end and must not
            # begin the body.
            wait_for(lambda: worker.said("sent shutdown to prefork child 0"),
                     120, "the worker to tell its child of the stop",
                     worker.proc)
            open(go, "w").close()
    finally:
        err = worker.end()
    assert stop_app.bodies_begun(log) == {}, err[-3000:]
    assert records(native, [job]) == [("running", 0)] or \
        records(native, [job]) == [("pending", 0)], err[-3000:]
    open(go, "w").close()
    [after] = run_app_until_ended("stop_app.py", store, native, [job])
    assert (after.status, after.retry_count) == ("complete", 0)
    [(at, _, _)] = stop_app.bodies_begun(log)[job]
    assert at > signaled


@pytest.mark.only_backends("sqlite", "redis")
def test_a_payload_past_the_frame_limit_ends_once_and_runs_on_threads(
        store, tmp_path):
    # A 70 MB job on a prefork worker: every try to send it failed, a child
    # was restarted for each, and the job never ran, failed or ended.
    log = str(tmp_path / "runs.log")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    data = os.urandom(70 << 20)
    digest = hashlib.sha256(data).hexdigest()
    big = app.carry_once.delay(log, data, 0).id
    del data
    small = app.carry_once.delay(log, b"small", 0).id
    worker = PreforkWorker(store, drain=DRAIN)
    try:
        wait_for(lambda: native.get_job(big).status == "dead" and
                 native.get_job(small).status == "complete", 240,
                 "the large job to end and the small one to run", worker.proc)
        after = worker.end()
    finally:
        worker.end()
    assert native.get_job(big).retry_count == 0
    [letter] = [d for d in native.dead_letters(10, 0)
                if d["original_job_id"] == big]
    assert "over the 67108864-byte limit of a job handed to a prefork " \
           "child" in letter["error"], letter
    assert "pass large data by reference" in letter["error"]
    # Said once, and no child was disturbed.
    assert len(worker.lines(r"ERROR.*cannot run: its payload is")) == 1, \
        after[-3000:]
    assert not worker.lines("restart"), after[-3000:]
    # Brought back, a worker with threads runs it with the same bytes.
    again = native.retry_dead(letter["id"])
    [done] = run_app_until_ended("stop_app.py", store, native, [again])
    assert (done.status, done.retry_count) == ("complete", 0)
    assert [start[1:] for start in stop_app.bodies_begun(log)[again]] == [(70 << 20, digest)]


def test_children_ended_before_the_start_charge_nothing(store, tmp_path):
    # Children killed as they took up a job (right after their hello, or
    # in the middle of the decode): the jobs ended dead without a run.
    # Three jobs kill the child that decodes them the first time (as the
    # kernel kills one out of memory); the test kills -9 the child that
    # decodes the fourth.
    log = str(tmp_path / "runs.log")
    go = str(tmp_path / "go")
    app = stop_app.register(stop_app.make_queue(store))
    native = app.queue.native
    ids = [gated(native, log, b"small", stop_app.DecodeGate(
        log, die_once=str(tmp_path / f"died-{k}"), tag=f"dies-{k}"))
        for k in range(3)]
    ids.append(gated(native, log, b"small",
                     stop_app.DecodeGate(log, go=go, tag="held")))
    worker = PreforkWorker(store, children=4, drain=DRAIN)
    try:
        wait_for(lambda: all(os.path.exists(tmp_path / f"died-{k}")
                             for k in range(3)) and
                 ("held" in {tag for _, tag in decodes(log)}), 120,
                 "every job's first decode", worker.proc)
        [held] = [pid for pid, tag in decodes(log) if tag == "held"]
        os.kill(held, signal.SIGKILL)
        open(go, "w").close()
        wait_for(lambda: all(native.get_job(i).status == "complete"
                             for i in ids), 240, "every job to complete",
                 worker.proc)
    finally:
        err = worker.end()
    assert records(native, ids) == [("complete", 0)] * 4, err[-3000:]
    assert {i: len(stop_app.bodies_begun(log).get(i, [])) for i in ids} == {i: 1 for i in ids}
    # Each said once as a job given back, not as a failed attempt.
    assert not worker.lines(r"died while running job"), err[-3000:]
    assert len(worker.lines(r"giving job .* back uncharged: prefork child "
                            r"\d+ ended before its body began")) == 4, \
        err[-3000:]
