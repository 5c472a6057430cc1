"""Builds the package ellipse_toolkit: the extension by the project's CMake (the target
_ellipse_toolkit of python/CMakeLists.txt, the same module as a CMake build's), the pure
Python files from python/ellipse_toolkit. pyproject.toml holds the package's metadata.

Environment:
  ELLIPSE_PIP_BUILD_DIR       the CMake tree and setuptools' files (default build/pip; a
                              tree beside build/release lets ccache reuse its objects)
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs, CMAKE_CXX_COMPILER_LAUNCHER e.g. ccache, and
                              CMAKE_ARGS more configure arguments (e.g. -DOpenCV_DIR=...)
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_DIR = pathlib.Path(os.environ.get("ELLIPSE_PIP_BUILD_DIR") or ROOT / "build" / "pip")
BUILD_DIR.mkdir(parents=True, exist_ok=True)  # egg_info's folder must exist


def project_version():
    """project(ellipse_toolkit VERSION x.y.z) of CMakeLists.txt: the one place of it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*ellipse_toolkit\s+VERSION\s+([0-9][0-9.]*)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project(ellipse_toolkit VERSION ...)")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project (Release, no tests, this interpreter), builds the module's
    target only and copies the module where setuptools packs it."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            raise RuntimeError("building ellipse_toolkit needs CMake 3.16 or later on PATH "
                               "(Debian: apt-get install cmake g++ libeigen3-dev pybind11-dev)")
        tree = BUILD_DIR.resolve()
        configure = ["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DELLIPSE_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "_ellipse_toolkit"],
                       check=True)
        suffix = ext.name.split(".")[-1]
        built = sorted((tree / "python" / "ellipse_toolkit").glob(suffix + ".*.so")) or \
            sorted((tree / "python" / "ellipse_toolkit").glob(suffix + "*.so"))
        if not built:
            raise RuntimeError(f"CMake built no {suffix} module in {tree}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["ellipse_toolkit"],
    package_data={"ellipse_toolkit": ["__init__.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("ellipse_toolkit._ellipse_toolkit")],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={"build": {"build_base": str(BUILD_DIR / "setuptools")},
             "egg_info": {"egg_base": str(BUILD_DIR)}},
)
