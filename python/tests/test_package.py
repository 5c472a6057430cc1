"""The installed package: its layout, its import, and its stubs checked by mypy."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import ellipse_toolkit as et
from conftest import BUILD_DIR, run

HERE = pathlib.Path(__file__).parent
STUBS = pathlib.Path(et.__file__).with_name("__init__.pyi")


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
    return prefix / "lib" / "python3" / "dist-packages"


def test_layout_and_import(installed, tmp_path):
    package = installed / "ellipse_toolkit"
    for name in ["__init__.py", "__init__.pyi", "py.typed"]:
        assert (package / name).is_file(), name
    assert len(list(package.glob("_ellipse_toolkit*.so"))) == 1
    env = dict(os.environ, PYTHONPATH=str(installed))
    out = run([sys.executable, "-c", "import ellipse_toolkit as e; print(e.__file__)"],
              cwd=tmp_path, env=env)
    assert pathlib.Path(out.strip()).parent == package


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
