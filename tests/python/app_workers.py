"""Worker processes of worker_app.py for the process tests: starting them
on a store, reading which attempts their tasks started, ending them."""

import os
import signal

from worker_helpers import start_app, wait_for


def start_worker(store, log, *args, **env):
    """A worker_app process on `store` with the package's defaults (env
    overrides them, see worker_app.py); `args` are worker_app's."""
    return start_app("worker_app.py", store, *args, **{
        "TOVRIN_TEST_LOG": log, "TOVRIN_TEST_BATCH": "default", **env})


def log_lines(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [line.split() for line in f]


def starts(log):
    """(job id, attempt) of every start of a task, in order."""
    return [(w[0], int(w[2])) for w in log_lines(log) if len(w) == 3]


def bodies_running(log, ids):
    """How many bodies of the jobs `ids` (of a task that logs its end, as
    `gate` does) have started and not ended."""
    ids = set(ids)
    words = log_lines(log)
    started = sum(1 for w in words if len(w) == 3 and w[0] in ids)
    ended = sum(1 for w in words if w[1:] == ["end"] and w[0] in ids)
    return started - ended


def end(*procs):
    """Kills the processes still running (continuing a stopped one)."""
    for proc in procs:
        if proc is None or proc.returncode is not None:
            continue
        proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.communicate()


def wait_until_ended(queue, count, proc=None, timeout=240):
    """Waits until `count` jobs have completed or died."""
    def ended():
        s = queue.native.stats()
        return s["completed"] + s["dead"] == count
    wait_for(ended, timeout, "every job to end", proc)


def recorder(queue, max_retries, **options):
    """The producer's side of worker_app's `record` task."""
    @queue.task(name="record", max_retries=max_retries, **options)
    def record(i, pause=0.0):
        return i
    return record


def gater(queue, max_retries):
    """The producer's side of worker_app's `gate` task."""
    @queue.task(name="gate", max_retries=max_retries)
    def gate(i, release):
        return i
    return gate
