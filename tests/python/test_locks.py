import pytest


def test_acquire_extend_release(queue):
    assert queue.get_lock_info("a") is None
    assert queue.acquire_lock("short", "me", 1) is True  # 1 ms is accepted
    assert queue.acquire_lock("a", "me", 60000) is True
    # A live lock is renewed with extend_lock, not taken again.
    assert queue.acquire_lock("a", "me") is False
    assert queue.acquire_lock("a", "other") is False
    info = queue.get_lock_info("a")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert (info["lock_name"], info["owner_id"]) == ("a", "me")
    assert info["expires_at"] - info["acquired_at"] == 60000
    assert queue.extend_lock("a", "other", 5000) is False
    assert queue.extend_lock("a", "me", 120000) is True
    assert queue.get_lock_info("a")["expires_at"] > info["expires_at"]
    assert queue.release_lock("a", "other") is False
    assert queue.release_lock("a", "me") is True
    assert queue.get_lock_info("a") is None
    assert queue.acquire_lock("a", "other") is True


@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl", [0, -1])
def test_ttl_must_be_positive(queue, method, ttl):
    with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
        getattr(queue, method)("a", "me", ttl)
    assert queue.get_lock_info("a") is None


def test_ttl_has_no_none_form(queue):
    with pytest.raises(TypeError) as err:
        queue.acquire_lock("a", "me", None)
    assert "while processing 'ttl_ms'" in err.value.__notes__
