"""A queue built and used before os.fork() (gunicorn --preload,
multiprocessing's fork start) works in the forked children and in the
parent: each process talks to the store on connections of its own, never on
the parent's sockets."""

import gc
import os
import select
import threading
import time
import traceback

import pytest

from worker_helpers import ended, run_until

CHILDREN = 4
PER_CHILD = 300
CHILD_DEADLINE_S = 60.0
# Children forked while a thread of the parent is inside a call.
BUSY_FORKS = 30


def fork_child(work):
    """Runs `work()` in a forked child that exits with os._exit: 0 when it
    returned, 1 with its traceback written to the returned pipe when it
    raised. Returns (pid, read end of the pipe)."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_fd)
            work()
            code = 0
        except BaseException:  # noqa: BLE001 - reported to the parent
            os.write(write_fd, traceback.format_exc().encode()[-8000:])
        finally:
            os._exit(code)
    os.close(write_fd)
    return pid, read_fd


def wait_children(children, keep_calling):
    """Calls `keep_calling()` until every child has exited or the deadline
    has passed; kills the ones still running then, or when `keep_calling`
    raises. Returns {pid: exit code or "hung"} and {pid: what the child
    reported}."""
    deadline = time.monotonic() + CHILD_DEADLINE_S
    codes = {}
    try:
        while len(codes) < len(children) and time.monotonic() < deadline:
            keep_calling()
            for pid, _ in children:
                if pid not in codes:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        codes[pid] = os.waitstatus_to_exitcode(status)
    finally:
        for pid, _ in children:
            if pid not in codes:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                codes[pid] = "hung"
    said = {}
    for pid, fd in children:
        with os.fdopen(fd, "rb") as pipe:
            said[pid] = pipe.read().decode(errors="replace")
    return codes, said


def test_forked_children_and_the_parent_each_use_the_queue(make_queue):
    q = make_queue()
    q.enqueue("t", b"parent")  # the parent's connections are open now
    assert q.stats()["pending"] == 1

    def child():
        for i in range(PER_CHILD):
            q.enqueue("t", b"child")
            if i % 50 == 0:
                q.stats()
        q.stats()

    children = [fork_child(child) for _ in range(CHILDREN)]
    parent_jobs = 1

    def keep_calling():
        nonlocal parent_jobs
        q.enqueue("t", b"parent")
        parent_jobs += 1
        q.stats()

    codes, said = wait_children(children, keep_calling)
    assert list(codes.values()) == [0] * CHILDREN, said
    keep_calling()
    assert q.stats()["pending"] == parent_jobs + CHILDREN * PER_CHILD


def marked_jobs(make_app_queue, tmp_path, jobs):
    """A queue with `jobs` jobs of a task that writes its argument (0 to
    jobs - 1) to a file, and a check that each ran exactly once."""
    q = make_app_queue(scheduler_poll_interval_ms=5)
    ran = tmp_path / "ran.txt"
    ran.touch()

    @q.task(name="mark")
    def mark(i):
        with open(ran, "a") as f:
            f.write(f"{i}\n")

    for i in range(jobs):
        mark.delay(i)

    def each_ran_once():
        assert sorted(int(line) for line in ran.read_text().split()) == list(
            range(jobs))

    return q, each_ran_once


def test_a_worker_in_a_forked_child_runs_each_job_once(make_app_queue,
                                                       tmp_path):
    jobs = 20
    q, each_ran_once = marked_jobs(make_app_queue, tmp_path, jobs)
    assert q.native.stats()["pending"] == jobs

    def child():
        stats = run_until(q, ended(jobs))
        assert stats["completed"] == jobs, stats

    children = [fork_child(child)]
    codes, said = wait_children(children, lambda: q.native.stats())
    assert list(codes.values()) == [0], said
    assert q.native.stats()["completed"] == jobs
    each_ran_once()


@pytest.mark.sqlite_only
def test_a_childs_writes_outlive_the_parent_closing_its_queue(make_queue):
    """SQLite keeps its file locks per process. A child that went on with
    the connections it inherited held none of its own, so a parent that
    closed its queue took the file for itself, folded the log into it and
    deleted the log the child went on writing to."""
    q = make_queue()
    q.enqueue("t", b"parent")
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()

    def child():
        os.close(ready_r)
        os.close(go_w)
        for _ in range(10):
            q.enqueue("t", b"before")
        os.write(ready_w, b"r")
        os.read(go_r, 1)  # the parent has closed its queue
        for _ in range(10):
            q.enqueue("t", b"after")

    children = [fork_child(child)]
    os.close(ready_w)
    os.close(go_r)
    try:
        assert select.select([ready_r], [], [], CHILD_DEADLINE_S)[0]
        assert os.read(ready_r, 1) == b"r"
        del q, child
        gc.collect()  # closes every connection of the parent
        os.write(go_w, b"g")
    finally:
        os.close(ready_r)
        os.close(go_w)
    codes, said = wait_children(children, lambda: time.sleep(0.01))
    assert list(codes.values()) == [0], said
    assert make_queue().stats()["pending"] == 21


@pytest.mark.sqlite_only
def test_children_forked_while_a_thread_is_inside_a_call_never_hang(
        make_app_queue, tmp_path):
    """SQLite's own locks (its allocator's, the file's, the shared memory's)
    are process-wide: a child forked while another thread of the parent was
    inside SQLite inherited them held by a thread it does not have, and hung
    on its first call, letting go of the connections it inherited."""
    jobs = 5
    q, each_ran_once = marked_jobs(make_app_queue, tmp_path, jobs)
    stop = threading.Event()

    def enqueue_and_read():
        # Jobs of a queue the children's worker does not serve.
        names, payloads, queues = ["bulk"] * 50, [b"x"] * 50, ["bulk"] * 50
        while not stop.is_set():
            q.native.enqueue_batch(names, payloads, queues=queues)
            q.native.stats()

    def run_jobs():
        q.native.stats()
        run_until(q, ended(jobs), queues=["default"])

    busy = threading.Thread(target=enqueue_and_read)
    busy.start()
    try:
        children = [fork_child(q.native.stats) for _ in range(BUSY_FORKS)]
        children.append(fork_child(run_jobs))
        codes, said = wait_children(children, lambda: time.sleep(0.01))
    finally:
        stop.set()
        busy.join()
    assert list(codes.values()) == [0] * len(children), said
    each_ran_once()
