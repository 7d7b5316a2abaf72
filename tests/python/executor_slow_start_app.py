# SPDX-License-Identifier: Apache-2.0
"""An application whose import takes a while, so that an executor's pool is
still starting its child when the first jobs arrive."""

import time

from executor_app import add  # noqa: F401

time.sleep(2.0)

tasks = {"add": add}
