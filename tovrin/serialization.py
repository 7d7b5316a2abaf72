# SPDX-License-Identifier: Apache-2.0
"""Payload and result serialisation with cloudpickle.

A job's payload is the pair ``(args, kwargs)`` of the task call, pickled
with cloudpickle so that lambdas, closures and classes defined in
``__main__`` travel too; a task's return value is pickled the same way.
Unpickling runs arbitrary code by design: whoever can write jobs (or
results) into the store can run code in the processes that read them.
"""

from __future__ import annotations

from typing import Any

import cloudpickle

from tovrin.exceptions import SerializationError

__all__ = [
    "decode_payload",
    "dumps_payload",
    "dumps_result",
    "loads_payload",
    "loads_result",
    "unpack_payload",
]

Payload = tuple[tuple[Any, ...], dict[str, Any]]


def dumps_payload(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bytes:
    """Encode a task call's arguments as payload bytes.

    Raises :class:`SerializationError` when an argument cannot be pickled.
    """
    try:
        return cloudpickle.dumps((tuple(args), dict(kwargs)))
    except Exception as exc:
        raise SerializationError(
            f"cannot serialize task arguments: {exc}") from exc


def loads_payload(data: bytes) -> Any:
    """Decode payload bytes into the stored value, normally ``(args, kwargs)``.

    The shape is not checked here (see :func:`unpack_payload`); the worker
    checks it itself. Raises :class:`SerializationError` when the bytes do
    not unpickle.
    """
    try:
        return cloudpickle.loads(data)
    except Exception as exc:
        raise SerializationError(f"cannot deserialize payload: {exc}") from exc


def unpack_payload(decoded: Any) -> Payload:
    """Check a decoded payload's shape and return ``(args, kwargs)``.

    The texts match the ones the native worker raises for the same faults,
    so an attempt fails with the same error whichever executor ran it: a
    non-tuple, args that are not a tuple or kwargs that are neither None
    nor a dict raise ``TypeError``; a tuple of another length raises
    ``ValueError``. kwargs None becomes an empty dict.
    """
    if not isinstance(decoded, tuple):
        raise TypeError(f"'{type(decoded).__name__}' object is not an instance of 'tuple'")
    if len(decoded) != 2:
        raise ValueError("expected payload to be a 2-tuple (args, kwargs), "
                         f"got {len(decoded)}-tuple")
    args, kwargs = decoded
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"'{type(kwargs).__name__}' object is not an instance of 'dict'")
    if not isinstance(args, tuple):
        raise TypeError(f"'{type(args).__name__}' object is not an instance of 'tuple'")
    return args, ({} if kwargs is None else kwargs)


def decode_payload(queue_ref: Any, task_name: str, payload: bytes) -> Payload:
    """The ``(args, kwargs)`` a worker calls a task with, from its job's payload.

    The payload is decoded by ``queue_ref._deserialize_payload`` (plain
    cloudpickle without a queue) and checked by :func:`unpack_payload`. An
    empty payload, which a periodic task registered without args sends, is
    a call with no arguments. Raises what the decoder or the check raises.
    """
    if not payload:
        return (), {}
    if queue_ref is None:
        decoded = cloudpickle.loads(payload)
    else:
        decoded = queue_ref._deserialize_payload(task_name, payload)
    return unpack_payload(decoded)


def dumps_result(value: Any) -> bytes:
    """Encode a task's return value. Raises :class:`SerializationError`."""
    try:
        return cloudpickle.dumps(value)
    except Exception as exc:
        raise SerializationError(f"cannot serialize task result: {exc}") from exc


def loads_result(data: bytes) -> Any:
    """Decode stored result bytes. Raises :class:`SerializationError`."""
    try:
        return cloudpickle.loads(data)
    except Exception as exc:
        raise SerializationError(f"cannot deserialize result: {exc}") from exc
