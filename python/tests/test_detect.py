"""detect: the detection library on numpy images, against ellipse_detect."""
import json
import threading

import cv2
import numpy as np
import pytest

import ellipse_toolkit as et
from conftest import ELLIPSE_DETECT, EXAMPLES, drawn_scene, run

pytestmark = pytest.mark.skipif(not et.has_detect, reason="built without OpenCV")

TRUTH = [(160, 140, 90, 50, 30.0), (450, 150, 70, 60, -40.0), (330, 360, 120, 45, 80.0),
         (560, 400, 12, 8, 10.0)]


@pytest.fixture(scope="module")
def scene():
    return drawn_scene(TRUTH, seed=3)


def angle_gap(a, b):
    d = abs(a - b) % 180.0
    return min(d, 180.0 - d)


def test_the_drawn_ellipses_are_found(scene):
    found = et.detect(scene)
    assert len(found) == len(TRUTH)
    for cx, cy, a, b, angle in TRUTH:
        d = min(found, key=lambda d: np.hypot(*(d.centre - (cx, cy))))
        np.testing.assert_allclose(d.centre, (cx, cy), atol=0.5)
        np.testing.assert_allclose(d.semi_axes, (a, b), atol=0.75)
        assert angle_gap(d.angle_deg, angle) < 1.0
        assert 0.9 < d.score <= 1 and d.support > 0
    assert [d.score for d in found] == sorted((d.score for d in found), reverse=True)
    assert et.detect(np.full((100, 120), 90, np.uint8)) == []


@pytest.mark.parametrize("convert", [
    lambda g: cv2.cvtColor(g, cv2.COLOR_GRAY2BGR),
    lambda g: cv2.cvtColor(g, cv2.COLOR_GRAY2BGRA),
    lambda g: g[:, :, None],
    lambda g: g.astype(np.uint16) * 257,   # scaled back by its own range, 0 to 65535
    lambda g: np.asfortranarray(g),
    lambda g: np.pad(g, ((0, 0), (0, 1)))[:, :-1],  # not contiguous
], ids=["bgr", "bgra", "one-channel", "uint16", "fortran", "strided"])
def test_image_forms_give_the_same_ellipses(scene, convert):
    grey = [(d.centre.tolist(), d.semi_axes.tolist(), d.angle_deg, d.score, d.support)
            for d in et.detect(scene)]
    other = [(d.centre.tolist(), d.semi_axes.tolist(), d.angle_deg, d.score, d.support)
             for d in et.detect(convert(scene))]
    assert other == grey


def test_a_detection_carries_its_ellipse_and_conic(scene):
    d = et.detect(scene, max_count=1)[0]
    e = d.ellipse
    assert isinstance(e, et.Ellipse)
    np.testing.assert_array_equal(e.centre, d.centre)
    np.testing.assert_array_equal(e.semi_axes, d.semi_axes)
    assert e.angle_deg == d.angle_deg
    back = et.conic_to_ellipse(d.theta)
    np.testing.assert_allclose(back.centre, d.centre, atol=1e-6)
    np.testing.assert_allclose(back.semi_axes, d.semi_axes, atol=1e-6)
    assert np.linalg.norm(d.theta) == pytest.approx(1.0)
    assert repr(d).startswith("Detection(centre=(") and f"support={d.support})" in repr(d)


@pytest.mark.parametrize("args,params", [
    ([], {}),
    (["--min-score", "0.9", "--max-count", "2"], {"min_score": 0.9, "max_count": 2}),
    (["--min-semi-axis", "40", "--max-semi-axis", "80"],
     {"min_semi_axis": 40.0, "max_semi_axis": 80.0}),
])
def test_the_same_as_ellipse_detect(args, params):
    path = EXAMPLES / "detect_scene.jpg"
    expected = json.loads(run([ELLIPSE_DETECT, path, "--json", *args]))["ellipses"]
    found = et.detect(cv2.imread(str(path), cv2.IMREAD_GRAYSCALE), **params)
    assert expected and len(found) == len(expected)
    for d, e in zip(found, expected):  # the program prints six significant digits
        np.testing.assert_allclose(d.centre, e["centre"], rtol=1e-5)
        np.testing.assert_allclose(d.semi_axes, e["semi_axes"], rtol=1e-5)
        assert d.angle_deg == pytest.approx(e["angle_deg"], rel=1e-5, abs=1e-4)
        assert d.score == pytest.approx(e["score"], rel=1e-5)
        assert d.support == e["support"]


def test_the_defaults_are_the_librarys_and_threads_agree(scene):
    defaults = et.detection_defaults()
    assert defaults["min_semi_axis"] == 6.0 and defaults["min_score"] == 0.55
    assert defaults["max_count"] == 0 and isinstance(defaults["max_pixels"], int)
    expected = repr(et.detect(scene, **defaults))
    results = [None] * 4

    def work(k):
        results[k] = repr(et.detect(scene))
    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


@pytest.mark.parametrize("image,params,exception,words", [
    (np.zeros((40, 40), np.float32), {}, TypeError, "dtype uint8 or uint16, not float32"),
    (np.zeros((40, 40), np.int16), {}, TypeError, "int16"),
    ([[0, 1], [2, 3]], {}, TypeError, "numpy array"),
    (np.zeros((40, 40, 2), np.uint8), {}, ValueError, "shape (H, W), (H, W, 3) or (H, W, 4)"),
    (np.zeros((4, 40, 40, 3), np.uint8), {}, ValueError, "not (4, 40, 40, 3)"),
    (np.zeros(40, np.uint8), {}, ValueError, "shape"),
    (np.zeros((0, 0), np.uint8), {}, ValueError, "empty"),
    (np.zeros((0, 40, 3), np.uint8), {}, ValueError, "empty"),
    (np.zeros((40, 40), np.uint8), {"max_pixels": 100}, ValueError, "more than max_pixels"),
    (np.zeros((40, 40), np.uint8), {"min_sem_axis": 3, "colour": 1}, TypeError,
     "'min_sem_axis', 'colour'"),
    (np.zeros((40, 40), np.uint8), {"min_score": 0.0}, ValueError, "min_score must be in (0, 1]"),
    (np.zeros((40, 40), np.uint8), {"min_semi_axis": float("nan")}, ValueError, "min_semi_axis"),
    (np.zeros((40, 40), np.uint8), {"max_count": -1}, ValueError, "max_count"),
    (np.zeros((40, 40), np.uint8), {"max_count": 2.5}, TypeError, "max_count must be an int"),
    (np.zeros((40, 40), np.uint8), {"blur_sigma": "1"}, TypeError, "blur_sigma must be a number"),
])
def test_detect_errors(image, params, exception, words):
    with pytest.raises(exception) as raised:
        et.detect(image, **params)
    assert words in str(raised.value)


def test_standard_errors_describe_the_spread_over_noise():
    # One ellipse seen through 30 draws of noise: the reported standard errors of the centre
    # against the spread of the detected centres (within a factor of two); those of the
    # semi-axes and the angle also carry the outline-wide terms that repeated noise does not
    # show, so they are at least near the spread. The same in ellipse_detect's JSON.
    found = [et.detect(drawn_scene([(160, 120, 70, 38, 25.0)], size=(240, 320), seed=k,
                                   noise=10.0)) for k in range(30)]
    assert all(len(f) == 1 for f in found)
    d = [f[0] for f in found]
    assert all(isinstance(x.std_errors, et.StdErrors) for x in d)
    spread = {
        "centre": np.std([x.centre for x in d], axis=0, ddof=1),
        "semi_axes": np.std([x.semi_axes for x in d], axis=0, ddof=1),
        "angle_deg": np.std([x.angle_deg for x in d], ddof=1),
    }
    reported = {
        "centre": np.sqrt(np.mean([x.std_errors.centre ** 2 for x in d], axis=0)),
        "semi_axes": np.sqrt(np.mean([x.std_errors.semi_axes ** 2 for x in d], axis=0)),
        "angle_deg": np.sqrt(np.mean([x.std_errors.angle_deg ** 2 for x in d])),
    }
    ratio = {k: reported[k] / spread[k] for k in spread}
    assert np.all((ratio["centre"] > 0.5) & (ratio["centre"] < 2)), ratio
    assert np.all((ratio["semi_axes"] > 0.8) & (ratio["semi_axes"] < 4)), ratio
    assert 0.8 < ratio["angle_deg"] < 4, ratio


def test_standard_errors_in_the_json_and_a_circles_angle(tmp_path):
    # A circle's angle is not determined: NaN here, null in the JSON; the rest agree.
    image = drawn_scene([(160, 120, 50, 50, 0.0), (60, 60, 30, 18, 40.0)], size=(240, 320))
    found = et.detect(image)
    assert len(found) == 2
    circle = min(found, key=lambda x: abs(x.semi_axes[0] - 50))
    assert np.isnan(circle.std_errors.angle_deg)
    assert np.all(circle.std_errors.centre > 0) and np.all(circle.std_errors.semi_axes > 0)
    path = tmp_path / "two.png"
    cv2.imwrite(str(path), image)
    printed = json.loads(run([ELLIPSE_DETECT, path, "--json"]))["ellipses"]
    assert len(printed) == 2
    for x, p in zip(found, printed):
        e = p["std_errors"]
        np.testing.assert_allclose(x.std_errors.centre, e["centre"], rtol=1e-5)
        np.testing.assert_allclose(x.std_errors.semi_axes, e["semi_axes"], rtol=1e-5)
        if np.isnan(x.std_errors.angle_deg):
            assert e["angle_deg"] is None
        else:
            assert x.std_errors.angle_deg == pytest.approx(e["angle_deg"], rel=1e-5)
