"""A large job on Redis beside the paths that only judge it or change its
fields: the maintenance sweeps, the dependency and unique checks, its
progress, its retry and its completion never send its payload back and
forth. Each test runs a redis-server of its own, so the server's traffic
and command counters are the test's alone."""

import os
import threading

import pytest

import tovrin
import tovrin._tovrin as native
from tovrin import context
from worker_helpers import ended, eventually, run_until


def calls(server, command):
    """How many times the server ran `command` since its stats were reset."""
    stats = server.cli("INFO", "commandstats")
    for line in stats.splitlines():
        if line.startswith(f"cmdstat_{command}:"):
            return int(line.split("calls=")[1].split(",")[0])
    return 0


def document_size(server, job_id):
    return int(server.cli("STRLEN", f"tovrin:job:{job_id}") or 0) or int(
        server.cli("STRLEN", f"tovrin:archived:{job_id}"))


def test_sweeps_never_read_the_payload_of_a_large_job(own_redis):
    # The timed-out sweep read every Running job's whole document on every
    # turn, and the expiry sweep every Pending one's: a large job held the
    # scheduler's thread for as long, turn after turn.
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5, scheduler_reap_interval=1)
    started, release = threading.Event(), threading.Event()

    @q.task(name="hold")
    def hold(data):
        started.set()
        release.wait(120)
        return len(data)

    running = hold.delay(os.urandom(600_000))
    waiting = q.native.enqueue("hold", os.urandom(600_000),
                               delay_seconds=3600, expires=7200)
    document = document_size(server, waiting.id)
    measured = {}

    def measure():
        try:
            if not started.wait(90):
                return
            server.cli("CONFIG", "RESETSTAT")
            # Each turn walks the Running and the Pending jobs.
            if eventually(lambda: calls(server, "smembers") >= 30,
                          timeout=90):
                measured["out"] = server.info("stats",
                                              "total_net_output_bytes")
        finally:
            release.set()

    watcher = threading.Thread(target=measure)
    watcher.start()
    run_until(q, ended(1), timeout=120)
    watcher.join()
    assert q.result(running.id) == 600_000
    assert "out" in measured, "the sweeps did not turn ten times"
    # Ten turns sent each document at least ten times; their ends (some
    # 70 kB a look) come to less than one.
    assert measured["out"] < 2 * document, (measured["out"], document)


def test_unique_and_dependency_checks_leave_a_large_payload_where_it_is(
        own_redis):
    # A unique enqueue whose holder was large moved the holder's whole
    # document through a script, holding every client of the server; a
    # dependency check read the dependency's whole document. The script
    # time is compared with the same enqueue over a small holder, the least
    # of a few rounds leaving out a busy machine's pauses.
    server = own_redis()
    q = native.PyQueue(backend="redis", db_url=server.url)
    large = q.enqueue("big", os.urandom(8_000_000), unique_key="large")
    small = q.enqueue("big", b"x", unique_key="small")
    document = document_size(server, large.id)

    def script_usec(key):
        server.cli("CONFIG", "RESETSTAT")
        assert q.enqueue("big", b"", unique_key=key).id == (
            large.id if key == "large" else small.id)
        stats = server.cli("INFO", "commandstats")
        return sum(int(line.split("usec=")[1].split(",")[0])
                   for line in stats.splitlines()
                   if line.startswith(("cmdstat_evalsha:", "cmdstat_eval:")))

    rounds = [(script_usec("large"), script_usec("small")) for _ in range(3)]
    least_large = min(r[0] for r in rounds)
    least_small = min(r[1] for r in rounds)
    assert least_large < 10 * least_small + 5_000, rounds

    def sent_by(call):
        before = server.info("stats", "total_net_output_bytes")
        answer = call()
        return answer, server.info("stats", "total_net_output_bytes") - before

    # The holder comes back as the large job without its payload, which
    # stays in the server; a batch item over it is refused just the same.
    holder, sent = sent_by(
        lambda: q.enqueue("big", b"", unique_key="large"))
    assert sent < document / 4, (sent, document)
    assert (holder.id, holder.status, holder.payload_bytes) == (
        large.id, "pending", b"")

    def batch_over_the_large_holder():
        with pytest.raises(RuntimeError, match=f"held by live job {large.id}"):
            q.enqueue_batch(["big", "big"], [b"", b""],
                            unique_keys=[None, "large"])

    _, sent = sent_by(batch_over_the_large_holder)
    assert sent < document / 4, (sent, document)

    dependent, sent = sent_by(
        lambda: q.enqueue("small", b"", depends_on=[large.id]))
    assert sent < document / 4, (sent, document)
    assert q.get_job(dependent.id).status == "pending"


def test_progress_retry_and_completion_do_not_send_a_large_payload_back(
        own_redis):
    # Each progress write and each retry sent the whole document twice (the
    # text read, to compare, and the new one), and the completion sent the
    # archived document: seconds for a large job, past a stop's deadline.
    server = own_redis()
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)
    tries = []

    @q.task(name="flaky", max_retries=1, retry_delays=[0])
    def flaky(data):
        tries.append(1)
        context.report_progress(10 * len(tries))
        if len(tries) == 1:
            raise RuntimeError("first try fails")
        return len(data)

    job = flaky.delay(os.urandom(600_000))
    document = document_size(server, job.id)
    before = server.info("stats", "total_net_input_bytes")
    run_until(q, ended(1), timeout=120)
    sent = server.info("stats", "total_net_input_bytes") - before
    assert len(tries) == 2
    assert q.result(job.id) == 600_000
    assert sent < document / 4, (sent, document)
