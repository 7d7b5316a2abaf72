"""A large dead letter on Redis beside the other clients of the server: its
move, the listings, its retry, and the keyed enqueues of a large new job.
Each held every client of the server for seconds: the move sized the
whole dead letter in one command, the listings read each dead letter whole
(216 MB of text for a 60 MB payload they do not return), the retry read it
whole and sent it back as one script argument, and a debounced or unique
enqueue sent a new job's document as one. Another client PINGs the
server every 20 ms all along: during each step none of its PINGs waits
more than half a second beyond what bounded work made it wait in the same
test (the plain enqueue of the large job, the server copying pieces of
4 MiB), nor does the server's slow log show a command that ran half a
second longer than such a piece.
Each test runs a redis-server of its own."""

import hashlib
import os
import signal

import pytest

import stop_app
import tovrin._tovrin as native
from worker_helpers import start_app, wait_for

LARGE = 60 << 20
# A listing sends the fields it lists, never the payload (a document of
# about 216 MB here).
LISTED_BYTES = 1 << 20


def began(log, job_id):
    return [w for w in stop_app.logged(log)
            if w[:2] == ["began", job_id]]


def dead_letters_stored(server):
    return int(server.cli("ZCARD", "tovrin:dlq:all"))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def building_keys(server):
    return server.cli("--scan", "--pattern", "tovrin:building:*").split()


def test_a_large_dead_letter_holds_no_client_of_the_server(watch, tmp_path):
    server = watch.server
    store = {"backend": "redis", "db_url": server.url}
    log, go = str(tmp_path / "runs.log"), str(tmp_path / "go")
    app = stop_app.register(stop_app.make_queue(store))
    queue = app.queue.native
    data = os.urandom(LARGE)
    # The worker opens its queue after the quiet phase, whose copies of
    # 64 MiB keys a loaded machine stretches to many seconds.
    watch.quiet()
    proc = start_app("stop_app.py", store)
    try:
        with watch.baseline():
            big = app.carry_dead.delay(log, data, go)
        wait_for(lambda: began(log, big.id), 300, "the large job to start",
                 proc)

        with watch.step("the move"):
            open(go, "w").close()
            wait_for(lambda: dead_letters_stored(server) == 1, 300,
                     "the dead letter", proc)

        with watch.step("dead_letters") as listed:
            entries = queue.dead_letters(limit=10)
        assert listed["sent"] < LISTED_BYTES, listed
        with watch.step("dead_letters_by_task") as by_task_listed:
            by_task = queue.dead_letters_by_task("carry_dead", limit=10)
        assert by_task_listed["sent"] < LISTED_BYTES, by_task_listed
        [entry] = entries
        assert (entry["original_job_id"], entry["task_name"]) == (
            big.id, "carry_dead")
        assert f"a payload of {LARGE} bytes fails" in entry["error"], entry
        assert [e["id"] for e in by_task] == [entry["id"]]

        with watch.step("retry_dead"):
            again = queue.retry_dead(entry["id"])
        # The job made from the dead letter runs once with the same bytes,
        # and dies again.
        wait_for(lambda: int(server.cli(
            "EXISTS", f"tovrin:archived:{again}")) == 1, 300,
            "the retried job to end", proc)
        watch.check()
    finally:
        stop(proc)
    runs = began(log, again)
    assert len(runs) == 1, runs
    assert runs[0][3:] == [str(LARGE), hashlib.sha256(data).hexdigest()]
    assert dead_letters_stored(server) == 1
    assert building_keys(server) == []


@pytest.mark.parametrize("key", ["debounce", "unique"])
def test_a_keyed_enqueue_of_a_large_new_job_holds_no_client(watch, key):
    server = watch.server
    queue = native.PyQueue(backend="redis", db_url=server.url)
    data = os.urandom(LARGE)
    options = ({"debounce_key": "k", "debounce_window_ms": 60_000,
                "debounce_max_wait_ms": 60_000}
               if key == "debounce" else {"unique_key": "k"})
    watch.quiet()
    with watch.baseline():
        queue.enqueue("carry", data)
    with watch.step(f"a {key} enqueue"):
        job = queue.enqueue("carry", data, **options)
    watch.check()
    assert queue.get_job(job.id).payload_bytes == data
    assert building_keys(server) == []
