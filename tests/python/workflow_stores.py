"""`flow_store`: the queue options of a fresh store on SQLite, PostgreSQL
and Redis, for the workflow tests that must hold on every backend. Redis
uses a database of its own on the shared server, emptied around each test;
`redis_cli` runs a command on it (to stage states the API cannot reach)."""
import gc
import os
import subprocess
import urllib.parse
import uuid

import pytest

from conftest import PG_URL, drop_pg_schema

REDIS_URL = os.environ.get("TOVRIN_TEST_REDIS_URL")
REDIS_DB = 5


def redis_db_url():
    parts = urllib.parse.urlsplit(REDIS_URL)
    return urllib.parse.urlunsplit(parts._replace(path=f"/{REDIS_DB}"))


def redis_cli(*args):
    out = subprocess.run(["redis-cli", "-u", redis_db_url(), *args],
                         check=True, capture_output=True, text=True)
    return out.stdout.split()


def psql(sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", PG_URL,
                    "-c", sql], check=True, stdout=subprocess.DEVNULL)


@pytest.fixture(params=["sqlite", "postgres", "redis"])
def flow_store(request, tmp_path):
    kind = request.param
    if kind == "sqlite":
        yield {"db_path": str(tmp_path / "q.db")}
    elif kind == "postgres":
        if not PG_URL:
            pytest.skip("TOVRIN_TEST_PG_URL not set")
        schema = "tovrin_py_" + uuid.uuid4().hex[:16]
        yield {"backend": "postgres", "db_url": PG_URL, "schema": schema}
        gc.collect()
        drop_pg_schema(schema)
    else:
        if not REDIS_URL:
            pytest.skip("TOVRIN_TEST_REDIS_URL not set")
        redis_cli("FLUSHDB")
        yield {"backend": "redis", "db_url": redis_db_url()}
        gc.collect()
        redis_cli("FLUSHDB")


def set_created_at(store, run_ids, created_at):
    """Stamps the runs' created_at directly in the store."""
    ids = list(run_ids)
    if "db_path" in store:
        import sqlite3
        conn = sqlite3.connect(store["db_path"], isolation_level=None)
        conn.executemany("UPDATE workflow_runs SET created_at = ? WHERE id = ?",
                         [(created_at, r) for r in ids])
        conn.close()
    elif store["backend"] == "postgres":
        quoted = ", ".join(f"'{r}'" for r in ids)  # uuids made by the queue
        psql(f'UPDATE "{store["schema"]}".workflow_runs SET created_at = '
             f"{int(created_at)} WHERE id IN ({quoted})")
    else:
        indexes = redis_cli("--scan", "--pattern", "*wf:runs:*")
        for r in ids:
            [key] = redis_cli("--scan", "--pattern", f"*wf:run:{r}")
            redis_cli("HSET", key, "created_at", str(created_at))
            for index in indexes:
                redis_cli("ZADD", index, "XX", str(created_at), r)
