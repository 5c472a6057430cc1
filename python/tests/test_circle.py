"""supporting_plane, circle_centre_image and front_image (built with OpenCV)."""
import numpy as np
import pytest

import ellipse_toolkit as et

pytestmark = pytest.mark.skipif(not et.has_circle, reason="built without OpenCV")

FOCAL = 600.0


def imaged_circle(centre, normal, radius, n=60):
    """θ of the image of a circle in space (camera at the origin looking along z, image
    point (f X/Z, f Y/Z)), fitted exactly to n of its image points."""
    normal = np.asarray(normal, float) / np.linalg.norm(normal)
    u = np.cross(normal, [1.0, 0, 0])
    u /= np.linalg.norm(u)
    v = np.cross(normal, u)
    t = np.linspace(0, 2 * np.pi, n, endpoint=False)
    p = np.asarray(centre) + radius * (np.outer(np.cos(t), u) + np.outer(np.sin(t), v))
    return et.fit(FOCAL * p[:, :2] / p[:, 2:], "least_squares").theta, normal


@pytest.mark.parametrize("centre,normal", [
    ((50.0, -30.0, 1500.0), (0.3, -0.2, -1.0)),
    ((-200.0, 100.0, 2000.0), (-0.6, 0.1, -1.0)),
])
def test_one_of_the_two_planes_is_the_circles(centre, normal):
    theta, normal = imaged_circle(centre, normal, 300.0)
    planes = et.supporting_plane(theta, focal=FOCAL, radius=300.0)
    assert len(planes) == 2
    distance = abs(normal @ centre)
    for n, h in planes:
        assert np.linalg.norm(n) == pytest.approx(1.0)
        assert h == pytest.approx(distance, rel=1e-6)
    assert max(abs(n @ normal) for n, _ in planes) == pytest.approx(1.0, abs=1e-9)
    true_n = max(planes, key=lambda p: abs(p[0] @ normal))[0]
    c = et.circle_centre_image(theta, true_n, focal=FOCAL)
    np.testing.assert_allclose(c, FOCAL * np.asarray(centre[:2]) / centre[2], atol=1e-6)


def test_a_frontal_circle_has_one_plane():
    theta, _ = imaged_circle((0.0, 0.0, 1200.0), (0.0, 0.0, 1.0), 300.0)
    planes = et.supporting_plane(theta, focal=FOCAL, radius=300.0)
    assert len(planes) == 1
    assert abs(planes[0][0][2]) == pytest.approx(1.0)
    assert planes[0][1] == pytest.approx(1200.0)


def test_front_image_of_a_frontal_circle_is_the_image_centred():
    theta, _ = imaged_circle((0.0, 0.0, 1200.0), (0.0, 0.0, 1.0), 300.0)
    # A ramp, so that a source position truncated to the next pixel (θ is a fit, not
    # exact) changes a value by 1 (a row) or 2 (a column) only.
    rows, cols = np.mgrid[0:60, 0:80]
    image = np.stack([2 * cols + rows, rows + 100, 2 * cols + 50], axis=2).astype(np.uint8)
    out = et.front_image(image, theta, focal=FOCAL, radius=300.0)
    assert out.shape == (120, 160, 3) and out.dtype == np.uint8
    inner = out[31:89, 41:119].astype(int) - image[1:-1, 1:-1]
    assert np.abs(inner).max() <= 3
    assert not out[:29].any() and not out[:, :39].any()
    grey = et.front_image(np.ascontiguousarray(image[:, :, 1]), theta, size=(50, 70))
    assert grey.shape == (50, 70)
    np.testing.assert_array_equal(
        grey, et.front_image(image, theta, size=(50, 70))[:, :, 1])


def test_front_image_of_a_tilted_circle_is_round():
    theta, _ = imaged_circle((40.0, -20.0, 1500.0), (0.4, 0.3, -1.0), 300.0)
    # Draw the ellipse filled in the camera's coordinates (origin at the image centre,
    # first coordinate up, second to the right) into a 400 x 400 image.
    rows, cols = np.mgrid[0:400, 0:400]
    x, y = 200.0 - rows, cols - 200.0
    xi = np.stack([x * x, 2 * x * y, y * y, 1200 * x, 1200 * y, np.full_like(x, 360000.0)])
    inside = np.tensordot(theta, xi, 1)
    inside = inside * np.sign(np.tensordot(theta, xi[:, 200, 200], 1))  # centre > 0 ...
    image = np.where(inside > 0, 255, 0).astype(np.uint8)
    out = et.front_image(image, theta, focal=FOCAL, radius=300.0, size=(400, 400))
    ys, xs = np.nonzero(out)
    assert len(ys) > 1000
    extent = np.array([np.ptp(ys), np.ptp(xs)])
    assert extent[0] == pytest.approx(extent[1], rel=0.03)  # a circle, not an ellipse
    assert np.hypot(ys.mean() - 200, xs.mean() - 200) < 3


@pytest.mark.parametrize("call,exception,words", [
    (lambda t: et.front_image(np.zeros((4, 4), np.float32), t), TypeError, "uint8"),
    (lambda t: et.front_image([[0]], t), TypeError, "numpy array"),
    (lambda t: et.front_image(np.zeros((4, 4, 4), np.uint8), t), ValueError, "(H, W, 3)"),
    (lambda t: et.front_image(np.zeros((4, 4), np.uint8), t, size=(0, 3)), ValueError, "size"),
    (lambda t: et.supporting_plane(t, radius=-1.0), ValueError, "radius"),
    (lambda t: et.supporting_plane(t, focal=0.0), ValueError, "focal"),
    (lambda t: et.supporting_plane([1.0, 0, 0, 0, 0, 0]), ValueError, "not the image of a circle"),
    (lambda t: et.circle_centre_image(t, (0, 0, 0)), ValueError, "zero vector"),
])
def test_circle_errors(call, exception, words):
    theta, _ = imaged_circle((0.0, 0.0, 1200.0), (0.1, 0.0, 1.0), 300.0)
    with pytest.raises(exception) as raised:
        call(theta)
    assert words in str(raised.value)
