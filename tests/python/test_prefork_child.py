# SPDX-License-Identifier: Apache-2.0
"""The prefork child and its frame codec.

The codec is pinned to the native codec's bytes with the literal headers of
tests/cpp/protocol_messages_test.cc and protocol_frames_test.cc. The child
is started as the pool starts it (``python -m tovrin.prefork app``) and
driven through the codec by the test, which plays the parent: handshake,
answers with their leases, failure classification, cancels, output that
must not reach the protocol, limits, bad input and shutdown.
"""

import io
import json
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import cloudpickle
import pytest

from tovrin.prefork import frames as f
from tovrin.prefork.frames import ProtocolError

ROOT = Path(__file__).resolve().parents[2]
APP = "tests.python.prefork_app"

# ---------------------------------------------------------------------------
# The codec

GOLDEN = [
    (f.Heartbeat(free_slots=3), '{"type":"heartbeat","free_slots":3}'),
    (f.Success(job_id="j", result_len=None, task_name="t", wall_time_ns=7),
     '{"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":7}'),
    (f.TaskLog(job_id="j", task_name="t", level="INFO", message="a\tb\x01",
               extra_len=None, lease="l"),
     '{"type":"task_log","job_id":"j","task_name":"t","level":"INFO",'
     '"message":"a\\tb\\u0001","extra_len":null,"lease":"l"}'),
    (f.StepCommit(job_id="j", seq=1, step_key="k", kind="sleep", payload_len=0),
     '{"type":"step_commit","job_id":"j","seq":1,"step_key":"k","kind":"sleep","payload_len":0}'),
    (f.Hello(executor_id="e", sdk="python", version="2.0.0", tasks=["t"],
             slots=2, protocol_version=1),
     '{"type":"hello","executor_id":"e","sdk":"python","version":"2.0.0",'
     '"tasks":["t"],"slots":2,"protocol_version":1,"capabilities":[]}'),
    (f.Failure(job_id="j1", error="boom\u00e9", retry_count=-2147483648,
               max_retries=3, task_name="t", wall_time_ns=5, should_retry=True,
               timed_out=False, lease="l"),
     '{"type":"failure","job_id":"j1","error":"boom\u00e9","retry_count":-2147483648,'
     '"max_retries":3,"task_name":"t","wall_time_ns":5,"should_retry":true,'
     '"timed_out":false,"lease":"l"}'),
    (f.Slept(job_id="j1", task_name="t", wake_at=1700000000000, wall_time_ns=42),
     '{"type":"slept","job_id":"j1","task_name":"t","wake_at":1700000000000,"wall_time_ns":42}'),
    (f.Job(id="i", task_name="t", payload_len=3, retry_count=0, max_retries=2,
           queue="q", timeout_ms=1000),
     '{"type":"job","id":"i","task_name":"t","payload_len":3,"retry_count":0,'
     '"max_retries":2,"queue":"q","timeout_ms":1000,"namespace":null,'
     '"disabled_middleware":[],"metadata":null}'),
    (f.Job(id="id", task_name="t", payload_len=18446744073709551615,
           retry_count=1, max_retries=3, queue="q", timeout_ms=300000,
           namespace="ns", disabled_middleware=["m"], metadata='{"k":1}',
           lease="lease-1"),
     '{"type":"job","id":"id","task_name":"t","payload_len":18446744073709551615,'
     '"retry_count":1,"max_retries":3,"queue":"q","timeout_ms":300000,'
     '"namespace":"ns","disabled_middleware":["m"],"metadata":"{\\"k\\":1}",'
     '"lease":"lease-1"}'),
    (f.StepAck(job_id="i", seq=0, ok=True),
     '{"type":"step_ack","job_id":"i","seq":0,"ok":true,"already":false}'),
    (f.StepAck(job_id="i", seq=0, ok=False, error="no", failure="permanent"),
     '{"type":"step_ack","job_id":"i","seq":0,"ok":false,"already":false,'
     '"error":"no","failure":"permanent"}'),
    (f.HelloAck(scheduler_id="prefork", protocol_version=1,
                capabilities=["lease", "steps"]),
     '{"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,'
     '"capabilities":["lease","steps"]}'),
    (f.Cancel(job_id="j"), '{"type":"cancel","job_id":"j"}'),
    (f.Shutdown(), '{"type":"shutdown"}'),
]


@pytest.mark.parametrize("message,text", GOLDEN, ids=lambda v: getattr(v, "WIRE", ""))
def test_headers_match_the_native_codec_byte_for_byte(message, text):
    assert f.encode_message(message) == text.encode()
    decoder = (f.decode_executor_message if isinstance(message, f.ExecutorMessage)
               else f.decode_scheduler_message)
    assert decoder(text + "\r\n") == message
    # The array form: the wire name, then every field in declared order.
    array = [message.WIRE] + [getattr(message, s.name) for s in message._SPECS]
    assert decoder(json.dumps(array)) == message


def test_lenient_shapes_decode():
    E, S = f.decode_executor_message, f.decode_scheduler_message
    assert E('{"free_slots":3,"type":"heartbeat"}') == f.Heartbeat(free_slots=3)
    assert E('{"type":"progress","task_name":[1,{"x":null}],"zz":{"a":[[]]},'
             '"job_id":"j","progress":7,"lease":null}') == \
        f.Progress(job_id="j", progress=7)
    assert E('{"type":"hello","executor_id":"e","sdk":"s","version":"v",'
             '"tasks":[],"slots":1,"protocol_version":1}').capabilities == []
    for kind in ('{"sleep":null}', '{"sleep":{}}'):
        assert E('{"type":"step_commit","job_id":"j","seq":0,"step_key":"k",'
                 '"payload_len":0,"kind":' + kind + '}').kind == "sleep"
    ack = S('{"type":"step_ack","job_id":"j","seq":1,"ok":false,'
            '"failure":{"retryable":{}}}')
    assert (ack.failure, ack.already) == ("retryable", False)
    job = S('{"priority":5,"id":"i","task_name":"t","payload_len":0,'
            '"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":1,'
            '"lease":null,"type":"job"}')
    assert (job.lease, job.namespace, job.disabled_middleware) == (None, None, [])
    assert S('{"type":"shutdown","job_id":7,"x":[]}') == f.Shutdown()
    assert E('["progress","j",1]') == f.Progress(job_id="j", progress=1)
    assert S('["job","i","t",0,0,0,"q",1]') == f.Job(
        id="i", task_name="t", payload_len=0, retry_count=0, max_retries=0,
        queue="q", timeout_ms=1)
    success = E('{"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":1}')
    assert success.result_len == 0 and success.body_len() == 0


PROGRESS = '"type":"progress"'
NAMES = ("expected one of `hello`, `heartbeat`, `progress`, `task_log`, "
         "`success`, `failure`, `cancelled`, `step_commit`, `slept`, "
         "`started`, `returned`")


@pytest.mark.parametrize("header,error", [
    ("{}", "missing field `type`"),
    ("[]", "missing field `type`"),
    ('{"type":"heartbeat","type":"heartbeat","free_slots":1}', "duplicate field `type`"),
    ('{"type":5}', "invalid type: integer `5`, expected variant identifier"),
    ('{"type":"Heartbeat"}', "unknown variant `Heartbeat`, " + NAMES),
    ("7", "invalid type: integer `7`, expected internally tagged enum ExecutorMessage"),
    ("{" + PROGRESS + ',"job_id":"j"}', "missing field `progress`"),
    ("{" + PROGRESS + "}", "missing field `job_id`"),
    ("{" + PROGRESS + ',"job_id":"j","job_id":"j","progress":1}', "duplicate field `job_id`"),
    ("{" + PROGRESS + ',"job_id":null,"progress":1}', "invalid type: null, expected a string"),
    ("{" + PROGRESS + ',"job_id":"j","progress":1.5}', "invalid type: floating point `1.5`, expected i32"),
    ("{" + PROGRESS + ',"job_id":"j","progress":"1"}', 'invalid type: string "1", expected i32'),
    ("{" + PROGRESS + ',"job_id":"j","progress":2147483648}', "invalid value: integer `2147483648`, expected i32"),
    ('{"type":"heartbeat","free_slots":-1}', "invalid value: integer `-1`, expected u32"),
    ('{"type":"success","job_id":"j","result_len":-1,"task_name":"t","wall_time_ns":1}',
     "invalid value: integer `-1`, expected usize"),
    ('{"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,'
     '"task_name":"t","wall_time_ns":0,"should_retry":1,"timed_out":false}',
     "invalid type: integer `1`, expected a boolean"),
    ('{"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,'
     '"protocol_version":1,"capabilities":null}', "invalid type: null, expected a sequence"),
    ('{"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":"walk"}',
     "unknown variant `walk`, expected `run` or `sleep`"),
    ('{"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,'
     '"kind":{"run":null,"sleep":null}}', "invalid value: map, expected map with a single key"),
    ('{"type":"step_commit","job_id":"j","seq":0,"step_key":"k","payload_len":0,"kind":{"run":1}}',
     "invalid type: integer `1`, expected unit"),
    ('["heartbeat"]', "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 element"),
    ('["heartbeat",2,3]', "invalid length 2, expected 1 element in sequence"),
    ('["step_commit","j",1,"k","run"]',
     "invalid length 4, expected struct variant ExecutorMessage::StepCommit with 7 elements"),
    ('{"type":"heartbeat","free_slots":1} x', "trailing characters at line 1 column 37"),
    ('{"type":"heartbeat","free_slots":NaN}', None),
    ('{"type":"progress","job_id":"\\ud800","progress":1}', None),
    (b'{"type":"progress","job_id":"\xff","progress":1}', None),
    ('{"type":"heartbeat","free_slots":1,"x":' + "[" * 127 + "]" * 127 + "}",
     "recursion limit exceeded"),
])
def test_malformed_executor_headers_fail_with_their_texts(header, error):
    with pytest.raises(ProtocolError) as caught:
        f.decode_executor_message(header)
    assert caught.value.kind == "malformed"
    if error is not None:
        assert caught.value.detail.startswith(error), caught.value.detail


def test_depth_just_under_the_limit_decodes():
    header = '{"type":"heartbeat","free_slots":1,"x":' + "[" * 126 + "]" * 126 + "}"
    assert f.decode_executor_message(header) == f.Heartbeat(free_slots=1)


@pytest.mark.parametrize("header,error", [
    ('{"type":"job","id":"i","task_name":"t","queue":"q","max_retries":0,'
     '"payload_len":-1,"retry_count":0,"timeout_ms":1}', "invalid value: integer `-1`, expected u64"),
    ('{"type":"job","id":"i","task_name":"t","queue":"q","max_retries":0,'
     '"payload_len":0,"retry_count":0}', "missing field `timeout_ms`"),
    ('{"type":"step_ack","job_id":"j","seq":0,"ok":true,"failure":"fatal"}',
     "unknown variant `fatal`, expected one of `retryable`, `permanent`, `superseded`"),
    ('{"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":null}',
     "invalid type: null, expected a boolean"),
    ('{"type":"Job"}', "unknown variant `Job`, expected one of `hello_ack`, `job`, "
     "`job_steps`, `step_ack`, `cancel`, `shutdown`"),
    ('["shutdown",1]', "invalid length 1, expected 0 elements in sequence"),
    ('["cancel"]', "invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 element"),
])
def test_malformed_scheduler_headers_fail_with_their_texts(header, error):
    with pytest.raises(ProtocolError) as caught:
        f.decode_scheduler_message(header)
    assert caught.value.detail == error


def job(job_id, n, **fields):
    return f.Job(id=job_id, task_name="t", payload_len=n, retry_count=0,
                 max_retries=0, queue="q", timeout_ms=1, **fields)


@pytest.mark.parametrize("note", [
    f.Started(job_id="01a2-\u00e9\"\\\n", lease="L"),
    f.Returned(job_id="j", lease=None),
    f.Started(job_id="\U0001f600", lease="\t"),
])
def test_a_body_note_is_the_frame_the_codec_writes(note):
    # The child's own quick writer of the notes it sends for every job.
    quick, codec = io.BytesIO(), io.BytesIO()
    f.write_body_note(quick, note)
    f.write_executor_frame(codec, note)
    assert quick.getvalue() == codec.getvalue()
    assert f.read_executor_frame(io.BufferedReader(
        io.BytesIO(quick.getvalue()))).message == note


def test_frames_lie_back_to_back_with_raw_bodies():
    out = io.BytesIO()
    body = b"ab\ncd"
    f.write_scheduler_frame(out, job("j", 5), body)
    f.write_cancel_frame(out, "j")
    f.write_executor_frame(out, f.Heartbeat(free_slots=2))
    big = b"z" * 100_000
    f.write_executor_frame(out, f.Success(job_id="j", result_len=len(big),
                                          task_name="t", wall_time_ns=0), big)
    data = out.getvalue()
    assert data.startswith(f.encode_message(job("j", 5)) + b"\n" + body +
                           b'{"type":"cancel","job_id":"j"}\n'
                           b'{"type":"heartbeat","free_slots":2}\n')
    stream = io.BufferedReader(io.BytesIO(data), 7)
    assert f.read_scheduler_frame_strict(stream) == (job("j", 5), body)
    assert f.read_scheduler_frame(stream) == (f.Cancel(job_id="j"), b"")
    assert f.read_executor_frame(stream).message == f.Heartbeat(free_slots=2)
    assert f.read_executor_frame(stream).body == big
    with pytest.raises(ProtocolError) as end:
        f.read_executor_frame(stream)
    assert str(end.value) == "peer closed the connection"


@pytest.mark.parametrize("stream,error", [
    (b'{"type":"heart', "protocol I/O error: peer closed mid-header"),
    (b" " * 65536 + b"\n", "frame header exceeds 65536 bytes"),
    (b"\n", "malformed frame header: EOF while parsing a value at line 2 column 0"),
    (b'{"type":"nap"}\n', "malformed frame header: unknown variant `nap`, " + NAMES),
    (b'{"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run",'
     b'"payload_len":67108865}\nabc',
     "frame payload of 67108865 bytes exceeds the 67108864 byte limit"),
    (b'{"type":"success","job_id":"j","result_len":4,"task_name":"t","wall_time_ns":0}\nabc',
     "protocol I/O error: peer closed mid-body"),
])
def test_reader_errors(stream, error):
    with pytest.raises(ProtocolError) as caught:
        f.read_executor_frame(io.BufferedReader(io.BytesIO(stream)))
    assert str(caught.value) == error


def test_a_header_at_the_limit_is_written_and_read():
    prefix = '{"type":"cancel","job_id":"'
    job_id = "i" * (65536 - 1 - len(prefix) - 2)
    out = io.BytesIO()
    f.write_cancel_frame(out, job_id)
    assert len(out.getvalue()) == 65536
    out.seek(0)
    assert f.read_scheduler_frame_strict(io.BufferedReader(out)).message.job_id == job_id
    with pytest.raises(ProtocolError) as too_long:
        f.write_cancel_frame(io.BytesIO(), job_id + "i")
    assert too_long.value.kind == "header_too_long"


def test_tolerant_reader_skips_unknown_types_but_not_bad_known_ones():
    data = (b'{"type":"gossip","payload_len":5}\nab\ncd'
            b'{"result_len":3,"type":"note"}\nxyz'
            b'{"type":"memo","extra_len":null}\n'
            b'{"type":"cancel","job_id":"j"}\n'
            b'{"type":"job","id":"j","payload_len":0}\n')
    stream = io.BufferedReader(io.BytesIO(data), 3)
    assert [f.read_scheduler_frame(stream) for _ in range(4)] == [
        f.UnknownFrame("gossip"), f.UnknownFrame("note"), f.UnknownFrame("memo"),
        (f.Cancel(job_id="j"), b"")]
    with pytest.raises(ProtocolError) as bad:
        f.read_scheduler_frame(stream)
    assert str(bad.value) == "malformed frame header: missing field `task_name`"


@pytest.mark.parametrize("message,body,kind", [
    (job("j", 10), b"x" * 9, "length_mismatch"),
    (f.Success(job_id="j", result_len=f.MAX_PAYLOAD_BYTES + 1, task_name="t",
               wall_time_ns=0), None, "payload_too_large"),
    (f.TaskLog(job_id="j", task_name="t", level="INFO", message="m" * 65536),
     b"", "header_too_long"),
    (f.Progress(job_id="j\udcff", progress=1), b"", "malformed"),
    (f.Heartbeat(free_slots=-1), b"", "malformed"),
    (f.Progress(job_id=None, progress=1), b"", "malformed"),
])
def test_writers_refuse_bad_frames_and_write_nothing(message, body, kind):
    out = io.BytesIO()
    if body is None:
        body = bytes(message.body_len())
    write = (f.write_executor_frame if isinstance(message, f.ExecutorMessage)
             else f.write_scheduler_frame)
    with pytest.raises(ProtocolError) as caught:
        write(out, message, body)
    assert caught.value.kind == kind
    assert out.getvalue() == b""
    if kind == "length_mismatch":
        assert str(caught.value) == "frame declared 10 payload bytes but 9 were supplied"


def test_a_broken_pipe_is_an_io_error():
    r, w = os.pipe()
    os.close(r)
    with open(w, "wb") as out:
        with pytest.raises(ProtocolError) as caught:
            f.write_executor_frame(out, f.Heartbeat(free_slots=1))
        assert caught.value.kind == "io"
        assert "Broken pipe (os error 32)" in str(caught.value)
        try:
            out.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The child, driven as the pool drives it


class ChildProcess:
    """A prefork child with the test as its parent.

    Every read is bounded: a watchdog kills the child after `limit`
    seconds, which turns a hang into a failed read.
    """

    def __init__(self, tmp_path, app=APP + ":queue", env=None, limit=60):
        self.stderr_path = tmp_path / f"child-{time.monotonic_ns()}.err"
        environ = dict(os.environ, PYTHONPATH=str(ROOT),
                       PREFORK_TEST_DB=str(tmp_path / "q.db"))
        environ.pop("TOVRIN_CLAIM_OWNER", None)
        environ.update(env or {})
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-m", "tovrin.prefork", app],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                env=environ, cwd=tmp_path)
        self._watchdog = threading.Timer(limit, self.proc.kill)
        self._watchdog.start()

    def handshake(self, capabilities=("lease",)):
        hello = f.read_executor_frame(self.proc.stdout)
        f.write_scheduler_frame(self.proc.stdin, f.HelloAck(
            scheduler_id="prefork", protocol_version=1,
            capabilities=list(capabilities)))
        return hello.message

    def send_job(self, job_id, task, *args, lease=None, payload=None,
                 retry_count=1, **kwargs):
        if payload is None:
            payload = cloudpickle.dumps((args, kwargs))
        f.write_scheduler_frame(self.proc.stdin, f.Job(
            id=job_id, task_name=task, payload_len=len(payload),
            retry_count=retry_count, max_retries=4, queue="q",
            timeout_ms=60000, namespace="ns", lease=lease), payload)

    def send(self, message):
        f.write_scheduler_frame(self.proc.stdin, message)

    def answer(self):
        """The next frame other than a heartbeat."""
        while True:
            frame = f.read_executor_frame(self.proc.stdout)
            if not isinstance(frame.message, f.Heartbeat):
                return frame

    def run(self, job_id, task, *args, **kwargs):
        self.send_job(job_id, task, *args, **kwargs)
        return self.answer()

    def close(self):
        """Shutdown; the exit status."""
        try:
            self.send(f.Shutdown())
        except ProtocolError:
            pass
        return self.wait()

    def wait(self):
        try:
            return self.proc.wait(timeout=30)
        finally:
            self._watchdog.cancel()
            self.proc.stdin.close()
            self.proc.stdout.close()

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")


@pytest.fixture
def child(tmp_path):
    c = ChildProcess(tmp_path)
    c.handshake()
    yield c
    if c.proc.poll() is None:
        c.proc.kill()
        c.wait()


def result_of(frame):
    assert isinstance(frame.message, f.Success), frame
    return None if frame.message.result_len is None else pickle.loads(frame.body)


def test_hello_then_answers_with_results_and_leases(tmp_path):
    c = ChildProcess(tmp_path, env={"TOVRIN_CLAIM_OWNER": "worker-7"})
    hello = c.handshake()
    assert (hello.sdk, hello.version, hello.protocol_version, hello.slots,
            hello.capabilities, hello.token) == ("python", "2.0.0", 1, 1,
                                                 ["lease", "started"], None)
    assert {"add", "whoami", "wait_for_cancel"} <= set(hello.tasks)
    assert hello.executor_id.startswith("worker-7/prefork-")

    added = c.run("j1", "add", 2, b=40, lease="lease-1")
    assert added.message.job_id == "j1" and added.message.task_name == "add"
    assert added.message.lease == "lease-1"
    assert added.message.wall_time_ns > 0
    assert result_of(added) == 42

    nothing = c.run("j2", "nothing")
    assert nothing.message.result_len is None and nothing.body == b""
    assert nothing.message.lease is None  # a job without a lease gets none back

    assert result_of(c.run("j3", "whoami", lease="l3")) == {
        "job_id": "j3", "task_name": "whoami", "retry_count": 1, "queue": "q",
        "namespace": "ns", "claim_owner": "worker-7"}
    assert result_of(c.run("j4", "async_add", 1, 2)) == 3
    # "__main__.add" finds the task registered as "...add" only by a dotted name.
    assert isinstance(c.run("j5", "__main__.add", 1).message, f.Failure)
    assert c.close() == 0


def test_offered_it_the_child_says_when_each_body_begins_and_returns(tmp_path):
    # Its parent counts the attempt between the two: the payload's decode
    # comes before "started", the result's encoding after "returned".
    c = ChildProcess(tmp_path)
    c.handshake(capabilities=("lease", "started"))
    c.send_job("j1", "add", 2, b=40, lease="L")
    assert c.answer().message == f.Started(job_id="j1", lease="L")
    assert c.answer().message == f.Returned(job_id="j1", lease="L")
    assert result_of(c.answer()) == 42
    # A body that returns None has nothing to encode: no "returned".
    c.send_job("j2", "nothing")
    assert c.answer().message == f.Started(job_id="j2")
    assert isinstance(c.answer().message, f.Success)
    # A payload that does not decode fails before any body begins.
    c.send_job("j3", "add", payload=b"not a pickle")
    assert isinstance(c.answer().message, f.Failure)
    assert c.close() == 0


# The decode of a Gate: says it began, then waits until the test lets it end.
DECODE = {"began": threading.Event(), "release": threading.Event()}


def _held_decode():
    DECODE["began"].set()
    assert DECODE["release"].wait(60)
    return "decoded"


class Gate:
    def __reduce__(self):
        return (_held_decode, ())


def test_a_shutdown_during_the_decode_leaves_the_job_unstarted():
    # The worker gives such a job back uncharged once the child has exited
    # with status 0 without answering it. The child runs in this process,
    # so that the test sees when its reader has taken the shutdown.
    from tovrin.prefork.child import Child
    for event in DECODE.values():
        event.clear()
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()
    ran = []
    child = Child(to_child_r, open(from_child_w, "wb", buffering=8192),
                  {"echo": lambda value: ran.append(value)}, None)
    exits = []
    thread = threading.Thread(target=lambda: exits.append(child.run()))
    thread.start()
    with open(to_child_w, "wb") as to_child, open(from_child_r, "rb") as out:
        try:
            assert isinstance(f.read_executor_frame(out).message, f.Hello)
            f.write_scheduler_frame(to_child, f.HelloAck(
                scheduler_id="prefork", protocol_version=1,
                capabilities=["lease", "started"]))
            payload = cloudpickle.dumps(((Gate(),), {}))
            f.write_scheduler_frame(to_child, f.Job(
                id="j", task_name="echo", payload_len=len(payload),
                retry_count=0, max_retries=0, queue="q", timeout_ms=1000,
                lease="L"), payload)
            assert DECODE["began"].wait(60)
            f.write_scheduler_frame(to_child, f.Shutdown())
            deadline = time.monotonic() + 60
            while True:
                with child._state_lock:
                    if child._stopping:
                        break
                assert time.monotonic() < deadline
                time.sleep(0.01)
        finally:
            DECODE["release"].set()
            thread.join(60)
        child._out.close()
        said = []
        while True:
            try:
                frame = f.read_executor_frame(out)
            except ProtocolError:
                break
            if not isinstance(frame.message, f.Heartbeat):
                said.append(frame.message)
    os.close(to_child_r)
    assert exits == [0]
    assert said == [] and ran == []


def test_a_dict_of_task_functions_is_an_app(tmp_path):
    c = ChildProcess(tmp_path, app=APP + ":tasks")
    assert sorted(c.handshake().tasks) == ["boom", "double"]
    assert result_of(c.run("j1", "double", 21)) == 42
    failed = c.run("j2", "boom", "dict").message
    assert failed.should_retry and "ValueError: dict" in failed.error
    assert c.close() == 0


@pytest.mark.parametrize("task,args,kind,check", [
    ("boom", ("bad input",), "failure",
     lambda m: m.should_retry and "ValueError: bad input" in m.error
     and "Traceback" in m.error and not m.timed_out),
    ("picky", (), "failure",
     lambda m: not m.should_retry and "Picky: not worth retrying" in m.error),
    ("missing", (), "failure",
     lambda m: m.should_retry and "task 'missing' not registered" in m.error),
    ("exit", (), "failure", lambda m: "SystemExit: 3" in m.error),
    ("unpicklable", (), "failure",
     lambda m: "cannot serialize task result" in m.error),
    ("boom", ("x" * 200_000,), "failure",
     lambda m: "characters cut" in m.error and m.error.endswith("x\n")),
    ("nap", (1700000000000,), "slept", lambda m: m.wake_at == 1700000000000),
    ("give_up", (), "cancelled", lambda m: True),
])
def test_outcomes_are_classified_like_the_in_process_worker(child, task, args, kind, check):
    frame = child.run("j", task, *args, lease="L")
    assert frame.message.WIRE == kind
    assert (frame.message.job_id, frame.message.task_name, frame.message.lease) == ("j", task, "L")
    if kind == "failure":
        assert (frame.message.retry_count, frame.message.max_retries) == (1, 4)
    assert check(frame.message), frame.message


@pytest.mark.parametrize("payload,error", [
    (cloudpickle.dumps([(), {}]), "not an instance of 'tuple'"),
    (cloudpickle.dumps(((), {}, 1)), "expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
    (b"not a pickle", "cannot deserialize payload"),
])
def test_undecodable_payloads_fail_their_job(child, payload, error):
    frame = child.run("j", "add", payload=payload)
    assert isinstance(frame.message, f.Failure)
    assert error in frame.message.error


def test_an_oversized_result_fails_its_job_and_the_next_job_runs(child):
    frame = child.run("big", "huge", lease="L")
    assert isinstance(frame.message, f.Failure)
    assert not frame.message.should_retry
    assert "over the 67108864-byte limit" in frame.message.error
    assert result_of(child.run("next", "add", 1, 1)) == 2


def test_cancel_reaches_a_running_task(child):
    for job_id, task in [("sync", "wait_for_cancel"), ("async", "async_wait")]:
        child.send_job(job_id, task, lease="L", report_start=True)
        assert isinstance(child.answer().message, f.Progress)  # it runs
        child.send(f.Cancel(job_id=job_id))
        frame = child.answer()
        assert isinstance(frame.message, f.Cancelled), frame
        assert (frame.message.job_id, frame.message.lease) == (job_id, "L")
        assert frame.message.wall_time_ns < 20 * 10**9
    # The flag does not outlive its job, and a cancel for a finished job is ignored.
    child.send(f.Cancel(job_id="sync"))
    assert result_of(child.run("after", "wait_for_cancel", 0.2)) == "never cancelled"


def test_cancel_of_a_waiting_job_ends_it_without_running(child):
    # The first job runs until it is cancelled, so the second waits for as
    # long as the test needs: the second's cancel comes before the first's
    # on the pipe, so it is in before the second could start.
    child.send_job("first", "wait_for_cancel", report_start=True)
    assert isinstance(child.answer().message, f.Progress)
    child.send_job("second", "add", 1, 2)
    child.send(f.Cancel(job_id="second"))
    child.send(f.Cancel(job_id="first"))
    first, second = child.answer(), child.answer()
    assert isinstance(first.message, f.Cancelled) and first.message.job_id == "first"
    assert isinstance(second.message, f.Cancelled) and second.message.job_id == "second"


def test_task_output_never_reaches_the_protocol(child):
    assert result_of(child.run("c", "chatty")) == "ok"
    assert result_of(child.run("f", "flood")) == "flooded"
    assert result_of(child.run("a", "add", 1, 2)) == 3
    assert child.close() == 0
    err = child.stderr()
    assert "printed by a task" in err and "written to descriptor 1 by a task" in err
    assert err.count("y" * 1000) >= 10 * 1000


def test_shutdown_finishes_the_running_job_then_exits_zero(child):
    child.send_job("s", "slow", 0.5, lease="L", report_start=True)
    assert isinstance(child.answer().message, f.Progress)  # it runs
    child.send(f.Shutdown())
    assert result_of(child.answer()) == "slept"
    with pytest.raises(ProtocolError) as end:
        child.answer()
    assert end.value.kind == "closed"
    assert child.wait() == 0


def test_sigterm_to_the_process_group_is_left_to_the_worker(child):
    # A service manager stops the worker and its children alike: the
    # children go on until their worker stops them.
    child.proc.send_signal(signal.SIGTERM)
    assert result_of(child.run("a", "add", 1, 2)) == 3
    assert child.close() == 0


def test_a_closed_input_stops_the_child(child):
    child.proc.stdin.close()
    assert child.proc.wait(timeout=30) == 0
    assert "the worker closed the connection" in child.stderr()


@pytest.mark.parametrize("header", [
    b"this is not json\n",
    b'{"type":"job","id":"j"}\n',
    b'{"type":"cancel","job_id":"j"',  # then the pipe closes mid-header
])
def test_a_malformed_frame_from_the_parent_is_reported_once_and_ends_the_child(child, header):
    child.proc.stdin.write(header)
    child.proc.stdin.flush()
    child.proc.stdin.close()
    assert child.proc.wait(timeout=30) == 1
    err = child.stderr()
    assert err.count("cannot read from the worker") == 1, err
    assert "Traceback" not in err


@pytest.mark.parametrize("app,message", [
    (APP + ":queue_typo", "has no attribute 'queue_typo'"),
    (APP + ":not_tasks", "names an object of type int, not a tovrin.Queue or a dict"),
    ("tests.python.no_such_module:queue", "cannot import module 'tests.python.no_such_module'"),
    ("tests.python.prefork_broken_app:queue", "ZeroDivisionError"),
    ("tests.python.prefork_app", 'is not of the form "module:attr"'),
    ("", "no application path was given"),
])
def test_an_app_that_cannot_be_loaded_exits_before_the_hello(tmp_path, app, message):
    c = ChildProcess(tmp_path, app=app)
    assert c.proc.stdout.read() == b""
    assert c.wait() == 1
    assert message in c.stderr()


def test_a_wrong_protocol_version_ends_the_handshake(tmp_path):
    c = ChildProcess(tmp_path)
    f.read_executor_frame(c.proc.stdout)
    f.write_scheduler_frame(c.proc.stdin, f.HelloAck(scheduler_id="p", protocol_version=2))
    assert c.wait() == 1
    assert "the worker speaks protocol 2" in c.stderr()


def test_an_idle_child_beats_with_its_free_slot():
    # In process, over pipes, with a short beat.
    from tovrin.prefork.child import Child

    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()
    with open(from_child_w, "wb") as child_out, open(to_child_w, "wb") as parent_out, \
            open(from_child_r, "rb") as parent_in:
        child = Child(to_child_r, child_out, {"double": lambda x: 2 * x}, None,
                      heartbeat_interval_s=0.05)
        codes = []
        thread = threading.Thread(target=lambda: codes.append(child.run()))
        thread.start()
        try:
            hello = f.read_executor_frame(parent_in).message
            assert hello.tasks == ["double"] and hello.executor_id.startswith("prefork-")
            f.write_scheduler_frame(parent_out, f.HelloAck(scheduler_id="p", protocol_version=1))
            assert f.read_executor_frame(parent_in).message == f.Heartbeat(free_slots=1)
            f.write_scheduler_frame(parent_out, f.Shutdown())
        finally:
            parent_out.close()  # a failed check must not leave the child reading
            thread.join(timeout=30)
        assert codes == [0]
    os.close(to_child_r)


# ---------------------------------------------------------------------------
# Progress and task-log lines


def test_progress_and_log_lines_reach_the_parent_as_frames_under_the_lease(child):
    child.send_job("j1", "reporting", 2, lease="l1")
    seen = []
    while not isinstance((frame := child.answer()).message, f.Success):
        seen.append(frame)
    assert result_of(frame) == 2
    assert [type(s.message) for s in seen] == [f.Progress, f.TaskLog, f.TaskLog, f.Progress]
    first, log0, log1, last = seen
    assert (first.message.job_id, first.message.progress, first.message.lease) == ("j1", 40, "l1")
    assert (log0.message.job_id, log0.message.task_name, log0.message.level,
            log0.message.message, log0.message.lease) == ("j1", "reporting", "WARNING", "line 0", "l1")
    assert json.loads(log0.body) == {"i": 0}
    assert (log1.message.extra_len, log1.body) == (None, b"")
    assert last.message.progress == 100
    # A job without a lease reports without one.
    child.send_job("j2", "reporting", 0)
    assert child.answer().message == f.Progress(job_id="j2", progress=40)


@pytest.mark.parametrize("kind,error", [
    ("range", "ValueError: progress must be between 0 and 100, got 101"),
    ("type", "TypeError: progress must be an int"),
    ("extra", "TypeError: task_log extra is not JSON-serialisable"),
    ("huge", "ValueError: cannot send this task_log line to the worker"),
])
def test_bad_reports_fail_the_task_and_the_child_goes_on(child, kind, error):
    failed = child.run("j", "bad_report", kind)
    assert isinstance(failed.message, f.Failure) and error in failed.message.error
    assert result_of(child.run("k", "add", 1, 2)) == 3


def test_a_flood_of_log_lines_arrives_whole_before_the_answer(child):
    n = 5000
    child.send_job("j", "reporting", n)
    logs = 0
    while not isinstance((frame := child.answer()).message, f.Success):
        logs += isinstance(frame.message, f.TaskLog)
    assert (logs, result_of(frame)) == (n, n)


# ---------------------------------------------------------------------------
# Durable steps relayed through the parent (an attached executor's child)


def ack(commit, **fields):
    return f.StepAck(job_id=commit.job_id, seq=commit.seq,
                     **({"ok": True} | fields))


def test_a_child_without_an_owner_relays_its_steps_and_replays_a_snapshot(tmp_path):
    from executor_scheduler import encode_snapshot

    c = ChildProcess(tmp_path)
    assert c.handshake(("lease", "steps")).capabilities == [
        "lease", "started", "steps"]
    c.send_job("s1", "stepper", lease="L1", retry_count=0)
    recorded = []
    while True:
        frame = c.answer()
        if not isinstance(frame.message, f.StepCommit):
            break
        commit = frame.message
        assert commit.lease == "L1"
        recorded.append((commit.step_key, commit.kind, frame.body, commit.wake_at))
        c.send(ack(commit, wake_at=commit.wake_at))
    assert [(k, kind) for k, kind, _, _ in recorded] == [
        ("fetch#0", "run"), ("charge:k", "run"), ("pause#0", "sleep")]
    assert isinstance(frame.message, f.Slept)
    assert frame.message.wake_at == recorded[2][3]

    # The retry gets the recorded steps ahead of its job and commits nothing;
    # a changed recorded value shows the step was replayed, not re-run.
    recorded[0] = ("fetch#0", "run", pickle.dumps("fetched before"), None)
    f.write_scheduler_frame(c.proc.stdin, f.JobSteps(
        job_id="s1", payload_len=len(snap := encode_snapshot(recorded))), snap)
    assert result_of(c.run("s1", "stepper", lease="L2", retry_count=1)) == [
        "fetched before", "charged-fetched"]
    assert c.close() == 0


@pytest.mark.parametrize("answer, error, retry", [
    ({"ok": False, "failure": "superseded"},
     "StepSupersededError: execution claim lost for job s2", False),
    ({"ok": False, "error": "store is busy"}, "StepUnavailableError: store is busy",
     True),
])
def test_a_refused_step_commit_fails_the_task(tmp_path, answer, error, retry):
    c = ChildProcess(tmp_path)
    c.handshake(("lease", "steps"))
    c.send_job("s2", "stepper", lease="L")
    commit = c.answer().message
    c.send(ack(commit, **answer))
    failure = c.answer().message
    assert isinstance(failure, f.Failure) and failure.should_retry is retry
    assert error in failure.error
    assert c.close() == 0


def test_a_closed_input_ends_a_busy_child_at_once(tmp_path):
    # The parent is gone: the running task's answer would go nowhere, and
    # its job runs again elsewhere, so the child does not run on.
    c = ChildProcess(tmp_path)
    c.handshake(("lease", "steps"))
    c.send_job("s3", "stepper")
    assert isinstance(c.answer().message, f.StepCommit)  # it runs
    c.proc.stdin.close()
    with pytest.raises(ProtocolError) as end:
        c.answer()
    assert end.value.kind == "closed"
    assert c.proc.wait(timeout=30) == 1
    c._watchdog.cancel()
    assert "the worker closed the connection while job s3 was running; " \
        "ending now" in c.stderr()


def test_a_commit_waiting_when_the_parents_frames_break_ends_the_task(tmp_path):
    c = ChildProcess(tmp_path)
    c.handshake(("lease", "steps"))
    c.send_job("s3", "stepper")
    assert isinstance(c.answer().message, f.StepCommit)
    c.proc.stdin.write(b"this is not json\n")  # no answer can come now
    c.proc.stdin.flush()
    failure = c.answer().message
    assert isinstance(failure, f.Failure) and failure.should_retry
    assert "the connection to the worker ended before the step was " \
        "acknowledged" in failure.error
    c.proc.stdin.close()
    assert c.proc.wait(timeout=30) == 1
    c._watchdog.cancel()
