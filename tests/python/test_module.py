import tovrin._tovrin as native


def test_module_is_the_package_extension():
    assert native.__name__ == "tovrin._tovrin"
    assert native.WORKER_PROTOCOL_VERSION == 1
    assert (native.CAP_STEPS, native.CAP_LEASE) == ("steps", "lease")


def test_reserved_setting_prefixes_is_a_fresh_list():
    first = native.reserved_setting_prefixes()
    assert first == [
        "auth:", "contract:", "middleware:disabled:", "retention:",
        "tovrin.webhooks", "webhook:", "webhooks:",
    ]
    first.clear()
    assert len(native.reserved_setting_prefixes()) == 7
