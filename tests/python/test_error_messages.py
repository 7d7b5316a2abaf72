"""Errors a new user meets first say what was expected and what was given."""

import os

import pytest

import tovrin
from tovrin.steps.errors import StepDivergedError, StepError, StepSleepSignal


def _register(q, **options):
    q.task(name="t", **options)(lambda: None)


@pytest.mark.parametrize("options,error,text", [
    # A str is iterable: its characters must not be taken for classes.
    ({"retry_on": "ConnectionError"}, TypeError,
     r"^retry_on must be an exception class or an iterable of them, got the "
     r"str 'ConnectionError'; pass the class itself"),
    ({"dont_retry_on": b"ValueError"}, TypeError,
     r"^dont_retry_on must be an exception class .*, got the bytes b'ValueError'"),
    ({"retry_on": ["ConnectionError"]}, TypeError,
     r"^retry_on must hold exception classes, got str 'ConnectionError'$"),
    ({"retry_on": 3}, TypeError,
     r"^retry_on must be an exception class or an iterable of them, got int 3$"),
    ({"retry_delays": 5}, TypeError,
     r"^retry_delays must be a sequence of numbers, got int 5$"),
    ({"retry_delays": [1, "2"]}, TypeError,
     r"^retry_delays must hold numbers of seconds, got str '2'$"),
    ({"retry_delays": b"12"}, TypeError,
     r"^retry_delays must be a sequence of numbers, not a bytes$"),
])
def test_task_options_name_the_expected_type_and_the_value(tmp_path, options,
                                                           error, text):
    q = tovrin.Queue(str(tmp_path / "q.db"))
    with pytest.raises(error, match=text):
        _register(q, **options)


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_a_database_directory_that_cannot_be_created_is_named_with_why(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0o500)
    path = locked / "sub" / "q.db"
    with pytest.raises(RuntimeError) as caught:
        tovrin.Queue(str(path))
    text = str(caught.value)
    assert "timed out" not in text
    assert f"cannot create directory {locked / 'sub'}" in text
    assert "Permission denied" in text


def test_a_database_directory_blocked_by_a_file_is_named_with_why(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(RuntimeError) as caught:
        tovrin.Queue(str(tmp_path / "file" / "q.db"))
    text = str(caught.value)
    assert "timed out" not in text
    assert f"cannot create directory {tmp_path / 'file'}" in text


def test_every_package_error_is_a_tovrin_error():
    assert issubclass(StepError, tovrin.TovrinError)
    assert issubclass(StepDivergedError, tovrin.TovrinError)
    for name in tovrin.exceptions.__all__:
        assert issubclass(getattr(tovrin.exceptions, name), tovrin.TovrinError)
    # The end of a sleeping attempt is no error: except Exception must miss it.
    assert not issubclass(StepSleepSignal, Exception)
