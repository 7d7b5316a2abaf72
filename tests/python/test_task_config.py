"""PyTaskConfig: a mutable record whose constructor and setters convert
types and nothing else; content is judged only when a worker reads it."""
import pytest

import tovrin._tovrin as native

PyTaskConfig = native.PyTaskConfig

OPTIONAL = [
    "rate_limit", "circuit_breaker_threshold", "circuit_breaker_window",
    "circuit_breaker_cooldown", "retry_delays", "max_retry_delay",
    "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task",
    "retry_budget", "on_excess",
]


def test_defaults_from_a_name_alone():
    c = PyTaskConfig("t")
    assert (c.name, c.max_retries, c.retry_backoff, c.timeout, c.priority,
            c.queue) == ("t", 3, 1.0, 300, 0, "default")
    assert type(c.retry_backoff) is float
    for option in OPTIONAL:
        assert getattr(c, option) is None, option


def test_every_option_positional_and_read_back():
    values = ["t", 5, 0.5, 60, -2, "10/s", "q", 4, 30, 90, [1.0, 2.0], 120,
              8, 2, 0.5, 6, "5/m", "drop"]
    c = PyTaskConfig(*values)
    names = ["name", "max_retries", "retry_backoff", "timeout", "priority",
             "rate_limit", "queue", "circuit_breaker_threshold",
             "circuit_breaker_window", "circuit_breaker_cooldown",
             "retry_delays", "max_retry_delay", "max_concurrent",
             "circuit_breaker_half_open_probes",
             "circuit_breaker_half_open_success_rate",
             "max_in_flight_per_task", "retry_budget", "on_excess"]
    assert [getattr(c, n) for n in names] == values


def test_content_is_not_judged_at_construction():
    c = PyTaskConfig("t", rate_limit="fast", on_excess="sometimes",
                     max_concurrent=-1, retry_budget="",
                     circuit_breaker_half_open_success_rate=float("nan"))
    assert c.rate_limit == "fast"
    assert c.on_excess == "sometimes"


def test_integer_widths():
    with pytest.raises(OverflowError,
                       match="out of range integral type conversion attempted") as e:
        PyTaskConfig("t", max_retries=2**31)
    assert e.value.__notes__ == ["while processing 'max_retries'"]
    assert PyTaskConfig("t", max_retries=-2**31).max_retries == -2**31
    assert PyTaskConfig("t", timeout=2**40).timeout == 2**40
    with pytest.raises(OverflowError):
        PyTaskConfig("t", timeout=2**63)
    with pytest.raises(OverflowError):
        PyTaskConfig("t", circuit_breaker_threshold=-2**31 - 1)


@pytest.mark.parametrize("kwargs,exc,note", [
    ({"max_retries": 1.0}, TypeError, "max_retries"),
    ({"max_retries": "3"}, TypeError, "max_retries"),
    ({"retry_backoff": "1.0"}, TypeError, "retry_backoff"),
    ({"queue": 5}, TypeError, "queue"),
    ({"queue": None}, TypeError, "queue"),
    ({"rate_limit": 100}, TypeError, "rate_limit"),
    ({"retry_delays": "1,2"}, TypeError, "retry_delays"),
    ({"retry_delays": [1, "x"]}, TypeError, "retry_delays"),
    ({"retry_delays": 5}, TypeError, "retry_delays"),
    ({"max_concurrent": 2**31}, OverflowError, "max_concurrent"),
    ({"max_retry_delay": 2.5}, TypeError, "max_retry_delay"),
])
def test_refused_constructor_values_carry_the_note(kwargs, exc, note):
    with pytest.raises(exc) as e:
        PyTaskConfig("t", **kwargs)
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_name_is_required_and_a_str():
    with pytest.raises(TypeError, match="missing 1 required positional"):
        PyTaskConfig()
    with pytest.raises(TypeError) as e:
        PyTaskConfig(None)
    assert e.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'nme'"):
        PyTaskConfig("t", nme="x")


def test_lenient_number_conversions():
    class Index:
        def __index__(self):
            return 7

    class Floaty:
        def __float__(self):
            return 0.25

    c = PyTaskConfig("t", max_retries=Index(), retry_backoff=Floaty(),
                     circuit_breaker_half_open_success_rate=1)
    assert c.max_retries == 7
    assert c.retry_backoff == 0.25
    assert c.circuit_breaker_half_open_success_rate == 1.0


def test_retry_delays_take_any_sequence_but_a_str():
    c = PyTaskConfig("t", retry_delays=(1, 2.5))
    assert c.retry_delays == [1.0, 2.5]
    assert all(type(d) is float for d in c.retry_delays)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        PyTaskConfig("t", retry_delays="1,2")
    assert PyTaskConfig("t", retry_delays=range(2)).retry_delays == [0.0, 1.0]
    assert PyTaskConfig("t", retry_delays=[]).retry_delays == []


def test_getters_return_fresh_values():
    c = PyTaskConfig("t", retry_delays=[1.0])
    c.retry_delays.append(9.0)
    assert c.retry_delays == [1.0]


def test_setters_convert_and_none_clears_optionals():
    c = PyTaskConfig("t", circuit_breaker_threshold=5)
    c.circuit_breaker_threshold = None
    assert c.circuit_breaker_threshold is None
    c.retry_delays = (3,)
    assert c.retry_delays == [3.0]
    c.queue = "other"
    c.timeout = 2**40
    assert (c.queue, c.timeout) == ("other", 2**40)


@pytest.mark.parametrize("option,value,exc", [
    ("max_retries", None, TypeError),
    ("max_retries", 2**31, OverflowError),
    ("name", None, TypeError),
    ("retry_delays", "1,2", TypeError),
    ("circuit_breaker_window", 1.5, TypeError),
])
def test_refused_setter_leaves_the_value(option, value, exc):
    c = PyTaskConfig("t", retry_delays=[1.0], circuit_breaker_window=10)
    before = getattr(c, option)
    with pytest.raises(exc) as e:
        setattr(c, option, value)
    assert e.value.__notes__ == [f"while processing '{option}'"]
    assert getattr(c, option) == before


def test_properties_cannot_be_deleted():
    c = PyTaskConfig("t", queue="q")
    with pytest.raises(AttributeError, match="property has no deleter"):
        del c.queue
    assert c.queue == "q"
    with pytest.raises(AttributeError):
        c.unknown = 1


def test_class_object():
    assert PyTaskConfig.__module__ == "builtins"
    assert PyTaskConfig.__doc__ == "Task configuration exposed to Python."
    assert PyTaskConfig.__text_signature__ == (
        "(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, "
        "rate_limit=None, queue=..., circuit_breaker_threshold=None, "
        "circuit_breaker_window=None, circuit_breaker_cooldown=None, "
        "retry_delays=None, max_retry_delay=None, max_concurrent=None, "
        "circuit_breaker_half_open_probes=None, "
        "circuit_breaker_half_open_success_rate=None, "
        "max_in_flight_per_task=None, retry_budget=None, on_excess=None)")
    with pytest.raises(TypeError):
        type("Sub", (PyTaskConfig,), {})

