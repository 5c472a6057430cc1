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
