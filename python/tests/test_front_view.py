"""front_view: the front-view library on numpy images, against ellipse_front."""
import json

import cv2
import numpy as np
import pytest

import ellipse_toolkit as et
from conftest import ELLIPSE_FRONT, EXAMPLES, run

pytestmark = pytest.mark.skipif(not et.has_detect, reason="built without OpenCV")

IMAGE = EXAMPLES / "input.jpg"
CONIC = EXAMPLES / "input_circle.dat"


@pytest.fixture(scope="module")
def image():
    return cv2.imread(str(IMAGE), cv2.IMREAD_ANYCOLOR)  # as ellipse_front reads it


@pytest.fixture(scope="module")
def theta():
    return np.loadtxt(CONIC, max_rows=1)


def ellipse_front(tmp_path, options):
    out = tmp_path / "view.png"
    report = json.loads(run([ELLIPSE_FRONT, IMAGE, "--json", "-o", out, *options]))
    return report["solutions"]


def assert_same(solutions, expected):
    assert len(solutions) == 2
    for s, e in zip(solutions, expected):  # the program prints ten significant digits
        np.testing.assert_allclose(s.normal, e["normal"], rtol=1e-8, atol=1e-9)
        assert s.distance == pytest.approx(e["distance"], rel=1e-8)
        np.testing.assert_allclose(s.centre_3d, e["centre_3d"], rtol=1e-8, atol=1e-8)
        np.testing.assert_allclose(s.centre_image, e["centre_image"], rtol=1e-8)
        if e["output"] is None:
            assert s.view is None
        else:
            np.testing.assert_array_equal(s.view, cv2.imread(e["output"], cv2.IMREAD_UNCHANGED))


@pytest.mark.parametrize("options,kwargs", [
    (["--focal", "600", "--radius", "300", "--solution", "both"],
     {"focal": 600.0, "radius": 300.0, "solution": "both"}),
    (["--focal", "750", "--principal", "300,250", "--scale", "60", "--solution", "2"],
     {"focal": 750.0, "principal": (300, 250), "scale": 60.0, "solution": 2}),
    (["--focal", "500", "--size", "200x150"], {"focal": 500.0, "size": (150, 200)}),
    (["--focal", "600", "--interpolation", "nearest"],
     {"focal": 600.0, "interpolation": "nearest"}),
    (["--focal", "600", "--interpolation", "cubic", "--solution", "2"],
     {"focal": 600.0, "interpolation": "cubic", "solution": 2}),
])
def test_the_same_as_ellipse_front(tmp_path, image, theta, options, kwargs):
    expected = ellipse_front(tmp_path, ["--conic", CONIC, *options])
    assert_same(et.front_view(image, theta, **kwargs), expected)
    assert_same(et.front_view(image, conic=CONIC, **kwargs), expected)  # the file itself


def test_points_are_fitted_as_ellipse_front_fits_them(tmp_path, image, theta):
    e = et.conic_to_ellipse(theta)
    t = np.linspace(0, 2 * np.pi, 80, endpoint=False)
    c, s = np.cos(np.radians(e.angle_deg)), np.sin(np.radians(e.angle_deg))
    u, v = e.semi_axes[0] * np.cos(t), e.semi_axes[1] * np.sin(t)
    points = np.c_[e.centre[0] + c * u - s * v, e.centre[1] + s * u + c * v]
    points += np.random.default_rng(1).normal(scale=0.5, size=points.shape)
    path = tmp_path / "points.txt"
    np.savetxt(path, points)
    expected = ellipse_front(tmp_path, ["--points", path, "--focal", "600"])
    assert_same(et.front_view(image, points=points, focal=600.0), expected)
    assert_same(et.front_view(image, points=str(path), focal=600.0), expected)


def test_detect_takes_the_best_scored_ellipse():
    grey = cv2.imread(str(EXAMPLES / "detect_scene.jpg"), cv2.IMREAD_GRAYSCALE)
    best = et.detect(grey)[0]
    by_detect = et.front_view(grey, detect=True, focal=800.0, solution="both")
    by_conic = et.front_view(grey, best.theta, focal=800.0, solution="both")
    for a, b in zip(by_detect, by_conic):
        np.testing.assert_array_equal(a.normal, b.normal)
        np.testing.assert_array_equal(a.view, b.view)
    assert by_detect[0].view.shape == (by_detect[0].view.shape[0],) * 2


def test_the_solutions_and_the_view(image, theta):
    s = et.front_view(image, theta, focal=600.0, radius=2.0)
    assert s[1].view is None and s[0].view.dtype == np.uint8 and s[0].view.ndim == 3
    assert s[0].scale == s[1].scale > 0
    for sol in s:
        assert np.linalg.norm(sol.normal) == pytest.approx(1.0)
        assert sol.normal @ sol.centre_3d == pytest.approx(-sol.distance)
    assert abs(s[0].normal[2]) >= abs(s[1].normal[2])  # solution 1 the less tilted
    assert repr(s[0]).startswith("FrontSolution(normal=(") and "view=array(" in repr(s[0])
    grey = et.front_view(np.ascontiguousarray(image[:, :, 1]), theta, focal=600.0)
    np.testing.assert_array_equal(grey[0].view, s[0].view[:, :, 1])
    linear = et.front_view(image, theta, focal=600.0, radius=2.0, interpolation="linear")
    np.testing.assert_array_equal(linear[0].view, s[0].view)  # the default


HYPERBOLA = [1.0, 0.0, -1.0, 0.0, 0.0, -0.01]


@pytest.mark.parametrize("kwargs,exception,words", [
    ({}, ValueError, "one of conic, points and detect"),
    ({"conic": "T", "points": [[0, 0]] * 6}, ValueError, "one of conic, points and detect"),
    ({"conic": "T", "focal": 0.0}, ValueError, "focal"),
    ({"conic": "T", "focal": -5.0}, ValueError, "focal"),
    ({"conic": "T", "radius": 0.0}, ValueError, "radius"),
    ({"conic": "T", "principal": (-1, 10)}, ValueError, "outside the 640 x 480 image"),
    ({"conic": HYPERBOLA}, ValueError, "not a real ellipse"),
    ({"conic": [1.0, 2.0]}, ValueError, "conic must have shape (6,)"),
    ({"conic": "/nonexistent/conic.dat"}, ValueError, "not a readable file"),
    ({"points": np.c_[np.arange(10.0), 2 * np.arange(10.0)]}, ValueError, "points"),
    ({"points": np.zeros((3, 2))}, ValueError, "at least 6 points"),
    ({"conic": "T", "scale": 10.0, "size": (10, 10)}, ValueError, "scale or size, not both"),
    ({"conic": "T", "size": (0, 10)}, ValueError, "size must be (H, W)"),
    ({"conic": "T", "scale": 1e6}, ValueError, "smaller scale or size"),
    ({"conic": "T", "solution": 3}, ValueError, "solution must be 1, 2 or 'both'"),
    ({"conic": "T", "interpolation": "bilinear"}, ValueError,
     "interpolation must be 'nearest', 'linear' or 'cubic', not 'bilinear'"),
    ({"conic": "T", "size": "big"}, TypeError, "size must be (H, W), two ints"),
    ({"conic": "T", "scale": "2"}, TypeError, "scale must be a number"),
    ({"conic": "T", "image": np.zeros((480, 640), np.float64)}, TypeError, "uint8"),
    ({"conic": "T", "image": np.zeros((480, 640), np.uint16)}, TypeError, "uint8, not uint16"),
])
def test_front_view_errors(image, theta, kwargs, exception, words):
    kwargs = dict(kwargs)
    if isinstance(kwargs.get("conic"), str) and kwargs["conic"] == "T":
        kwargs["conic"] = theta
    kwargs.setdefault("focal", 600.0)
    with pytest.raises(exception) as raised:
        et.front_view(kwargs.pop("image", image), **kwargs)
    assert words in str(raised.value)


def test_focal_is_required(image, theta):
    with pytest.raises(TypeError):
        et.front_view(image, theta)  # type: ignore[call-arg]
