# SPDX-License-Identifier: Apache-2.0
"""The prefork child program and its worker-protocol codec.

``python -m tovrin.prefork "module:attr"`` is what a worker's prefork pool
starts for each child: it loads the application named by the path (a
:class:`tovrin.Queue` or a dict of task names to callables) and runs its
tasks, speaking the executor side of the worker protocol over its standard
input and output. :mod:`tovrin.prefork.child` is the program,
:mod:`tovrin.prefork.frames` the frame codec it speaks.
"""
