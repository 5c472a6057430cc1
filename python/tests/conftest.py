"""Shared fixtures of the package's tests: the example files and the C++ programs.

CTest sets ELLIPSE_SOURCE_DIR, ELLIPSE_BUILD_DIR and the programs' paths (ELLIPSE_FIT, …);
run by hand, the defaults are this checkout and its build/release tree (with
PYTHONPATH=build/release/python).
"""
import os
import pathlib
import subprocess

import numpy as np
import pytest

SOURCE_DIR = pathlib.Path(
    os.environ.get("ELLIPSE_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("ELLIPSE_BUILD_DIR", SOURCE_DIR / "build" / "release"))
EXAMPLES = SOURCE_DIR / "examples"


def program(env_name, name):
    return pathlib.Path(os.environ.get(env_name, BUILD_DIR / "apps" / name))


FITTING_TEST = program("ELLIPSE_FITTING_TEST", "fitting_test")
ELLIPSE_FIT = program("ELLIPSE_FIT", "ellipse_fit")
PERPENDICULAR_TEST = program("ELLIPSE_PERPENDICULAR_TEST", "perpendicular_test")
ELLIPSE_DETECT = program("ELLIPSE_DETECT", "ellipse_detect")
ELLIPSE_FRONT = program("ELLIPSE_FRONT", "ellipse_front")


def run(args, cwd=None, env=None, statuses=(0,)):
    """Runs a program and returns its standard output; fails the test on an exit status
    not in statuses."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode in statuses, done.stderr
    return done.stdout


def ellipse_points(centre, a, b, angle_deg, n, sigma=0.0, seed=0, arc_deg=360.0):
    """n points on an arc of the ellipse, with Gaussian noise of sigma pixels."""
    t = np.radians(np.linspace(0.0, arc_deg, n, endpoint=arc_deg < 360.0))
    c, s = np.cos(np.radians(angle_deg)), np.sin(np.radians(angle_deg))
    u, v = a * np.cos(t), b * np.sin(t)
    pts = np.c_[centre[0] + c * u - s * v, centre[1] + s * u + c * v]
    return pts + np.random.default_rng(seed).normal(scale=sigma, size=pts.shape)


@pytest.fixture(scope="session")
def sim_points():
    return np.loadtxt(EXAMPLES / "sim.dat", skiprows=1)


def drawn_scene(truth, size=(480, 640), seed=0, noise=6.0):
    """A grey image of filled ellipses (cx, cy, a, b, angle_deg; whole-pixel centres and
    axes, as cv2.ellipse draws them exactly) of different brightness on a darker
    background, blurred, with Gaussian noise; its darkest pixel 0 and brightest 255."""
    rng = np.random.default_rng(seed)
    import cv2
    image = np.full(size, 60, np.uint8)
    for k, (cx, cy, a, b, angle) in enumerate(truth):
        cv2.ellipse(image, (cx, cy), (a, b), angle, 0, 360, 150 + 40 * (k % 3), -1, cv2.LINE_AA)
    image = cv2.GaussianBlur(image, (5, 5), 1.0).astype(float)
    image = np.clip(image + rng.normal(scale=noise, size=size), 1, 254).astype(np.uint8)
    image[0, 0], image[0, 1] = 0, 255
    return image


def write_scenes(folder, count):
    """count 640 x 480 PNG scenes of three ellipses each (drawn_scene, seeds 0, 1, ...) as
    folder/scene0000.png, ...; the Dask example's test images and its benchmark's."""
    import cv2
    for k in range(count):
        rng = np.random.default_rng(k)
        truth = []
        for j in range(3):
            a = int(rng.integers(20, 80))
            truth.append((int(100 + 220 * j + rng.integers(-20, 20)), int(rng.integers(100, 380)),
                          a, int(rng.integers(10, a + 1)), float(rng.integers(-90, 90))))
        cv2.imwrite(str(pathlib.Path(folder) / f"scene{k:04d}.png"), drawn_scene(truth, seed=k))


@pytest.fixture(scope="module")
def package_build(tmp_path_factory):
    """(environment, scratch folder) for building the package with setup.py: its CMake tree
    a temporary folder beside the CTest tree (at the same depth, so that ccache, when the
    tree was configured with it, reuses that tree's objects), shared by the tests of a
    module and removed afterwards."""
    import shutil
    import tempfile

    tree = pathlib.Path(tempfile.mkdtemp(prefix="pip-test-", dir=BUILD_DIR.parent))
    env = dict(os.environ, ELLIPSE_PIP_BUILD_DIR=str(tree), PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_CACHE_DIR="1", PYTHONDONTWRITEBYTECODE="1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", os.environ.get("JOBS", "2"))
    if os.environ.get("ELLIPSE_CXX_LAUNCHER") and "CMAKE_CXX_COMPILER_LAUNCHER" not in env:
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = os.environ["ELLIPSE_CXX_LAUNCHER"]
    # ccache matches the paths relative to the build folder, the same in both trees.
    env.setdefault("CCACHE_BASEDIR", os.path.commonpath([SOURCE_DIR, BUILD_DIR.parent]))
    env.pop("PYTHONPATH", None)  # the package comes from what is built here, not the tree
    try:
        yield env, tmp_path_factory.mktemp("package")
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def run_build(args, env, cwd, timeout=600):
    """Runs a packaging command; fails the test with its output's tail."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, (done.stdout + done.stderr)[-4000:]
    return done.stdout
