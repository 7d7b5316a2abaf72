"""The native durable-step classes: opening a session under a claim,
begin/commit and replay, sleeps, the refusals and their exception classes,
derive_step_key, and the metadata members a caller cannot forge."""

import base64
import json
import sqlite3
import struct
import sys
import threading
import time

import pytest

import tovrin._tovrin as native
from tovrin.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSupersededError,
    StepUnavailableError,
)

OWNER = "scheduler-w1"


@pytest.fixture
def steps(queue, monkeypatch):
    monkeypatch.setenv("TOVRIN_CLAIM_OWNER", OWNER)
    return queue.inherited_worker_steps()


@pytest.fixture
def running(queue, sql):
    """A job in status Running on its first attempt, as a dispatch leaves it."""
    job = queue.enqueue("t", b"x")
    sql.execute("UPDATE jobs SET status = 1 WHERE id = ?", (job.id,))
    return job.id


def status_of(sql, job_id):
    return sql.execute("SELECT status, retry_count, scheduled_at FROM jobs "
                       "WHERE id = ?", (job_id,)).fetchone()


def test_classes_are_not_constructible_and_carry_the_module_name():
    for cls in (native.StepSession, native.StepDecision,
                native.StepSleepOutcome, native.WorkerSteps):
        assert cls.__module__ == "tovrin._tovrin"
        with pytest.raises(TypeError):
            cls()
    names = native.__all__
    order = ["PyTaskConfig", "StepSession", "StepDecision", "StepSleepOutcome",
             "WorkerSteps", "derive_step_key"]
    assert [n for n in names if n in order] == order
    assert [names.index(n) for n in order] == sorted(names.index(n) for n in order)


@pytest.mark.parametrize("value, expected", [
    (None, None), ("", None), ("scheduler-w9", "scheduler-w9")])
def test_inherited_worker_steps_follows_the_environment(queue, monkeypatch,
                                                        value, expected):
    if value is None:
        monkeypatch.delenv("TOVRIN_CLAIM_OWNER", raising=False)
    else:
        monkeypatch.setenv("TOVRIN_CLAIM_OWNER", value)
    handle = queue.inherited_worker_steps()
    if expected is None:
        assert handle is None
    else:
        assert handle.owner == expected
        with pytest.raises(AttributeError):
            handle.owner = "other"


def test_open_refuses_a_missing_job_and_a_passed_attempt(steps, running, sql):
    with pytest.raises(StepSupersededError) as err:
        steps.open_step_session("nope", 0)
    assert str(err.value) == "execution claim lost for job job nope no longer exists"
    assert err.value.should_retry is False
    sql.execute("UPDATE jobs SET retry_count = 1 WHERE id = ?", (running,))
    with pytest.raises(StepSupersededError, match="is on attempt 1 and this one is 0"):
        steps.open_step_session(running, 0)
    with pytest.raises(OverflowError):
        steps.open_step_session(running, 2**31)


def test_a_committed_step_replays_in_the_next_session(steps, running):
    s = steps.open_step_session(running, 0)
    d = s.begin_run("fetch")
    assert (d.memoized, d.step_key) == (None, "fetch#0")
    assert d.idempotency_key == f"{running}:fetch#0" == s.idempotency_key("fetch#0")
    assert s.run_key() == running
    assert s.commit_run(d, b"r1") is None
    k = s.begin_run("charge", key="order-1")
    s.commit_run(k, b"")  # an empty result is a result
    s.finish()

    again = steps.open_step_session(running, 0)
    replay = again.begin_run("fetch")
    assert (replay.memoized, replay.step_key) == (b"r1", "fetch#0")
    assert again.begin_run("charge", key="order-1").memoized == b""
    with pytest.raises(RuntimeError, match="memoized decision, which has nothing to commit"):
        again.commit_run(replay, b"r1")
    assert "memoized=2 bytes" in repr(replay)
    with pytest.raises(AttributeError):
        replay.step_key = "x"


def test_session_misuse_is_refused_before_anything_is_written(steps, running, queue):
    s = steps.open_step_session(running, 0)
    first = s.begin_run("fetch")
    with pytest.raises(StepError) as err:
        s.begin_run("fetch")
    assert str(err.value) == (
        f"config error: step 'fetch#1' of job {running} started while step "
        "'fetch#0' is still uncommitted")
    assert err.value.should_retry is False
    with pytest.raises(TypeError):
        s.commit_run(first, "text")
    with pytest.raises(TypeError):
        s.commit_run("not a decision", b"x")

    # A decision of another session is out of turn here, and nothing of it
    # reaches storage.
    other = steps.open_step_session(running, 0)
    foreign = other.begin_run("load")
    with pytest.raises(StepError, match="was committed out of turn"):
        s.commit_run(foreign, b"x")
    s.commit_run(first, b"ok")
    assert steps.open_step_session(running, 0).begin_run("fetch").memoized == b"ok"


def test_a_commit_of_a_superseded_attempt_is_refused(steps, running, sql):
    s = steps.open_step_session(running, 0)
    d = s.begin_run("fetch")
    # A retry moved the job on while this attempt was still running.
    sql.execute("UPDATE jobs SET retry_count = 1 WHERE id = ?", (running,))
    with pytest.raises(StepSupersededError) as err:
        s.commit_run(d, b"late")
    assert err.value.should_retry is False
    assert sql.execute("SELECT COUNT(*) FROM job_steps").fetchone() == (0,)
    # Another owner's claim fences this one out as well.
    sql.execute("UPDATE jobs SET retry_count = 0 WHERE id = ?", (running,))
    sql.execute("INSERT INTO execution_claims (job_id, worker_id, claimed_at) "
                "VALUES (?, 'scheduler-other', 0)", (running,))
    with pytest.raises(StepSupersededError):
        s.commit_run(d, b"late")


def test_a_changed_step_order_diverges_with_the_full_message(steps, running):
    s = steps.open_step_session(running, 0)
    s.commit_run(s.begin_run("fetch"), b"1")
    again = steps.open_step_session(running, 0)
    with pytest.raises(StepDivergedError) as err:
        again.begin_run("load")
    assert str(err.value) == (
        f"step sequence changed for job {running} at position 0\n"
        "  recorded: fetch#0\n"
        "  running:  load#0\n"
        "  step 0 was 'fetch#0', now 'load#0'\n"
        "A memoized result would answer a different question than the step "
        "asking for it. Drain or dead-letter this task's in-flight jobs before "
        "deploying a change to its step sequence.")
    assert err.value.should_retry is False


def test_a_fresh_sleep_ends_the_attempt_and_a_replay_keeps_its_deadline(
        steps, running, sql):
    s = steps.open_step_session(running, 0)
    out = s.sleep_for(60_000)
    assert (out.elapsed, out.step_key) == (False, "sleep#0")
    status, retry_count, scheduled_at = status_of(sql, running)
    assert (status, retry_count, scheduled_at) == (0, 0, out.wake_at)
    assert "elapsed=False" in repr(out)

    sql.execute("UPDATE jobs SET status = 1 WHERE id = ?", (running,))
    again = steps.open_step_session(running, 0)
    replay = again.sleep_for(1)  # the candidate is ignored: the record holds
    assert (replay.elapsed, replay.wake_at) == (False, out.wake_at)

    sql.execute("UPDATE job_steps SET wake_at = 1 WHERE job_id = ?", (running,))
    sql.execute("UPDATE jobs SET status = 1 WHERE id = ?", (running,))
    woke = steps.open_step_session(running, 0).sleep_until(2**62, name="sleep")
    assert (woke.elapsed, woke.wake_at) == (True, 1)


def test_sleep_for_zero_is_recorded_and_the_job_is_due_now(steps, running, sql):
    out = steps.open_step_session(running, 0).sleep_for(0, name="nap", key="k")
    assert (out.elapsed, out.step_key) == (False, "nap:k")
    assert status_of(sql, running)[0] == 0
    with pytest.raises(OverflowError):
        steps.open_step_session(running, 0).sleep_for(2**63)


@pytest.mark.parametrize("args, kwargs, expected", [
    (("a",), {}, "a#0"),
    (("a",), {"occurrence": 3}, "a#3"),
    (("a",), {"occurrence": 4294967295}, "a#4294967295"),
    (("a", "k"), {}, "a:k"),
    (("pay",), {"key": "a:b#c"}, "pay:a:b#c"),
    (("a", ""), {}, StepError),
    (("a#b:c",), {}, StepError),
    (("",), {"key": ""}, StepError),
    (("a",), {"occurrence": -1}, OverflowError),
    (("a",), {"occurrence": 4294967296}, OverflowError),
])
def test_derive_step_key(args, kwargs, expected):
    if isinstance(expected, str):
        assert native.derive_step_key(*args, **kwargs) == expected
    else:
        with pytest.raises(expected):
            native.derive_step_key(*args, **kwargs)


def test_derive_step_key_messages():
    with pytest.raises(StepError) as err:
        native.derive_step_key("a#b:c")
    assert str(err.value) == ("config error: step name 'a#b:c' contains '#', "
                              "which separates a name from its key")
    with pytest.raises(StepError, match="a step name must not be empty"):
        native.derive_step_key("", key="")


def test_refusals_are_runtime_errors_without_the_errors_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "tovrin.steps.errors", None)
    with pytest.raises(RuntimeError) as err:
        native.derive_step_key("a", "")
    assert "empty key" in str(err.value)
    assert type(err.value) is RuntimeError


@pytest.mark.parametrize("metadata", [
    '{"__origin_job_id": "victim"}', '{"keep": 1, "__dlq_retry_count": 3}'])
def test_caller_metadata_cannot_forge_reserved_members(queue, metadata):
    with pytest.raises(ValueError, match="is reserved"):
        queue.enqueue("t", b"x", metadata=metadata)
    with pytest.raises(ValueError, match=r"metadata_list\[1\] member"):
        queue.enqueue_batch(["t", "t"], [b"x", b"y"],
                            metadata_list=['{"ok": 1}', metadata])
    assert queue.stats()["pending"] == 0
    # Nested members and text that is no object are the caller's own.
    queue.enqueue("t", b"x", metadata='{"a": {"__origin_job_id": "v"}}')
    queue.enqueue("t", b"x", metadata='["__origin_job_id"]')


def test_the_run_key_follows_a_dead_letter_origin(steps, queue, sql):
    job = queue.enqueue("t", b"x")
    sql.execute(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
        "payload, error, retry_count, failed_at) "
        "SELECT 'd', id, queue, task_name, payload, 'boom', 0, 1 "
        "FROM jobs WHERE id = ?", (job.id,))
    retried = queue.retry_dead("d")
    sql.execute("UPDATE jobs SET status = 1 WHERE id = ?", (retried,))
    s = steps.open_step_session(retried, 0)
    assert s.run_key() == job.id
    assert json.loads(queue.get_job(retried).metadata)["__origin_job_id"] == job.id


def lease_of(epoch):
    return base64.urlsafe_b64encode(struct.pack(">q", epoch)).rstrip(b"=").decode()


def test_a_lease_fences_commits_to_its_own_claim(steps, running, sql):
    sql.execute("INSERT INTO execution_claims (job_id, worker_id, claimed_at, "
                "epoch) VALUES (?, ?, 0, 7)", (running, OWNER))
    stale = steps.open_step_session(running, 0, lease=lease_of(6))
    with pytest.raises(StepSupersededError):
        stale.commit_run(stale.begin_run("fetch"), b"old")
    current = steps.open_step_session(running, 0, lease=lease_of(7))
    current.commit_run(current.begin_run("fetch"), b"new")
    assert steps.open_step_session(running, 0).begin_run("fetch").memoized == b"new"
    with pytest.raises(StepError, match="is not one this worker hands out"):
        steps.open_step_session(running, 0, lease="not-a-lease")


def test_limits_and_an_unreachable_store_raise_their_own_classes(steps, running, sql):
    s = steps.open_step_session(running, 0)
    big = s.begin_run("big")
    with pytest.raises(StepLimitExceededError) as err:
        s.commit_run(big, b"x" * 262145)
    assert str(err.value) == "step 'big#0' exceeds the step bytes limit: 262145 > 262144"
    assert err.value.should_retry is False
    s.commit_run(big, b"x" * 262144)  # the refused step stayed open

    sql.execute("DROP TABLE job_steps")
    with pytest.raises(StepUnavailableError) as err:
        steps.open_step_session(running, 0)
    assert err.value.should_retry is True
    assert err.value.tovrin_should_retry is True


def test_a_commit_waiting_for_the_database_lets_python_threads_run(
        steps, running, db_path):
    s = steps.open_step_session(running, 0)
    d = s.begin_run("fetch")
    blocker = sqlite3.connect(db_path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")  # the commit must wait for this lock
    done = threading.Event()
    errors = []

    def commit():
        try:
            s.commit_run(d, b"r")
        except BaseException as e:  # re-raised below
            errors.append(e)
        done.set()

    t = threading.Thread(target=commit)
    t.start()
    # Ticks only while the waiting commit holds no GIL: counted, not timed,
    # since a loaded machine stretches each nap.
    ticks = 0
    while ticks <= 50 and not done.is_set():
        ticks += 1
        time.sleep(0.001)
    assert not done.is_set()
    blocker.execute("COMMIT")
    t.join(30)
    blocker.close()
    assert done.is_set() and not errors
    assert ticks > 50
    assert steps.open_step_session(running, 0).begin_run("fetch").memoized == b"r"
