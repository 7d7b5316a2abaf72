"""The package installs with pip like any Python package.

Builds the module in Release through pyproject.toml and setup.py, installs
it into a temporary target with its type stubs, then imports it from
another folder and makes a small round trip. The module is compiled as the
development build is (warnings as errors too), so with a compiler cache
that build fills, pip only links it; without one it takes minutes, so the
test runs only where TOVRIN_TEST_INSTALL=1 (the test script sets it).
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    os.environ.get("TOVRIN_TEST_INSTALL") != "1",
    reason="set TOVRIN_TEST_INSTALL=1 to build and install the package")


def test_pip_install_then_import_from_elsewhere(tmp_path):
    target = tmp_path / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet",
         "--no-build-isolation", "--no-deps", "--target", str(target),
         str(ROOT)],
        env={**os.environ, "CMAKE_ARGS": "-DTOVRIN_WERROR=ON"},
        check=True)
    (module,) = (target / "tovrin").glob("_tovrin*.so")
    # Editors and type checkers find the module's types through these.
    for name in ("_tovrin.pyi", "py.typed"):
        assert (target / "tovrin" / name).is_file(), f"{name} is not installed"
    size = module.stat().st_size
    print(f"installed module: {size / 1e6:.1f} MB")
    sections = subprocess.run(["readelf", "-S", str(module)], check=True,
                              capture_output=True, text=True).stdout
    assert ".debug_" not in sections

    probe = (
        "import os, sys, tovrin\n"
        "from tovrin._tovrin import PyQueue\n"
        "assert tovrin.__file__.startswith(sys.argv[1]), tovrin.__file__\n"
        "q = PyQueue(os.path.join(sys.argv[2], 'q.db'))\n"
        "job = q.enqueue('task', b'payload')\n"
        "print(job.status, q.get_job(job.id).payload_bytes)\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = subprocess.run(
        [sys.executable, "-c", probe, str(target), str(elsewhere)],
        cwd=elsewhere, env={**os.environ, "PYTHONPATH": str(target)},
        check=True, capture_output=True, text=True).stdout
    assert out.split() == ["pending", "b'payload'"]
