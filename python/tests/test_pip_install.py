"""`pip install .` into a virtual environment that sees Debian's packages (numpy), offline,
and the package imported from there by a fresh interpreter."""
import sys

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
