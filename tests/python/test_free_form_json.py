"""Free-form JSON (job and publish metadata) under the nesting bound: text
nested past 127 levels is refused before anything is stored, and text that
is already stored never crashes the interpreter when the system reads it."""
import json
import os
import subprocess
import sys

import pytest

import tovrin._tovrin as native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def nested(levels):
    return '{"a":' * levels + "1" + "}" * levels


DEEP = nested(100_000)  # ~600 KB
MESSAGE = "config error: {} nests arrays or objects more than 127 levels deep"


@pytest.mark.parametrize("call, what", [
    (lambda q, m: q.enqueue("t", b"x", metadata=m), "metadata"),
    (lambda q, m: q.enqueue_batch(["a", "b"], [b"", b""], metadata_list=[None, m]),
     "metadata_list[1]"),
    (lambda q, m: q.publish("t", b"x", metadata=m), "metadata"),
], ids=["enqueue", "enqueue_batch", "publish"])
@pytest.mark.parametrize("text", [DEEP, nested(128), "[" * 100_000],
                         ids=["deep", "one-past", "unbalanced"])
def test_metadata_nested_past_the_bound_is_refused(queue, sql, call, what, text):
    queue.register_subscription("t", "s", "task")
    with pytest.raises(ValueError) as err:
        call(queue, text)
    assert str(err.value) == MESSAGE.format(what)
    assert queue.stats()["pending"] == 0
    assert sql.execute("SELECT COUNT(*) FROM topic_messages").fetchone() == (0,)


def test_metadata_at_the_bound_survives_a_dead_letter_retry(queue, sql):
    fits = nested(126)  # 127 levels once the retry wraps it in its object
    job = queue.enqueue("t", b"x", metadata='{"keep":' + fits + "}")
    sql.execute(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
        "payload, error, retry_count, failed_at, job_metadata) "
        "SELECT 'd', id, queue, task_name, payload, 'boom', 0, 1, metadata "
        "FROM jobs WHERE id = ?", (job.id,))
    retried = queue.get_job(queue.retry_dead("d"))
    assert json.loads(retried.metadata) == {
        "__dlq_retry_count": 1, "__origin_job_id": job.id,
        "keep": json.loads(fits)}


RETRY_SCRIPT = """
import sys
import tovrin._tovrin as native
q = native.PyQueue(sys.argv[1])
print(q.get_job(q.retry_dead("d")).metadata)
"""


# SqliteBackend::retry_dead still dumps its metadata with nlohmann directly;
# it passes once it builds the text with storage::dlq_retry_metadata.
def test_retry_dead_of_stored_metadata_nested_past_the_bound(db_path, sql):
    """Stored before the bound existed, or written by another client: the
    retried job starts from an empty object, as for any text that is no
    JSON object, and the interpreter survives (run in a child so a crash
    fails this test instead of ending the run)."""
    native.PyQueue(db_path)
    sql.execute(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
        "payload, error, retry_count, failed_at, job_metadata) "
        "VALUES ('d', 'orig', 'q', 't', x'01', 'boom', 0, 1, ?)", (DEEP,))
    env = dict(os.environ, PYTHONPATH=ROOT)
    child = subprocess.run([sys.executable, "-c", RETRY_SCRIPT, db_path],
                           capture_output=True, text=True, env=env, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert json.loads(child.stdout) == {"__dlq_retry_count": 1,
                                        "__origin_job_id": "orig"}
