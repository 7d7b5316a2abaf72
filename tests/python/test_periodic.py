import pytest


def add_schedule(sql, name, *, enabled=1, next_run=5000, last_run=None,
                 timezone=None, queue="default"):
    sql.execute(
        "INSERT INTO periodic_tasks (name, task_name, cron_expr, args, queue, "
        "enabled, last_run, next_run, timezone) "
        "VALUES (?, 'task', '0 * * * * *', x'00', ?, ?, ?, ?, ?)",
        (name, queue, enabled, last_run, next_run, timezone))


def test_list_shape_and_order_of_keys(queue, sql):
    assert queue.list_periodic() == []
    add_schedule(sql, "hourly", timezone="Europe/Paris", last_run=10,
                 queue="q")
    [entry] = queue.list_periodic()
    assert list(entry) == ["name", "task_name", "cron_expr", "queue",
                           "enabled", "last_run", "next_run", "timezone"]
    assert entry == {"name": "hourly", "task_name": "task",
                     "cron_expr": "0 * * * * *", "queue": "q",
                     "enabled": True, "last_run": 10, "next_run": 5000,
                     "timezone": "Europe/Paris"}


def test_pause_resume_delete(queue, sql):
    add_schedule(sql, "s", next_run=7777)
    assert queue.pause_periodic("s") is True
    [entry] = queue.list_periodic()
    assert (entry["enabled"], entry["next_run"]) == (False, 7777)
    assert queue.resume_periodic("s") is True
    [entry] = queue.list_periodic()
    assert (entry["enabled"], entry["next_run"]) == (True, 7777)
    assert queue.delete_periodic("s") is True
    assert queue.delete_periodic("s") is False
    assert queue.list_periodic() == []


@pytest.mark.parametrize("method", ["pause_periodic", "resume_periodic",
                                    "delete_periodic"])
def test_unknown_name_is_false(queue, method):
    assert getattr(queue, method)("missing") is False
