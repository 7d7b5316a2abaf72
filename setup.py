# SPDX-License-Identifier: Apache-2.0
"""Builds the native module `tovrin._tovrin` with CMake for pip and wheels.

Only the module is built (Release, every core, no tests), straight into the
package folder of the build; Release carries no debug sections. The metadata
lives in pyproject.toml.
"""

import os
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
             "-DCMAKE_BUILD_TYPE=Release",
             "-DTOVRIN_BUILD_TESTS=OFF",
             "-DTOVRIN_PY_MODULE_IN_SOURCE=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}",
             f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={out_dir}"],
            check=True)
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "_tovrin",
             "-j", jobs],
            check=True)


setup(
    ext_modules=[Extension("tovrin._tovrin", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
