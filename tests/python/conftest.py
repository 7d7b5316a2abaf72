import os
import sqlite3
import sys

# The bridge's test hooks are added at import only when this is set.
os.environ.setdefault("TOVRIN_TEST_HOOKS", "1")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import pytest  # noqa: E402

import tovrin._tovrin as native  # noqa: E402


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "q.db")


@pytest.fixture
def queue(db_path):
    return native.PyQueue(db_path)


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
