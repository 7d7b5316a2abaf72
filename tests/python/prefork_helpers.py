"""Helpers of the prefork tests: the store the children's app opens (only
when they read it), a worker run watched from another thread, polling for a
condition, and the check that no child process is left."""

import json
import os
import threading
import time


def store_from_env(db_var, default):
    """The store options of the children's app: the JSON options in
    PREFORK_TEST_STORE when the test set them (any backend), else the
    SQLite file named by `db_var`."""
    text = os.environ.get("PREFORK_TEST_STORE")
    if text:
        return json.loads(text)
    return {"db_path": os.environ.get(db_var, default)}


def opened_on_first_use(name, open_app):
    """A module ``__getattr__`` that builds the module attribute `name` with
    `open_app()` when it is first read: the children read it, while a test
    that imports the module only for its ``register()`` opens no store (and
    creates no file in the working directory)."""
    made = []

    def module_getattr(attr):
        if attr != name:
            raise AttributeError(f"module has no attribute {attr!r}")
        if not made:
            made.append(open_app())
        return made[0]

    return module_getattr


def run_worker_while(q, watch, **kwargs):
    """Runs `q.run_worker(**kwargs)` on this thread while `watch()` runs on
    another, and asks for the shutdown when it returns; what `watch()`
    raises is raised here."""
    errors = []

    def watcher():
        try:
            watch()
        except BaseException as e:  # re-raised on the test's thread
            errors.append(e)
        finally:
            q.native.request_shutdown()

    t = threading.Thread(target=watcher)
    t.start()
    try:
        q.run_worker(**kwargs)
    finally:
        t.join()
    if errors:
        raise errors[0]


def run_while(q, watch, **kwargs):
    """run_worker_while() for a prefork worker."""
    run_worker_while(q, watch, pool="prefork", **kwargs)


def wait_for(predicate, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def no_children_left(timeout=60.0):
    """Whether every child process of this one is gone, waiting for it up
    to `timeout`: the worker's reaper waits for killed children in the
    background, so they may outlive run_worker a moment. Looks without
    reaping (WNOWAIT): the reaper's own wait must find them."""
    def none_left():
        try:
            os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return True
        return False
    return wait_for(none_left, timeout)
