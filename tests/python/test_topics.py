import json
import math
import pickle

import pytest


def log_rows(sql, topic):
    return sql.execute("SELECT notes, expires_at, created_at FROM topic_messages "
                       "WHERE topic = ?", (topic,)).fetchall()


def test_publish_without_subscribers_or_declaration_stores_nothing(queue, sql):
    assert queue.publish("t", b"x") == []
    assert log_rows(sql, "t") == []
    assert queue.stats()["pending"] == 0


def test_fanout_and_log_subscription(queue, sql):
    queue.register_subscription("t", "fan", "task_f", queue="qf", priority=4,
                                max_retries=2, timeout_ms=9000)
    queue.register_subscription("t", "log", "task_l", mode="log")
    [job] = queue.publish("t", bytearray(b"p"), metadata="m",
                          notes='{"topic":"x","a":1}')
    assert (job.task_name, job.queue, job.priority, job.max_retries,
            job.timeout_ms, job.metadata) == ("task_f", "qf", 4, 2, 9000, "m")
    assert job.notes == '{"a":1,"subscription":"fan","topic":"t"}'
    [(notes, expires_at, _)] = log_rows(sql, "t")
    assert (notes, expires_at) == ('{"topic":"x","a":1}', None)
    [job2] = queue.publish("t", [1, 2], priority=9, timeout=5)
    assert (job2.priority, job2.timeout_ms, job2.payload_bytes) == (9, 5000, b"\x01\x02")
    assert job2.notes == '{"subscription":"fan","topic":"t"}'


def test_idempotent_publish_returns_the_first_jobs(queue):
    queue.register_subscription("ab", "c", "t")
    queue.register_subscription("a", "bc", "t")
    first = queue.publish("ab", b"", idempotency_key="k")
    again = queue.publish("ab", b"", idempotency_key="k")
    assert [j.id for j in again] == [j.id for j in first]
    other = queue.publish("a", b"", idempotency_key="k")
    assert first[0].unique_key == "k::2:1:abc"
    assert other[0].unique_key == "k::1:2:abc"
    assert len(queue.publish("ab", b"")) == 1  # no key: a new job


@pytest.mark.parametrize("log_via", ["subscription", "declaration"])
def test_repeated_idempotent_publish_appends_its_message_once(queue, sql, log_via):
    queue.register_subscription("t", "fan", "task")
    if log_via == "subscription":
        queue.register_subscription("t", "log", "task_l", mode="log")
    else:
        queue.declare_topic("t", "log")
    first = queue.publish("t", b"p", idempotency_key="k")
    again = queue.publish("t", b"p", idempotency_key="k")
    assert [j.id for j in again] == [j.id for j in first]
    assert len(log_rows(sql, "t")) == 1
    queue.publish("t", b"p", idempotency_key="k2")  # another key, another message
    assert len(log_rows(sql, "t")) == 2
    # Once the key's jobs are no longer live, the key publishes anew.
    assert queue.cancel_job(first[0].id) is True
    [renewed] = queue.publish("t", b"p", idempotency_key="k")
    assert renewed.id != first[0].id
    assert len(log_rows(sql, "t")) == 3


def test_declared_log_topic_retention(queue, sql):
    queue.declare_topic("d", "log", retention_ms=60000)
    queue.declare_topic("d", "log", retention_ms=120000)  # replaces
    assert queue.publish("d", b"x") == []
    [(_, expires_at, created_at)] = log_rows(sql, "d")
    # The expiry is reckoned when the publish starts and the row stamped
    # when it is written, a few milliseconds later at most.
    assert 120000 - 1000 < expires_at - created_at <= 120000
    [(name, mode, retention, _)] = queue.list_declared_topics()
    assert (name, mode, retention) == ("d", "log", 120000)


def test_paused_subscription_gets_no_job(queue):
    queue.register_subscription("t", "s", "task")
    assert queue.set_subscription_active("t", "s", False) is True
    assert queue.publish("t", b"") == []
    assert queue.list_subscriptions("t") == []
    assert queue.list_subscriptions() == [("t", "s", "task", "default", False, True)]
    assert queue.set_subscription_active("t", "s", True) is True
    assert len(queue.publish("t", b"")) == 1
    assert queue.unsubscribe("t", "s") is True
    assert queue.unsubscribe("t", "s") is False
    assert queue.set_subscription_active("t", "s", True) is False


def test_read_with_cursor(queue, backend):
    queue.register_subscription("t", "r", "task", mode="log")
    for i in range(3):
        queue.publish("t", bytes([i]), metadata=f"m{i}")
    msgs = queue.read_topic_messages("t", "r", 2)
    assert [m[1] for m in msgs] == [b"\x00", b"\x01"]
    assert msgs[0][2:4] == ("m0", None)
    assert queue.ack_topic_cursor("t", "r", msgs[1][0]) is True
    assert queue.ack_topic_cursor("t", "r", msgs[0][0]) is False  # monotonic
    # Text that is no message id would stand the reader past unread
    # messages (every id sorts below "zzz"): refused, the cursor unchanged.
    # Ids are UUIDs on the SQL backends and stream ids ("<ms>-<seq>") on
    # Redis, where an id past the stream's end is refused as well.
    if backend == "redis":
        bad_ids = (msgs[1][0].split("-")[0], msgs[1][0] + "x",
                   "99999999999999-0")
    else:
        bad_ids = (msgs[1][0].upper(), msgs[1][0] + "0")
    for bad in ("zzz", "", *bad_ids):
        with pytest.raises(ValueError, match="^config error: invalid cursor: "):
            queue.ack_topic_cursor("t", "r", bad)
    assert [m[1] for m in queue.read_topic_messages("t", "r", 10)] == [b"\x02"]
    [(topic, sub, cursor, lag, _)] = queue.topic_log_stats()
    assert (topic, sub, cursor, lag) == ("t", "r", msgs[1][0], 1)


def test_lease_ack_nack(queue):
    queue.register_subscription("t", "w", "task", mode="log")
    queue.publish("t", b"a")
    queue.publish("t", b"b")
    leased = queue.lease_topic_messages("t", "w", 10, 60000)
    assert [m[1] for m in leased] == [b"a", b"b"]
    assert queue.lease_topic_messages("t", "w", 10, 60000) == []
    a_id, b_id = leased[0][0], leased[1][0]
    assert queue.ack_message("t", "w", a_id) is True
    assert queue.ack_message("t", "w", a_id) is False
    assert queue.nack_message("t", "w", a_id) is False
    assert queue.nack_message("t", "w", b_id) is True
    assert [m[0] for m in queue.lease_topic_messages("t", "w", 10, 60000)] == [b_id]
    assert queue.ack_message("t", "other", b_id) is False


def test_backlog_stats(queue):
    queue.register_subscription("t", "s", "task", queue="q")
    queue.publish("t", b"")
    [row] = queue.topic_backlog_stats()
    assert row[:9] == ("t", "s", "task", "q", True, True, 1, 0, 0)
    assert isinstance(row[9], int)


@pytest.mark.parametrize("kwargs, message", [
    ({"delay_seconds": math.nan}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": math.inf}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": -1}, "delay_seconds must be a finite non-negative number"),
    ({"delay_seconds": 1e300}, "delay_seconds too large, would overflow"),
    ({"delay_seconds": -1, "expires": -1},
     "delay_seconds must be a finite non-negative number"),
    ({"expires": -1}, "expires must be a finite non-negative number"),
    ({"expires": 1e300}, "expires too large, would overflow"),
    ({"expires": 5, "delay_seconds": 5}, "expires must be later than delay_seconds"),
    ({"result_ttl": 2**62}, "result_ttl too large, would overflow"),
    ({"result_ttl": -1}, "result_ttl must be non-negative"),
    ({"timeout": 2**62}, "timeout too large, would overflow"),
    ({"timeout": -5}, "timeout must be non-negative"),
    ({"notes": "plain text"}, None),
    ({"notes": "[1]"}, None),
])
def test_publish_argument_checks(queue, sql, kwargs, message):
    queue.register_subscription("t", "s", "task")
    queue.register_subscription("t", "l", "task", mode="log")
    with pytest.raises(ValueError) as err:
        queue.publish("t", b"", **kwargs)
    if message is None:
        assert str(err.value).startswith("config error: ")
    else:
        assert str(err.value) == message
    assert log_rows(sql, "t") == [] and queue.stats()["pending"] == 0


def test_publish_delay_edges(queue):
    queue.register_subscription("t", "s", "task")
    [job] = queue.publish("t", b"", delay_seconds=-0.0)
    assert job.scheduled_at <= job.created_at + 1
    with pytest.raises(TypeError):
        queue.publish("t", "text payload")


@pytest.mark.parametrize("mode", ["Log", "FANOUT", ""])
def test_unknown_mode(queue, mode):
    expected = f"unknown subscription mode '{mode}' (expected 'fanout' or 'log')"
    with pytest.raises(ValueError) as err:
        queue.register_subscription("t", "s", "task", mode=mode)
    assert str(err.value) == expected
    with pytest.raises(ValueError) as err:
        queue.declare_topic("t", mode)
    assert str(err.value) == expected
    assert queue.list_subscriptions() == [] and queue.list_declared_topics() == []


def test_registration_and_declaration_errors(queue):
    with pytest.raises(ValueError, match=r"^an ephemeral subscription \(durable=false\) "
                       r"requires owner_worker_id$"):
        queue.register_subscription("t", "s", "task", durable=False, mode="Bad")
    with pytest.raises(TypeError):
        queue.register_subscription("t", "s", "task", queue=None)
    with pytest.raises(RuntimeError) as err:
        queue.declare_topic("t", "fanout")
    assert str(err.value) == (
        'config error: only "log" topics are declarable, got Fanout')
    with pytest.raises(RuntimeError) as err:
        queue.declare_topic("t", "log", retention_ms=-1)
    assert str(err.value) == "config error: topic retention_ms must be non-negative"


def test_reap_ephemeral_subscriptions(queue, sql):
    queue.register_subscription("t", "eph", "task", durable=False,
                                owner_worker_id="gone")
    sql.execute("UPDATE topic_subscriptions SET created_at = 0")
    sql.execute("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w', ?)",
                (2**62,))
    assert queue.acquire_lock("tovrin:reaper", "leader") is True
    assert queue.reap_ephemeral_subscriptions("follower") == 0
    assert len(queue.list_subscriptions()) == 1
    assert queue.reap_ephemeral_subscriptions() == 1
    assert queue.list_subscriptions() == []


# ---- cursor bounds, racing publishers, lease tokens, lease arguments -------

def past_the_end(backend):
    """The largest cursor text each backend's ids allow."""
    if backend == "redis":
        return "18446744073709551615-18446744073709551615"
    return "ffffffff-ffff-ffff-ffff-ffffffffffff"


def test_a_cursor_past_the_last_message_is_refused(queue, backend):
    queue.register_subscription("t", "r", "task", mode="log")
    far = past_the_end(backend)
    refused = f"config error: invalid cursor: {far} is past the last message of topic 't'"
    with pytest.raises(ValueError) as err:  # no message yet
        queue.ack_topic_cursor("t", "r", far)
    assert str(err.value) == refused
    queue.publish("t", b"a")
    with pytest.raises(ValueError) as err:
        queue.ack_topic_cursor("t", "r", far)
    assert str(err.value) == refused
    [(a_id, *_)] = queue.read_topic_messages("t", "r", 10)
    assert queue.ack_topic_cursor("t", "r", a_id) is True
    # The refused reader stopped nobody: the topic still takes publishes.
    queue.publish("t", b"b")
    assert [m[1] for m in queue.read_topic_messages("t", "r", 10)] == [b"b"]


def test_racing_idempotent_publishes_log_each_key_once(queue, store):
    import multiprocessing
    topic, racers = "orders", 8
    keys = [f"k{i}" for i in range(20)]
    queue.register_subscription(topic, "fan1", "task")
    queue.register_subscription(topic, "fan2", "task")
    queue.register_subscription(topic, "log", "task", mode="log")
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(racers)
    from topic_racers import publish_keys
    procs = [ctx.Process(target=publish_keys, args=(store, topic, keys, barrier))
             for _ in range(racers)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(120)
    assert [p.exitcode for p in procs] == [0] * racers
    assert queue.stats()["pending"] == 2 * len(keys)
    logged = queue.read_topic_messages(topic, "log", 1000)
    assert sorted(m[1] for m in logged) == sorted(k.encode() for k in keys)


def test_a_late_answer_does_not_reach_another_consumers_lease(queue):
    from prefork_helpers import wait_for
    queue.register_subscription("t", "w", "task", mode="log")
    queue.publish("t", b"m", metadata="md")
    [a] = queue.lease_topic_messages("t", "w", 1, 1)  # consumer A, runs out at once
    # The lease grows by a named token only: it is still the 5-tuple.
    msg_id, payload, metadata, notes, created_at = a
    assert (payload, metadata, notes, len(a)) == (b"m", "md", None, 5)
    assert a == (msg_id, b"m", "md", None, created_at)
    assert isinstance(a.lease_token, str) and a.lease_token
    leased = []
    assert wait_for(lambda: leased.extend(
        queue.lease_topic_messages("t", "w", 1, 60000)) or leased)
    [b] = leased  # consumer B holds it for a minute
    assert b.lease_token != a.lease_token
    assert pickle.loads(pickle.dumps(b)).lease_token == b.lease_token
    # A's late answers name a lease that is no longer A's: refused.
    assert queue.nack_message("t", "w", msg_id, lease_token=a.lease_token) is False
    assert queue.ack_message("t", "w", msg_id, lease_token=a.lease_token) is False
    assert queue.nack_message("t", "w", msg_id, lease_token="no-such-lease") is False
    assert queue.lease_topic_messages("t", "w", 1, 60000) == []  # C gets nothing
    # B's own answer is taken; a released lease takes no further answer.
    assert queue.nack_message("t", "w", msg_id, lease_token=b.lease_token) is True
    assert queue.ack_message("t", "w", msg_id, lease_token=b.lease_token) is False
    [c] = queue.lease_topic_messages("t", "w", 1, 60000)
    assert queue.ack_message("t", "w", msg_id, lease_token=c.lease_token) is True
    assert queue.lease_topic_messages("t", "w", 1, 1) == []
    # Messages read by cursor carry no lease.
    queue.register_subscription("t", "r", "task", mode="log")
    [read] = queue.read_topic_messages("t", "r", 1)
    assert type(read) is tuple


def test_a_lease_of_zero_runs_out_at_once_and_a_negative_one_is_refused(queue):
    queue.register_subscription("t", "w", "task", mode="log")
    queue.publish("t", b"m")
    with pytest.raises(ValueError) as err:
        queue.lease_topic_messages("t", "w", 1, -5)
    assert str(err.value) == "visibility_ms must be non-negative"
    [first] = queue.lease_topic_messages("t", "w", 1, 0)
    [again] = queue.lease_topic_messages("t", "w", 1, 0)
    assert again == first and again[1] == b"m"
    # The second lease took the message over: only its answer counts.
    assert again.lease_token != first.lease_token
    assert queue.ack_message("t", "w", first[0], lease_token=first.lease_token) is False
    assert queue.ack_message("t", "w", again[0], lease_token=again.lease_token) is True
    assert queue.lease_topic_messages("t", "w", 1, 0) == []


@pytest.mark.parametrize("limit", [10**15, 2**63 - 1])
def test_a_lease_limit_is_an_upper_bound_however_large(queue, limit):
    queue.register_subscription("t", "w", "task", mode="log")
    for p in (b"a", b"b"):
        queue.publish("t", p)
    assert [m[1] for m in queue.lease_topic_messages("t", "w", limit, 60000)] == [b"a", b"b"]
    assert queue.lease_topic_messages("t", "w", limit, 60000) == []
    with pytest.raises(OverflowError):
        queue.lease_topic_messages("t", "w", 2**63, 60000)
