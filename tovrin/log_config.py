"""Logging setup for tovrin.

The native core logs through module-path targets such as
``tovrin_core::storage``; :func:`configure` installs the bridge that
forwards those records to the Python logger of the same dotted name
(``tovrin_core.storage``). It is not done at import time on purpose, so an
import never enters the bridge.
"""

from tovrin import _tovrin


def configure() -> None:
    """Forward native log records to Python ``logging``. Idempotent."""
    _tovrin._init_rust_logging()
