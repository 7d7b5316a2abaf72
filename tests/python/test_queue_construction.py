import os

import pytest

import tovrin._tovrin as native
from conftest import set_floor


def test_repr_reports_resolved_workers(db_path):
    q = native.PyQueue(db_path, workers=3)
    assert repr(q) == f"PyQueue(db_path='{db_path}', workers=3)"
    auto = native.PyQueue(db_path)
    assert repr(auto) == f"PyQueue(db_path='{db_path}', workers={os.cpu_count()})"


def test_default_path_opens_under_dot_tovrin(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    q = native.PyQueue()
    assert q.is_migrated()
    assert (tmp_path / ".tovrin" / "tovrin.db").exists()


@pytest.mark.parametrize("kwargs,message", [
    ({"result_ttl": -1, "dlq_auto_retry_max": -1}, "result_ttl must be non-negative"),
    ({"dlq_auto_retry_delay": -1}, "dlq_auto_retry_delay must be non-negative"),
    ({"dlq_auto_retry_max": -1}, "dlq_auto_retry_max must be non-negative"),
    ({"result_ttl": 9223372036854776}, "result_ttl too large, would overflow"),
    ({"dlq_auto_retry_delay": 9223372036854776},
     "dlq_auto_retry_delay too large, would overflow"),
    ({"retention": {"jobs": 1}}, "unknown retention table 'jobs'"),
    ({"retention": {"jobs": -1}}, "retention windows must be non-negative"),
    ({"retention": {"task_logs": 2**62}},
     "retention window too large, would overflow"),
    ({"backend": "SQLite"},
     "Unknown backend: 'SQLite'. Available backends: sqlite, postgres, redis."),
    ({"backend": "redis"}, "db_url is required for redis backend"),
    ({"backend": "postgresql"}, "db_url is required for postgres backend"),
    ({"backend": "postgres", "db_url": "postgresql://x", "pool_size": 0},
     "max_size must be positive"),
])
def test_option_errors(db_path, kwargs, message):
    with pytest.raises(ValueError) as info:
        native.PyQueue(db_path, **kwargs)
    assert str(info.value) == message


PRIVATE_DB = ("config error: db_path names an in-memory or temporary SQLite "
              "database, which every pooled connection would open as a "
              "separate, empty database; use a temporary file instead (e.g. "
              "one in tempfile.mkdtemp())")


@pytest.mark.parametrize("path", [
    ":memory:", "", "file::memory:?cache=shared", "file:q.db?mode=memory",
    "sqlite://:memory:",
])
def test_databases_each_connection_would_open_alone_are_refused(
        tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        native.PyQueue(path)
    assert str(info.value) == PRIVATE_DB
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["q.db\0garbage", "sub\0dir/q.db"])
def test_db_path_with_an_embedded_null_byte_is_refused(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        native.PyQueue(name)
    assert str(info.value) == "config error: embedded null byte in db_path"
    assert list(tmp_path.iterdir()) == []  # neither "q.db" nor "sub"


@pytest.mark.parametrize("url", [
    "postgresql://user:s3cr3t-pw@db.example:5432/app",
    "postgres://user:s3cr3t-pw@db.example/app",
    "redis://:s3cr3t-pw@cache.example:6379/0",
    "rediss://user:s3cr3t-pw@cache.example:6380",
    "mysql://user:s3cr3t-pw@db.example/app",
    # Pasted with white space around it: still a URL, not a file name.
    " postgresql://u:s3cr3t-pw@h/db",
    "redis://:s3cr3t-pw@cache.example:6379/0\n",
    "\t postgres://u:s3cr3t-pw@h/db ",
])
def test_a_server_url_given_as_db_path_is_refused(tmp_path, monkeypatch, url):
    import tovrin

    monkeypatch.chdir(tmp_path)
    for make in (native.PyQueue, tovrin.Queue):
        with pytest.raises(ValueError) as info:
            make(url)
        text = str(info.value)
        scheme = url.strip().split("://")[0]
        assert text == (
            f"config error: db_path is a {scheme}:// URL, not a SQLite "
            "database file; to use a server, pass backend=\"postgres\" or "
            "backend=\"redis\" and the URL as db_url=")
        assert "s3cr3t" not in text
    assert list(tmp_path.iterdir()) == []  # no file named after the URL


def test_file_uri_paths_open(tmp_path):
    q = native.PyQueue(f"file:{tmp_path}/q.db?mode=rwc")
    q.enqueue("t", b"x")
    assert native.PyQueue(f"sqlite://{tmp_path}/q.db").stats()["pending"] == 1


@pytest.mark.parametrize("kwargs", [
    {"result_ttl": 0, "dlq_auto_retry_max": 0, "scheduler_batch_size": 0},
    {"result_ttl": 9223372036854775, "retention": {}},
    {"retention": {"task_logs": 86400, "archived_jobs": 1}},
    {"default_retry": -1, "default_timeout": -1, "default_priority": -1},
    {"db_url": "ignored", "schema": "bad name!", "pool_size": 0},
])
def test_accepted_options(db_path, kwargs):
    native.PyQueue(db_path, **kwargs)


@pytest.mark.parametrize("kwargs,exc,param", [
    ({"db_path": object()}, TypeError, "db_path"),
    ({"default_retry": 2**31}, OverflowError, "default_retry"),
    ({"workers": -1}, OverflowError, "workers"),
    ({"retention": {"task_logs": "x"}}, TypeError, "retention"),
    ({"retention": []}, TypeError, "retention"),
    ({"auto_migrate": 1}, TypeError, "auto_migrate"),
])
def test_conversion_errors(kwargs, exc, param):
    with pytest.raises(exc) as info:
        native.PyQueue(**kwargs)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_backend_open_failure_is_runtime_error(tmp_path):
    # Opening proves the server, so an unreachable one refuses the open
    # with its own error text.
    with pytest.raises(RuntimeError,
                       match=r"^config error: Redis connection error: "):
        native.PyQueue(backend="redis", db_url="redis://127.0.0.1:1")


@pytest.mark.parametrize("form", ["{}", "{}/", "sqlite://{}"])
def test_a_directory_given_as_db_path_is_named(tmp_path, form):
    # A failure to open, as a server that refuses is: RuntimeError.
    path = form.format(tmp_path)
    with pytest.raises(RuntimeError) as info:
        native.PyQueue(path)
    assert str(info.value) == (
        f"config error: db_path '{path.removeprefix('sqlite://')}'"
        " is a directory, not a SQLite database file; name a file in it, such "
        f"as '{tmp_path}/tovrin.db'")
    assert list(tmp_path.iterdir()) == []


def test_unmigrated_sqlite_then_migrate(db_path):
    q = native.PyQueue(db_path, auto_migrate=False)
    assert q.is_migrated() is False
    report = q.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs",
                            "schemaless"]
    assert report["applied"] and report["schemaless"] is False
    assert q.is_migrated() is True
    again = q.migrate()
    assert again["applied"] == [] and again["archived_jobs"] == 0


def test_a_current_sqlite_store_opens_beside_a_writer(db_path):
    """A queue opened on a migrated store with nothing due for the archive
    writes nothing, so it opens while another connection holds the write
    lock (a worker's long write): it waited for the lock, then failed."""
    import sqlite3

    q = native.PyQueue(db_path)
    job = q.enqueue("t", b"x")
    writer = sqlite3.connect(db_path, isolation_level=None)
    try:
        writer.execute("BEGIN IMMEDIATE")
        other = native.PyQueue(db_path)
        assert other.get_job(job.id).status == "pending"
    finally:
        writer.execute("ROLLBACK")
        writer.close()


def test_floor_above_two_refuses_to_open(db_path, queue, sql):
    set_floor(sql, "3")
    assert queue.min_contract() == 3
    expected = ("storage requires contract 3, but this build speaks contract "
                "2:          upgrade this process, or lower the floor from one "
                "that is already current")
    with pytest.raises(RuntimeError) as info:
        native.PyQueue(db_path)
    assert str(info.value) == expected
    with pytest.raises(RuntimeError, match="storage requires contract 3"):
        queue.migrate()


@pytest.mark.parametrize("stored,level", [(" +2 ", 2), ("1", 1), ("0", 0)])
def test_floor_readings_that_open(db_path, queue, sql, stored, level):
    set_floor(sql, stored)
    assert native.PyQueue(db_path).min_contract() == level


@pytest.mark.parametrize("stored", ["2.0", "-1", "x", ""])
def test_floor_that_is_not_a_level(db_path, queue, sql, stored):
    set_floor(sql, stored)
    expected = ('config error: contract:min_sdk holds "%s", which is not a '
                'contract level;              set it to a whole number to '
                'repair the floor' % stored)
    for call in (lambda: native.PyQueue(db_path), queue.min_contract):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == expected


def test_set_min_contract(queue, sql):
    assert queue.min_contract() == 2
    queue.set_min_contract(2)
    row = sql.execute("SELECT value FROM dashboard_settings "
                      "WHERE key = 'contract:min_sdk'").fetchone()
    assert row == ("2",)
    with pytest.raises(ValueError, match=r"^config error: cannot require "
                       r"contract 3: this build speaks contract 2, so"):
        queue.set_min_contract(3)
    with pytest.raises(ValueError, match=r"^config error: cannot require "
                       r"contract 1: 2 is the oldest level any build speaks"):
        queue.set_min_contract(1)
    with pytest.raises(OverflowError):
        queue.set_min_contract(2**32)
    assert queue.min_contract() == 2


def test_a_redis_server_that_does_not_answer_is_an_outage_not_a_config_error():
    # A listener that takes the connection and never replies: the open
    # fails within the reply bound, names the server and may be retried.
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    port = server.getsockname()[1]
    native.TEST_set_redis_reply_bound_ms(300)
    try:
        with pytest.raises(RuntimeError) as info:
            native.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{port}/0")
    finally:
        native.TEST_set_redis_reply_bound_ms(0)
        server.close()
    assert str(info.value).startswith(
        f"redis error: 127.0.0.1:{port} while opening the queue: no reply "
        "from the server within 300 ms"), str(info.value)
    assert info.value.tovrin_transient is True


@pytest.mark.parametrize("make,said", [
    (lambda tmp: "/proc/1/tovrin.db", "unable to open database file"),
    (lambda tmp: (tmp / "notes.db").write_text("not a database") and
     str(tmp / "notes.db"), "file is not a database"),
])
def test_a_sqlite_file_that_cannot_be_opened_is_named(tmp_path, make, said):
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as info:
        native.PyQueue(path)
    assert str(info.value).endswith(f"{said} (db_path '{path}')"), \
        str(info.value)
