# SPDX-License-Identifier: Apache-2.0
"""Builds the native module `tovrin._tovrin` with CMake for pip and wheels.

Only the module is built (every core, no tests), straight into the package
folder of the build. It is compiled exactly as the development build is
(RelWithDebInfo: -O2), so a compiler cache serves one from the other, and
its debug sections are stripped when it is linked. Extra CMake arguments
may come from the CMAKE_ARGS environment variable. The metadata lives in
pyproject.toml.
"""

import os
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        out_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = ROOT / "build" / "wheel"
        jobs = str(os.cpu_count() or 2)
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir),
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
             "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--strip-debug",
             "-DTOVRIN_BUILD_TESTS=OFF",
             "-DTOVRIN_PY_MODULE_IN_SOURCE=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={out_dir}",
             *shlex.split(os.environ.get("CMAKE_ARGS", ""))],
            check=True)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "_tovrin",
             "-j", jobs],
            check=True)


setup(
    ext_modules=[Extension("tovrin._tovrin", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
