import math
import time

import pytest

import tovrin._tovrin as native

I64_MAX = 2**63 - 1


def now_ms():
    return int(time.time() * 1000)


def test_defaults_fill_a_plain_job(queue):
    before = now_ms()
    job = queue.enqueue("t", b"x")
    assert (job.queue, job.task_name, job.priority, job.max_retries) == \
        ("default", "t", 0, 3)
    assert job.timeout_ms == 300_000
    assert before - 5 <= job.scheduled_at <= now_ms() + 5
    # The due time is read as the call starts and the creation stamp by the
    # store a moment later: they may straddle a millisecond.
    assert job.scheduled_at <= job.created_at <= now_ms()
    assert job.status == "pending"
    assert (job.started_at, job.completed_at, job.error, job.result_bytes,
            job.namespace, job.progress) == (None,) * 6
    assert len(job.id) == 36 and job.id == job.id.lower()
    assert repr(job) == f"PyJob(id={job.id}, task=t, status=pending, priority=0)"


def test_job_view_is_read_only(queue):
    job = queue.enqueue("t", b"x", metadata='{"a":1}', notes="{}")
    assert (job.metadata, job.notes) == ('{"a":1}', "{}")
    with pytest.raises(AttributeError):
        job.status = "dead"
    with pytest.raises(AttributeError):
        job.anything = 1


def test_options_reach_the_stored_job(queue):
    job = queue.enqueue("t", b"p", queue="q", priority=-5, max_retries=7,
                        timeout=2, result_ttl=0, delay_seconds=0.0015,
                        expires=60)
    stored = queue.get_job(job.id)
    assert (stored.queue, stored.priority, stored.max_retries,
            stored.timeout_ms) == ("q", -5, 7, 2000)
    assert job.scheduled_at - job.created_at in (0, 1, 2)
    assert stored.payload_bytes == b"p"


@pytest.mark.parametrize("kwargs,message", [
    ({"delay_seconds": float("nan")}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": -1}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": math.inf}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": 1e16}, "delay_seconds too large"),
    ({"delay_seconds": 9223372036854775.0}, "delay_seconds too large, would overflow"),
    ({"expires": -0.5}, "expires must be a finite non-negative number"),
    ({"expires": 1e17}, "expires too large"),
    ({"expires": 60, "delay_seconds": 120}, "expires must be later than delay_seconds"),
    ({"expires": 0}, "expires must be later than delay_seconds"),
    ({"timeout": -5}, "timeout must be non-negative"),
    ({"timeout": 9223372036854776}, "timeout too large, would overflow"),
    ({"result_ttl": -1}, "result_ttl must be non-negative"),
    ({"result_ttl": 9223372036854775}, "result_ttl too large, would overflow"),
    ({"debounce_key": "k", "debounce_window_ms": 10},
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    ({"debounce_max_wait_ms": 10},
     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
    ({"debounce_replace_payload": True},
     "debounce_replace_payload and debounce_max_pending require debounce_key, "
     "debounce_window_ms and debounce_max_wait_ms"),
    ({"debounce_max_pending": 3},
     "debounce_replace_payload and debounce_max_pending require debounce_key, "
     "debounce_window_ms and debounce_max_wait_ms"),
])
def test_invalid_options_store_nothing(queue, kwargs, message):
    with pytest.raises(ValueError) as info:
        queue.enqueue("t", b"", **kwargs)
    assert str(info.value) == message
    assert queue.stats()["pending"] == 0


def test_negative_zero_delay_is_no_delay(queue):
    before = now_ms()
    job = queue.enqueue("t", b"", delay_seconds=-0.0)
    assert before <= job.scheduled_at <= job.created_at


def test_default_timeout_overflow_fails_every_enqueue(make_queue):
    q = make_queue(default_timeout=9223372036854776)
    with pytest.raises(ValueError, match="^timeout too large, would overflow$"):
        q.enqueue("t", b"")


def test_unique_key_returns_the_live_job(queue):
    first = queue.enqueue("t", b"1", unique_key="u")
    assert queue.enqueue("t", b"2", unique_key="u").id == first.id
    assert queue.cancel_job(first.id)
    assert queue.enqueue("t", b"3", unique_key="u").id != first.id


def test_debounce_collapses_a_burst(queue):
    kw = dict(debounce_key="d", debounce_window_ms=1000,
              debounce_max_wait_ms=5000)
    first = queue.enqueue("t", b"1", **kw)
    second = queue.enqueue("t", b"2", debounce_replace_payload=True, **kw)
    assert second.id == first.id
    assert queue.get_job(first.id).payload_bytes == b"2"
    assert queue.stats()["pending"] == 1


@pytest.mark.parametrize("kwargs,text", [
    ({"debounce_window_ms": 0, "debounce_max_wait_ms": 10},
     "config error: debounce window_ms must be positive, got 0"),
    ({"debounce_window_ms": 10, "debounce_max_wait_ms": 5},
     "config error: "),
])
def test_debounce_values_are_checked_by_storage(queue, kwargs, text):
    with pytest.raises(RuntimeError) as info:
        queue.enqueue("t", b"", debounce_key="k", **kwargs)
    assert str(info.value).startswith(text)


def test_dependencies_are_stored_and_checked(queue):
    parent = queue.enqueue("t", b"")
    child = queue.enqueue("t", b"", depends_on=[parent.id])
    assert queue.get_dependencies(child.id) == [parent.id]
    assert queue.get_dependents(parent.id) == [child.id]
    with pytest.raises(RuntimeError, match="^dependency not found: "):
        queue.enqueue("t", b"", depends_on=["missing"])
    assert queue.stats()["pending"] == 2


def test_namespace_is_stamped_and_scopes_reads(make_queue):
    scoped = make_queue(namespace="ns")
    plain = make_queue()
    job = scoped.enqueue("t", b"")
    other = plain.enqueue("t", b"")
    assert job.namespace == "ns" and other.namespace is None
    assert scoped.get_job(other.id) is None
    assert plain.get_job(job.id).id == job.id
    assert [j.namespace for j in scoped.enqueue_batch(["a"], [b""])] == ["ns"]


class TestBatch:
    def test_empty_batch(self, queue):
        assert queue.enqueue_batch([], []) == []

    def test_length_mismatch(self, queue):
        with pytest.raises(ValueError, match="^task_names and payloads must "
                           "have the same length$"):
            queue.enqueue_batch(["a", "b"], [b"1"])

    def test_short_lists_and_none_take_defaults(self, queue):
        jobs = queue.enqueue_batch(
            ["a", "b", "c"], [b"1", b"2", b"3"], queues=["q1"],
            priorities=[None, 5], timeouts=[None, 1], max_retries_list=[0],
            delay_seconds_list=[None, 10], result_ttl_list=[-0, None],
            unique_keys=[None, "u"], metadata_list=["m"], notes_list=[None])
        by_task = {j.task_name: j for j in jobs}
        assert [by_task[t].queue for t in "abc"] == ["q1", "default", "default"]
        assert [by_task[t].priority for t in "abc"] == [0, 5, 0]
        assert [by_task[t].max_retries for t in "abc"] == [0, 3, 3]
        assert [by_task[t].timeout_ms for t in "abc"] == [300000, 1000, 300000]
        assert by_task["b"].scheduled_at - by_task["b"].created_at in \
            range(9990, 10010)
        assert (by_task["b"].unique_key, by_task["a"].metadata) == ("u", "m")

    def test_huge_delay_saturates(self, queue):
        (job,) = queue.enqueue_batch(["a"], [b""], delay_seconds_list=[1e300])
        assert job.scheduled_at == I64_MAX

    @pytest.mark.parametrize("kwargs,message", [
        ({"delay_seconds_list": [-1.0]},
         "delay_seconds_list[0] must be a finite non-negative number"),
        ({"delay_seconds_list": [None, float("nan")]},
         "delay_seconds_list[1] must be a finite non-negative number"),
        ({"expires_list": [math.inf]},
         "expires_list[0] must be a finite non-negative number"),
        ({"expires_list": [5], "delay_seconds_list": [10]},
         "expires_list[0] must be later than its delay"),
        ({"timeouts": [None, 9223372036854776]},
         "timeout too large, would overflow"),
        ({"timeouts": [-1]}, "timeout must be non-negative"),
        ({"result_ttl_list": [-1]}, "result_ttl must be non-negative"),
    ])
    def test_bad_entries_store_nothing(self, queue, kwargs, message):
        with pytest.raises(ValueError) as info:
            queue.enqueue_batch(["a", "b"], [b"", b""], **kwargs)
        assert str(info.value) == message
        assert queue.stats()["pending"] == 0

    @pytest.mark.parametrize("kwargs,param", [
        ({"task_names": "ab"}, "task_names"),
        ({"queues": [None]}, "queues"),
        ({"priorities": [2**31]}, "priorities"),
    ])
    def test_conversion_errors(self, queue, kwargs, param):
        args = {"task_names": ["a"], "payloads": [b""], **kwargs}
        with pytest.raises((TypeError, OverflowError)) as info:
            queue.enqueue_batch(**args)
        assert info.value.__notes__ == [f"while processing '{param}'"]


# A batch interrupted by Ctrl-C: the signal's handler runs when the call has
# ended, so the batch goes in whole and KeyboardInterrupt is raised after
# it. The interrupt is sent while the call is inside its write transaction,
# as another connection sees it: SQLite's write lock held, a PostgreSQL
# connection holding a write lock on the jobs table, a Redis client queuing
# a MULTI.
_INTERRUPTED_BATCH = """
import json, os, re, signal, socket, sqlite3, subprocess, sys, threading
import time
import tovrin._tovrin as native

store = json.loads(sys.argv[1])
queue = native.PyQueue(**store)
n = int(sys.argv[2])
names, payloads = ["t"] * n, [b"x"] * n
stage = "before"

def sqlite_writing(db=sqlite3.connect(store.get("db_path", ":memory:"),
                                      timeout=0, isolation_level=None,
                                      check_same_thread=False)):
    try:
        db.execute("BEGIN IMMEDIATE")
    except sqlite3.OperationalError:
        return True
    db.execute("ROLLBACK")
    return False

def postgres_writing():
    return subprocess.run(
        ["psql", "-X", "-At", store["db_url"], "-c",
         "SELECT count(*) FROM pg_locks l JOIN pg_class c "
         "ON c.oid = l.relation JOIN pg_namespace s "
         "ON s.oid = c.relnamespace WHERE c.relname = 'jobs' "
         f"AND s.nspname = '{store['schema']}' AND l.granted "
         "AND l.mode = 'RowExclusiveLock'"],
        capture_output=True, text=True).stdout.strip() not in ("", "0")

def redis_writing():
    host, port = re.search(r"//([^:/]+):(\\d+)", store["db_url"]).groups()
    with socket.create_connection((host, int(port))) as s:
        s.sendall(b"CLIENT LIST\\r\\n")
        reply = b""
        while b"\\r\\n" not in reply:
            reply += s.recv(65536)
        size = int(reply[1:reply.index(b"\\r\\n")])
        while len(reply) < reply.index(b"\\r\\n") + size + 4:
            reply += s.recv(65536)
    return re.search(rb"flags=[a-zA-Z]*x", reply) is not None

writing = {None: sqlite_writing, "postgres": postgres_writing,
           "redis": redis_writing}[store.get("backend")]

def sampler():
    while stage != "after":
        if stage == "call" and writing():
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.001)

thread = threading.Thread(target=sampler)
thread.start()
try:
    stage = "call"
    queue.enqueue_batch(names, payloads)
    stage = "after"
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", stage)
stage = "after"
thread.join()
print("stored", queue.stats()["pending"])
"""


def test_a_batch_interrupted_inside_its_transaction_is_stored_whole(
        store, tmp_path):
    import json
    import os
    import subprocess
    import sys
    from pathlib import Path

    # Large enough that its transaction lasts while another connection
    # looks.
    n = 20000 if "backend" not in store else 100000
    (tmp_path / "batch.py").write_text(_INTERRUPTED_BATCH, encoding="utf-8")
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run(
        [sys.executable, "batch.py", json.dumps(store), str(n)], cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": str(root)},
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    # The call ends and stores the batch; then KeyboardInterrupt.
    assert done.stdout.splitlines() == ["interrupted call", f"stored {n}"], \
        done.stdout
