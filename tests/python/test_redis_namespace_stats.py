"""The statistics of a namespace on Redis beside a large job of another.
Only a job's document tells its namespace, and the counts of a namespace
read every live and archived document whole: one completed 60 MB job of
the default namespace made the statistics of a namespace with no jobs at
all take 39 s, and held the server's other clients for seconds. Another
client PINGs the server every 20 ms all along: during each count none of
its PINGs waits more than half a second beyond what bounded work made it
wait in the same test, the count itself answers within as long, and the
server sends no payload for it. The test runs a redis-server of its own."""

import os
import time

import tovrin
import tovrin._tovrin as native
from worker_helpers import ended, run_until

LARGE = 60 << 20
# A count sends its numbers and reads a few hundred bytes of each job's
# document, never the payload (a document of about 216 MB here).
COUNTED_BYTES = 1 << 20
ZERO = {"pending": 0, "running": 0, "completed": 0, "failed": 0, "dead": 0,
        "cancelled": 0}


def test_counts_of_a_namespace_beside_a_large_job_of_another(watch):
    server = watch.server
    q = tovrin.Queue(backend="redis", db_url=server.url,
                     scheduler_poll_interval_ms=5)

    @q.task(name="carry")
    def carry(data):
        return len(data)

    watch.quiet()
    with watch.baseline():
        big = carry.delay(os.urandom(LARGE))
    run_until(q, ended(1), timeout=300)
    assert q.native.get_job(big.id).status == "complete"
    # Small archived jobs of the default namespace beside it, and jobs of
    # the counted namespace, live and archived.
    for _ in range(20):
        q.native.cancel_job(q.native.enqueue("carry", b"x").id)
    zz = native.PyQueue(backend="redis", db_url=server.url, namespace="zz")
    zz.enqueue("carry", b"x", queue="q1")
    zz.enqueue("carry", b"x", queue="q2")
    zz.cancel_job(zz.enqueue("carry", b"x", queue="q1").id)

    counts = {
        "stats": lambda: zz.stats(),
        "stats_by_queue": lambda: zz.stats_by_queue("q1"),
        "stats_by_queue default": lambda: zz.stats_by_queue("default"),
        "stats_all_queues": lambda: zz.stats_all_queues(),
    }
    took, answers = {}, {}
    for name, count in counts.items():
        with watch.step(name) as counted:
            started = time.monotonic()
            answers[name] = count()
            took[name] = time.monotonic() - started
        assert counted["sent"] < COUNTED_BYTES, (name, counted)
    watch.check()
    assert max(took.values()) < watch.bound(), (watch.bound(), took)

    assert answers == {
        "stats": {**ZERO, "pending": 2, "cancelled": 1},
        "stats_by_queue": {**ZERO, "pending": 1, "cancelled": 1},
        "stats_by_queue default": ZERO,
        "stats_all_queues": {"q1": {**ZERO, "pending": 1, "cancelled": 1},
                             "q2": {**ZERO, "pending": 1}},
    }
    assert q.native.stats() == {**ZERO, "pending": 2, "completed": 1,
                                "cancelled": 21}
