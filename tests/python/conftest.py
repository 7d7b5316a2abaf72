import fcntl
import gc
import os
import signal
import sqlite3
import subprocess
import sys
import urllib.parse
import uuid

# The bridge's test hooks are added at import only when this is set.
os.environ.setdefault("TOVRIN_TEST_HOOKS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# A shell without job control starts its background commands with SIGINT
# ignored (the test command runs one pytest per backend that way), and
# Python then leaves it ignored: Ctrl-C would reach neither the workers run
# here nor, since an ignored signal survives exec, the worker processes the
# tests start. Ctrl-C raises KeyboardInterrupt here as it does in a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

import pytest  # noqa: E402

import tovrin._tovrin as native  # noqa: E402


PG_URL = os.environ.get("TOVRIN_TEST_PG_URL")
REDIS_URL = os.environ.get("TOVRIN_TEST_REDIS_URL")
ALL_BACKENDS = ("sqlite", "postgres", "redis")


def selected_backends():
    """TOVRIN_TEST_BACKENDS (comma-separated, default all) names the
    backends this run covers, so that one pytest process per backend can
    run side by side. Tests that do not take `backend` run only in the run
    that covers SQLite."""
    text = os.environ.get("TOVRIN_TEST_BACKENDS", ",".join(ALL_BACKENDS))
    chosen = [b.strip() for b in text.split(",") if b.strip()]
    unknown = set(chosen) - set(ALL_BACKENDS)
    if unknown or not chosen:
        raise pytest.UsageError(
            f"TOVRIN_TEST_BACKENDS must name some of {', '.join(ALL_BACKENDS)}:"
            f" {text!r}")
    return chosen


def selected_shard():
    """TOVRIN_TEST_SHARD=I/N (0 <= I < N) keeps every Nth test of the run,
    starting at the Ith, so that N pytest processes on one backend share
    its tests; the cases of one test are spread over the processes."""
    text = os.environ.get("TOVRIN_TEST_SHARD", "0/1")
    index, _, count = text.partition("/")
    try:
        index, count = int(index), int(count)
    except ValueError:
        index = count = -1
    if not 0 <= index < count:
        raise pytest.UsageError(
            f"TOVRIN_TEST_SHARD must be I/N with 0 <= I < N: {text!r}")
    return index, count


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "sqlite_only: the test is about SQLite itself (its file, raw SQL on "
        "it); it does not run on PostgreSQL or Redis")
    config.addinivalue_line(
        "markers",
        "sql_only(reason): the test is about what only the SQL backends "
        "have; it does not run on Redis")
    config.addinivalue_line(
        "markers",
        "only_backends(*names): the test is about what only the named "
        "backends do (a PostgreSQL row lock, a Redis server setting)")
    config.tovrin_backends = selected_backends()
    config.tovrin_shard = selected_shard()


def pytest_generate_tests(metafunc):
    """Every test that builds its queue through `backend` runs on SQLite,
    PostgreSQL and Redis, unless it is about SQLite itself (marked
    `sqlite_only`, or reaching the file through the `db_path` or `sql`
    fixtures), about the SQL backends (marked `sql_only`) or about some
    named backends (marked `only_backends`)."""
    if "backend" not in metafunc.fixturenames:
        return
    node = metafunc.definition
    # A test that pairs each backend with cases of its own names them.
    for mark in node.iter_markers("parametrize"):
        names = mark.args[0]
        if "backend" in (names.split(",") if isinstance(names, str)
                         else names):
            return
    if (node.get_closest_marker("sqlite_only")
            or "db_path" in metafunc.fixturenames
            or "sql" in metafunc.fixturenames):
        values = ["sqlite"]
    elif node.get_closest_marker("sql_only"):
        values = ["sqlite", "postgres"]
    elif node.get_closest_marker("only_backends"):
        values = list(node.get_closest_marker("only_backends").args)
    else:
        values = list(ALL_BACKENDS)
    metafunc.parametrize("backend", values, indirect=True)


def pytest_collection_modifyitems(config, items):
    chosen = config.tovrin_backends
    keep, drop = [], []
    for item in items:
        params = getattr(item, "callspec", None)
        params = params.params if params else {}
        if "backend" in params:
            wanted = params["backend"] in chosen
        else:
            wanted = "sqlite" in chosen
        (keep if wanted else drop).append(item)
    index, count = config.tovrin_shard
    if count > 1:
        drop += [item for n, item in enumerate(keep) if n % count != index]
        keep = keep[index::count]
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


def drop_pg_schema(schema):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", PG_URL, "-c",
                    "SET client_min_messages TO warning; "
                    f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                   check=True, stdout=subprocess.DEVNULL)


def redis_url_with_db(url, db):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path=f"/{db}"))


def flush_redis_db(url):
    subprocess.run(["redis-cli", "-u", url, "FLUSHDB"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def redis_db_url():
    """A Redis database (1..15) this pytest process owns for its whole run,
    held by a lock file, so that runs side by side on one server never
    share one. Tests empty it before and after (one database holds one
    queue; pytest runs its tests one at a time)."""
    if not REDIS_URL:
        pytest.skip("TOVRIN_TEST_REDIS_URL not set")
    parts = urllib.parse.urlsplit(REDIS_URL)
    if parts.scheme != "redis":
        pytest.skip("the Redis tests need a redis:// URL")
    tag = f"{parts.hostname}-{parts.port}".replace("/", "_")
    for db in range(1, 16):
        lock = open(f"/tmp/tovrin-test-redis-{tag}-db{db}.lock", "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.close()
            continue
        try:
            yield redis_url_with_db(REDIS_URL, db)
        finally:
            lock.close()
        return
    pytest.fail("every Redis test database (1..15) is held by another run")


@pytest.fixture
def backend(request):
    return request.param


@pytest.fixture
def store(backend, tmp_path, request):
    """The options that open this test's database, fresh per test: a file
    under tmp_path on SQLite, a schema of its own on PostgreSQL (dropped
    after the test; skipped when TOVRIN_TEST_PG_URL is not set), an emptied
    database of its own on Redis (skipped when TOVRIN_TEST_REDIS_URL is not
    set)."""
    if backend == "sqlite":
        yield {"db_path": str(tmp_path / "q.db")}
        return
    if backend == "redis":
        url = request.getfixturevalue("redis_db_url")
        flush_redis_db(url)
        yield {"backend": "redis", "db_url": url}
        gc.collect()  # closes the connections of queues the test dropped
        flush_redis_db(url)
        return
    if not PG_URL:
        pytest.skip("TOVRIN_TEST_PG_URL not set")
    schema = "tovrin_py_" + uuid.uuid4().hex[:16]
    yield {"backend": "postgres", "db_url": PG_URL, "schema": schema}
    gc.collect()  # closes the pools of queues the test dropped
    drop_pg_schema(schema)


@pytest.fixture
def make_queue(store):
    """Builds a PyQueue on this test's database with extra options."""
    def make(**options):
        return native.PyQueue(**store, **options)
    return make


@pytest.fixture
def make_app_queue(store):
    """Builds a tovrin.Queue on this test's database with extra options."""
    import tovrin

    def make(**options):
        return tovrin.Queue(**store, **options)
    return make


@pytest.fixture
def queue(make_queue):
    return make_queue()


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "q.db")


@pytest.fixture
def sql(db_path):
    """Direct access to the queue's SQLite file, to stage states the
    Python API cannot reach (a running job, a stored contract floor)."""
    conn = sqlite3.connect(db_path, isolation_level=None)
    yield conn
    conn.close()


def set_floor(conn, text):
    conn.execute(
        "INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) "
        "VALUES ('contract:min_sdk', ?, 0)",
        (text,),
    )


@pytest.fixture
def heartbeat_every():
    """Sets how often this process's running workers renew their rows (in
    seconds); the default comes back after the test."""
    def set_interval(seconds):
        native.TEST_set_worker_heartbeat_ms(max(int(seconds * 1000), 1))
    yield set_interval
    native.TEST_set_worker_heartbeat_ms(0)


@pytest.fixture
def claims_far_ahead():
    """This process's workers claim ahead of their slots what these start
    within 10 s (not milliseconds), and keep what they claimed that long:
    jobs then wait in a pool behind a long one. The default comes back
    after the test."""
    native.TEST_set_claim_ahead_horizon_ms(10_000)
    yield
    native.TEST_set_claim_ahead_horizon_ms(0)


@pytest.fixture
def short_dead_window():
    """Other workers count a worker of this process dead 600 ms after its
    last heartbeat (and it stops claiming after half of that): a reaper is
    elected within a second, and a run that outlives the window must keep
    beating on its own. The default comes back after the test."""
    native.TEST_set_worker_dead_after_ms(600)
    yield
    native.TEST_set_worker_dead_after_ms(0)


@pytest.fixture
def own_redis(tmp_path):
    """Starts redis-servers of the test's own (extra configuration options
    as arguments), stopped after it."""
    import shutil
    from redis_server import RedisServer

    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    servers = []

    def start(*args):
        server = RedisServer(tmp_path, args)
        servers.append(server)
        server.start()
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def watch(own_redis, tmp_path):
    """A redis-server of the test's own with a Watch over its clients."""
    from redis_server import Watch

    w = Watch(own_redis(), str(tmp_path / "pings.log"))
    yield w
    w.close()
