"""The text signature in each doc string, as Python reads it, with the
parameters and defaults that the binder takes; binding errors name the
method."""
import inspect

import pytest

import tovrin._tovrin as native

SIGNATURES = {
    "get_setting": "(key)",
    "set_setting_if": "(key, expected, value)",
    "list_periodic": "()",
    "register_periodic": "(name, task_name, cron_expr, args=None, kwargs=None, "
                         "queue='default', timezone=None)",
    "pause_periodic": "(name)",
    "list_archived_after": "(limit=50, after=None)",
    "dry_run_retention": "(retention=None)",
    "publish": "(topic, payload, idempotency_key=None, metadata=None, notes=None, "
               "priority=None, delay_seconds=None, max_retries=None, timeout=None, "
               "expires=None, result_ttl=None)",
    "register_subscription": "(topic, subscription_name, task_name, queue='default', "
                             "durable=True, owner_worker_id=None, priority=None, "
                             "max_retries=None, timeout_ms=None, mode='fanout')",
    "lease_topic_messages": "(topic, subscription_name, limit, visibility_ms)",
    "ack_message": "(topic, subscription_name, message_id, lease_token=None)",
    "nack_message": "(topic, subscription_name, message_id, lease_token=None)",
    "reap_ephemeral_subscriptions": "(worker_id=None)",
    "dead_letters_by_task": "(task_name, limit=10, offset=0)",
    "replay_job": "(job_id)",
    "acquire_lock": "(lock_name, owner_id, ttl_ms=30000)",
    "query_task_logs": "(task_name=None, level=None, since_seconds=3600, limit=100)",
    "write_task_log": "(job_id, task_name, level, message, extra=None)",
    "list_workers": "()",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signature(queue, name, signature):
    assert str(inspect.signature(getattr(queue, name))) == signature


@pytest.mark.parametrize("call, message", [
    (lambda q: q.get_setting(), "PyQueue.get_setting() missing 1 required positional argument: 'key'"),
    (lambda q: q.acquire_lock("a", "b", ttl=1), "PyQueue.acquire_lock() got an unexpected keyword argument 'ttl'"),
])
def test_binding_errors_name_the_method(queue, call, message):
    with pytest.raises(TypeError) as err:
        call(queue)
    assert str(err.value) == message
