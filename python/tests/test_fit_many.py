"""fit_many: the one-by-one results, in order, on any number of threads; bad contours."""
import math

import numpy as np
import pytest

import ellipse_toolkit as et
from conftest import ellipse_points


def contours(count, seed=11):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(count):
        n = int(rng.integers(50, 501))
        a = rng.uniform(30, 200)
        out.append(ellipse_points(rng.uniform(0, 640, 2), a, a * rng.uniform(0.3, 1.0),
                                  rng.uniform(-90, 90), n, sigma=rng.uniform(0.2, 2.0),
                                  seed=k, arc_deg=rng.uniform(90, 360)))
    return out


def assert_same(a, b):
    assert a.status == b.status and a.method == b.method and a.converged == b.converged
    np.testing.assert_array_equal(a.theta, b.theta)
    assert (a.ellipse is None) == (b.ellipse is None)
    if a.ellipse is not None:
        np.testing.assert_array_equal(a.ellipse.centre, b.ellipse.centre)
        np.testing.assert_array_equal(a.ellipse.semi_axes, b.ellipse.semi_axes)
        assert a.ellipse.angle_deg == b.ellipse.angle_deg
        assert a.rms_distance == b.rms_distance
        assert a.noise_sigma == b.noise_sigma


@pytest.mark.parametrize("method,threads", [("auto", 1), ("auto", 4), ("auto", 0),
                                            ("fns", 3), ("hyperaccurate_correction", 8)])
def test_equals_one_by_one(method, threads):
    cs = contours(120)
    many = et.fit_many(cs, method, threads=threads)
    assert len(many) == len(cs)
    for c, f in zip(cs, many):
        assert_same(f, et.fit(c, method))


def test_bad_contours_are_reported_in_their_entries():
    cs = contours(6)
    nan = cs[1].copy()
    nan[4, 0] = np.nan
    bad = {1: (nan, "bad_point", "contour 1: point 4 is not finite"),
           2: (cs[2][:3], "too_few_points", "contour 2: at least 5 points are needed (6 for the estimators), got 3"),
           3: (np.zeros((9, 3)), "bad_input", "contour 3 must have shape (n, 2)"),
           4: ("not points", "bad_input", "contour 4 must hold numbers"),
           5: ([[1, 2], [3]], "bad_input", "contour 5")}
    given = [bad[k][0] if k in bad else c for k, c in enumerate(cs)]
    many = et.fit_many(given, threads=4)
    assert_same(many[0], et.fit(cs[0]))
    for k, (_, status, words) in bad.items():
        f = many[k]
        assert f.status == status and words in f.error, (k, f.error)
        assert f.ellipse is None and not f.converged
        assert repr(f).startswith(f"Fit(status='{status}', error=")
    assert np.isnan(many[3].theta).all()
    assert many[0].error is None


def test_any_iterable_and_none():
    cs = contours(5)
    assert et.fit_many([]) == []
    from_generator = et.fit_many((c for c in cs), threads=2)
    for c, f in zip(cs, from_generator):
        assert_same(f, et.fit(c))
    with pytest.raises(TypeError):
        et.fit_many(42)


@pytest.mark.parametrize("rms", [None, True, False])
def test_rms_distance_keyword_as_fit_takes_it(rms):
    cs = contours(30)
    many = et.fit_many(cs, threads=3, rms_distance=rms)
    for c, f in zip(cs, many):
        one = et.fit(c, rms_distance=rms)
        np.testing.assert_array_equal(f.theta, one.theta)
        if rms is False:
            assert math.isnan(f.rms_distance)
        else:
            assert f.rms_distance == et.fit(c, rms_distance=True).rms_distance


def test_as_arrays_holds_the_fits_row_by_row():
    cs = contours(40)
    cs[3] = cs[3][:4]                   # too few points
    cs[7] = np.zeros((10, 3))           # not points
    cs[9] = np.tile([[1.0, 2.0]], (8, 1))  # all at one place: no ellipse
    fits = et.fit_many(cs, threads=2)
    arrays = et.fit_many(cs, threads=2, as_arrays=True, rms_distance=True)
    n = len(cs)
    shapes = {"centre": (n, 2), "semi_axes": (n, 2), "angle_deg": (n,), "theta": (n, 6),
              "noise_sigma": (n,), "std_errors": (n, 5), "status": (n,), "rms_distance": (n,)}
    assert {k: v.shape for k, v in arrays.items()} == shapes
    assert "rms_distance" not in et.fit_many(cs[:2], as_arrays=True)
    for i, f in enumerate(fits):
        assert arrays["status"][i] == f.status
        np.testing.assert_array_equal(arrays["theta"][i], f.theta)
        assert np.isnan(arrays["noise_sigma"][i]) == np.isnan(f.noise_sigma)
        if f.ellipse is None:
            assert np.isnan(arrays["centre"][i]).all() and np.isnan(arrays["angle_deg"][i])
            continue
        np.testing.assert_array_equal(arrays["centre"][i], f.ellipse.centre)
        np.testing.assert_array_equal(arrays["semi_axes"][i], f.ellipse.semi_axes)
        assert arrays["angle_deg"][i] == f.ellipse.angle_deg
        assert arrays["rms_distance"][i] == f.rms_distance
        assert arrays["noise_sigma"][i] == f.noise_sigma
        se = f.std_errors
        np.testing.assert_array_equal(
            arrays["std_errors"][i], np.r_[se.centre, se.semi_axes, se.angle_deg])
    assert list(arrays["status"][[3, 7, 9]]) == ["too_few_points", "bad_input", "degenerate"]


def test_as_arrays_memory_per_result():
    arrays = et.fit_many(contours(50), as_arrays=True, rms_distance=True)
    assert sum(v.nbytes for v in arrays.values()) / 50 <= 200
