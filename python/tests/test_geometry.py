"""Ellipse and cv2's box form, the conic functions and the point reader."""
import shutil

import cv2
import numpy as np
import pytest

import ellipse_toolkit as et
from conftest import EXAMPLES, PERPENDICULAR_TEST, ellipse_points, run


@pytest.mark.parametrize("angle", [-60.0, 0.0, 30.0, 89.0])
def test_to_cv2_draws_the_ellipse_that_fits_back(angle):
    truth = et.Ellipse((320.0, 240.0), (150.0, 70.0), angle)
    image = np.zeros((480, 640), np.uint8)
    box = truth.to_cv2()
    cv2.ellipse(image, box, 255, -1)
    contours, _ = cv2.findContours(image, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    contour = max(contours, key=len)  # int32 (n, 1, 2)
    mine = et.fit(contour).ellipse
    theirs = et.Ellipse.from_cv2(cv2.fitEllipse(contour))
    for e in (mine, theirs):
        assert np.abs(e.centre - truth.centre).max() < 0.6
        assert np.abs(e.semi_axes - truth.semi_axes).max() < 1.0
        assert abs((e.angle_deg - angle + 90) % 180 - 90) < 0.5


@pytest.mark.parametrize("box,semi_axes,angle", [
    (((10, 20), (40, 20), 30), (20, 10), 30),
    (((10, 20), (20, 40), 30), (20, 10), -60),   # longer axis second: swapped, turned 90°
    (((10, 20), (40, 20), 170), (20, 10), -10),  # cv2's [0, 180) into (-90, 90]
    (((10, 20), (40, 20), -90), (20, 10), 90),
    (((10, 20), (30, 30), 45), (15, 15), 0),     # a circle has angle 0
])
def test_from_cv2_orders_the_axes(box, semi_axes, angle):
    e = et.Ellipse.from_cv2(box)
    np.testing.assert_allclose(e.centre, box[0])
    np.testing.assert_allclose(e.semi_axes, semi_axes)
    assert e.angle_deg == pytest.approx(angle, abs=1e-12)
    back = et.Ellipse.from_cv2(e.to_cv2())
    np.testing.assert_allclose(back.semi_axes, e.semi_axes)
    assert back.angle_deg == pytest.approx(e.angle_deg, abs=1e-12)


@pytest.mark.parametrize("f0", [1.0, 600.0])
def test_to_conic_is_conic_to_ellipses_inverse(f0):
    e = et.Ellipse((200.0, -150.0), (90.0, 150.0), 12.0)
    theta = e.to_conic(f0)
    assert np.linalg.norm(theta) == pytest.approx(1.0)
    pts = ellipse_points(e.centre, *e.semi_axes, e.angle_deg, 12)
    x, y = pts[:, 0], pts[:, 1]
    xi = np.c_[x * x, 2 * x * y, y * y, 2 * f0 * x, 2 * f0 * y, np.full_like(x, f0 * f0)]
    assert np.abs(xi @ theta).max() < 1e-10 * np.abs(xi).max()
    back = et.conic_to_ellipse(-theta, f0)
    np.testing.assert_allclose(back.centre, e.centre, atol=1e-9)
    np.testing.assert_allclose(back.semi_axes, e.semi_axes, rtol=1e-12)
    assert back.angle_deg == pytest.approx(e.angle_deg, abs=1e-9)


def test_conic_to_ellipse_without_an_ellipse():
    assert et.conic_to_ellipse([1.0, 0, -1.0, 0, 0, -0.01]) is None  # hyperbola
    assert et.conic_to_ellipse([1.0, 0, 1.0, 0, 0, 0.01]) is None    # imaginary
    with pytest.raises(ValueError, match="zero vector"):
        et.conic_to_ellipse(np.zeros(6))
    with pytest.raises(ValueError, match=r"shape \(6,\)"):
        et.conic_to_ellipse(np.ones(5))
    with pytest.raises(ValueError, match="non-finite"):
        et.conic_to_ellipse([1.0, 0, 1, 0, 0, np.nan])
    with pytest.raises(ValueError, match="Ellipse|semi_axes"):
        et.Ellipse((0, 0), (0, 1))


def test_intersections():
    circle = et.Ellipse((0.0, 0.0), (100.0, 100.0)).to_conic()
    flat = et.Ellipse((0.0, 0.0), (200.0, 50.0)).to_conic()
    pts = et.intersections(circle, flat)
    assert pts.shape == (4, 2)
    np.testing.assert_allclose(np.hypot(pts[:, 0], pts[:, 1]), 100.0, rtol=1e-9)
    np.testing.assert_allclose((pts[:, 0] / 200) ** 2 + (pts[:, 1] / 50) ** 2, 1.0, rtol=1e-9)
    far = et.Ellipse((1000.0, 0.0), (50.0, 20.0)).to_conic()
    assert et.intersections(circle, far).shape == (0, 2)


def _on_conic(theta, pts, f0=600.0):
    """|conic polynomial| / |gradient| at each point: its distance to the conic, in px."""
    A, B, C, D, E, F = theta
    x, y = pts[:, 0], pts[:, 1]
    value = A * x * x + 2 * B * x * y + C * y * y + 2 * f0 * (D * x + E * y) + f0 * f0 * F
    gx, gy = 2 * (A * x + B * y + f0 * D), 2 * (B * x + C * y + f0 * E)
    return np.abs(value) / np.hypot(gx, gy)


# Concentric and axis-aligned: a member of the pencil is a pair of parallel lines.
CIRCLE = [1, 0, 1, 0, 0, -10000 / 600**2]          # x² + y² = 100², as given
FLAT = [1 / 40000, 0, 1 / 2500, 0, 0, -1 / 600**2]  # x²/200² + y²/50² = 1


@pytest.mark.parametrize("first,second", [(CIRCLE, FLAT), (FLAT, CIRCLE)])
def test_intersections_of_concentric_circle_and_ellipse(first, second):
    pts = et.intersections(first, second)
    assert pts.shape == (4, 2)
    for theta in (first, second):
        assert _on_conic(np.asarray(theta, float), pts).max() < 1e-7
    expected = {(sx * np.sqrt(8000), sy * np.sqrt(2000)) for sx in (-1, 1) for sy in (-1, 1)}
    for e in expected:
        assert np.hypot(*(pts - e).T).min() < 1e-7


@pytest.mark.parametrize("semi_axes,touch", [((100.0, 50.0), [(100, 0), (-100, 0)]),
                                             ((200.0, 100.0), [(0, 100), (0, -100)]),
                                             ((200.0, 120.0), [])])
def test_intersections_of_nested_or_touching_conics(semi_axes, touch):
    circle = et.Ellipse((30.0, -40.0), (100.0, 100.0)).to_conic()
    other = et.Ellipse((30.0, -40.0), semi_axes).to_conic()
    for pts in (et.intersections(circle, other), et.intersections(other, circle)):
        assert (len(pts) > 0) == bool(touch)
        for p in pts:  # each within √ε of the radius of a touching point
            assert np.hypot(*(np.asarray(touch) + (30, -40) - p).T).min() < 1e-5


def test_perpendicular_foot_is_perpendicular_tests(tmp_path):
    shutil.copy(EXAMPLES / "Q1-theta.dat", tmp_path)
    lines = [l for l in run([PERPENDICULAR_TEST], cwd=tmp_path).splitlines() if "of p" in l]
    theta = np.loadtxt(EXAMPLES / "Q1-theta.dat")
    for line, point in zip(lines, [(500.0, 0.0), (0.0, 500.0)]):
        expected = np.array(line.split("=")[1].split(), float)  # six significant digits
        np.testing.assert_allclose(et.perpendicular_foot(theta, point), expected, rtol=1e-5)
    assert len(lines) == 2


def test_perpendicular_foot():
    flat = et.Ellipse((0.0, 0.0), (200.0, 100.0)).to_conic()
    np.testing.assert_allclose(et.perpendicular_foot(flat, (300.0, 0.0)), [200.0, 0.0],
                               atol=1e-6)
    foot = et.perpendicular_foot(flat, [150.0, 120.0])
    assert (foot[0] / 200) ** 2 + (foot[1] / 100) ** 2 == pytest.approx(1.0, abs=1e-9)
    # Axis-aligned off the origin, from a point on the minor axis.
    off = et.Ellipse((100.0, 50.0), (300.0, 200.0)).to_conic()
    np.testing.assert_allclose(et.perpendicular_foot(off, (100.0, 300.0)), [100.0, 250.0],
                               atol=1e-6)
    # On a circle the foot is the radial projection.
    circle = et.Ellipse((10.0, -20.0), (100.0, 100.0)).to_conic()
    np.testing.assert_allclose(et.perpendicular_foot(circle, (310.0, 380.0)), [70.0, 60.0],
                               atol=1e-6)
    with pytest.raises(ValueError, match="point"):
        et.perpendicular_foot(flat, (1.0, 2.0, 3.0))


def test_read_points(tmp_path):
    pts = et.read_points(EXAMPLES / "sim.dat")
    np.testing.assert_array_equal(pts, np.loadtxt(EXAMPLES / "sim.dat", skiprows=1))
    assert pts.flags.c_contiguous and pts.dtype == np.float64
    plain = tmp_path / "plain.txt"
    plain.write_text("# x,y\n1,2\n3 4\n")
    np.testing.assert_array_equal(et.read_points(str(plain)), [[1, 2], [3, 4]])
    bad = tmp_path / "bad.txt"
    bad.write_text("1 2\n3 four\n")
    with pytest.raises(ValueError, match="bad.txt:2"):
        et.read_points(bad)
    with pytest.raises(FileNotFoundError):
        et.read_points(tmp_path / "missing.dat")
    with pytest.raises(ValueError):
        et.read_points(tmp_path)
