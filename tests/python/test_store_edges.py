"""The store at its edges: a job row another session holds locked, Redis
servers that restart, close idle connections, may evict keys, take strings
only up to a length or refuse writes for a while, PostgreSQL servers that
refuse a connection, names that meet the Redis key space's own keys, and an
SQLite file deleted under a running worker.

The Redis tests that change the server's settings or restart it start a
redis-server of their own on a free port."""

import hashlib
import logging
import os
import signal
import subprocess
import threading
import time

import pytest

import tovrin
import tovrin._tovrin as native
from conftest import PG_URL
from tovrin import log_config
from prefork_helpers import run_worker_while
from redis_server import free_port
from worker_helpers import ended, run_until

SECRET = "s3cr3t-pw"


def wait_until(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)


@pytest.fixture
def storage_log():
    """The records of the native logger "tovrin_core.storage"."""
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    log_config.configure()
    logger = logging.getLogger("tovrin_core.storage")
    handler = Collect(logging.DEBUG)
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)


# -- PostgreSQL: a row locked by another session ----------------------------

class RowLocker:
    """A psql session that holds one job's row FOR UPDATE until released."""

    def __init__(self, schema, job_id):
        self.proc = subprocess.Popen(
            ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", PG_URL],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.proc.stdin.write(
            f"BEGIN;\nSELECT 'locked' FROM \"{schema}\".jobs "
            f"WHERE id = '{job_id}' FOR UPDATE;\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "locked"

    def release(self):
        self.proc.communicate("COMMIT;\n", timeout=60)


@pytest.mark.only_backends("postgres")
def test_a_row_locked_elsewhere_holds_up_no_other_completion(
        make_app_queue, store):
    # The reap runs on every turn, so a completion held back past the
    # jobs' timeout would be failed as timed out.
    q = make_app_queue(scheduler_poll_interval_ms=5, scheduler_batch_size=16,
                       scheduler_reap_interval=1)
    timeout = 5
    began = threading.Event()
    finish = threading.Event()

    @q.task(timeout=timeout, max_retries=0)
    def held():
        began.set()
        finish.wait(60)

    @q.task(timeout=timeout, max_retries=0)
    def quick(i):
        return i

    held_job = held.delay()
    report = {}

    def disturb():
        began.wait(60)
        locker = RowLocker(store["schema"], held_job.id)
        locked_at = time.monotonic()
        finish.set()  # its completion now meets the lock
        jobs = [quick.delay(i) for i in range(20)]
        ids = [j.id for j in jobs]

        def all_complete():
            return all(q.native.get_job(i).status == "complete" for i in ids)

        deadline = time.monotonic() + 45
        # The lock outlasts the jobs' timeout, and the others complete
        # under it.
        while time.monotonic() < deadline and not (
                all_complete() and time.monotonic() - locked_at > timeout + 1):
            time.sleep(0.05)
        report["complete_under_lock"] = all_complete()
        locker.release()
        report["ids"] = ids

    disturber = threading.Thread(target=disturb)
    disturber.start()
    try:
        run_until(q, lambda s: "ids" in report and s["running"] == 0,
                  timeout=120)
    finally:
        disturber.join()
    assert report["complete_under_lock"]
    for job_id in report["ids"]:
        assert q.native.get_job(job_id).status == "complete"
        assert q.native.get_job_errors(job_id) == []


# -- PostgreSQL: a connection the server refuses ----------------------------

def pg_url_with(user_part=None, host_port=None, database=None):
    rest = PG_URL[len("postgresql://"):]
    user, _, rest = rest.partition("@")
    hostport, _, db = rest.partition("/")
    user = user_part if user_part is not None else f"{user}:{SECRET}"
    return (f"postgresql://{user}@{host_port or hostport}/"
            f"{database if database is not None else db}")


@pytest.mark.skipif(not PG_URL, reason="TOVRIN_TEST_PG_URL not set")
@pytest.mark.parametrize("url,reason", [
    (lambda: pg_url_with(database="no_such_database_44"), "does not exist"),
    (lambda: pg_url_with(host_port=f"127.0.0.1:{free_port()}"),
     "Connection refused"),
    (lambda: pg_url_with(host_port="127.0.0.1:99999"), "port"),
    (lambda: pg_url_with(host_port="no-such-host.invalid:5432"),
     "no-such-host.invalid"),
], ids=["unknown database", "refused port", "bad port number",
        "unknown host"])
def test_a_first_connection_that_fails_reports_its_cause(url, reason):
    with pytest.raises(RuntimeError) as info:
        native.PyQueue(backend="postgres", db_url=url())
    text = str(info.value)
    assert text.startswith("connection pool error: ")
    assert "timed out waiting" not in text
    assert reason in text
    assert SECRET not in text


# -- Redis: connections the server closed -----------------------------------

def test_a_redis_restart_between_two_calls_is_not_seen_by_the_next(own_redis):
    server = own_redis()
    q = native.PyQueue(backend="redis", db_url=server.url)
    # Several pooled connections, all idle once the calls return.
    calls = [threading.Thread(target=lambda: [q.stats() for _ in range(20)])
             for _ in range(8)]
    for t in calls:
        t.start()
    for t in calls:
        t.join()
    q.set_setting("k", "v")
    server.restart()
    for _ in range(20):
        assert q.get_setting("k") is None  # a fresh server, no error
    q.set_setting("k", "again")
    assert q.get_setting("k") == "again"


def test_connections_closed_by_the_server_idle_timeout_are_replaced(own_redis):
    server = own_redis("--timeout", "1")
    q = native.PyQueue(backend="redis", db_url=server.url)
    q.set_setting("k", "v")
    wait_until(lambda: server.clients() == 0,
               "the server to close the idle connection")
    assert q.get_setting("k") == "v"


# -- Redis: server settings read at open ------------------------------------

@pytest.mark.parametrize("policy,warned", [
    ("allkeys-lru", True), ("volatile-ttl", True), ("noeviction", False)])
def test_a_policy_that_may_evict_is_warned_about_once(
        own_redis, storage_log, policy, warned):
    server = own_redis("--maxmemory-policy", policy)
    q = native.PyQueue(backend="redis", db_url=server.url)
    q.enqueue("t", b"x")
    q.stats()
    native.TEST_flush_log()
    warnings = [r for r in storage_log if "maxmemory-policy" in r.getMessage()]
    if not warned:
        assert warnings == []
        return
    assert len(warnings) == 1
    (record,) = warnings
    assert record.levelno == logging.WARNING
    assert policy in record.getMessage()
    assert "noeviction" in record.getMessage()


def test_jobs_too_large_for_the_server_are_refused_or_fail_for_good(own_redis):
    # The smallest limit a server takes: 1 MiB a string.
    server = own_redis("--proto-max-bulk-len", "1mb")
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    # About 4 bytes a byte in the document.
    with pytest.raises(RuntimeError) as info:
        q.native.enqueue("t", bytes([200]) * 300_000)
    assert "proto-max-bulk-len" in str(info.value)
    assert "1048576" in str(info.value)
    assert q.native.stats()["pending"] == 0

    @q.task(max_retries=3, timeout=5)
    def big():
        return bytes([200]) * 300_000

    @q.task
    def small():
        return 1

    job = big.delay()
    fine = small.delay()
    stats = run_until(q, ended(2), timeout=90)
    assert stats["dead"] == 1 and stats["completed"] == 1
    stored = q.native.get_job(job.id)
    assert "too large" in stored.error and "1048576" in stored.error
    # Not retried: one attempt, failed with the store's reason.
    assert [e["attempt"] for e in q.native.get_job_errors(job.id)] == [0]
    assert q.result(fine.id) == 1


def big_and_small_tasks(q):
    @q.task(name="big")
    def big(data):
        return hashlib.sha256(data).hexdigest()

    @q.task(name="small")
    def small(i):
        return i

    return big, small


def traffic(server, direction):
    """The bytes the Redis server has received ("input") or sent ("output")."""
    key = f"total_net_{direction}_bytes:"
    return int(server.cli("INFO", "stats").split(key)[1].split()[0])


def test_a_large_job_runs_beside_small_ones(make_app_queue):
    q = make_app_queue(scheduler_poll_interval_ms=5)
    big, small = big_and_small_tasks(q)
    data = os.urandom(600_000)  # on Redis a document of about 2 MB
    job = big.delay(data)
    smalls = [small.delay(i) for i in range(3)]
    run_until(q, ended(4), timeout=90)
    assert q.result(job.id) == hashlib.sha256(data).hexdigest()
    assert [q.result(s.id) for s in smalls] == [0, 1, 2]


def test_a_redis_start_sends_no_payload_back(own_redis):
    # A start that wrote the whole document again sent it twice (the text it
    # read, to compare, and the new one): a large enough job outlasted the
    # reply bound, and every small job of its batch with it, poll after poll.
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    big, _ = big_and_small_tasks(q)
    data = os.urandom(600_000)
    job = big.delay(data)
    before = traffic(server, "input")
    run_until(q, ended(1), timeout=90)
    sent = traffic(server, "input") - before
    assert q.result(job.id) == hashlib.sha256(data).hexdigest()
    document = int(server.cli("STRLEN", f"tovrin:archived:{job.id}"))
    # Nor does its completion: the document goes to the archive where it
    # lies, its payload never sent again.
    assert sent < document / 4


def test_a_failed_attempt_of_a_large_job_is_handled_without_its_payload(
        own_redis):
    # The result handler read a failed job's whole document to judge it:
    # beside each retry of a 60 MB job the worker's outcomes, and the jobs
    # waiting for their slots, held for as long. Only the two attempts read
    # the payload now.
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    runs = []

    @q.task(name="flaky", max_retries=1, retry_delays=[0.05])
    def flaky(data):
        runs.append(len(data))
        if len(runs) == 1:
            raise RuntimeError("the first attempt fails")
        return hashlib.sha256(data).hexdigest()

    data = os.urandom(2_000_000)
    job = flaky.delay(data)
    document = int(server.cli("STRLEN", f"tovrin:job:{job.id}"))
    before = traffic(server, "output")
    run_until(q, ended(1), timeout=90)
    sent = traffic(server, "output") - before
    assert runs == [len(data)] * 2
    assert sent < 2.5 * document, (sent, document)
    assert q.result(job.id) == hashlib.sha256(data).hexdigest()


def test_a_large_job_that_waits_is_not_read_while_it_waits(own_redis):
    # Each poll read every candidate's whole document: a large job not yet
    # due slowed every poll of its queue by the time its reading took.
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    _, small = big_and_small_tasks(q)
    waiting = q.native.enqueue("big", os.urandom(600_000), delay_seconds=3600)
    document = int(server.cli("STRLEN", f"tovrin:job:{waiting.id}"))
    before = traffic(server, "output")
    done = [small.delay(i) for i in range(3)]
    run_until(q, ended(3), timeout=90)
    assert [q.result(s.id) for s in done] == [0, 1, 2]
    assert traffic(server, "output") - before < document / 4


def test_scripts_judge_a_large_job_without_decoding_its_payload(own_redis):
    # The scripts that look at a job's fields (a dependency, a claim, a
    # unique holder) decoded its whole document in Lua, holding every client
    # of the server for as long: near half a second for this one (reading
    # its ends takes some 20 ms). A dependency's judgement and a unique
    # holder's each decoded it once. Their cost is compared with one such
    # decode of the same document, made in the same round on the server's
    # main thread, as that thread's processor time (the server is the
    # test's own process): a loaded machine slows both alike, and the time the
    # server waits for a processor counts in neither. The least of a few
    # rounds leaves out what else the server did.
    server = own_redis()
    q = native.PyQueue(backend="redis", db_url=server.url)

    def main_thread_usec():
        # The kernel's exact count of the thread's time on a processor (the
        # server's own figures are split by clock ticks, and lag).
        pid = server.proc.pid
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) // 1000

    def calls_and_decode_usec(round_):
        dep = q.enqueue("big", large, unique_key="large")
        before = main_thread_usec()
        q.enqueue("small", b"", unique_key=f"small-{round_}",
                  depends_on=[dep.id])
        assert q.enqueue("big", b"", unique_key="large").id == dep.id
        calls = main_thread_usec()
        server.cli("EVAL", "cjson.decode(redis.call('GET', KEYS[1]))", "1",
                   f"tovrin:job:{dep.id}")
        return calls - before, main_thread_usec() - calls

    large = os.urandom(2_000_000)
    rounds = [calls_and_decode_usec(i) for i in range(3)]
    least_calls = min(r[0] for r in rounds)
    least_decode = min(r[1] for r in rounds)
    assert least_calls < least_decode / 2, rounds
    assert q.stats()["pending"] == 1 + len(rounds)


def test_the_cleanup_passes_leave_large_payloads_in_the_server(own_redis):
    # Each pass of the elected cleanup read every job and dead letter whole
    # to list the namespaces, and the error purge read each failed job
    # whole: beside a finished 60 MB job that held the worker's tick loop,
    # and every claim with it, for a minute. The server's own record of its
    # commands shows which read a large document (its ends are read inside
    # a script).
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5, scheduler_cleanup_interval=1)

    @q.task(name="big")
    def big(data):
        return len(data)

    @q.task(name="fails", max_retries=0)
    def fails(data):
        raise RuntimeError("fails for good")

    @q.task(name="small")
    def small(i):
        return i

    data = os.urandom(600_000)  # documents of about 2 MB
    done, dead = big.delay(data), fails.delay(data)
    run_until(q, ended(2), timeout=90)
    assert q.native.get_job(dead.id).status == "dead"
    [entry] = q.native.dead_letters()
    large = {f"tovrin:archived:{done.id}", f"tovrin:archived:{dead.id}",
             f"tovrin:dlq:{entry['id']}"}
    assert all(int(server.cli("STRLEN", k)) > 1 << 20 for k in large)
    monitor = subprocess.Popen(["redis-cli", "-u", server.url, "MONITOR"],
                               stdout=subprocess.PIPE, text=True)
    try:
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(monitor.stdout))
        reader.start()
        wait_until(lambda: seen, "the monitor to start")
        smalls = [small.delay(i) for i in range(20)]
        # Passes of the cleanup run until each large document has been
        # looked at.
        run_until(q, lambda s: s["completed"] >= 21 and all(
            any(k in line and " lua]" in line for line in list(seen))
            for k in large), timeout=90)
    finally:
        monitor.terminate()
        reader.join()
    assert [q.result(s.id) for s in smalls] == list(range(20))
    reads = ('] "GET" ', '] "MGET" ', '] "GETRANGE" ')
    whole = [line for line in seen if " lua]" not in line
             and any(r in line for r in reads)
             and any(k in line for k in large)]
    assert not whole, whole[:3]


def test_a_failure_text_longer_than_the_server_takes_is_recorded_cut(own_redis):
    """A task raising a 1.2 MB message: its failure is recorded, cut to
    fit, instead of being refused and held for the worker's life."""
    server = own_redis("--proto-max-bulk-len", "1mb")
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)

    @q.task(max_retries=0)
    def shout():
        raise ValueError("x" * 1_200_000)

    job = shout.delay()
    stats = run_until(q, ended(1), timeout=60)
    assert stats["dead"] == 1
    texts = [q.native.get_job(job.id).error,
             *(e["error"] for e in q.native.get_job_errors(job.id)),
             *(e["error"] for e in q.native.dead_letters())]
    # Lengths and flags, so that a failure does not print megabytes.
    assert [(len(t) <= 8192, "bytes cut" in t,
             t.endswith("x" * 100 + "\n")) for t in texts] == [(True,) * 3] * 3


def test_a_task_log_line_longer_than_the_server_takes_is_stored_cut(
        own_redis, storage_log):
    """A 2 MiB task-log line on a server that takes 1 MiB strings is stored
    cut to fit, with one warning, and its task goes on to complete (the
    line was refused for good and failed the task)."""
    server = own_redis("--proto-max-bulk-len", "1mb")
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)

    @q.task(max_retries=0)
    def chatty():
        tovrin.context.task_log("x" * (2 << 20))
        tovrin.context.task_log("after")
        return "done"

    job = chatty.delay()
    assert run_until(q, ended(1), timeout=60)["completed"] == 1
    assert q.result(job.id) == "done"
    lines = [entry["message"] for entry in q.native.get_task_logs(job.id)]
    # Lengths and flags, so that a failure does not print megabytes.
    assert [(len(m) <= 1 << 20, "bytes cut" in m) for m in lines] == [
        (True, True), (True, False)]
    native.TEST_flush_log()
    assert len([r for r in storage_log
                if "task log line" in r.getMessage()]) == 1


# -- Redis: a server that stops answering -----------------------------------

REPLY_BOUND_MS = 2000


@pytest.fixture
def frozen_redis(own_redis):
    """A redis-server of the test's own, whose queues (opened in the test)
    wait REPLY_BOUND_MS for a reply; `freeze()` stops the server process
    (it keeps what it was sent, and runs it once `thaw()` lets it go on)."""
    server = own_redis()
    native.TEST_set_redis_reply_bound_ms(REPLY_BOUND_MS)
    server.freeze = lambda: server.proc.send_signal(signal.SIGSTOP)
    server.thaw = lambda: server.proc.send_signal(signal.SIGCONT)
    yield server
    server.thaw()
    native.TEST_set_redis_reply_bound_ms(0)


def test_a_write_whose_reply_never_came_says_it_may_have_been_applied(
        frozen_redis):
    """An enqueue to a server that stops answering fails within the reply
    bound, and is stored once the server wakes: the error says it may have
    been applied and is not marked transient (a producer that repeated it
    stored the job twice). A new connection's first command (SELECT, the
    queue's database being 1) fails within the same bound with the text of
    any call the server does not answer."""
    url = frozen_redis.url.rsplit("/", 1)[0] + "/1"
    q = native.PyQueue(backend="redis", db_url=url)
    q.stats()
    frozen_redis.freeze()
    with pytest.raises(RuntimeError) as info:
        q.enqueue("t", b"x")
    assert str(info.value) == (
        f"redis error: no reply from the server within {REPLY_BOUND_MS} ms "
        "(the command may have been applied)")
    assert not getattr(info.value, "tovrin_transient", False)
    assert info.value.tovrin_outcome_unknown is True
    # The connection that saw no reply is dropped: this call opens another.
    with pytest.raises(RuntimeError) as info:
        q.stats()
    assert str(info.value) == (
        f"redis error: no reply from the server within {REPLY_BOUND_MS} ms")
    assert info.value.tovrin_transient is True
    frozen_redis.thaw()
    wait_until(lambda: q.stats()["pending"] == 1, "the enqueue to be stored")


def test_progress_and_log_lines_a_server_refuses_are_dropped_not_raised(
        own_redis, tmp_path, caplog):
    """The server refuses writes for a while (used memory over
    maxmemory): the task's progress and task-log line are tried a few
    times, dropped with a warning each, and the task goes on to succeed."""
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    started, go, reported, resume = (str(tmp_path / name) for name in
                                     ("started", "go", "reported", "resume"))

    def wait_for_file(path):
        wait_until(lambda: os.path.exists(path), path, 30)

    @q.task(max_retries=0)
    def report():
        open(started, "w").close()
        wait_for_file(go)
        tovrin.context.report_progress(50)
        tovrin.context.task_log("a line")
        open(reported, "w").close()
        wait_for_file(resume)
        return "done"

    job = report.delay()

    def refuse_writes_while_it_reports():
        wait_for_file(started)
        assert server.cli("CONFIG", "SET", "maxmemory", "1").strip() == "OK"
        try:
            open(go, "w").close()
            wait_for_file(reported)
        finally:
            server.cli("CONFIG", "SET", "maxmemory", "0")
            open(resume, "w").close()
        wait_until(lambda: q.native.get_job(job.id).status != "running",
                   "the job to end")

    caplog.set_level(logging.WARNING, logger="tovrin")
    run_worker_while(q, refuse_writes_while_it_reports)
    done = q.native.get_job(job.id)
    assert (done.status, done.progress) == ("complete", None)
    assert q.result(job.id) == "done"
    assert q.native.get_task_logs(job.id) == []
    dropped = [r.getMessage() for r in caplog.records
               if r.name == "tovrin" and "dropped" in r.getMessage()]
    assert len(dropped) == 2
    assert all("(3 attempts)" in m and "OOM" in m for m in dropped), dropped


def test_repr_of_a_redis_queue_shows_the_url_without_its_password(own_redis):
    server = own_redis("--requirepass", SECRET)
    url = server.url.replace("redis://", f"redis://:{SECRET}@")
    q = native.PyQueue(backend="redis", db_url=url, workers=2)
    assert repr(q) == (f"PyQueue(backend='redis', db_url='redis://:***@"
                       f"127.0.0.1:{server.port}/0', workers=2)")


@pytest.mark.skipif(not PG_URL, reason="TOVRIN_TEST_PG_URL not set")
def test_repr_of_a_postgres_queue_shows_the_url_without_its_password():
    # The test server trusts every connection, whatever the password.
    url = pg_url_with()
    q = native.PyQueue(backend="postgresql", db_url=url, workers=2,
                       auto_migrate=False)
    shown = url.replace(SECRET, "***")
    assert repr(q) == f"PyQueue(backend='postgres', db_url='{shown}', workers=2)"
    assert SECRET not in repr(tovrin.Queue(backend="postgres", db_url=url,
                                           auto_migrate=False))


# -- Redis: names and the key space -----------------------------------------

@pytest.mark.only_backends("redis")
def test_a_task_named_all_keeps_its_breaker_apart_from_the_index(
        make_app_queue, store):
    q = make_app_queue(scheduler_poll_interval_ms=5)

    @q.task(name="other", circuit_breaker_threshold=5)
    def other():
        return 1

    @q.task(name="all", circuit_breaker_threshold=5)
    def everything():
        return 2

    other.delay()
    assert run_until(q, ended(1))["completed"] == 1
    job = everything.delay()
    assert run_until(q, ended(2), timeout=60)["completed"] == 2
    assert q.result(job.id) == 2
    names = sorted(b["task_name"] for b in q.native.list_circuit_breakers())
    assert names == ["all", "other"]


@pytest.mark.only_backends("redis")
def test_the_breaker_index_of_earlier_versions_is_taken_over(
        make_app_queue, store):
    url = store["db_url"]
    q = make_app_queue()

    @q.task(name="other", circuit_breaker_threshold=5)
    def other():
        return 1

    other.delay()
    run_until(q, ended(1))
    # Where earlier versions kept the index.
    subprocess.run(["redis-cli", "-u", url, "RENAME", "tovrin:cbs:all",
                    "tovrin:cb:all"], check=True, stdout=subprocess.DEVNULL)
    reopened = make_app_queue()
    assert [b["task_name"] for b in reopened.native.list_circuit_breakers()] \
        == ["other"]
    kind = subprocess.run(["redis-cli", "-u", url, "TYPE", "tovrin:cb:all"],
                          capture_output=True, text=True, check=True).stdout
    assert kind.strip() == "none"


# -- SQLite: the database file deleted under a running worker ---------------

def test_a_database_file_deleted_under_a_worker_is_said_once(db_path):
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    logger = logging.getLogger("tovrin_core.scheduler.maintenance")
    handler = Collect(logging.ERROR)
    logger.addHandler(handler)
    queue = tovrin.Queue(db_path, scheduler_reap_interval=1)
    done = []

    @queue.task(name="mark")
    def mark(n):
        done.append(n)

    def said_gone():
        return [r.getMessage() for r in records
                if " was deleted " in r.getMessage()]

    failed = []

    def drive():
        try:
            mark.delay(1)
            wait_until(lambda: done == [1], "the first job")
            os.unlink(db_path)
            wait_until(said_gone, "the worker to say its file is gone")
            # The worker goes on with the deleted file, pass after pass.
            for n in (2, 3):
                mark.delay(n)
                wait_until(lambda: done[-1] == n, f"job {n}")
        except BaseException as error:  # reported on the test's thread
            failed.append(error)
        finally:
            queue.native.request_shutdown()

    driver = threading.Thread(target=drive)
    driver.start()
    try:
        queue.run_worker()
    finally:
        driver.join()
        logger.removeHandler(handler)
    if failed:
        raise failed[0]
    assert said_gone() == [
        f"the database file {db_path} was deleted while this process had it "
        "open: the process goes on with the deleted file, and jobs enqueued "
        "at that path from now on never reach it; restart the worker"]
