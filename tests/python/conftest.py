import gc
import os
import sqlite3
import subprocess
import sys
import uuid

# The bridge's test hooks are added at import only when this is set.
os.environ.setdefault("TOVRIN_TEST_HOOKS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import pytest  # noqa: E402

import tovrin._tovrin as native  # noqa: E402


PG_URL = os.environ.get("TOVRIN_TEST_PG_URL")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "sqlite_only: the test is about SQLite itself (its file, raw SQL on "
        "it); it does not run on PostgreSQL")


def pytest_generate_tests(metafunc):
    """Every test that builds its queue through `backend` runs on SQLite and
    on PostgreSQL, unless it is about SQLite itself: marked `sqlite_only`,
    or reaching the file through the `db_path` or `sql` fixtures."""
    if "backend" not in metafunc.fixturenames:
        return
    sqlite_only = (metafunc.definition.get_closest_marker("sqlite_only")
                   or "db_path" in metafunc.fixturenames
                   or "sql" in metafunc.fixturenames)
    metafunc.parametrize("backend",
                         ["sqlite"] if sqlite_only else ["sqlite", "postgres"],
                         indirect=True)


def drop_pg_schema(schema):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", PG_URL, "-c",
                    "SET client_min_messages TO warning; "
                    f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                   check=True, stdout=subprocess.DEVNULL)


@pytest.fixture
def backend(request):
    return request.param


@pytest.fixture
def store(backend, tmp_path):
    """The options that open this test's database, fresh per test: a file
    under tmp_path on SQLite, a schema of its own on PostgreSQL (dropped
    after the test; skipped when TOVRIN_TEST_PG_URL is not set)."""
    if backend == "sqlite":
        yield {"db_path": str(tmp_path / "q.db")}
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
