"""fit_many: the one-by-one results, in order, on any number of threads; bad contours."""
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
