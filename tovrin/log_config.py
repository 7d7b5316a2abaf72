"""Logging setup for tovrin.

The native core logs under its own module-path targets, which the bridge
forwards to the Python logger of the same dotted name: the scheduler,
storage and maintenance under ``tovrin_core`` (``tovrin_core.scheduler``,
``tovrin_core.scheduler.maintenance``, ...), the worker runtime of the
extension module under ``_tovrin`` (a failing task's error under
``_tovrin.py_worker``, the result loop under ``_tovrin.py_queue.worker``,
prefork pools under ``_tovrin.prefork``). The Python package logs under
``tovrin`` (events, heartbeats, coroutine tasks under
``tovrin.async_support.executor``). So ``logging.basicConfig()`` alone
shows the warnings and errors of all three.

:meth:`tovrin.Queue.run_worker` calls :func:`configure` itself. It is not
done at import time on purpose, so an import never enters the bridge.
"""

from tovrin import _tovrin

__all__ = ["configure"]


def configure() -> None:
    """Forward native log records to Python ``logging``. Idempotent."""
    _tovrin._init_rust_logging()
