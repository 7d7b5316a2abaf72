# SPDX-License-Identifier: Apache-2.0
"""An application whose import waits until the file named by
TOVRIN_TEST_IMPORT_RELEASE exists (two minutes at most), so that an
executor's pool is still starting its child when the first jobs arrive,
however slowly they come."""

import os
import time

from executor_app import add  # noqa: F401

_release = os.environ["TOVRIN_TEST_IMPORT_RELEASE"]
_end = time.monotonic() + 120
while not os.path.exists(_release) and time.monotonic() < _end:
    time.sleep(0.01)

tasks = {"add": add}
