"""Jobs/s of worker processes running no-op tasks on a fresh database: a
SQLite file, a throwaway schema of the PostgreSQL server named by --db-url
(default: $TOVRIN_TEST_PG_URL), dropped afterwards, or the Redis database
named by --db-url (default: $TOVRIN_TEST_REDIS_URL), which must be empty
and is emptied afterwards (a Redis database holds one queue).

The worker registers both no-op tasks, a plain function and a coroutine,
whichever kind it runs; --registry plain registers only the plain one
(a plain worker beside a mixed one shows what a registered coroutine task
costs plain jobs).

The jobs are enqueued in one batch by a separate process first, so the
workers' peak RSS is their own. The rate runs from the first claim to the
last completion (the jobs' own started and completed instants). Each
worker process counts the tasks it ran; their sum must equal the jobs
completed, which must equal the jobs enqueued (each job ran once). The
CPU time the worker processes spent in their runs is printed per job too:
on a shared machine it moves far less with the load than the rate does.

--batch 0 leaves the claim batch to tovrin.Queue's default, and
--poll-ms 0 the poll interval to PyQueue's (the bench's own is 5 ms).
bench/coroutine_beside.py runs the plain and mixed registries side by side.

--pool prefork runs the jobs in --children prefork children (importing
this file's CHILD_TASKS); their runs are not counted, so only the store's
count of completed jobs is checked then.

    /usr/bin/python3 bench/worker_throughput.py [--jobs N] [--kind sync|async]
        [--batch B] [--threads T] [--backend sqlite|postgres|redis]
        [--processes P] [--db-url URL] [--registry mixed|plain]
        [--poll-ms MS] [--pool threads|prefork] [--children C]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import tovrin  # noqa: E402


RAN = [0]  # tasks run by this process


def _child_noop_sync():
    RAN[0] += 1


async def _child_noop_async():
    RAN[0] += 1


# What a prefork child runs (its app_path is "worker_throughput:CHILD_TASKS").
CHILD_TASKS = {"noop_sync": _child_noop_sync, "noop_async": _child_noop_async}


def store_options(path):
    """PyQueue options for a --path: a SQLite file, "pg:<schema>" or
    "redis:" (the database of $BENCH_REDIS_URL)."""
    if path.startswith("pg:"):
        return {"backend": "postgres", "db_url": os.environ["BENCH_PG_URL"],
                "schema": path[3:]}
    if path == "redis:":
        return {"backend": "redis", "db_url": os.environ["BENCH_REDIS_URL"]}
    return {"db_path": path}


def make_queue(path, batch, registry="mixed", poll_ms=5, workers=None):
    options = store_options(path)
    if batch > 0:
        options["scheduler_batch_size"] = batch
    if poll_ms > 0:
        options["scheduler_poll_interval_ms"] = poll_ms
    if workers is None:
        workers = int(os.environ.get("BENCH_WORKERS", "0"))
    queue = tovrin.Queue(**options, workers=workers)

    @queue.task(name="noop_sync")
    def noop_sync():
        RAN[0] += 1

    if registry == "mixed":
        @queue.task(name="noop_async")
        async def noop_async():
            RAN[0] += 1

    return queue


def enqueue(path, kind, jobs, batch):
    queue = make_queue(path, batch)
    name = f"noop_{kind}"
    payload = queue._serialize_payload(name, (), {})
    chunk = 50_000
    for start in range(0, jobs, chunk):
        n = min(chunk, jobs - start)
        queue.native.enqueue_batch([name] * n, [payload] * n)


def run(path, jobs, batch, threads, concurrency, registry, poll_ms,
        pool="threads", children=4):
    prefork = pool == "prefork"
    queue = make_queue(path, batch, registry, poll_ms,
                       children if prefork else None)
    done = threading.Event()

    def idle():
        # Two indexed probes of the live table; stats() would count the
        # whole archive on every poll of every worker process. On Redis it
        # is the other way round: stats() is a few set sizes, while a
        # listing reads and sorts every document of its status.
        native = queue.native
        if path == "redis:":
            stats = native.stats()
            return stats["pending"] == 0 and stats["running"] == 0
        return not native.list_jobs(status="pending", limit=1) and \
            not native.list_jobs(status="running", limit=1)

    def watch():
        # The store is probed only once this process has run nothing for a
        # whole poll: while tasks run, the watcher costs a counter read, so
        # it does not compete with the worker for the store and the GIL.
        seen = -1
        while not done.is_set():
            ran = RAN[0]
            if ran == seen and idle():
                queue.native.request_shutdown()
                return
            seen = ran
            done.wait(0.05)

    def cpu_now():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    watcher = threading.Thread(target=watch)
    cpu_start = cpu_now()
    started = time.monotonic()
    watcher.start()
    try:
        if prefork:
            queue.run_worker(pool="prefork",
                             app_path="worker_throughput:CHILD_TASKS")
        else:
            queue.run_worker(threads=threads, async_concurrency=concurrency)
    finally:
        done.set()
        watcher.join()
    wall = time.monotonic() - started
    cpu = cpu_now() - cpu_start
    stats = queue.native.stats()
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return wall, stats, peak_mb, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=50_000)
    parser.add_argument("--kind", choices=["sync", "async"], default="sync")
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--poll-ms", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--concurrency", type=int, default=100)
    parser.add_argument("--role", default="main")
    parser.add_argument("--path")
    parser.add_argument("--backend", choices=["sqlite", "postgres", "redis"],
                        default="sqlite")
    parser.add_argument("--processes", type=int, default=1)
    parser.add_argument("--db-url")
    parser.add_argument("--registry", choices=["mixed", "plain"],
                        default="mixed")
    parser.add_argument("--pool", choices=["threads", "prefork"],
                        default="threads")
    parser.add_argument("--children", type=int, default=4)
    args = parser.parse_args()
    if args.kind == "async" and args.registry == "plain":
        parser.error("--registry plain runs sync jobs only")

    if args.role == "enqueue":
        enqueue(args.path, args.kind, args.jobs, args.batch)
        return
    if args.role == "worker":
        wall, stats, peak_mb, cpu = run(args.path, args.jobs, args.batch,
                                        args.threads, args.concurrency,
                                        args.registry, args.poll_ms,
                                        args.pool, args.children)
        # The children's runs are theirs: the store's count stands for them.
        ran = stats["completed"] if args.pool == "prefork" else RAN[0]
        print(f"{stats['completed']} {wall:.6f} {peak_mb:.1f} {ran} {cpu:.6f}")
        return

    if args.backend == "postgres":
        url = args.db_url or os.environ.get("TOVRIN_TEST_PG_URL")
        if not url:
            sys.exit("--backend postgres needs --db-url or TOVRIN_TEST_PG_URL")
        os.environ["BENCH_PG_URL"] = url
        schema = "tovrin_bench_" + uuid.uuid4().hex[:12]
        try:
            measured = measure(args, "pg:" + schema,
                               sql_span(lambda sql: psql(url, schema, sql)))
        finally:
            psql(url, None, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    elif args.backend == "redis":
        url = args.db_url or os.environ.get("TOVRIN_TEST_REDIS_URL")
        if not url:
            sys.exit("--backend redis needs --db-url or TOVRIN_TEST_REDIS_URL")
        if redis_cli(url, "DBSIZE") != "0":
            sys.exit(f"the Redis database of {url} is not empty; name an "
                     "empty one with --db-url redis://host:port/N")
        os.environ["BENCH_REDIS_URL"] = url
        try:
            measured = measure(args, "redis:", redis_span)
        finally:
            redis_cli(url, "FLUSHDB")
    else:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench.db")
            measured = measure(args, path,
                               sql_span(lambda sql: sqlite_row(path, sql)))
    completed, ran, span, wall, peak_mb, archived, cpu = measured
    slots = (f"prefork {args.children} children" if args.pool == "prefork"
             else f"threads {args.threads}")
    print(f"{args.backend}, {args.processes} worker process(es), {args.kind} "
          f"no-op, batch {args.batch or 'default'}, {slots}, "
          f"{args.registry} registry: "
          f"{completed} jobs ({archived} archived complete, {ran} task runs), "
          f"{completed / span:,.0f} jobs/s (claim to completion {span:.2f} s; "
          f"slowest worker run {wall:.2f} s), peak RSS {peak_mb:.1f} MB, "
          f"worker CPU {cpu * 1e6 / max(completed, 1):.1f} us/job")
    if not completed == ran == archived == args.jobs:
        sys.exit("not every job completed exactly once")


def sqlite_row(path, sql):
    import sqlite3
    db = sqlite3.connect(path)
    try:
        return db.execute(sql).fetchone()
    finally:
        db.close()


def redis_cli(url, *command):
    return subprocess.run(["redis-cli", "-u", url, *command], check=True,
                          capture_output=True, text=True).stdout.strip()


def redis_span(path):
    """First start, last completion and the number of archived completed
    jobs, read from the archive's pages."""
    queue = tovrin._tovrin.PyQueue(**store_options(path))
    first = last = None
    archived = 0
    after = None
    while True:
        page, after = queue.list_archived_after(limit=10_000, after=after)
        for job in page:
            if job.status != "complete":
                continue
            archived += 1
            if job.started_at is not None:
                first = job.started_at if first is None else min(first, job.started_at)
            if job.completed_at is not None:
                last = job.completed_at if last is None else max(last, job.completed_at)
        if after is None:
            break
    return first, last, archived


def sql_span(row):
    """First start, last completion (from the jobs themselves) and the
    number of archived completed jobs, by SQL."""
    def span(path):
        first, last = row(
            "SELECT MIN(s), MAX(c) FROM (SELECT started_at s, completed_at c"
            " FROM jobs UNION ALL SELECT started_at, completed_at"
            " FROM archived_jobs) AS t")
        (archived,) = row("SELECT COUNT(*) FROM archived_jobs WHERE status = 2")
        return first, last, archived
    return span


def psql(url, schema, sql):
    """One row of `sql` (run in `schema`) as ints, or None for no output."""
    if schema is not None:
        sql = f'SET search_path TO "{schema}"; {sql}'
    out = subprocess.run(["psql", "-X", "-q", "-At", "-F", " ", url, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    line = out.strip().splitlines()[-1] if out.strip() else ""
    return tuple(int(v) if v else None for v in line.split(" ")) if line else None


def measure(args, path, span_of):
    common = ["--jobs", str(args.jobs), "--kind", args.kind,
              "--batch", str(args.batch), "--path", path]
    subprocess.run([sys.executable, __file__, "--role", "enqueue", *common],
                   check=True)
    # Prefork children import this file from its folder.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [ROOT, os.path.dirname(os.path.abspath(__file__))]))
    workers = [subprocess.Popen(
        [sys.executable, __file__, "--role", "worker", *common,
         "--threads", str(args.threads),
         "--concurrency", str(args.concurrency),
         "--registry", args.registry, "--poll-ms", str(args.poll_ms),
         "--pool", args.pool, "--children", str(args.children)],
        stdout=subprocess.PIPE, text=True, env=env)
        for _ in range(args.processes)]
    completed = ran = 0
    wall = peak_mb = cpu = 0.0
    for proc in workers:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            sys.exit(f"a worker failed with status {proc.returncode}")
        c, w, p, r, u = out.split()
        completed = max(completed, int(c))  # stats are queue-wide
        ran += int(r)
        wall = max(wall, float(w))
        peak_mb = max(peak_mb, float(p))
        cpu += float(u)  # CPU of every worker process's run
    # First claim to last completion, from the archived jobs themselves.
    first, last, archived = span_of(path)
    span = (last - first) / 1000 if first is not None and last else wall
    return completed, ran, span, wall, peak_mb, archived, cpu


if __name__ == "__main__":
    main()
