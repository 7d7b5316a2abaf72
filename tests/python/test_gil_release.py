"""A storage call that waits lets the other Python threads run."""
import threading
import time


def test_other_threads_run_while_a_call_waits_for_the_write_lock(queue, sql):
    # Another connection holds the write lock, so enqueue waits in SQLite's
    # busy handler until it is released.
    sql.execute("BEGIN IMMEDIATE")
    done = threading.Event()
    errors = []

    def enqueue():
        try:
            queue.enqueue("t", b"p")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
        finally:
            done.set()

    worker = threading.Thread(target=enqueue)
    worker.start()
    counter = 0
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        counter += 1
    assert not done.is_set(), "enqueue should still be waiting for the lock"
    assert counter > 10_000
    sql.execute("COMMIT")
    worker.join(timeout=10)
    assert done.is_set() and not errors
    assert queue.stats()["pending"] == 1
