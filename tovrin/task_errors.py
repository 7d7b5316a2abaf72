# SPDX-License-Identifier: Apache-2.0
"""Error texts recorded for failed task attempts.

The worker stores one text per failed attempt; it is what operators read
in the job's error history and in the dead-letter store, so it carries the
whole traceback, chained causes included, and always encodes as UTF-8.
"""

from __future__ import annotations

import traceback
from types import TracebackType

__all__ = ["encodable", "encode_from_parts"]


def encode_from_parts(exc_type: type[BaseException],
                      exc: BaseException,
                      tb: TracebackType | None) -> str:
    """Return the error text of a failed attempt.

    The text is the formatted traceback (``traceback.format_exception``
    joined without separator). When formatting itself raises (an exception
    whose ``__str__`` fails, for instance), the text falls back to the
    type's qualified name, ": " and the exception's string form, or
    "<exception str() failed>" in its place. Characters UTF-8 cannot carry
    are escaped (see :func:`encodable`). Cannot fail.
    """
    try:
        return encodable("".join(traceback.format_exception(exc_type, exc, tb)))
    except Exception:  # noqa: BLE001 - the fallback below must always work
        pass
    try:
        message = str(exc)
    except Exception:  # noqa: BLE001
        message = "<exception str() failed>"
    return encodable(f"{getattr(exc_type, '__qualname__', 'Exception')}: {message}")


def encodable(text: str) -> str:
    """``text`` with the characters UTF-8 cannot carry (lone surrogates, as
    a message decoded with ``surrogateescape`` holds) written as backslash
    escapes, so that storing it loses nothing else. Cannot fail for a str."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")
