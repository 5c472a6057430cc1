"""The installed package: its layout, its import, and its stubs checked by mypy."""
import ast
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import pytest

import ellipse_toolkit as et
from conftest import BUILD_DIR, SOURCE_DIR, run

HERE = pathlib.Path(__file__).parent
STUBS = pathlib.Path(et.__file__).with_name("__init__.pyi")


SITE_DIR = HERE.parent / "site_dir.py"
VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"
DEBIAN = "deb_system" in sysconfig.get_scheme_names()


@pytest.fixture(scope="module")
def install_log(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    return prefix, run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])


@pytest.fixture(scope="module")
def installed(install_log):
    prefix, log = install_log
    return pathlib.Path(re.search(r"ellipse_toolkit is in (.*)", log).group(1))


def test_cmake_install_says_where_and_what_to_set(install_log, installed):
    prefix, log = install_log
    layout = "dist-packages" if DEBIAN else "site-packages"
    assert installed == prefix / "lib" / f"python{VERSION}" / layout
    assert f"export PYTHONPATH={installed}" in log


def test_layout_and_import_from_a_fresh_interpreter(installed, tmp_path):
    package = installed / "ellipse_toolkit"
    for name in ["__init__.py", "__init__.pyi", "py.typed"]:
        assert (package / name).is_file(), name
    assert len(list(package.glob("_ellipse_toolkit*.so"))) == 1
    # Only what the installation message (and docs/install.md) says to set.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(installed)}
    out = run([sys.executable, "-c", "import ellipse_toolkit as e, sys; "
               "print(e.__file__); print(e.fit(e.read_points(sys.argv[1])).method)",
               SOURCE_DIR / "examples" / "sim.dat"], cwd=tmp_path, env=env)
    path, method = out.split()
    assert pathlib.Path(path).parent == package and method == "hyper_renormalization"


@pytest.mark.skipif(not DEBIAN, reason="Debian's interpreter layout")
@pytest.mark.parametrize("prefix,expected,searched", [
    ("/usr", "/usr/lib/python3/dist-packages", True),
    ("/usr/local", f"/usr/local/lib/python{VERSION}/dist-packages", True),
    ("/opt/et", f"/opt/et/lib/python{VERSION}/dist-packages", False),
])
def test_the_interpreter_names_the_directory_of_a_prefix(prefix, expected, searched):
    if sys.base_prefix != "/usr":
        pytest.skip("not the system interpreter")
    out = run([sys.executable, SITE_DIR, prefix]).split("\n")
    assert out[0] == expected and out[1] == ("searched" if searched else "not searched")


def test_a_venv_or_the_user_base_gets_its_site_packages(tmp_path):
    (tmp_path / "pyvenv.cfg").write_text("home = /usr/bin\n")
    out = run([sys.executable, SITE_DIR, tmp_path]).split("\n")
    assert out[0] == str(tmp_path / "lib" / f"python{VERSION}" / "site-packages")
    user = tmp_path / "home" / ".local"
    out = run([sys.executable, SITE_DIR, user],
              env=dict(os.environ, PYTHONUSERBASE=str(user))).split("\n")
    assert out[0] == str(user / "lib" / f"python{VERSION}" / "site-packages")


def mypy(script, installed, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(installed))
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", os.devnull, str(script)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)


def test_mypy_passes_on_the_typed_example(installed, tmp_path):
    done = mypy(HERE / "typed_example.py", installed, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_reads_the_stubs(installed, tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import ellipse_toolkit as et\n"
                     "n: int = et.fit([[0.0, 0.0]]).method\n"
                     "et.fit([[0.0, 0.0]], threshold=2.0)\n"
                     "import numpy as np\n"
                     "et.detect(np.zeros((8, 8), np.uint8), min_scor=0.5)\n")
    done = mypy(wrong, installed, tmp_path)
    assert done.returncode == 1
    assert 'incompatible types in assignment (expression has type "str"' in done.stdout.lower()
    assert 'Unexpected keyword argument "threshold" for "fit"' in done.stdout
    if et.has_detect:
        assert 'Unexpected keyword argument "min_scor" for "detect"' in done.stdout


def test_stubs_name_what_the_module_has():
    tree = ast.parse(STUBS.read_text())
    stubbed = {node.name for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    stubbed |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    public = set(et.__all__) | {"__version__"}
    image_names = {"Detection", "FrontSolution", "detect", "detection_defaults", "front_view"}
    assert stubbed == public | ({"circle_centre_image", "front_image", "supporting_plane"}
                                if not et.has_circle else set()) | (
                                    image_names if not et.has_detect else set())
    for cls in ["Ellipse", "Fit", "StdErrors"] + (["Detection", "FrontSolution"]
                                                   if et.has_detect else []):
        node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
        members = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} - {"__init__"}
        assert members <= set(dir(getattr(et, cls))), cls
        runtime = {m for m in dir(getattr(et, cls)) if not m.startswith("_")}
        assert runtime <= members, cls


def test_the_readme_example_runs(tmp_path):
    # The first program of the Python page (the README links it).
    section = (HERE.parents[1] / "docs" / "python.md").read_text()
    code = section[section.index("```python\n") + 10:]
    code = code[:code.index("```")]
    out = run([sys.executable, "-c", code], cwd=tmp_path)
    assert out.startswith("Fit(status='fitted', method='hyper_renormalization'")
