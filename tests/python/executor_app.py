# SPDX-License-Identifier: Apache-2.0
"""The application the attached-executor tests load: plain task functions."""

import time


def add(a, b=0):
    return a + b


def slow(seconds):
    time.sleep(seconds)
    return seconds


tasks = {"add": add, "slow": slow}
