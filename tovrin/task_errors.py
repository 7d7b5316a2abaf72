# SPDX-License-Identifier: Apache-2.0
"""Error texts recorded for failed task attempts.

The worker stores one text per failed attempt; it is what operators read
in the job's error history and in the dead-letter store, so it carries the
whole traceback, chained causes included.
"""

from __future__ import annotations

import traceback
from types import TracebackType

__all__ = ["encode_from_parts"]


def encode_from_parts(exc_type: type[BaseException],
                      exc: BaseException,
                      tb: TracebackType | None) -> str:
    """Return the error text of a failed attempt.

    The text is the formatted traceback (``traceback.format_exception``
    joined without separator). When formatting itself raises (an exception
    whose ``__str__`` fails, for instance), the text falls back to the
    type's qualified name, ": " and the exception's string form, or
    "<exception str() failed>" in its place. Cannot fail.
    """
    try:
        return "".join(traceback.format_exception(exc_type, exc, tb))
    except Exception:  # noqa: BLE001 - the fallback below must always work
        pass
    try:
        message = str(exc)
    except Exception:  # noqa: BLE001
        message = "<exception str() failed>"
    return f"{getattr(exc_type, '__qualname__', 'Exception')}: {message}"
