"""The engine of the Python module, built by CMake: setuptools only packs what CMake made.

pyproject.toml holds the package's metadata; here is the build step. VDM_CMAKE_BUILD_DIR names
a CMake build folder to build in (default: one under setuptools' build_temp), VDM_BUILD_JOBS the
compiler jobs (default: the processors)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def program_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Velkadrimonta VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(os.environ.get("VDM_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake").resolve()
        jobs = os.environ.get("VDM_BUILD_JOBS") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DVDM_BUILD_TESTS=OFF", "-DVDM_BUILD_BENCH=OFF", "-DVDM_PYTHON_MODULE=REQUIRED",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_velkadrimonta", "--parallel", jobs],
                       check=True)
        built = sorted((build / "python" / "velkadrimonta").glob("_velkadrimonta.*"))
        built = [p for p in built if p.suffix in (".so", ".pyd")]
        if len(built) != 1:
            sys.exit(f"setup.py: CMake made {built or 'no engine'} in {build}/python/velkadrimonta")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(version=program_version(),
      ext_modules=[Extension("velkadrimonta._velkadrimonta", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
