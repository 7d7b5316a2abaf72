# SPDX-License-Identifier: Apache-2.0
"""A small scheduler for the attached-executor tests.

It listens on a Unix socket or on TCP loopback, answers (or refuses, or
ignores) one executor's hello, and then speaks the scheduler side of the
worker protocol by hand: it sends job, job_steps, step_ack, cancel,
shutdown and arbitrary (unknown or malformed) frames, and records every
frame the executor sends, header and body, in arrival order.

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


class ExecutorScheduler:
    def __init__(self, address_kind, tmp_path, mode="accept",
                 capabilities=("steps", "lease", "side_channel"),
                 scheduler_id="test-scheduler", auto_ack_steps=True):
        self.mode = mode
        self.capabilities = list(capabilities)
        self.scheduler_id = scheduler_id
        self.auto_ack_steps = auto_ack_steps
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
                if header["type"] == "step_commit" and self.auto_ack_steps:
                    ack = {"type": "step_ack", "job_id": header["job_id"],
                           "seq": header["seq"], "ok": True, "already": False}
                    if header.get("wake_at") is not None:
                        ack["wake_at"] = header["wake_at"]
                    self.send(ack)
        except (OSError, EOFError, ValueError):
            pass
        finally:
            with self._cond:
                self.closed = True
                self._cond.notify_all()

    def send_raw(self, data):
        with self._send_lock:
            self._conn.sendall(data)

    def send(self, header, body=b""):
        self.send_raw(json.dumps(header, separators=(",", ":")).encode() +
                      b"\n" + body)

    def send_job(self, job_id, task, args, kwargs=None, lease=None,
                 retry_count=0, max_retries=3, timeout_ms=30000, metadata=None):
        payload = cloudpickle.dumps((tuple(args), kwargs or {}))
        header = {"type": "job", "id": job_id, "task_name": task,
                  "payload_len": len(payload), "retry_count": retry_count,
                  "max_retries": max_retries, "queue": "default",
                  "timeout_ms": timeout_ms, "namespace": None,
                  "disabled_middleware": [], "metadata": metadata}
        if lease is not None:
            header["lease"] = lease
        self.send(header, payload)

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

    def wait_for(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("scheduler condition not met; frames: %r"
                                         % [h for h, _ in self.frames][-20:])
                self._cond.wait(min(left, 0.2))

    def outcomes(self):
        return [h for h, _ in self.frames
                if h["type"] in ("success", "failure", "cancelled", "slept")]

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
