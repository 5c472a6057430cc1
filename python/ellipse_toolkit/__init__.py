"""Ellipse fitting and conic geometry for image points, with numpy in and out.

    >>> import numpy as np, ellipse_toolkit as et
    >>> t = np.linspace(0, 2 * np.pi, 50, endpoint=False)
    >>> pts = np.c_[200 + 150 * np.cos(t), 150 + 90 * np.sin(t)]
    >>> f = et.fit(pts)
    >>> f.method, np.round(f.ellipse.centre, 6).tolist()
    ('hyper_renormalization', [200.0, 150.0])

Conventions:
- Points are (x, y) in pixels: any array-like of shape (n, 2), or an OpenCV contour of
  shape (n, 1, 2). A C-ordered float64 (n, 2) array is read in place; anything else is
  converted first.
- theta = (A, B, C, D, E, F) is the conic A x^2 + 2B xy + C y^2 + 2f0 (D x + E y)
  + f0^2 F = 0, of unit norm, with the sign the estimator gives (f0 = 600 by default).
- Ellipse.angle_deg is the angle of the a-axis (a >= b) from the x axis towards the y
  axis, in (-90, 90]. In image coordinates (y down) that is clockwise on the screen, as
  cv2 measures a RotatedRect: Ellipse.to_cv2() is the box cv2.ellipse draws and
  Ellipse.from_cv2(cv2.fitEllipse(c)) reads one back.

Images (with OpenCV, has_detect): detect(image, *, min_score=..., ...) finds the ellipses of a numpy
image, front_view(image, conic, focal=...) rectifies a circle's plane; colour images are
in cv2's channel order (BGR).

The fits are those of the C++ library (fit_ellipse): the method table, the "auto" rule,
the geometry and the uncertainty are computed there.
"""
from ._ellipse_toolkit import (  # noqa: F401
    Ellipse,
    Fit,
    StdErrors,
    __version__,
    conic_to_ellipse,
    fit,
    fit_many,
    fit_robust,
    has_circle,
    has_detect,
    intersections,
    perpendicular_foot,
    read_points,
)

__all__ = [
    "Ellipse",
    "Fit",
    "StdErrors",
    "conic_to_ellipse",
    "fit",
    "fit_many",
    "fit_robust",
    "has_circle",
    "has_detect",
    "intersections",
    "perpendicular_foot",
    "read_points",
]

if has_circle:
    from ._ellipse_toolkit import circle_centre_image, front_image, supporting_plane  # noqa: F401

    __all__ += ["circle_centre_image", "front_image", "supporting_plane"]

if has_detect:
    from ._ellipse_toolkit import (  # noqa: F401
        Detection,
        FrontSolution,
        detect,
        detection_defaults,
        front_view,
    )

    __all__ += ["Detection", "FrontSolution", "detect", "detection_defaults", "front_view"]
