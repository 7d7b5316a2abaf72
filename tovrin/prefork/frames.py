# SPDX-License-Identifier: Apache-2.0
"""Frames of the worker protocol, in Python: the executor side's codec.

A prefork child speaks the worker protocol with its parent over its
standard input and output; this module is the byte layer it uses, and the
same bytes as the native codec in ``core/protocol`` (frames,
executor_message, scheduler_message)::

    stream = *frame                        ; back to back, nothing between
    frame  = header LF body
    header = one compact JSON object, UTF-8, never a raw LF
             ; header and LF together at most 65536 bytes
    body   = N raw bytes                   ; N = the length the header
                                           ; declares, at most 67108864

The header's "type" names the message; its other keys are the message's
fields in their declared order. The body length comes from the message's
length key ("payload_len", "result_len" or "extra_len"; 0 when the message
has none or it is absent). Messages are small frozen dataclasses, one per
variant: :class:`Hello` to :class:`Returned` travel from executor to scheduler
(:data:`EXECUTOR_MESSAGES`), :class:`HelloAck` to :class:`Shutdown` the
other way (:data:`SCHEDULER_MESSAGES`). Both directions are here so that
tests can play the parent.

Contracts:

- Decoding accepts keys in any order and the array form (the wire name
  first, then the fields in declared order), ignores keys the message does
  not have, and refuses duplicates, missing required fields, values of the
  wrong type or range, text after the value and nesting 128 deep. Every
  refusal is a :class:`ProtocolError`; no input raises anything else.
- Writers refuse, before writing a byte, a body whose length differs from
  the declared one, a body or header over its limit, and a message whose
  fields do not fit their wire types (a str with a lone surrogate, an
  integer out of range). After any other writer error (``kind == "io"``)
  the stream may hold part of a frame: treat it as broken.
- After any reader error the position in the stream is lost: stop reading
  it. The tolerant reader returns :class:`UnknownFrame` for a message type
  it does not know, with its body consumed; that is no error.

Streams are blocking binary files: readers need ``readline(limit)`` and
``readinto(buffer)`` (an ``io.BufferedReader``), writers ``write`` and
``flush``. Nothing here takes locks: serialise writes to one stream.
"""

from __future__ import annotations

import dataclasses
import json
import re
from typing import Any, BinaryIO, ClassVar, NamedTuple

__all__ = [
    "CAP_LEASE",
    "CAP_STARTED",
    "CAP_STEPS",
    "EXECUTOR_MESSAGES",
    "MAX_HEADER_BYTES",
    "MAX_PAYLOAD_BYTES",
    "SCHEDULER_MESSAGES",
    "WORKER_PROTOCOL_VERSION",
    "Cancel",
    "Cancelled",
    "ExecutorMessage",
    "Failure",
    "Frame",
    "Heartbeat",
    "Hello",
    "HelloAck",
    "Job",
    "JobSteps",
    "Progress",
    "ProtocolError",
    "Returned",
    "SchedulerMessage",
    "Shutdown",
    "Slept",
    "Started",
    "StepAck",
    "StepCommit",
    "Success",
    "TaskLog",
    "UnknownFrame",
    "decode_executor_message",
    "decode_scheduler_message",
    "encode_message",
    "parse_frame_preamble",
    "read_executor_frame",
    "read_frame_header",
    "read_scheduler_frame",
    "read_scheduler_frame_strict",
    "write_body_note",
    "write_cancel_frame",
    "write_executor_frame",
    "write_scheduler_frame",
]

WORKER_PROTOCOL_VERSION = 1
CAP_STEPS = "steps"
CAP_LEASE = "lease"
# A prefork child says when each job's body begins and returns; offered by
# its pool, claimed by the child.
CAP_STARTED = "started"
# The header and its newline together.
MAX_HEADER_BYTES = 65536
MAX_PAYLOAD_BYTES = 67108864
# Arrays and objects nested this deep (the header's own object counting as
# one) are refused.
_MAX_DEPTH = 128


# ---------------------------------------------------------------------------
# Errors


class ProtocolError(Exception):
    """A frame that could not be read or written; ``str()`` is its display text.

    ``kind`` is one of "io", "closed", "header_too_long",
    "payload_too_large", "malformed", "length_mismatch",
    "version_mismatch" and "unexpected" (the last two belong to
    handshakes). ``declared`` carries the declared body length of
    "payload_too_large" and "length_mismatch"; ``detail`` the decoder's
    own text of "malformed".
    """

    def __init__(self, kind: str, message: str, *, declared: int | None = None,
                 detail: str | None = None) -> None:
        super().__init__(message)
        self.kind = kind
        self.declared = declared
        self.detail = detail

    @classmethod
    def io(cls, detail: str) -> ProtocolError:
        return cls("io", f"protocol I/O error: {detail}", detail=detail)

    @classmethod
    def from_os_error(cls, error: OSError) -> ProtocolError:
        text = error.strerror or str(error)
        if error.errno is not None:
            text = f"{text} (os error {error.errno})"
        return cls.io(text)

    @classmethod
    def closed(cls) -> ProtocolError:
        return cls("closed", "peer closed the connection")

    @classmethod
    def header_too_long(cls) -> ProtocolError:
        return cls("header_too_long",
                   f"frame header exceeds {MAX_HEADER_BYTES} bytes")

    @classmethod
    def payload_too_large(cls, declared: int) -> ProtocolError:
        return cls("payload_too_large",
                   f"frame payload of {declared} bytes exceeds the "
                   f"{MAX_PAYLOAD_BYTES} byte limit", declared=declared)

    @classmethod
    def malformed(cls, detail: str) -> ProtocolError:
        return cls("malformed", f"malformed frame header: {detail}",
                   detail=detail)

    @classmethod
    def length_mismatch(cls, declared: int, supplied: int) -> ProtocolError:
        return cls("length_mismatch",
                   f"frame declared {declared} payload bytes but {supplied} "
                   "were supplied", declared=declared)

    @classmethod
    def version_mismatch(cls, ours: int, theirs: int) -> ProtocolError:
        return cls("version_mismatch",
                   f"protocol version mismatch: we speak {ours}, peer "
                   f"speaks {theirs}")

    @classmethod
    def unexpected(cls, expected: str) -> ProtocolError:
        return cls("unexpected", f"expected a {expected} frame")


class _DecodeError(Exception):
    """A header that does not decode; the text follows "malformed frame header: "."""


# ---------------------------------------------------------------------------
# Field tables

# Presence of a field on the wire:
#   required  must be present (and not null)
#   omit      optional; left out when absent; missing or null reads absent
#   null      optional; written as null when absent; missing or null absent
#   default   always written; missing reads as the default; null is refused
_REQUIRED, _OMIT, _NULL, _DEFAULT = "required", "omit", "null", "default"

_INT_RANGES = {
    "u32": (0, 2**32 - 1),
    "i32": (-(2**31), 2**31 - 1),
    "i64": (-(2**63), 2**63 - 1),
    "usize": (0, 2**64 - 1),  # executor byte counts
    "u64": (0, 2**64 - 1),    # scheduler byte counts
}
_STEP_KINDS = ("run", "sleep")
_FAILURE_KINDS = ("retryable", "permanent", "superseded")


def _wire(kind: str, presence: str = _REQUIRED, *, may_end: bool = False,
          default: Any = dataclasses.MISSING) -> Any:
    """A dataclass field with its wire type, presence and array-form rule.

    ``may_end``: in the array form the elements may stop before this field
    (and every later one, which all carry it too).
    """
    meta = {"kind": kind, "presence": presence, "may_end": may_end}
    if presence == _DEFAULT:
        return dataclasses.field(default_factory=list, metadata=meta) \
            if kind == "strs" else dataclasses.field(default=False, metadata=meta)
    if presence in (_OMIT, _NULL) and default is dataclasses.MISSING:
        default = None
    return dataclasses.field(default=default, metadata=meta)


class _FieldSpec(NamedTuple):
    name: str
    kind: str
    presence: str
    may_end: bool


class _Message:
    """Common base of both directions' messages."""

    WIRE: ClassVar[str]
    # The key whose value is the body length, or None for no body.
    BODY_KEY: ClassVar[str | None] = None
    _ENUM: ClassVar[str]
    _SPECS: ClassVar[tuple[_FieldSpec, ...]]

    def body_len(self) -> int:
        """The declared body length: the length key's value, 0 when absent."""
        if self.BODY_KEY is None:
            return 0
        value = getattr(self, self.BODY_KEY)
        return 0 if value is None else value


class ExecutorMessage(_Message):
    """A message from an executor (a prefork child) to the scheduler side."""

    _ENUM = "ExecutorMessage"


class SchedulerMessage(_Message):
    """A message from the scheduler side (the prefork parent) to an executor."""

    _ENUM = "SchedulerMessage"


_message = dataclasses.dataclass(frozen=True, kw_only=True)
_lease = _wire("str", _OMIT, may_end=True)


# Executor to scheduler -----------------------------------------------------

@_message
class Hello(ExecutorMessage):
    WIRE = "hello"
    executor_id: str = _wire("str")
    sdk: str = _wire("str")
    version: str = _wire("str")
    tasks: list[str] = _wire("strs")
    slots: int = _wire("u32")
    protocol_version: int = _wire("u32")
    capabilities: list[str] = _wire("strs", _DEFAULT, may_end=True)
    token: str | None = _wire("str", _OMIT, may_end=True)


@_message
class Heartbeat(ExecutorMessage):
    WIRE = "heartbeat"
    free_slots: int = _wire("u32")


@_message
class Progress(ExecutorMessage):
    WIRE = "progress"
    job_id: str = _wire("str")
    progress: int = _wire("i32")
    lease: str | None = _lease


@_message
class TaskLog(ExecutorMessage):
    WIRE = "task_log"
    BODY_KEY = "extra_len"
    job_id: str = _wire("str")
    task_name: str = _wire("str")
    level: str = _wire("str")
    message: str = _wire("str")
    extra_len: int | None = _wire("usize", _NULL)
    lease: str | None = _lease


@_message
class Success(ExecutorMessage):
    """``result_len`` None: the task returned None; 0: an empty result."""

    WIRE = "success"
    BODY_KEY = "result_len"
    job_id: str = _wire("str")
    result_len: int | None = _wire("usize", _NULL)
    task_name: str = _wire("str")
    wall_time_ns: int = _wire("i64")
    lease: str | None = _lease


@_message
class Failure(ExecutorMessage):
    WIRE = "failure"
    job_id: str = _wire("str")
    error: str = _wire("str")
    retry_count: int = _wire("i32")
    max_retries: int = _wire("i32")
    task_name: str = _wire("str")
    wall_time_ns: int = _wire("i64")
    should_retry: bool = _wire("bool")
    timed_out: bool = _wire("bool")
    lease: str | None = _lease


@_message
class Cancelled(ExecutorMessage):
    WIRE = "cancelled"
    job_id: str = _wire("str")
    task_name: str = _wire("str")
    wall_time_ns: int = _wire("i64")
    lease: str | None = _lease


@_message
class StepCommit(ExecutorMessage):
    """``kind`` is "run" or "sleep"."""

    WIRE = "step_commit"
    BODY_KEY = "payload_len"
    job_id: str = _wire("str")
    seq: int = _wire("i32")
    step_key: str = _wire("str")
    kind: str = _wire("step_kind")
    # Not may_end: the required payload_len follows it.
    wake_at: int | None = _wire("i64", _OMIT)
    payload_len: int = _wire("usize")
    lease: str | None = _lease


@_message
class Slept(ExecutorMessage):
    WIRE = "slept"
    job_id: str = _wire("str")
    task_name: str = _wire("str")
    wake_at: int = _wire("i64")
    wall_time_ns: int = _wire("i64")
    lease: str | None = _lease


@_message
class Started(ExecutorMessage):
    """The job's body begins now (a prefork child, when offered CAP_STARTED)."""

    WIRE = "started"
    job_id: str = _wire("str")
    lease: str | None = _lease


@_message
class Returned(ExecutorMessage):
    """The job's body returned a value; its answer follows once encoded."""

    WIRE = "returned"
    job_id: str = _wire("str")
    lease: str | None = _lease


# Scheduler to executor -----------------------------------------------------

@_message
class HelloAck(SchedulerMessage):
    WIRE = "hello_ack"
    scheduler_id: str = _wire("str")
    protocol_version: int = _wire("u32")
    capabilities: list[str] = _wire("strs", _DEFAULT, may_end=True)


@_message
class Job(SchedulerMessage):
    """One job to run; the frame's body is its payload."""

    WIRE = "job"
    BODY_KEY = "payload_len"
    id: str = _wire("str")
    task_name: str = _wire("str")
    payload_len: int = _wire("u64")
    retry_count: int = _wire("i32")
    max_retries: int = _wire("i32")
    queue: str = _wire("str")
    timeout_ms: int = _wire("i64")
    namespace: str | None = _wire("str", _NULL, may_end=True)
    disabled_middleware: list[str] = _wire("strs", _DEFAULT, may_end=True)
    metadata: str | None = _wire("str", _NULL, may_end=True)
    lease: str | None = _lease


@_message
class JobSteps(SchedulerMessage):
    WIRE = "job_steps"
    BODY_KEY = "payload_len"
    job_id: str = _wire("str")
    payload_len: int = _wire("u64")


@_message
class StepAck(SchedulerMessage):
    """``failure`` is None or one of "retryable", "permanent", "superseded"."""

    WIRE = "step_ack"
    job_id: str = _wire("str")
    seq: int = _wire("i32")
    ok: bool = _wire("bool")
    already: bool = _wire("bool", _DEFAULT, may_end=True)
    wake_at: int | None = _wire("i64", _OMIT, may_end=True)
    error: str | None = _wire("str", _OMIT, may_end=True)
    failure: str | None = _wire("failure_kind", _OMIT, may_end=True)


@_message
class Cancel(SchedulerMessage):
    WIRE = "cancel"
    job_id: str = _wire("str")


@_message
class Shutdown(SchedulerMessage):
    WIRE = "shutdown"


EXECUTOR_MESSAGES: tuple[type[ExecutorMessage], ...] = (
    Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled,
    StepCommit, Slept, Started, Returned)
SCHEDULER_MESSAGES: tuple[type[SchedulerMessage], ...] = (
    HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown)

for _cls in EXECUTOR_MESSAGES + SCHEDULER_MESSAGES:
    _cls._SPECS = tuple(
        _FieldSpec(f.name, f.metadata["kind"], f.metadata["presence"],
                   f.metadata["may_end"])
        for f in dataclasses.fields(_cls))
del _cls

_EXECUTOR_BY_WIRE = {c.WIRE: c for c in EXECUTOR_MESSAGES}
_SCHEDULER_BY_WIRE = {c.WIRE: c for c in SCHEDULER_MESSAGES}


# ---------------------------------------------------------------------------
# Values by wire type (shared by the decoder and the encoder's checks)


class _Pairs(list):  # type: ignore[type-arg]
    """A JSON object as its (key, value) pairs in document order."""


def _found(value: Any) -> str:
    """The offending value in the JSON reader's words."""
    if value is None:
        return "null"
    if value is True or value is False:
        return f"boolean `{'true' if value else 'false'}`"
    if isinstance(value, int):
        return f"integer `{value}`"
    if isinstance(value, float):
        return f"floating point `{value!r}`"
    if isinstance(value, str):
        return f"string {json.dumps(value, ensure_ascii=False)}"
    if isinstance(value, _Pairs) or isinstance(value, dict):
        return "map"
    return "sequence"


def _invalid_type(value: Any, expected: str) -> _DecodeError:
    return _DecodeError(f"invalid type: {_found(value)}, expected {expected}")


def _unknown_variant(name: str, names: tuple[str, ...]) -> str:
    listed = ", ".join(f"`{n}`" for n in names)
    if len(names) == 2:
        listed = f"`{names[0]}` or `{names[1]}`"
    else:
        listed = f"one of {listed}"
    return f"unknown variant `{name}`, expected {listed}"


def _text(value: Any) -> str:
    if not isinstance(value, str):
        raise _invalid_type(value, "a string")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise _DecodeError("invalid value: string with a lone surrogate, "
                           "expected a string") from None
    return value


def _named(value: Any, names: tuple[str, ...]) -> str:
    """A unit variant: its name as a string, or a map {name: null or {}}."""
    if isinstance(value, str):
        if value not in names:
            raise _DecodeError(_unknown_variant(value, names))
        return value
    if not isinstance(value, _Pairs):
        raise _invalid_type(value, "string or map")
    if len(value) != 1:
        raise _DecodeError("invalid value: map, expected map with a single key")
    name, unit = value[0]
    if name not in names:
        raise _DecodeError(_unknown_variant(name, names))
    if unit is not None and not (isinstance(unit, _Pairs) and not unit):
        raise _invalid_type(unit, "unit")
    return name


def _read_value(kind: str, value: Any) -> Any:
    """A field's value read by its wire type; raises _DecodeError."""
    if kind == "str":
        return _text(value)
    if kind in _INT_RANGES:
        if isinstance(value, bool) or not isinstance(value, int):
            raise _invalid_type(value, kind)
        low, high = _INT_RANGES[kind]
        if not low <= value <= high:
            raise _DecodeError(f"invalid value: integer `{value}`, expected {kind}")
        return value
    if kind == "bool":
        if value is not True and value is not False:
            raise _invalid_type(value, "a boolean")
        return value
    if kind == "strs":
        if not isinstance(value, (list, tuple)) or isinstance(value, _Pairs):
            raise _invalid_type(value, "a sequence")
        return [_text(item) for item in value]
    if kind == "step_kind":
        return _named(value, _STEP_KINDS)
    if kind == "failure_kind":
        return _named(value, _FAILURE_KINDS)
    raise AssertionError(f"unknown wire type {kind}")


def _read_field(spec: _FieldSpec, value: Any) -> Any:
    if value is None and spec.presence in (_OMIT, _NULL):
        return None
    return _read_value(spec.kind, value)


# ---------------------------------------------------------------------------
# Decoding

_JSON_WS = " \t\r\n"
_STRUCTURE = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}]', re.DOTALL)


def _reject_constant(name: str) -> Any:
    raise ValueError(f"expected value (found {name})")


_DECODER = json.JSONDecoder(object_pairs_hook=_Pairs,
                            parse_constant=_reject_constant)


def _check_depth(text: str) -> None:
    if text.count("[") + text.count("{") < _MAX_DEPTH:
        return
    depth = 0
    for m in _STRUCTURE.finditer(text):
        token = m.group()
        if token in "[{":
            depth += 1
            if depth >= _MAX_DEPTH:
                raise _DecodeError("recursion limit exceeded at line 1 column "
                                   f"{m.end()}")
        elif token in "]}":
            depth -= 1


def _load(header: bytes | str) -> Any:
    """Exactly one JSON value followed by nothing but whitespace."""
    if isinstance(header, (bytes, bytearray, memoryview)):
        try:
            text = bytes(header).decode("utf-8")
        except UnicodeDecodeError as exc:
            raise _DecodeError(f"header is not valid UTF-8: {exc.reason} at "
                               f"byte {exc.start}") from None
    else:
        text = header
    _check_depth(text)
    if not text.strip(_JSON_WS):
        line = text.count("\n") + 1
        raise _DecodeError(f"EOF while parsing a value at line {line} column 0")
    try:
        value, end = _DECODER.raw_decode(text, len(text) - len(text.lstrip(_JSON_WS)))
    except json.JSONDecodeError as exc:
        raise _DecodeError(f"{exc.msg[0].lower()}{exc.msg[1:]} at line "
                           f"{exc.lineno} column {exc.colno}") from None
    except (ValueError, RecursionError) as exc:
        raise _DecodeError(str(exc)) from None
    if text[end:].strip(_JSON_WS):
        rest = end + len(text[end:]) - len(text[end:].lstrip(_JSON_WS))
        raise _DecodeError(f"trailing characters at line 1 column {rest + 1}")
    return value


def _decode(header: bytes | str, enum: str,
            by_wire: dict[str, type[_Message]]) -> _Message:
    value = _load(header)
    names = tuple(by_wire)
    if isinstance(value, _Pairs):
        cls = None
        entries = []
        for key, item in value:
            if key == "type":
                if cls is not None:
                    raise _DecodeError("duplicate field `type`")
                cls = _tag(item, by_wire, names)
            else:
                entries.append((key, item))
        if cls is None:
            raise _DecodeError("missing field `type`")
        return _build_from_object(cls, entries)
    if isinstance(value, list):
        if not value:
            raise _DecodeError("missing field `type`")
        return _build_from_array(_tag(value[0], by_wire, names), value[1:])
    raise _invalid_type(value, f"internally tagged enum {enum}")


def _tag(value: Any, by_wire: dict[str, type[_Message]],
         names: tuple[str, ...]) -> type[_Message]:
    if not isinstance(value, str):
        raise _invalid_type(value, "variant identifier")
    cls = by_wire.get(value)
    if cls is None:
        raise _DecodeError(_unknown_variant(value, names))
    return cls


def _absent(spec: _FieldSpec) -> Any:
    return [] if spec.kind == "strs" and spec.presence == _DEFAULT else (
        False if spec.presence == _DEFAULT else None)


def _build_from_object(cls: type[_Message], entries: list[tuple[str, Any]]) -> _Message:
    specs = {s.name: s for s in cls._SPECS}
    got: dict[str, Any] = {}
    for key, item in entries:
        spec = specs.get(key)
        if spec is None:
            continue  # another variant's key, or none at all
        if key in got:
            raise _DecodeError(f"duplicate field `{key}`")
        got[key] = _read_field(spec, item)
    for spec in cls._SPECS:
        if spec.name not in got:
            if spec.presence == _REQUIRED:
                raise _DecodeError(f"missing field `{spec.name}`")
            got[spec.name] = _absent(spec)
    return cls(**got)


def _build_from_array(cls: type[_Message], elements: list[Any]) -> _Message:
    specs = cls._SPECS
    got: dict[str, Any] = {}
    for i, spec in enumerate(specs):
        if i >= len(elements):
            if spec.may_end:
                got[spec.name] = _absent(spec)
                continue
            count = len(specs)
            raise _DecodeError(
                f"invalid length {i}, expected struct variant "
                f"{cls._ENUM}::{cls.__name__} with {count} "
                f"element{'' if count == 1 else 's'}")
        got[spec.name] = _read_field(spec, elements[i])
    if len(elements) > len(specs):
        count = len(specs)
        raise _DecodeError(f"invalid length {len(elements)}, expected {count} "
                           f"element{'' if count == 1 else 's'} in sequence")
    return cls(**got)


def decode_executor_message(header: bytes | str) -> ExecutorMessage:
    """Decode a header (a trailing newline may be included).

    Raises :class:`ProtocolError` ("malformed") for anything that is not
    exactly one executor message.
    """
    try:
        return _decode(header, "ExecutorMessage", _EXECUTOR_BY_WIRE)  # type: ignore[return-value]
    except _DecodeError as exc:
        raise ProtocolError.malformed(str(exc)) from None


def decode_scheduler_message(header: bytes | str) -> SchedulerMessage:
    """Decode a scheduler message header; as :func:`decode_executor_message`."""
    try:
        return _decode(header, "SchedulerMessage", _SCHEDULER_BY_WIRE)  # type: ignore[return-value]
    except _DecodeError as exc:
        raise ProtocolError.malformed(str(exc)) from None


def parse_frame_preamble(header: bytes | str) -> tuple[str, int | None]:
    """The ``(type, body length)`` of a header, whatever its message.

    The length is read from "payload_len", "result_len" or "extra_len"
    (at most one of them; null or missing means None). Object form only.
    Raises :class:`ProtocolError` ("malformed").
    """
    try:
        value = _load(header)
        if not isinstance(value, _Pairs):
            raise _invalid_type(value, "struct FramePreamble")
        kind: str | None = None
        length: int | None = None
        have_length = False
        for key, item in value:
            if key == "type":
                if kind is not None:
                    raise _DecodeError("duplicate field `type`")
                kind = _read_value("str", item)
            elif key in ("payload_len", "result_len", "extra_len"):
                if have_length:
                    raise _DecodeError("duplicate field `payload_len`")
                have_length = True
                length = None if item is None else _read_value("u64", item)
        if kind is None:
            raise _DecodeError("missing field `type`")
        return kind, length
    except _DecodeError as exc:
        raise ProtocolError.malformed(str(exc)) from None


# ---------------------------------------------------------------------------
# Encoding


def _json_string(value: str) -> str:
    return json.dumps(value, ensure_ascii=False)


def encode_message(message: _Message) -> bytes:
    """The header of a message: compact JSON, "type" first, fields in order.

    Raises :class:`ProtocolError` ("malformed") when a field's value does
    not fit its wire type; nothing else.
    """
    parts = ['{"type":', _json_string(message.WIRE)]
    for spec in message._SPECS:
        value = getattr(message, spec.name)
        if value is None and spec.presence == _OMIT:
            continue
        parts.append(f",{_json_string(spec.name)}:")
        if value is None and spec.presence == _NULL:
            parts.append("null")
            continue
        try:
            value = _read_value(spec.kind, value)
        except _DecodeError as exc:
            raise ProtocolError.malformed(f"field `{spec.name}` of "
                                          f"{message.WIRE}: {exc}") from None
        if value is True or value is False:
            parts.append("true" if value else "false")
        elif isinstance(value, int):
            parts.append(str(value))
        elif isinstance(value, str):
            parts.append(_json_string(value))
        else:
            parts.append("[" + ",".join(_json_string(v) for v in value) + "]")
    parts.append("}")
    return "".join(parts).encode("utf-8")


def write_body_note(stream: BinaryIO, note: Started | Returned) -> None:
    """Write a Started or Returned frame and flush: the bytes
    :func:`write_executor_frame` writes, made without its checks (every field
    is a str the parent sent, or None), since a child says one of these for
    every job. Raises :class:`ProtocolError` ("io") when the stream fails."""
    parts = ['{"type":"', note.WIRE, '","job_id":', _json_string(note.job_id)]
    if note.lease is not None:
        parts += [',"lease":', _json_string(note.lease)]
    parts.append("}\n")
    try:
        stream.write("".join(parts).encode("utf-8"))
        stream.flush()
    except OSError as exc:
        raise ProtocolError.from_os_error(exc) from None
    except ValueError as exc:  # a closed file
        raise ProtocolError.io(str(exc)) from None


# ---------------------------------------------------------------------------
# Frame I/O


class Frame(NamedTuple):
    """A decoded message and its body (empty when it declares none)."""

    message: Any
    body: bytes


class UnknownFrame(NamedTuple):
    """A message type this side does not know; its body was consumed."""

    type: str


# Bodies up to this size go out in the same write as their header.
_JOIN_LIMIT = 8192


def _write_frame(stream: BinaryIO, message: _Message, body: bytes) -> None:
    declared = message.body_len()
    if len(body) != declared:
        raise ProtocolError.length_mismatch(declared, len(body))
    if declared > MAX_PAYLOAD_BYTES:
        raise ProtocolError.payload_too_large(declared)
    header = encode_message(message)
    if len(header) + 1 > MAX_HEADER_BYTES:
        raise ProtocolError.header_too_long()
    try:
        if len(body) <= _JOIN_LIMIT:
            _write_all(stream, header + b"\n" + body)
        else:
            _write_all(stream, header + b"\n")
            _write_all(stream, body)
        stream.flush()
    except OSError as exc:
        raise ProtocolError.from_os_error(exc) from None
    except ValueError as exc:  # a closed file
        raise ProtocolError.io(str(exc)) from None


def _write_all(stream: BinaryIO, data: bytes) -> None:
    view = memoryview(data)
    while view:
        n = stream.write(view)
        if n is None:  # a raw stream that would block: not ours to spin on
            raise OSError("the stream is non-blocking")
        view = view[n:]


def write_executor_frame(stream: BinaryIO, message: ExecutorMessage,
                         body: bytes = b"") -> None:
    """Write one executor frame and flush. Raises :class:`ProtocolError`."""
    _write_frame(stream, message, body)


def write_scheduler_frame(stream: BinaryIO, message: SchedulerMessage,
                          body: bytes = b"") -> None:
    """Write one scheduler frame and flush. Raises :class:`ProtocolError`."""
    _write_frame(stream, message, body)


def write_cancel_frame(stream: BinaryIO, job_id: str) -> None:
    write_scheduler_frame(stream, Cancel(job_id=job_id))


def read_frame_header(stream: BinaryIO) -> bytes:
    """The next header line, newline included.

    "closed" when the stream ends before its first byte, "io" with "peer
    closed mid-header" when it ends inside, "header_too_long" after 65536
    bytes without a newline (nothing past them is consumed).
    """
    try:
        line = stream.readline(MAX_HEADER_BYTES)
    except OSError as exc:
        raise ProtocolError.from_os_error(exc) from None
    except ValueError as exc:
        raise ProtocolError.io(str(exc)) from None
    if not line:
        raise ProtocolError.closed()
    if line.endswith(b"\n"):
        return line
    if len(line) >= MAX_HEADER_BYTES:
        raise ProtocolError.header_too_long()
    raise ProtocolError.io("peer closed mid-header")


def _read_body(stream: BinaryIO, n: int) -> bytes:
    if n > MAX_PAYLOAD_BYTES:
        raise ProtocolError.payload_too_large(n)
    if n == 0:
        return b""
    buffer = bytearray(n)
    view = memoryview(buffer)
    got = 0
    try:
        while got < n:
            k = stream.readinto(view[got:])  # type: ignore[attr-defined]
            if not k:
                raise ProtocolError.io("peer closed mid-body")
            got += k
    except OSError as exc:
        raise ProtocolError.from_os_error(exc) from None
    except ValueError as exc:
        raise ProtocolError.io(str(exc)) from None
    return bytes(buffer)


def read_executor_frame(stream: BinaryIO) -> Frame:
    """Read one executor message and its body. Raises :class:`ProtocolError`."""
    message = decode_executor_message(read_frame_header(stream))
    return Frame(message, _read_body(stream, message.body_len()))


def read_scheduler_frame_strict(stream: BinaryIO) -> Frame:
    """Read one scheduler message and its body; unknown types are "malformed"."""
    message = decode_scheduler_message(read_frame_header(stream))
    return Frame(message, _read_body(stream, message.body_len()))


def read_scheduler_frame(stream: BinaryIO) -> Frame | UnknownFrame:
    """Like the strict reader, but a type outside the six scheduler messages
    is skipped with its declared body and returned as :class:`UnknownFrame`.

    A known type that does not decode is "malformed", never skipped.
    """
    header = read_frame_header(stream)
    try:
        message = decode_scheduler_message(header)
    except ProtocolError as error:
        try:
            kind, length = parse_frame_preamble(header)
        except ProtocolError:
            raise error from None
        if kind in _SCHEDULER_BY_WIRE:
            raise error from None
        _read_body(stream, length or 0)
        return UnknownFrame(kind)
    return Frame(message, _read_body(stream, message.body_len()))
