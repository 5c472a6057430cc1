"""fit and fit_robust: agreement with the C++ programs, the input forms, the error table."""
import json
import math
import shutil

import numpy as np
import pytest

import ellipse_toolkit as et
from ellipse_toolkit._ellipse_toolkit import _reads_in_place as reads_in_place
from conftest import ELLIPSE_FIT, EXAMPLES, FITTING_TEST, ellipse_points, run

# fitting_test's headings, in its order; the package takes them as method names too.
HEADINGS = ["ls", "iterative_reweight", "Taubin", "renormalization", "hyperls",
            "hyper_renormalization", "FNS", "geometric_mini", "hyperaccurate", "Fitzgibbon"]
METHODS = ["least_squares", "iterative_reweight", "taubin", "renormalization", "hyperls",
           "hyper_renormalization", "fns", "geometric_distance_minimization",
           "hyperaccurate_correction", "fitzgibbon"]


@pytest.fixture(scope="module")
def fitting_test_thetas(tmp_path_factory):
    work = tmp_path_factory.mktemp("fitting_test")
    shutil.copy(EXAMPLES / "sim.dat", work)
    lines = run([FITTING_TEST], cwd=work).splitlines()
    assert len(lines) == 20
    return {lines[2 * k].split()[2]: np.array(lines[2 * k + 1].split(), float)
            for k in range(10)}


@pytest.mark.parametrize("heading,method", zip(HEADINGS, METHODS))
def test_theta_is_fitting_tests(sim_points, fitting_test_thetas, heading, method):
    f = et.fit(sim_points, heading)
    assert f.method == method
    expected = fitting_test_thetas[heading]
    assert np.linalg.norm(f.theta) == pytest.approx(1.0, abs=1e-12)
    sign = np.sign(f.theta @ expected)
    np.testing.assert_allclose(sign * f.theta, expected, rtol=0, atol=2e-10)


def ellipse_fit_json(path, *args):
    # A fit that gives no ellipse exits 1 and still prints its object, "ellipse": null.
    j = json.loads(run([ELLIPSE_FIT, "--json", *args, path], statuses=(0, 1)))
    return j


def assert_same_fit(f, j):
    """A Fit against ellipse_fit's JSON object of the same fit (printed to 17 digits)."""
    assert f.method == j["method"]
    assert f.converged == j["converged"]
    np.testing.assert_array_equal(f.theta, j["theta"])
    e = j["ellipse"]
    if e is None:
        assert f.ellipse is None and math.isnan(f.rms_distance)
        return
    np.testing.assert_array_equal(f.ellipse.centre, e["centre"])
    np.testing.assert_array_equal(f.ellipse.semi_axes, e["semi_axes"])
    assert f.ellipse.angle_deg == e["angle_deg"]
    assert f.rms_distance == j["rms_distance"]
    assert f.noise_sigma == j["noise_sigma"]
    s = j["std_errors"]
    if s is None:
        assert f.std_errors is None
        return
    np.testing.assert_array_equal(f.std_errors.centre, s["centre"])
    np.testing.assert_array_equal(f.std_errors.semi_axes, s["semi_axes"])
    assert f.std_errors.angle_deg == s["angle_deg"]


@pytest.mark.parametrize("method", METHODS + ["auto"])
@pytest.mark.parametrize("name", ["sim.dat", "contour_outliers.dat"])
def test_geometry_is_ellipse_fits(method, name):
    path = EXAMPLES / name
    f = et.fit(et.read_points(path), method)
    assert_same_fit(f, ellipse_fit_json(path, "--method", method))
    assert f.inliers is None


@pytest.mark.parametrize("seed,threshold", [(1, 2.0), (7, 1.5)])
def test_robust_is_ellipse_fits(seed, threshold):
    path = EXAMPLES / "contour_outliers.dat"
    pts = et.read_points(path)
    f = et.fit_robust(pts, seed=seed, threshold=threshold)
    j = ellipse_fit_json(path, "--method", "robust", "--seed", str(seed),
                         "--threshold", str(threshold))
    assert_same_fit(f, j)
    assert f.inliers.dtype == np.bool_ and f.inliers.shape == (len(pts),)
    assert f.inliers.sum() == j["inliers"]
    again = et.fit_robust(pts, seed=seed, threshold=threshold)
    np.testing.assert_array_equal(again.theta, f.theta)
    np.testing.assert_array_equal(again.inliers, f.inliers)


# Few points (5 to 20, and the six of a field report that once killed the interpreter
# through a write past the fit's working arrays): a fit or a ValueError, nothing worse.
FIELD_SIX = [[449.9605, 314.9024], [341.4938, 352.7321], [211.6229, 277.5844],
             [189.3637, 164.8339], [298.8893, 127.7933], [428.5964, 202.4068]]


@pytest.mark.parametrize("n", [0] + list(range(5, 21)))
def test_robust_on_few_points(n):
    if n == 0:
        pts = np.array(FIELD_SIX)
    else:
        t = np.linspace(0, 6, n)
        rng = np.random.default_rng(n)
        pts = np.c_[200 + 150 * np.cos(t), 150 + 90 * np.sin(t)] + rng.normal(0, 0.3, (n, 2))
    try:
        f = et.fit_robust(pts)
    except ValueError:
        return
    assert f.inliers.shape == (len(pts),)
    assert np.isfinite(f.theta).all()


def test_robust_refit_and_the_outliers():
    pts = et.read_points(EXAMPLES / "contour_outliers.dat")
    plain = et.fit(pts)
    robust = et.fit_robust(pts, refit="fns")
    assert robust.method == "robust"
    # The example's ellipse: centre (200, 150), semi-axes 150 and 90, 30 degrees.
    assert np.abs(robust.ellipse.centre - [200, 150]).max() < 1.0
    assert np.abs(plain.ellipse.centre - [200, 150]).max() > 5.0


# ---------------------------------------------------------------------------------------
# The input forms: each gives what the equivalent C-ordered float64 (n, 2) array gives.

def forms(points):
    rounded = np.round(points)
    wide = np.zeros((len(points), 4))
    wide[:, ::2] = points
    unaligned = np.zeros(2 * len(points) + 1)[1:].reshape(-1, 2)
    unaligned[:] = points
    return [
        ("int32 contour (n, 1, 2)", rounded.astype(np.int32).reshape(-1, 1, 2), rounded),
        ("int64 (n, 2)", rounded.astype(np.int64), rounded),
        ("Fortran order", np.asfortranarray(points), points),
        ("list of tuples", [tuple(p) for p in points], points),
        ("list of lists of int", rounded.astype(int).tolist(), rounded),
        ("non-contiguous slice", wide[:, ::2], points),
        ("every other row", np.repeat(points, 2, axis=0)[::2], points),
        ("float32", points.astype(np.float32), points.astype(np.float32).astype(float)),
        ("big-endian float64", points.astype(">f8"), points),
        ("float64 (n, 1, 2)", points.reshape(-1, 1, 2), points),
        ("unaligned contiguous", unaligned, points),
    ]


@pytest.mark.parametrize("index", range(11))
def test_input_forms_agree(sim_points, index):
    name, given, equivalent = forms(sim_points)[index]
    expected = et.fit(np.ascontiguousarray(equivalent, dtype=float))
    got = et.fit(given)
    np.testing.assert_array_equal(got.theta, expected.theta, err_msg=name)
    np.testing.assert_array_equal(got.ellipse.centre, expected.ellipse.centre, err_msg=name)


def test_contiguous_float64_is_read_in_place(sim_points):
    assert reads_in_place(np.ascontiguousarray(sim_points))
    assert reads_in_place(sim_points.reshape(-1, 1, 2))
    assert not reads_in_place(np.asfortranarray(sim_points))
    assert not reads_in_place(sim_points.astype(np.float32))
    assert not reads_in_place(forms(sim_points)[-1][1])  # unaligned for Eigen


# ---------------------------------------------------------------------------------------
# The error table.

GOOD = ellipse_points((200, 150), 150, 90, 30, 40, sigma=0.5)
WITH_NAN = GOOD.copy()
WITH_NAN[7, 1] = np.nan
WITH_INF = GOOD.copy()
WITH_INF[3, 0] = -np.inf

ERRORS = [
    # call, exception, words of the message
    (lambda: et.fit(np.zeros((10, 3))), ValueError, "shape (n, 2) or (n, 1, 2), not (10, 3)"),
    (lambda: et.fit(np.zeros(12)), ValueError, "not (12,)"),
    (lambda: et.fit(np.zeros((6, 2, 1))), ValueError, "not (6, 2, 1)"),
    (lambda: et.fit([]), ValueError, "shape"),
    (lambda: et.fit([[1, 2], [3]]), ValueError, "points"),
    (lambda: et.fit(WITH_NAN), ValueError, "point 7 is not finite"),
    (lambda: et.fit(WITH_INF), ValueError, "point 3 is not finite"),
    (lambda: et.fit(GOOD[:4]), ValueError, "at least 5 points are needed (6 for the estimators), got 4"),
    (lambda: et.fit(GOOD[:5], "taubin"), ValueError, "got 5"),
    (lambda: et.fit(GOOD[:0]), ValueError, "got 0"),
    (lambda: et.fit(GOOD, "hyper"), ValueError, "unknown method 'hyper'"),
    (lambda: et.fit(GOOD, "robust"), ValueError, "fit_robust"),
    (lambda: et.fit(GOOD, f0=0.0), ValueError, "f0 must be a positive"),
    (lambda: et.fit(GOOD, max_passes=0), ValueError, "max_passes"),
    (lambda: et.fit_robust(GOOD, threshold=-1.0), ValueError, "threshold must be a positive"),
    (lambda: et.fit_robust(GOOD, threshold=0.0), ValueError, "threshold"),
    (lambda: et.fit_robust(GOOD, confidence=1.5), ValueError, "confidence"),
    (lambda: et.fit_robust(GOOD, seed=-1), ValueError, "seed"),
    (lambda: et.fit_robust(GOOD, seed=2**64), ValueError, "seed"),
    (lambda: et.fit_robust(GOOD, refit="auto"), ValueError, "not 'auto'"),
    (lambda: et.fit_robust(GOOD, refit="ransac"), ValueError, "unknown refit"),
    (lambda: et.fit_robust(GOOD[:4]), ValueError, "at least 5"),
    (lambda: et.fit(GOOD.astype(str)), TypeError, "must hold numbers, not dtype <U"),
    (lambda: et.fit([{"x": 1}] * 8), TypeError, "dtype object"),
    (lambda: et.fit(GOOD.astype(complex)), TypeError, "complex128"),
    (lambda: et.fit(GOOD > 100), TypeError, "bool"),
    (lambda: et.fit(None), TypeError, "dtype object"),
    (lambda: et.fit_many([GOOD], threads=-1), ValueError, "threads"),
    (lambda: et.fit_many([GOOD], "nope"), ValueError, "unknown method"),
]


@pytest.mark.parametrize("index", range(len(ERRORS)))
def test_error_table(index):
    call, exception, words = ERRORS[index]
    with pytest.raises(exception) as raised:
        call()
    assert words in str(raised.value)


@pytest.mark.parametrize("method", ["least_squares", "taubin", "fns"])
def test_hyperbola_points_give_no_ellipse(method):
    t = np.linspace(-1.5, 1.5, 30)
    hyperbola = np.c_[300 + 80 * np.cosh(t), 200 + 50 * np.sinh(t)]
    hyperbola += np.random.default_rng(5).normal(scale=0.3, size=hyperbola.shape)
    f = et.fit(hyperbola, method)
    assert f.status == "fitted" and f.ellipse is None
    assert math.isnan(f.rms_distance) and f.std_errors is None
    assert "ellipse=None" in repr(f)
    # The ellipse-specific fit always gives an ellipse, and "auto" falls back to it.
    assert et.fit(hyperbola).method == "fitzgibbon"
    assert et.fit(hyperbola).ellipse is not None


def test_collinear_points_give_no_ellipse():
    line = np.c_[np.arange(20.0), 2 * np.arange(20.0) + 1]
    f = et.fit(line)
    assert f.ellipse is None and f.status == "degenerate"


def test_fit_reports_uncertainty_and_repr():
    f = et.fit(ellipse_points((320, 240), 120, 70, -20, 200, sigma=1.0, seed=3))
    assert f.noise_sigma == pytest.approx(1.0, rel=0.15)
    se = f.std_errors
    assert se.centre.shape == (2,) and se.semi_axes.shape == (2,)
    assert 0 < se.centre.max() < 0.5 and 0 < se.angle_deg < 1
    text = repr(f)
    assert text.startswith("Fit(status='fitted', method='hyper_renormalization'")
    assert "Ellipse(centre=(" in text and "noise_sigma=" in text


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rms_distance_on_first_reading_is_the_eager_one(sim_points, dtype):
    points = np.array(sim_points, dtype=dtype)
    lazy = et.fit(points)
    eager = et.fit(points, rms_distance=True)
    never = et.fit(points, rms_distance=False)
    np.testing.assert_array_equal(lazy.theta, eager.theta)
    np.testing.assert_array_equal(never.theta, eager.theta)
    points[:] = 0  # the fit keeps its own copy of the points it will measure
    assert lazy.rms_distance == eager.rms_distance > 0
    assert lazy.rms_distance == eager.rms_distance  # read twice: the same number
    assert math.isnan(never.rms_distance) and never.noise_sigma == eager.noise_sigma
    assert "rms_distance=" in repr(lazy)
    with pytest.raises(TypeError):
        et.fit(sim_points, rms_distance="yes")


def test_without_uncertainty_the_fit_is_the_same(sim_points):
    full, bare = et.fit(sim_points), et.fit(sim_points, uncertainty=False)
    np.testing.assert_array_equal(bare.theta, full.theta)
    assert bare.rms_distance == full.rms_distance
    assert bare.std_errors is None and math.isnan(bare.noise_sigma)
    many = et.fit_many([sim_points], uncertainty=False)[0]
    assert many.std_errors is None and many.rms_distance == full.rms_distance
