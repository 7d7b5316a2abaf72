import subprocess

import pytest


def test_round_trip_and_missing_keys(queue):
    assert queue.get_setting("k") is None
    assert queue.list_settings() == {}
    queue.set_setting("k", "")
    assert queue.get_setting("k") == ""  # empty, not unset
    queue.set_setting("k", "v2")
    queue.set_setting("other", " spaced ")
    assert queue.list_settings() == {"k": "v2", "other": " spaced "}
    assert queue.delete_setting("k") is True
    assert queue.delete_setting("k") is False
    assert queue.get_setting("k") is None


def test_set_setting_if_compares_and_sets(queue):
    assert queue.set_setting_if("k", "old", "new") is False  # unset
    assert queue.set_setting_if("k", None, "first") is True
    assert queue.set_setting_if("k", None, "second") is False
    assert queue.set_setting_if("k", "old", "new") is False  # holds "first"
    assert queue.get_setting("k") == "first"
    assert queue.set_setting_if("k", "first", "new") is True
    assert queue.get_setting("k") == "new"


def test_reserved_keys_are_ordinary(queue):
    queue.set_setting("contract:min_sdk", "1")
    assert queue.list_settings() == {"contract:min_sdk": "1"}
    assert queue.delete_setting("contract:min_sdk") is True


@pytest.mark.parametrize("call", [
    lambda q: q.get_setting(1),
    lambda q: q.set_setting("k", None),
    lambda q: q.set_setting_if("k", 3, "v"),
])
def test_non_text_arguments_are_type_errors(queue, call):
    with pytest.raises(TypeError):
        call(queue)
    assert queue.list_settings() == {}


def store_raw_setting(store, key, value):
    """Writes a setting whose key or value is not UTF-8, as another client
    of the store may."""
    if "db_path" in store:
        import sqlite3
        conn = sqlite3.connect(store["db_path"], isolation_level=None)
        conn.execute("INSERT INTO dashboard_settings (key, value, updated_at) "
                     "VALUES (CAST(? AS TEXT), CAST(? AS TEXT), 0)",
                     (key, value))
        conn.close()
    else:
        subprocess.run(["redis-cli", "-u", store["db_url"], "HSET",
                        "tovrin:dashboard:settings", key, value],
                       check=True, stdout=subprocess.DEVNULL)


@pytest.mark.only_backends("sqlite", "redis")  # PostgreSQL text is UTF-8
@pytest.mark.parametrize("key,value", [
    (b"k\xff", b"v"), (b"k", b"v\xff"), (b"\xfe", b"\xff")],
    ids=["key", "value", "both"])
def test_a_setting_that_is_not_utf8_fails_the_listing_cleanly(
        store, make_queue, key, value):
    queue = make_queue()
    queue.set_setting("fine", "yes")
    store_raw_setting(store, key, value)
    with pytest.raises(UnicodeDecodeError):
        queue.list_settings()
    assert queue.get_setting("fine") == "yes"
