"""A worker run from a test: the worker runs on the test's thread until
enough jobs have ended, watched from another thread that then asks it to
stop."""

import threading
import time


def ended(n):
    """True of stats once `n` jobs have completed, died or been cancelled."""
    return lambda s: s["completed"] + s["dead"] + s["cancelled"] >= n


def run_until(queue, done, timeout=60.0, **kwargs):
    """Runs a worker until `done(stats)` holds and nothing runs (or the
    timeout passes), then stops it; returns the stats it ended with."""
    native = queue.native
    stop = threading.Event()

    def watch():
        deadline = time.monotonic() + timeout
        while not stop.is_set() and time.monotonic() < deadline:
            s = native.stats()
            if done(s) and s["running"] == 0:
                break
            stop.wait(0.02)
        native.request_shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        queue.run_worker(**kwargs)
    finally:
        stop.set()
        watcher.join()
    return native.stats()
