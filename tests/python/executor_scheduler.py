# SPDX-License-Identifier: Apache-2.0
"""A small scheduler for the attached-executor tests.

It listens on a Unix socket or on TCP loopback, answers (or refuses, or
ignores) one executor's hello, and then speaks the scheduler side of the
worker protocol by hand: it sends job, job_steps, step_ack, cancel,
shutdown and arbitrary (unknown or malformed) frames, and records every
frame the executor sends, header and body, in arrival order.

As the step store, it keeps the commits it acknowledged per job and can
ship them ahead of a later dispatch of that job (``snapshot_of``);
``step_answer`` may replace its answer to a commit. ``on_frame`` is
called with each frame's header the moment it arrives, on the thread that
reads the executor, before the next frame is read and before a commit's
answer goes out (the commit is already stored): a scheduler that sends a
retry the instant a failure arrives.

Modes for the hello: "accept" answers hello_ack; "refuse" closes the
socket; "silent" never answers; "version" answers with protocol version 2;
"job_first" answers with a job frame instead of hello_ack.
"""

import json
import os
import socket
import threading
import time

import cloudpickle

OUTCOMES = ("success", "failure", "cancelled", "slept")


def steps_frame(job_id, snapshot):
    return json.dumps({"type": "job_steps", "job_id": job_id,
                       "payload_len": len(snapshot)}).encode() + b"\n" + snapshot


class ExecutorScheduler:
    def __init__(self, address_kind, tmp_path, mode="accept",
                 capabilities=("steps", "lease", "side_channel"),
                 scheduler_id="test-scheduler", auto_ack_steps=True,
                 step_answer=None, on_frame=None):
        self.mode = mode
        self.capabilities = list(capabilities)
        self.scheduler_id = scheduler_id
        self.auto_ack_steps = auto_ack_steps
        # header -> the step_ack to send, or None for the stored answer.
        self.step_answer = step_answer
        self.on_frame = on_frame
        self.steps = {}  # job id -> [(step_key, kind, body, wake_at)]
        self.hello = None
        self.frames = []  # (header dict, body bytes)
        self.closed = False
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._conn = None
        if address_kind == "unix":
            self.path = str(tmp_path / "sched.sock")
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(self.path)
            self.address = "unix:" + self.path
        else:
            self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._listener.listen(4)
        self._thread = threading.Thread(target=self._serve, daemon=False)
        self._thread.start()

    # ---- wire ----

    def _read_exact(self, f, n):
        data = f.read(n)
        if data is None or len(data) < n:
            raise EOFError
        return data

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        self._conn = conn
        f = conn.makefile("rb")
        try:
            line = f.readline()
            if not line:
                return
            self.hello = json.loads(line)
            with self._cond:
                self._cond.notify_all()
            if self.mode == "refuse":
                conn.close()
                return
            if self.mode == "silent":
                f.read()  # until the executor gives up
                return
            if self.mode == "job_first":
                self.send_job("j0", "add", (1, 2))
            else:
                self.send({"type": "hello_ack", "scheduler_id": self.scheduler_id,
                           "protocol_version": 2 if self.mode == "version" else 1,
                           "capabilities": self.capabilities})
            while True:
                line = f.readline()
                if not line:
                    break
                header = json.loads(line)
                n = header.get("result_len") or header.get("extra_len") or \
                    header.get("payload_len") or 0
                body = self._read_exact(f, n) if n else b""
                with self._cond:
                    self.frames.append((header, body))
                    self._cond.notify_all()
                answer = None
                if header["type"] == "step_commit" and self.auto_ack_steps:
                    answer = self._answer_step(header, body)
                if self.on_frame is not None:
                    self.on_frame(self, header)
                if answer is not None:
                    self.send(answer)
        except (OSError, EOFError, ValueError):
            pass
        finally:
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def _answer_step(self, header, body):
        if self.step_answer is not None:
            ack = self.step_answer(header)
            if ack is not None:
                return ack
        ack = {"type": "step_ack", "job_id": header["job_id"],
               "seq": header["seq"], "ok": True, "already": False}
        if header.get("wake_at") is not None:
            ack["wake_at"] = header["wake_at"]
        with self._cond:
            self.steps.setdefault(header["job_id"], []).append(
                (header["step_key"], header["kind"], body, header.get("wake_at")))
        return ack

    def snapshot_of(self, job_id):
        """The job_steps body of the steps acknowledged for `job_id`."""
        with self._cond:
            return encode_snapshot(self.steps.get(job_id, []))

    def send_raw(self, data):
        with self._send_lock:
            self._conn.sendall(data)

    def send(self, header, body=b""):
        self.send_raw(json.dumps(header, separators=(",", ":")).encode() +
                      b"\n" + body)

    def send_job(self, job_id, task, args, kwargs=None, lease=None,
                 retry_count=0, max_retries=3, timeout_ms=30000, metadata=None,
                 snapshot=None):
        """A job frame; with `snapshot`, a job_steps frame right ahead of it."""
        payload = cloudpickle.dumps((tuple(args), kwargs or {}))
        ahead = b"" if snapshot is None else steps_frame(job_id, snapshot)
        header = {"type": "job", "id": job_id, "task_name": task,
                  "payload_len": len(payload), "retry_count": retry_count,
                  "max_retries": max_retries, "queue": "default",
                  "timeout_ms": timeout_ms, "namespace": None,
                  "disabled_middleware": [], "metadata": metadata}
        if lease is not None:
            header["lease"] = lease
        self.send_raw(ahead + json.dumps(header, separators=(",", ":")).encode()
                      + b"\n" + payload)

    def send_steps(self, job_id, snapshot):
        """A job_steps frame alone."""
        self.send_raw(steps_frame(job_id, snapshot))

    def close_connection(self):
        if self._conn is not None:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- records ----

    def of_type(self, kind):
        with self._cond:
            return [(h, b) for h, b in self.frames if h["type"] == kind]

    def wait_for(self, predicate, timeout=60.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("scheduler condition not met; frames: %r"
                                         % [h for h, _ in self.frames][-20:])
                self._cond.wait(min(left, 0.2))

    def outcomes(self):
        return [h for h, _ in self.frames if h["type"] in OUTCOMES]

    def stop(self):
        self.close_connection()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes accept()
        except OSError:
            pass
        self._listener.close()
        if self._conn is not None:
            self._conn.close()
        self._thread.join(timeout=30)
        if self.address.startswith("unix:") and os.path.exists(self.path):
            os.unlink(self.path)


def encode_snapshot(steps):
    """A step snapshot body of (step_key, kind, result bytes, wake_at) in
    sequence order: one JSON line of entries, then the results back to back
    (a sleep has no result)."""
    entries, bodies = [], b""
    for seq, (key, kind, body, wake_at) in enumerate(steps):
        result = body if kind == "run" else None
        entries.append({"seq": seq, "step_key": key, "kind": kind,
                        "result_len": None if result is None else len(result),
                        "wake_at": wake_at, "created_at": 1})
        bodies += result or b""
    return json.dumps(entries, separators=(",", ":")).encode() + b"\n" + bodies
