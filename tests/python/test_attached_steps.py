"""AttachedSteps: the step channel of a job run by an attached executor's
child. Sessions open only for the dispatched job and attempt, replay the
shipped snapshot, and carry every commit through the relay object, whose
acknowledgement (or failure) decides what the task code sees."""

import json
from types import SimpleNamespace

import pytest

import tovrin._tovrin as native
from tovrin.steps.errors import (
    StepError,
    StepSupersededError,
    StepUnavailableError,
)

JOB = "j1"
ATTEMPT = 2


def frame(job_id=JOB, attempt=ATTEMPT, metadata=None):
    return json.dumps({
        "type": "job", "id": job_id, "task_name": "t", "payload_len": 0,
        "retry_count": attempt, "max_retries": 3, "queue": "default",
        "timeout_ms": 30000, "namespace": None, "disabled_middleware": [],
        "metadata": metadata})


def snapshot(*steps):
    """(step_key, kind, result or None, wake_at or None) in seq order."""
    entries, body = [], b""
    for seq, (key, kind, result, wake_at) in enumerate(steps):
        entries.append({"seq": seq, "step_key": key, "kind": kind,
                        "result_len": None if result is None else len(result),
                        "wake_at": wake_at, "created_at": 1})
        body += result or b""
    return json.dumps(entries, separators=(",", ":")).encode() + b"\n" + body


class Relay:
    """Records each commit and answers with `answer(call)`."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer or (lambda call: SimpleNamespace(
            ok=True, already=False, wake_at=call[4]))

    def commit(self, *call):
        self.calls.append(call)
        return self.answer(call)


def attached(relay, snap=b"", supported=True, **kw):
    return native.AttachedSteps(relay, frame(**kw), snap, supported)


@pytest.mark.parametrize("job_frame, message", [
    ("{not json", "the dispatch frame could not be read back: "),
    ('{"type":"shutdown"}',
     "durable steps need the job's own dispatch frame, not a control frame"),
])
def test_only_the_jobs_own_dispatch_frame_builds_one(job_frame, message):
    with pytest.raises(ValueError) as err:
        native.AttachedSteps(Relay(), job_frame, b"", True)
    assert str(err.value).startswith(message)


def test_a_str_snapshot_is_refused():
    with pytest.raises(TypeError):
        native.AttachedSteps(Relay(), frame(), "", True)


def test_sessions_open_only_for_the_dispatch_and_a_step_store():
    snap = snapshot(("a#0", "run", b"x", None))
    with pytest.raises(StepUnavailableError) as err:
        attached(Relay(), snap, supported=False).open_step_session(JOB, ATTEMPT)
    assert str(err.value) == (
        f"job {JOB} uses durable steps, but the scheduler this executor is "
        "attached to offers no step store")
    assert err.value.should_retry is True

    steps = attached(Relay(), snap)
    for job_id, attempt in [("other", ATTEMPT), (JOB, ATTEMPT - 1)]:
        with pytest.raises(StepSupersededError) as err:
            steps.open_step_session(job_id, attempt)
        assert str(err.value) == (
            f"execution claim lost for job job {job_id} attempt {attempt} is not "
            f"the dispatch this executor is running (job {JOB} attempt "
            f"{ATTEMPT})")
        assert err.value.should_retry is False

    with pytest.raises(StepUnavailableError):
        attached(Relay(), b"garbage").open_step_session(JOB, ATTEMPT)


def test_recorded_steps_replay_and_fresh_ones_go_through_the_relay():
    relay = Relay()
    steps = attached(relay, snapshot(("a#0", "run", b"x", None),
                                     ("nap#0", "sleep", None, 5)))
    s = steps.open_step_session(JOB, ATTEMPT)
    assert s.begin_run("a").memoized == b"x"
    nap = s.sleep_until(10**15, "nap")
    assert (nap.elapsed, nap.wake_at) == (True, 5)
    assert relay.calls == []

    fresh = s.begin_run("b")
    assert fresh.memoized is None
    s.commit_run(fresh, b"enc")
    late = s.sleep_until(10**15, "late")
    assert (late.elapsed, late.wake_at) == (False, 10**15)
    assert relay.calls == [(JOB, 2, "b#0", "run", None, b"enc"),
                           (JOB, 3, "late#0", "sleep", 10**15, b"")]
    assert fresh.idempotency_key.endswith(":b#0")


def test_an_acknowledged_sleep_keeps_the_schedulers_deadline():
    relay = Relay(lambda call: SimpleNamespace(ok=True, already=True, wake_at=7))
    out = attached(relay).open_step_session(JOB, ATTEMPT).sleep_until(10**15, "n")
    assert (out.elapsed, out.wake_at) == (False, 7)


def raises(exc):
    def commit(call):
        raise exc
    return commit


@pytest.mark.parametrize("answer, kind, cls, retry, message", [
    (SimpleNamespace(ok=False, error="busy"), "run",
     StepUnavailableError, True, "busy"),
    (SimpleNamespace(ok=False, error="no", failure="permanent"), "run",
     StepError, False, "no"),
    (SimpleNamespace(ok=False, failure="superseded"), "run",
     StepSupersededError, False, f"execution claim lost for job {JOB}"),
    (SimpleNamespace(ok=False, error="odd", failure="bogus"), "run",
     StepUnavailableError, True, "odd"),
    (SimpleNamespace(ok=None), "sleep", StepUnavailableError, True,
     f"a step commit for job {JOB} was refused without saying why"),
    (None, "run", StepUnavailableError, True,
     f"a step commit for job {JOB} was refused without saying why"),
    (SimpleNamespace(ok=True), "sleep", StepUnavailableError, True,
     f"the sleep of job {JOB} was acknowledged without a deadline"),
    (SimpleNamespace(ok=1), "run", StepUnavailableError, True,
     "the executor returned an unreadable step ack: TypeError"),
    (SimpleNamespace(ok=False, error=5), "run", StepUnavailableError, True,
     "the executor returned an unreadable step ack: TypeError"),
    (SimpleNamespace(ok=True, wake_at="soon"), "sleep", StepUnavailableError,
     True, "the executor returned an unreadable step ack: TypeError"),
    (SimpleNamespace(ok=True, wake_at=2**63), "sleep", StepUnavailableError,
     True, "the executor returned an unreadable step ack: OverflowError"),
    (raises(RuntimeError("boom")), "run", StepUnavailableError, True,
     f"step 's#0' of job {JOB} could not be committed through the executor: "
     "RuntimeError: boom"),
])
def test_every_answer_is_read_into_its_step_error(answer, kind, cls, retry,
                                                  message):
    relay = Relay(answer if callable(answer) else lambda call: answer)
    s = attached(relay).open_step_session(JOB, ATTEMPT)
    with pytest.raises(cls) as err:
        if kind == "run":
            s.commit_run(s.begin_run("s"), b"r")
        else:
            s.sleep_until(10**15, "s")
    assert type(err.value) is cls
    assert str(err.value).startswith(message)
    assert err.value.should_retry is retry


def test_a_failed_relay_leaves_the_step_open_for_another_try():
    answers = [raises(ConnectionError("parent gone")),
               lambda call: SimpleNamespace(ok=True, already=True)]
    relay = Relay(lambda call: answers.pop(0)(call))
    s = attached(relay).open_step_session(JOB, ATTEMPT)
    d = s.begin_run("s")
    with pytest.raises(StepUnavailableError):
        s.commit_run(d, b"r")
    s.commit_run(d, b"r")
    assert [c[:3] for c in relay.calls] == [(JOB, 0, "s#0")] * 2


def test_a_relay_without_commit_is_a_failed_relay_not_a_crash():
    s = attached(object()).open_step_session(JOB, ATTEMPT)
    with pytest.raises(StepUnavailableError) as err:
        s.commit_run(s.begin_run("s"), b"r")
    assert "could not be committed through the executor: AttributeError" in str(
        err.value)
