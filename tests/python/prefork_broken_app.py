# SPDX-License-Identifier: Apache-2.0
"""An application whose import fails, for the prefork child's load test."""

queue = 1 / 0
