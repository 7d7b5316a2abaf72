import datetime
import time
import zoneinfo

import pytest

FIELDS = ("expected 6 or 7 fields (seconds minutes hours day-of-month month "
          "day-of-week [year]), got ")


def next_nine_oclock(after_ms, zone, hour=9):
    """09:00:00 (or `hour` o'clock) wall time in `zone`, strictly after
    `after_ms`."""
    tz = zoneinfo.ZoneInfo(zone)
    now = datetime.datetime.fromtimestamp(after_ms / 1000, tz)
    day = now.date()
    while True:
        at = datetime.datetime.combine(day, datetime.time(hour), tz)
        if at.timestamp() * 1000 > after_ms:
            return int(at.timestamp()) * 1000
        day += datetime.timedelta(days=1)


def test_list_shape_and_order_of_keys(queue, sql):
    assert queue.list_periodic() == []
    queue.register_periodic("hourly", "task", "0 0 * * * *", b"\x00",
                            queue="q", timezone="Europe/Paris")
    sql.execute("UPDATE periodic_tasks SET last_run = 10")
    [entry] = queue.list_periodic()
    assert list(entry) == ["name", "task_name", "cron_expr", "queue",
                           "enabled", "last_run", "next_run", "timezone"]
    next_run = entry.pop("next_run")
    assert next_run % 3600000 == 0  # Paris is a whole number of hours off UTC
    assert entry == {"name": "hourly", "task_name": "task",
                     "cron_expr": "0 0 * * * *", "queue": "q",
                     "enabled": True, "last_run": 10,
                     "timezone": "Europe/Paris"}


def test_register_defaults_and_first_run(queue):
    before = int(time.time() * 1000)
    queue.register_periodic(name="s", task_name="t", cron_expr="* * * * * *")
    [entry] = queue.list_periodic()
    assert (entry["queue"], entry["enabled"], entry["last_run"],
            entry["timezone"]) == ("default", True, None, None)
    assert before < entry["next_run"] <= int(time.time() * 1000) + 1000


@pytest.mark.parametrize("zone", [None, "America/New_York", "Asia/Kolkata"])
def test_next_run_is_computed_in_the_task_zone(queue, zone):
    before = int(time.time() * 1000)
    queue.register_periodic("nine", "t", "0 0 9 * * *", timezone=zone)
    after = int(time.time() * 1000)
    [entry] = queue.list_periodic()
    zone = zone or "UTC"
    assert entry["next_run"] in {next_nine_oclock(before, zone),
                                 next_nine_oclock(after, zone)}


def test_a_registration_without_a_zone_keeps_the_stored_one_on_postgres_only(
        queue, store):
    """PostgreSQL keeps the stored zone (the schedule is unchanged while its
    expression is, and a new expression runs in that zone); SQLite and
    Redis set UTC, a changed schedule."""
    kept = store.get("backend") == "postgres"
    queue.register_periodic("nine", "t", "0 0 9 * * *", timezone="Asia/Tokyo")
    [zoned] = queue.list_periodic()
    for hour in (9, 10):
        before = int(time.time() * 1000)
        queue.register_periodic("nine", "t", f"0 0 {hour} * * *")
        after = int(time.time() * 1000)
        [entry] = queue.list_periodic()
        zone = "Asia/Tokyo" if kept else "UTC"
        assert entry["timezone"] == (zone if kept else None), hour
        if kept and hour == 9:
            assert entry["next_run"] == zoned["next_run"]
        else:
            assert entry["next_run"] in {next_nine_oclock(before, zone, hour),
                                         next_nine_oclock(after, zone, hour)}


@pytest.mark.parametrize("expr, tz, message", [
    ("* * * * *", None,
     "config error: invalid cron expression '* * * * *': " + FIELDS + "5"),
    ("0 61 * * * *", "UTC",
     "config error: invalid cron expression '0 61 * * * *': "
     "minutes: value 61 out of range 0-59"),
    # The zone is checked before the expression.
    ("not cron", "Nowhere/City", "config error: invalid timezone 'Nowhere/City'"),
    ("0 0 0 1 1 * 2020", None,
     "config error: no next run time for '0 0 0 1 1 * 2020'"),
])
def test_bad_schedules_store_nothing(queue, expr, tz, message):
    queue.register_periodic("kept", "t", "@daily")
    listed = queue.list_periodic()
    with pytest.raises(ValueError) as err:
        queue.register_periodic("new", "t", expr, timezone=tz)
    assert str(err.value) == message
    with pytest.raises(ValueError):
        queue.register_periodic("kept", "t", expr, timezone=tz)
    assert queue.list_periodic() == listed


def test_payloads_are_stored_unchanged(queue, sql):
    queue.register_periodic("none", "t", "@daily")
    queue.register_periodic("empty", "t", "@daily", args=b"", kwargs=bytearray())
    queue.register_periodic("ints", "t", "@daily", [1, 255], b"k")
    rows = dict((name, (args, kwargs)) for name, args, kwargs in sql.execute(
        "SELECT name, args, kwargs FROM periodic_tasks"))
    assert rows == {"none": (None, None), "empty": (b"", b""),
                    "ints": (b"\x01\xff", b"k")}


@pytest.mark.parametrize("kwargs, fragment", [
    ({"args": "text"}, "Can't extract `str` to `Vec`"),
    ({"queue": None}, "queue"),
    ({"timezone": 3}, "timezone"),
])
def test_argument_types(queue, kwargs, fragment):
    with pytest.raises(TypeError) as err:
        queue.register_periodic("s", "t", "@daily", **kwargs)
    text = str(err.value) + "".join(getattr(err.value, "__notes__", []))
    assert fragment in text
    assert queue.list_periodic() == []


def test_register_again_replaces_and_re_enables(queue):
    queue.register_periodic("s", "t", "@daily", queue="a")
    assert queue.pause_periodic("s") is True
    queue.register_periodic("s", "t2", "@hourly", queue="b")
    [entry] = queue.list_periodic()
    assert (entry["task_name"], entry["cron_expr"], entry["queue"],
            entry["enabled"]) == ("t2", "@hourly", "b", True)


def test_registering_an_unchanged_schedule_keeps_its_due_time(queue):
    """Every process registers its schedules at start: one that comes after
    a due time no check has fired yet (no worker runs here) must leave it
    due, while a changed schedule takes effect at once."""
    queue.register_periodic("s", "t", "* * * * * *")
    [entry] = queue.list_periodic()
    due = entry["next_run"]
    while time.time() * 1000 <= due:  # until the due time has passed
        time.sleep(max(due / 1000 - time.time(), 0) + 0.001)
    queue.register_periodic("s", "t", "* * * * * *")
    [entry] = queue.list_periodic()
    assert (entry["next_run"], entry["last_run"]) == (due, None)
    queue.register_periodic("s", "t", "*/2 * * * * *")
    [entry] = queue.list_periodic()
    assert entry["next_run"] > due and entry["next_run"] % 2000 == 0


def test_pause_resume_delete(queue):
    queue.register_periodic("s", "task", "0 0 0 1 1 * 2150")
    [entry] = queue.list_periodic()
    first_run = entry["next_run"]
    assert queue.pause_periodic("s") is True
    [entry] = queue.list_periodic()
    assert (entry["enabled"], entry["next_run"]) == (False, first_run)
    assert queue.resume_periodic("s") is True
    [entry] = queue.list_periodic()
    assert (entry["enabled"], entry["next_run"]) == (True, first_run)
    assert queue.delete_periodic("s") is True
    assert queue.delete_periodic("s") is False
    assert queue.list_periodic() == []


@pytest.mark.parametrize("method", ["pause_periodic", "resume_periodic",
                                    "delete_periodic"])
def test_unknown_name_is_false(queue, method):
    assert getattr(queue, method)("missing") is False
