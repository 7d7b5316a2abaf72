"""A publisher process for the racing-publish tests: it opens its own queue
on the test's store, waits at the barrier with the other racers and then
publishes the same idempotency keys they do."""

import tovrin._tovrin as native


def publish_keys(store, topic, keys, barrier):
    queue = native.PyQueue(**store)
    barrier.wait()
    for key in keys:
        queue.publish(topic, key.encode(), idempotency_key=key)
