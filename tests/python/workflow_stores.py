"""`flow_store`: the queue options of a fresh store on each backend, for
the workflow tests that must hold on every backend (the shared `store`
fixture); `set_created_at` stages a state the API cannot reach."""
import subprocess

import pytest

from conftest import PG_URL


def redis_cli(url, *args):
    out = subprocess.run(["redis-cli", "-u", url, *args],
                         check=True, capture_output=True, text=True)
    return out.stdout.split()


def psql(sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", PG_URL,
                    "-c", sql], check=True, stdout=subprocess.DEVNULL)


@pytest.fixture
def flow_store(store):
    return store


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
        url = store["db_url"]
        indexes = redis_cli(url, "--scan", "--pattern", "*wf:runs:*")
        for r in ids:
            [key] = redis_cli(url, "--scan", "--pattern", f"*wf:run:{r}")
            redis_cli(url, "HSET", key, "created_at", str(created_at))
            for index in indexes:
                redis_cli(url, "ZADD", index, "XX", str(created_at), r)
