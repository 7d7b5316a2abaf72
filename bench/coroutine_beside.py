"""What a registered coroutine task costs a worker running plain jobs only.

Runs N no-op plain jobs on a fresh SQLite file with a worker whose registry
is the plain task alone ("plain") or the plain task and one coroutine task
("mixed"), at claim batch 1 with PyQueue's poll interval (tovrin.Queue with
scheduler_batch_size=1, what PyQueue does by default) and at tovrin.Queue's
own defaults. The four are run in turn, round after round, so a shared
machine's load falls on each alike; each round prints jobs/s (claim to
completion) and the worker's CPU per job, and the end the median of each
and the mixed/plain ratios. The CPU per job moves far less with the
machine's load than the rate does. A worker with a coroutine task also
starts an event loop (importing asyncio) once, some tens of ms of CPU
whatever the jobs: each round runs one job on each worker too, and "net"
is the CPU per job beyond that start.

    /usr/bin/python3 bench/coroutine_beside.py [--jobs N] [--rounds R]
        [--only "batch 1"|defaults]
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import worker_throughput as wt  # noqa: E402

# (label, claim batch, poll interval): 0 leaves each to the queue's default.
SETTINGS = [("batch 1", 1, 0), ("defaults", 0, 0)]
REGISTRIES = ["plain", "mixed"]


def one_run(jobs, batch, poll_ms, registry):
    args = argparse.Namespace(jobs=jobs, kind="sync", batch=batch,
                              poll_ms=poll_ms, threads=1, concurrency=100,
                              processes=1, registry=registry)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.db")
        completed, ran, span, _, _, archived, cpu = wt.measure(
            args, path, wt.sql_span(lambda sql: wt.sqlite_row(path, sql)))
    if not completed == ran == archived == jobs:
        sys.exit("not every job completed exactly once")
    rate = completed / span if span > 0 else float("inf")
    return rate, cpu * 1e6 / completed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=[s[0] for s in SETTINGS])
    args = parser.parse_args()
    settings = [s for s in SETTINGS if args.only in (None, s[0])]
    rates = {}
    cpus = {}
    for r in range(args.rounds):
        for label, batch, poll_ms in settings:
            # Which registry goes first alternates from round to round.
            order = REGISTRIES if r % 2 == 0 else REGISTRIES[::-1]
            for registry in order:
                rate, cpu = one_run(args.jobs, batch, poll_ms, registry)
                _, start = one_run(1, batch, poll_ms, registry)
                net = cpu - start / args.jobs
                rates.setdefault((label, registry), []).append(rate)
                cpus.setdefault((label, registry), []).append(net)
                print(f"round {r + 1} {label:8} {registry:5}: "
                      f"{rate:8,.0f} jobs/s, {cpu:6.1f} us CPU/job, "
                      f"net {net:6.1f} (start {start / 1000:.0f} ms)",
                      flush=True)
    print(f"\n{args.jobs} no-op plain jobs on SQLite, one task thread, "
          f"medians of {args.rounds} runs (load {os.getloadavg()[0]:.1f}):")
    for label, _, _ in settings:
        plain_rate = statistics.median(rates[(label, "plain")])
        mixed_rate = statistics.median(rates[(label, "mixed")])
        plain_cpu = statistics.median(cpus[(label, "plain")])
        mixed_cpu = statistics.median(cpus[(label, "mixed")])
        ratios = sorted(m / p for m, p in zip(rates[(label, "mixed")],
                                              rates[(label, "plain")]))
        print(f"  {label:8}: plain {plain_rate:8,.0f} jobs/s "
              f"{plain_cpu:6.1f} us/job net; mixed {mixed_rate:8,.0f} jobs/s "
              f"{mixed_cpu:6.1f} us/job net; mixed/plain rate "
              f"{mixed_rate / plain_rate:.2f} (per round "
              f"{ratios[0]:.2f}..{ratios[-1]:.2f}), net CPU "
              f"{mixed_cpu / plain_cpu:.2f}")


if __name__ == "__main__":
    main()
