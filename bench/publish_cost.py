"""What one topic publish costs while other topics have many log subscriptions.

Publishes to a topic with one log subscription (so each publish logs its
message) on two fresh stores, one without and one with N log subscriptions
(20,000 by default) on other topics, and prints the median cost of one
publish on each and their ratio: a publish should read its own topic's rows
only. Runs on temporary SQLite files and, when TOVRIN_TEST_PG_URL is set, on
throwaway schemas of that server.

Run from the source tree:
    /usr/bin/python3 bench/publish_cost.py [--subscriptions N] [--publishes N] [--rounds N]
"""
import argparse
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tovrin import _tovrin  # noqa: E402


def store_with(open_queue, others):
    """A fresh store whose topic "hot" has one log subscription, and
    `others` log subscriptions on other topics."""
    q = open_queue()
    q.register_subscription("hot", "reader", "task", mode="log")
    for i in range(others):
        q.register_subscription(f"other-{i}", "reader", "task", mode="log")
    q.publish("hot", b"warm-up")
    return q


def round_ms(q, publishes):
    """The mean cost of one publish over `publishes`, in ms."""
    start = time.perf_counter()
    for _ in range(publishes):
        q.publish("hot", b"x" * 64)
    return (time.perf_counter() - start) * 1000 / publishes


def measure(name, open_queue, args):
    # The rounds of the two stores take turns, each going first every
    # other time, so a load that comes and goes weighs on both alike.
    alone_q = store_with(open_queue, 0)
    crowded_q = store_with(open_queue, args.subscriptions)
    alone, crowded = [], []
    for i in range(args.rounds):
        turns = [(alone_q, alone), (crowded_q, crowded)]
        for q, costs in turns[::1 if i % 2 else -1]:
            costs.append(round_ms(q, args.publishes))
    a, c = statistics.median(alone), statistics.median(crowded)
    print(f"{name:10} alone {a:8.3f} ms   with {args.subscriptions} "
          f"elsewhere {c:8.3f} ms   ratio {c / a:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subscriptions", type=int, default=20_000)
    parser.add_argument("--publishes", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=11)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        files = iter(range(2))
        measure("sqlite", lambda: _tovrin.PyQueue(
            db_path=os.path.join(tmp, f"q{next(files)}.db")), args)

    url = os.environ.get("TOVRIN_TEST_PG_URL")
    if not url:
        print("postgres   skipped: TOVRIN_TEST_PG_URL not set")
        return
    schemas = []

    def open_pg():
        schemas.append("tovrin_bench_" + uuid.uuid4().hex[:12])
        return _tovrin.PyQueue(backend="postgres", db_url=url, schema=schemas[-1])
    try:
        measure("postgres", open_pg, args)
    finally:
        gc.collect()  # closes the pools before their schemas go
        for schema in schemas:
            subprocess.run(["psql", "-X", "-q", url, "-c",
                            "SET client_min_messages TO warning; "
                            f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                           check=True, stdout=subprocess.DEVNULL)

if __name__ == "__main__":
    main()
