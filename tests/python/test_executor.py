"""An executor attached to a test scheduler over Unix and TCP sockets: the
handshake and its refusals, running jobs in a prefork pool with leases
echoed, declines, draining, a scheduler that goes away, unknown and
malformed frames, and the Executor object's own lifecycle."""
import inspect
import json
import logging
import os
import re
import sys
import threading
import time

import pytest

import tovrin._tovrin as native
from tovrin import log_config

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from executor_scheduler import ExecutorScheduler  # noqa: E402

APP = "executor_app:tasks"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


@pytest.fixture(autouse=True)
def child_path(monkeypatch):
    # The children import the test application from this folder.
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("TOVRIN_PYTHON", sys.executable)


@pytest.fixture
def schedulers(tmp_path):
    made = []

    def make(kind="unix", **kwargs):
        s = ExecutorScheduler(kind, tmp_path, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


@pytest.fixture
def executors():
    made = []

    def make(address, tasks=("add", "slow"), slots=1, app=APP, **kwargs):
        e = native.Executor(address, app, list(tasks), slots, **kwargs)
        made.append(e)
        return e

    yield make
    for e in made:
        e.shutdown()


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record.getMessage())


@pytest.fixture
def executor_log():
    log_config.configure()
    logger = logging.getLogger("tovrin_core.worker.executor")
    logger.setLevel(logging.DEBUG)
    h = Collect()
    logger.addHandler(h)
    yield h
    logger.removeHandler(h)


def flushed(h, pattern, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        native.TEST_flush_log()
        if any(re.fullmatch(pattern, m) for m in h.records):
            return True
        time.sleep(0.02)
    return False


# ---- handshake ----

@pytest.mark.parametrize("mode, message", [
    ("refuse", r"the scheduler refused the attach \(check the attach token\)"),
    ("version", r"could not attach to (\S+): protocol version mismatch: "
                r"we speak 1, peer speaks 2"),
    ("job_first", r"could not attach to (\S+): expected a hello_ack frame"),
    ("silent", r"could not attach to (\S+): protocol I/O error: .+"),
])
def test_attach_failures(schedulers, mode, message):
    s = schedulers("tcp", mode=mode)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        native.Executor(s.address, APP, ["add"], 1, token="sekrit-token")
    m = re.fullmatch(message, str(info.value))
    assert m, str(info.value)
    if m.groups():
        assert m.group(1) == "tcp://" + s.address
    assert "sekrit" not in str(info.value)
    if mode == "silent":
        assert time.monotonic() - started >= 9.5


def test_hello_carries_token_only_when_given(schedulers, executors):
    plain = schedulers("unix")
    e = executors(plain.address, executor_id="exec-7")
    assert "token" not in plain.hello
    assert plain.hello["capabilities"] == ["steps", "lease"]
    assert plain.hello["protocol_version"] == 1
    assert (plain.hello["executor_id"], plain.hello["sdk"], plain.hello["slots"]) == \
        ("exec-7", "python", 1)
    assert e.executor_id == "exec-7"

    tokened = schedulers("tcp")
    e2 = executors(tokened.address, token="t0k")
    assert tokened.hello["token"] == "t0k"
    assert re.fullmatch("python-executor-" + UUID, e2.executor_id)


@pytest.mark.parametrize("args, exc, message", [
    (("127.0.0.1:1", APP, [], 1), ValueError,
     "no tasks are registered on this app, so the executor would never be sent any work"),
    (("127.0.0.1:1", APP, [], 0), ValueError, "slots must be at least 1"),
    (("127.0.0.1:1", APP, "add", 1), TypeError, None),
    (("  ", APP, ["add"], 1), RuntimeError, "an attach address must not be empty"),
    (("::1", APP, ["add"], 1), RuntimeError,
     "could not reach the scheduler at tcp://127.0.0.1::1: '127.0.0.1::1' is not "
     "a valid host:port: invalid socket address"),
    (("unix:/nonexistent/tovrin.sock", APP, ["add"], 1), RuntimeError,
     "could not reach the scheduler at unix:/nonexistent/tovrin.sock: "
     "No such file or directory (os error 2)"),
])
def test_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        native.Executor(*args)
    if message is not None:
        assert str(info.value) == message


# ---- running jobs ----

@pytest.mark.parametrize("kind", ["unix", "tcp"])
def test_attaches_and_runs_jobs_with_their_lease(schedulers, executors, kind):
    s = schedulers(kind)
    e = executors(s.address, slots=2)
    assert e.scheduler_id == "test-scheduler"
    assert e.peer == ("unix:" + s.path if kind == "unix" else "tcp:" + s.address)
    assert e.is_running() and e.wait(0) is False
    s.send_job("a", "add", (2, 3), lease="L-a")
    s.send_job("b", "add", (5,), {"b": 1})
    s.wait_for(lambda s: len(s.outcomes()) == 2)
    by_id = {h["job_id"]: (h, b) for h, b in s.of_type("success")}
    import cloudpickle
    assert by_id["a"][0]["lease"] == "L-a"
    assert "lease" not in by_id["b"][0]
    assert cloudpickle.loads(by_id["a"][1]) == 5
    assert cloudpickle.loads(by_id["b"][1]) == 6


def test_progress_and_task_logs_of_a_child_reach_the_scheduler(schedulers, executors):
    s = schedulers()
    executors(s.address, tasks=("add", "slow", "report"))
    s.send_job("r", "report", (3,), lease="L-r")
    s.wait_for(lambda s: s.outcomes() and len(s.of_type("task_log")) == 3
               and s.of_type("progress"))
    assert [(h["job_id"], h["progress"]) for h, _ in s.of_type("progress")] == [("r", 50)]
    logs = s.of_type("task_log")
    assert [(h["job_id"], h["task_name"], h["level"], h["message"])
            for h, _ in logs] == [("r", "report", "DEBUG", f"line {i}") for i in range(3)]
    assert [json.loads(b) for _, b in logs] == [{"i": i} for i in range(3)]
    assert s.outcomes()[0]["type"] == "success"


def test_a_retried_job_replays_the_steps_its_child_committed(
        schedulers, executors, tmp_path):
    import cloudpickle
    s = schedulers()
    executors(s.address, tasks=("checkout",))
    effects = tmp_path / "effects.txt"
    effects.write_text("")

    def dispatch(attempt, lease):
        before = len(s.outcomes())
        s.send_job("c", "checkout", (str(effects),), lease=lease,
                   retry_count=attempt, snapshot=s.snapshot_of("c"))
        s.wait_for(lambda s: len(s.outcomes()) == before + 1)
        return s.outcomes()[-1]

    failed = dispatch(0, "L0")
    assert (failed["type"], failed["should_retry"]) == ("failure", True)
    assert "the mail server is down" in failed["error"]
    slept = dispatch(1, "L1")
    assert (slept["type"], slept["lease"]) == ("slept", "L1")
    # Due again at its wake time, as the scheduler would dispatch it.
    time.sleep(max(0.0, slept["wake_at"] / 1000 - time.time()) + 0.01)
    done = dispatch(2, "L2")
    assert (done["type"], done["lease"]) == ("success", "L2")
    assert cloudpickle.loads(s.of_type("success")[0][1]) == [42, "paid"]

    names = effects.read_text().split()
    assert {n: names.count(n) for n in set(names)} == {
        "quote": 1, "charge": 1, "attempt": 3}
    commits = [h for h, _ in s.of_type("step_commit")]
    assert [(h["seq"], h["step_key"], h["kind"], h["lease"]) for h in commits] == [
        (0, "quote#0", "run", "L0"), (1, "charge:order-1", "run", "L0"),
        (2, "sleep#0", "sleep", "L1")]
    assert commits[2]["wake_at"] == slept["wake_at"]


@pytest.mark.parametrize("slots, steps_first, retry_lease, jobs", [
    (4, False, "new", 400), (4, False, "same", 400), (4, False, "none", 400),
    (1, False, "same", 120), (1, True, "none", 40)])
def test_a_retry_sent_the_moment_the_failure_arrives_replays_its_step(
        schedulers, executors, tmp_path, slots, steps_first, retry_lease, jobs):
    # The retry's step snapshot and job frame race the executor's own
    # bookkeeping of the attempt that just failed: its step "a" must still
    # be found committed, never run again, whether the retry comes under a
    # new lease, the same lease again or none (the protocol allows a job
    # frame without one). With `steps_first` the snapshot goes out as soon
    # as the step is stored, ahead of the step's answer, so it reaches the
    # executor before the failure does: the order the race makes, forced.
    effects = tmp_path / "effects.txt"
    effects.write_text("")
    first = {"new": "/0", "same": "/0", "none": None}[retry_lease]
    again = {"new": "/1", "same": "/0", "none": None}[retry_lease]

    def lease(job, suffix):
        return None if suffix is None else job + suffix

    def retry_at_once(s, header):
        job = header.get("job_id")
        if steps_first and header["type"] == "step_commit":
            s.send_steps(job, s.snapshot_of(job))
        if header["type"] == "failure":
            s.send_job(job, "fail_once", (str(effects), job),
                       lease=lease(job, again), retry_count=1,
                       snapshot=None if steps_first else s.snapshot_of(job))

    s = schedulers(on_frame=retry_at_once)
    executors(s.address, tasks=("fail_once",), slots=slots)
    names = ["j%d" % i for i in range(jobs)]
    for start in range(0, len(names), slots):
        for job in names[start:start + slots]:
            s.send_job(job, "fail_once", (str(effects), job),
                       lease=lease(job, first))
        done = min(start + slots, len(names))
        s.wait_for(lambda s: len(s.of_type("success")) == done)
    assert sorted((h.get("lease") for h, _ in s.of_type("success")), key=str) \
        == sorted((lease(job, again) for job in names), key=str)
    ran = effects.read_text().split()
    assert [job for job in names if ran.count(job) != 1] == []


def test_a_changed_step_order_fails_the_retry_for_good(schedulers, executors,
                                                      tmp_path):
    s = schedulers()
    executors(s.address, tasks=("reorder",))
    effects = tmp_path / "effects.txt"
    for attempt in (0, 1):
        s.send_job("r", "reorder", (str(effects),), retry_count=attempt,
                   snapshot=s.snapshot_of("r"))
        s.wait_for(lambda s: len(s.outcomes()) == attempt + 1)
    first, second = s.outcomes()
    assert (first["type"], first["should_retry"]) == ("failure", True)
    assert (second["type"], second["should_retry"]) == ("failure", False)
    assert "StepDivergedError" in second["error"]
    assert "step 0 was 'fetch#0', now 'load#0'" in second["error"]
    assert effects.read_text().split() == ["fetch"]


def test_the_parent_refuses_a_commit_of_a_replaced_dispatch(schedulers, executors,
                                                           tmp_path):
    s = schedulers()
    executors(s.address, tasks=("guarded",), slots=2)
    old, new = tmp_path / "old", tmp_path / "new"

    def running(lease):
        return lambda s: any(h.get("lease") == lease for h, _ in s.of_type("progress"))

    s.send_job("g", "guarded", (str(old),), lease="L1")
    s.wait_for(running("L1"))
    s.send_job("g", "guarded", (str(new),), lease="L2")  # the job moved on
    s.wait_for(running("L2"))
    old.write_text("")
    refused = tmp_path / "old.refused"
    deadline = time.monotonic() + 30
    while not refused.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert refused.exists()
    new.write_text("")
    s.wait_for(lambda s: any(h["lease"] == "L2" for h in s.outcomes()))
    # The new dispatch succeeded; the old attempt, whose commit was refused,
    # never reports a success. Its failure may still reach the scheduler
    # once the new dispatch has ended (the executor then no longer knows a
    # newer lease for the job): the scheduler settles it by its lease.
    outcomes = [(h["type"], h["lease"]) for h in s.outcomes()]
    assert [o for o in outcomes if o[1] == "L2"] == [("success", "L2")]
    assert all(o == ("failure", "L1") for o in outcomes if o[1] != "L2")
    assert [h["lease"] for h, _ in s.of_type("step_commit")] == ["L2"]


def superseded(header):
    return {"type": "step_ack", "job_id": header["job_id"], "seq": header["seq"],
            "ok": False, "failure": "superseded"}


def test_a_refused_step_commit_raises_in_the_task(schedulers, executors, tmp_path):
    s = schedulers(step_answer=superseded)
    executors(s.address, tasks=("checkout",))
    s.send_job("c", "checkout", (str(tmp_path / "effects.txt"),), lease="L-old")
    s.wait_for(lambda s: s.outcomes())
    failed = s.outcomes()[0]
    assert (failed["type"], failed["should_retry"]) == ("failure", False)
    assert "StepSupersededError" in failed["error"]
    assert "execution claim lost for job c" in failed["error"]
    assert len(s.of_type("step_commit")) == 1  # nothing ran past the refusal


def test_without_a_step_store_steps_refuse_and_may_retry(schedulers, executors,
                                                        tmp_path):
    s = schedulers(capabilities=("lease", "side_channel"))
    executors(s.address, tasks=("checkout",))
    s.send_job("c", "checkout", (str(tmp_path / "effects.txt"),))
    s.wait_for(lambda s: s.outcomes())
    failed = s.outcomes()[0]
    assert (failed["type"], failed["should_retry"]) == ("failure", True)
    assert ("job c uses durable steps, but the scheduler this executor is "
            "attached to offers no step store") in failed["error"]
    assert s.of_type("step_commit") == []


def test_five_hundred_jobs_on_four_children(schedulers, executors):
    s = schedulers("unix")
    executors(s.address, slots=4)
    total, sent = 500, 0
    while sent < total:
        # Keep no more jobs in flight than the executor has slots.
        s.wait_for(lambda s: sent - len(s.outcomes()) < 4, timeout=60)
        s.send_job("j%d" % sent, "add", (sent, 1), lease="lease-%d" % sent)
        sent += 1
    s.wait_for(lambda s: len(s.outcomes()) == total, timeout=120)
    import cloudpickle
    successes = s.of_type("success")
    assert len(successes) == total
    for h, body in successes:
        n = int(h["job_id"][1:])
        assert h["lease"] == "lease-%d" % n
        assert cloudpickle.loads(body) == n + 1


def test_full_dispatch_channel_declines(schedulers, executors, executor_log,
                                       tmp_path, monkeypatch):
    release = tmp_path / "release-import"
    monkeypatch.setenv("TOVRIN_TEST_IMPORT_RELEASE", str(release))
    s = schedulers("unix")
    e = executors(s.address, tasks=["add"], slots=1, app="executor_slow_start_app:tasks")
    # The pool is still importing its child (until the test lets it go):
    # two jobs wait in the channel (twice the slots) and the third is
    # declined at once.
    for i in range(3):
        s.send_job("d%d" % i, "add", (i,), lease="l%d" % i, retry_count=1, max_retries=4)
    s.wait_for(lambda s: len(s.outcomes()) == 1)
    release.write_text("")
    s.wait_for(lambda s: len(s.outcomes()) == 3)
    assert sorted(h["job_id"] for h in s.outcomes()) == ["d0", "d1", "d2"]
    declined = [h for h in s.outcomes() if h["job_id"] == "d2"]
    assert declined == [{
        "type": "failure", "job_id": "d2",
        "error": "executor did not run 'add': the executor pool is saturated",
        "retry_count": 1, "max_retries": 4, "task_name": "add",
        "wall_time_ns": 0, "should_retry": True, "timed_out": False,
        "lease": "l2"}]
    assert flushed(executor_log,
                   r"\[tovrin\] executor \S+ declining job d2: the executor pool is saturated")
    assert e.is_running()


def test_drain_finishes_in_flight_work_with_one_zero_slot_heartbeat(
        schedulers, executors, executor_log):
    s = schedulers("unix")
    e = executors(s.address, slots=2)
    s.send_job("warm", "add", (0,))  # the children are up once it is done
    s.wait_for(lambda s: len(s.outcomes()) == 1)
    s.send_job("long", "slow", (0.8,))
    # Stop only once the job runs in a child: a job still waiting in the
    # dispatch channel would be dropped by the stop, not drained.
    s.wait_for(lambda s: any(h["job_id"] == "long" for h, _ in s.of_type("progress")))
    e.stop()
    e.stop()
    assert e.wait(0) is True and e.is_running() is False
    s.send_job("late", "add", (1,))
    s.wait_for(lambda s: len(s.outcomes()) == 3)
    e.shutdown()
    e.shutdown()
    # Regular beats (a free slot or two here) come every 5 s, so a slow
    # machine sends some before the stop; the drain's beat of 0 is the last
    # and the only one.
    beats = [h["free_slots"] for h, _ in s.of_type("heartbeat")]
    assert beats[-1:] == [0] and beats.count(0) == 1
    outcomes = {h["job_id"]: h for h in s.outcomes()}
    assert outcomes["long"]["type"] == "success"
    assert outcomes["late"]["error"] == \
        "executor did not run 'add': the executor is draining"
    assert e.wait(0) is True and e.is_running() is False
    native.TEST_flush_log()
    # Only this executor's lines: one from an earlier test may still be
    # detaching while this one runs.
    mine = [m for m in executor_log.records if e.executor_id in m]
    draining = [m for m in mine if "draining; no further" in m]
    detached = [m for m in mine if m.endswith(" detached")]
    assert len(draining) == 1 and len(detached) == 1


def test_scheduler_going_away_ends_the_session(schedulers, executors, executor_log):
    s = schedulers("tcp")
    e = executors(s.address)
    assert e.wait(100) is False
    s.close_connection()
    deadline = time.monotonic() + 60
    while not e.wait(50):
        assert time.monotonic() < deadline
    assert e.is_running() is False
    assert flushed(executor_log,
                   r"\[tovrin\] scheduler closed the connection to executor " +
                   re.escape(e.executor_id))
    e.shutdown()


def test_unknown_frames_are_skipped_and_shutdown_ends(schedulers, executors, executor_log):
    s = schedulers("unix")
    e = executors(s.address)
    s.send({"type": "gossip", "payload_len": 3}, b"abc")
    s.send({"type": "gossip"})
    s.send({"type": "rumour"})
    s.send_job("after", "add", (1, 1))
    s.wait_for(lambda s: len(s.outcomes()) == 1)
    native.TEST_flush_log()
    unknown = [m for m in executor_log.records if "does not know" in m]
    assert len(unknown) == 2
    assert "'gossip' frame" in unknown[0] and "'rumour' frame" in unknown[1]
    assert e.is_running()
    s.send({"type": "shutdown"})
    assert flushed(executor_log, r"\[tovrin\] scheduler asked executor \S+ to shut down")
    assert e.wait(60000) is True


def test_malformed_frame_ends_the_session_with_a_read_error(
        schedulers, executors, executor_log):
    s = schedulers("unix")
    e = executors(s.address)
    s.send({"type": "job", "id": "x"})
    deadline = time.monotonic() + 60
    while not e.wait(50):
        assert time.monotonic() < deadline
    assert flushed(executor_log,
                   r"\[tovrin\] executor \S+ read error: malformed frame header: "
                   r"missing field `task_name`.*")
    e.shutdown()


def test_wait_holds_the_handle_lock_against_stop(schedulers, executors):
    # A stop made while a wait of 1 s holds the handle returns only once
    # that wait has timed out. On a loaded machine the stop may come
    # before the wait took the handle (the wait then sees the end at once)
    # or after it ended: such a round shows nothing, and another is made.
    for _ in range(20):
        e = executors(schedulers("unix").address)
        waiting = threading.Event()
        times = {}

        def wait():
            waiting.set()
            times["wait"] = time.monotonic()
            times["result"] = e.wait(1000)
            times["waited"] = time.monotonic()

        t = threading.Thread(target=wait)
        t.start()
        waiting.wait(60)
        time.sleep(0.1)
        times["stop"] = time.monotonic()
        e.stop()
        times["stopped"] = time.monotonic()
        t.join()
        assert e.wait(0) is True
        if times["result"] is False and times["stop"] < times["waited"]:
            break
    else:
        pytest.fail("no stop came while a wait held the handle and then "
                    "timed out")
    assert times["stopped"] - times["wait"] >= 1.0


def test_class_face():
    cls = native.Executor
    assert cls.__module__ == "tovrin._tovrin"
    assert cls.__doc__.startswith("A running attachment to a scheduler.\n\n")
    assert str(inspect.signature(cls)) == \
        "(address, app_path, tasks, slots, token=None, executor_id=None)"
    assert cls.wait.__text_signature__ == "($self, timeout_ms)"
    assert cls.peer.__doc__ == "Peer label of the scheduler connection."
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
