"""The package as Python users install it: `pip install .` into a virtual environment that
sees Debian's packages (numpy), offline, imported from there by a fresh interpreter; and
`python3 -m build --no-isolation`: a source distribution that holds the CMake project and a
wheel, both versioned as CMakeLists.txt's project(). One CMake tree serves both (the second
build finds it up to date)."""
import re
import sys
import tarfile
import zipfile

import pytest

from conftest import SOURCE_DIR, run_build

import ellipse_toolkit as et


def test_pip_installs_into_a_venv_and_the_package_imports(package_build):
    env, scratch = package_build
    venv = scratch / "venv"
    run_build([sys.executable, "-m", "venv", "--system-site-packages", venv], env, scratch)
    # --no-index: a dependency that is not there fails at once instead of waiting on a network.
    run_build([venv / "bin" / "pip", "install", "--no-build-isolation", "--no-index", "."],
              env, SOURCE_DIR)
    out = run_build([venv / "bin" / "python", "-c",
                     "import ellipse_toolkit as e, sys; print(e.__file__); print(e.__version__); "
                     "print(e.fit(e.read_points(sys.argv[1])).method); print(e.fit.__doc__)",
                     SOURCE_DIR / "examples" / "sim.dat"], env, scratch)
    path, version, method, doc = out.split("\n", 3)
    assert path.startswith(str(venv / "lib")) and "site-packages" in path
    assert version == et.__version__ and method == "hyper_renormalization"
    assert doc.startswith("Fits one ellipse")


def cmake_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*ellipse_toolkit\s+VERSION\s+([0-9.]+)", text).group(1)


def test_build_gives_an_sdist_and_a_wheel(package_build):
    pytest.importorskip("build", reason="python3-build is not installed")
    env, scratch = package_build
    version = cmake_version()
    assert et.__version__ == version
    dist = scratch / "dist"
    # Both from the tree (without --sdist --wheel, build makes the wheel from the unpacked
    # source distribution: the same build, in a folder ccache has not seen).
    run_build([sys.executable, "-m", "build", "--no-isolation", "--sdist", "--wheel",
               "--outdir", dist, SOURCE_DIR], env, scratch)
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    wheels = list(dist.glob(f"ellipse_toolkit-{version}-{tag}-{tag}-linux_*.whl"))
    assert len(wheels) == 1, list(dist.iterdir())
    with zipfile.ZipFile(wheels[0]) as wheel:
        names = set(wheel.namelist())
        info = f"ellipse_toolkit-{version}.dist-info"
        metadata = wheel.read(f"{info}/METADATA").decode()
    assert {"ellipse_toolkit/__init__.py", "ellipse_toolkit/__init__.pyi",
            "ellipse_toolkit/py.typed", f"{info}/LICENSE"} <= names
    assert any(re.fullmatch(r"ellipse_toolkit/_ellipse_toolkit\..*\.so", n) for n in names)
    assert f"Version: {version}" in metadata and "Requires-Dist: numpy" in metadata

    with tarfile.open(dist / f"ellipse_toolkit-{version}.tar.gz") as sdist:
        members = {m.split("/", 1)[1] for m in sdist.getnames() if "/" in m}
    assert {"CMakeLists.txt", "setup.py", "pyproject.toml", "LICENSE",
            "python/make_docstrings.py", "python/ellipse_toolkit/__init__.pyi",
            "fitting/CMakeLists.txt", "examples/SOURCES.md"} <= members
    assert not any(m.startswith("build/") or m.endswith(".pyc") for m in members)
