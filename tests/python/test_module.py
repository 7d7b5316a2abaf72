import inspect

import pytest

import tovrin._tovrin as native


def test_module_is_the_package_extension():
    assert native.__name__ == "tovrin._tovrin"
    assert native.WORKER_PROTOCOL_VERSION == 1
    assert type(native.WORKER_PROTOCOL_VERSION) is int
    assert (native.CAP_STEPS, native.CAP_LEASE) == ("steps", "lease")


# The module's public surface, in the order it is added: fixed by the
# interface the package and the dashboard build on, not by what the code
# happens to add.
PUBLIC_NAMES = [
    "_init_rust_logging", "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION", "CAP_STEPS", "CAP_LEASE",
    "PyQueue", "PyJob", "PyTaskConfig", "StepSession", "StepDecision",
    "StepSleepOutcome", "WorkerSteps", "AttachedSteps", "derive_step_key",
    "Executor", "PyResultSender", "PyJobPermit",
    "PyWorkflowBuilder", "PyWorkflowHandle", "PyWorkflowRunStatus",
    "PyWorkflowRun", "PyWorkflowRunNode",
]


def test_all_lists_the_added_names_in_order():
    assert len(PUBLIC_NAMES) == 22
    assert native.__all__ == PUBLIC_NAMES
    assert all(hasattr(native, name) for name in PUBLIC_NAMES)
    # The module itself has an empty doc string: its docs are the package's.
    assert native.__doc__ == ""
    for name in ("_init_rust_logging", "reserved_setting_prefixes"):
        fn = getattr(native, name)
        assert fn.__name__ == name
        assert fn.__module__ == "tovrin._tovrin"
        assert fn.__text_signature__ == "()"


def test_reserved_setting_prefixes_is_a_fresh_list():
    first = native.reserved_setting_prefixes()
    assert first == [
        "auth:", "contract:", "middleware:disabled:", "retention:",
        "tovrin.webhooks", "webhook:", "webhooks:",
    ]
    first.clear()
    assert len(native.reserved_setting_prefixes()) == 7


@pytest.mark.parametrize("name,doc", [
    ("PyQueue", "The core queue engine exposed to Python."),
    ("PyJob", "Python-visible handle to a queued job."),
    ("PyTaskConfig", "Task configuration exposed to Python."),
    ("PyJobPermit",
     "An async-dispatch slot, held by the Python coroutine that is using it."),
    ("PyResultSender", None),
])
def test_classes_are_builtins_and_final(name, doc):
    cls = getattr(native, name)
    assert cls.__module__ == "builtins"
    if doc is not None:
        assert cls.__doc__.split("\n")[0] == doc
    assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_queue_signature_and_job_not_instantiable():
    params = inspect.signature(native.PyQueue).parameters
    assert list(params)[:3] == ["db_path", "workers", "default_retry"]
    assert params["db_path"].default == ".tovrin/tovrin.db"
    assert params["auto_migrate"].default is True
    assert len(params) == 20
    assert native.PyJob.__text_signature__ is None
    for cls in (native.PyJob, native.PyResultSender, native.PyJobPermit):
        with pytest.raises(TypeError):
            cls()


def test_method_signatures_and_docs():
    assert native.PyQueue.get_job.__text_signature__ == "($self, job_id)"
    assert native.PyQueue.get_job.__doc__ == "Get a job by ID."
    assert native.PyQueue.stats.__text_signature__ == "($self)"
    sig = inspect.signature(native.PyQueue.enqueue)
    assert list(sig.parameters)[:3] == ["self", "task_name", "payload"]
    assert sig.parameters["queue"].default == "default"


def test_a_package_without_its_built_module_says_how_to_build_it(tmp_path):
    # A checkout used before the plain build ran (after the demo or a pip
    # install, which build elsewhere): Python alone would blame a circular
    # import.
    import importlib.machinery
    import shutil
    import subprocess
    import sys
    from pathlib import Path

    package = Path(native.__file__).parent
    copy = tmp_path / "tovrin"
    shutil.copytree(package, copy,
                    ignore=shutil.ignore_patterns("_tovrin.*.so"))

    def import_error():
        done = subprocess.run([sys.executable, "-c", "import tovrin"],
                              cwd=tmp_path, capture_output=True, text=True,
                              env={"PATH": "/usr/bin:/bin"})
        assert done.returncode != 0
        return done.stderr.strip().splitlines()[-1]

    assert import_error() == (
        f"ImportError: the native module tovrin._tovrin is not built in "
        f"{copy}. In a source checkout the plain build puts it there (`cmake "
        "--preset default && cmake --build --preset default`, or `bash "
        "scripts/test.sh`); `pip install` and scripts/demo.sh build it into "
        "their own install folders, not into the checkout")
    # A module that is there but does not load keeps its own error.
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    (copy / f"_tovrin{suffix}").write_bytes(b"not a shared object")
    assert "not built" not in import_error()
