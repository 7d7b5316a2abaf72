# SPDX-License-Identifier: Apache-2.0
"""Running coroutine tasks in a worker process."""

from tovrin.async_support.executor import AsyncTaskExecutor

__all__ = ["AsyncTaskExecutor"]
