"""Argument binding, conversion errors and their notes."""
import pytest

import tovrin._tovrin as native


def test_missing_argument_names_the_method(queue):
    with pytest.raises(TypeError, match=r"PyQueue\.get_job\(\) missing 1 "
                       r"required positional argument: 'job_id'"):
        queue.get_job()


@pytest.mark.parametrize("call,message", [
    (lambda q: q.get_job("a", "b"), "takes 1 positional argument but 2 were given"),
    (lambda q: q.get_job(job_id="a", other=1), "unexpected keyword argument 'other'"),
    (lambda q: q.get_job("a", job_id="a"), "multiple values for argument 'job_id'"),
    (lambda q: q.enqueue(), "missing 2 required positional arguments: "
                            "'task_name' and 'payload'"),
])
def test_binding_errors(queue, call, message):
    with pytest.raises(TypeError, match=message):
        call(queue)


PAYLOAD_TEXT = ("a payload must be bytes, for example from "
                "tovrin.serialization.dumps_payload(args, kwargs); got ")


@pytest.mark.parametrize("call,exc,text,param", [
    (lambda q: q.get_job(5), TypeError, None, "job_id"),
    (lambda q: q.update_progress("j", 2**31), OverflowError,
     "out of range integral type conversion attempted", "progress"),
    (lambda q: q.enqueue("t", "text"), TypeError,
     "Can't extract `str` to `Vec`", "payload"),
    (lambda q: q.enqueue("t", b"", depends_on="id"), TypeError,
     "Can't extract `str` to `Vec`", "depends_on"),
    (lambda q: q.enqueue("t", [1, 256]), OverflowError, None, "payload"),
    # The task's arguments themselves, not yet encoded.
    (lambda q: q.enqueue("t", ((1,), {})), TypeError, PAYLOAD_TEXT + "tuple",
     "payload"),
    (lambda q: q.enqueue("t", 5), TypeError, PAYLOAD_TEXT + "int", "payload"),
    (lambda q: q.enqueue_batch(["t"], [((1,), {})]), TypeError,
     PAYLOAD_TEXT + "tuple", "payloads"),
    (lambda q: q.enqueue_batch(["t"], ["text"]), TypeError,
     "Can't extract `str` to `Vec`", "payloads"),
    (lambda q: q.enqueue("t", b"", debounce_replace_payload=1), TypeError,
     None, "debounce_replace_payload"),
    (lambda q: q.list_jobs(limit=None), TypeError, None, "limit"),
])
def test_conversion_errors_carry_the_note(queue, call, exc, text, param):
    with pytest.raises(exc) as info:
        call(queue)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_payload_accepts_bytes_like_and_int_sequences(queue):
    assert queue.enqueue("t", bytearray(b"ab")).payload_bytes == b"ab"
    assert queue.enqueue("t", (104, 105)).payload_bytes == b"hi"
    assert queue.enqueue("t", b"").payload_bytes == b""


def test_init_rust_logging_takes_no_arguments():
    with pytest.raises(TypeError):
        native._init_rust_logging(1)
