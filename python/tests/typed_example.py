"""A typed use of the package, checked with mypy against the installed stubs."""
from typing import List, Optional

import numpy as np
import numpy.typing as npt

import ellipse_toolkit as et


def centres(contours: List[npt.NDArray[np.int32]]) -> List[Optional[npt.NDArray[np.float64]]]:
    out: List[Optional[npt.NDArray[np.float64]]] = []
    for f in et.fit_many(contours, "fns", threads=2):
        e: Optional[et.Ellipse] = f.ellipse
        out.append(None if e is None else e.centre)
    return out


points = np.random.default_rng(0).normal(size=(40, 2)) * [100, 60] + [320, 240]
fit: et.Fit = et.fit(points, "hyper_renormalization", f0=600.0)
theta: npt.NDArray[np.float64] = fit.theta
sigma: float = fit.noise_sigma
box = fit.ellipse.to_cv2() if fit.ellipse else ((0.0, 0.0), (0.0, 0.0), 0.0)
again: et.Ellipse = et.Ellipse.from_cv2(box)
robust = et.fit_robust(points, threshold=1.5, seed=3, refit="fns")
mask: Optional[npt.NDArray[np.bool_]] = robust.inliers
crossing: npt.NDArray[np.float64] = et.intersections(theta, again.to_conic())
foot = et.perpendicular_foot(theta, (0.0, 0.0))
print(centres([np.zeros((10, 1, 2), np.int32)]), sigma, mask, crossing, foot)
if et.has_circle:
    planes = et.supporting_plane(theta, focal=600.0, radius=300.0)
    normal, distance = planes[0]
    image = et.front_image(np.zeros((8, 8), np.uint8), theta, size=(4, 4))
if et.has_detect:
    grey = np.zeros((64, 64), np.uint8)
    found: List[et.Detection] = et.detect(grey, min_score=0.6, max_count=3)
    best: Optional[et.Ellipse] = found[0].ellipse if found else None
    score: float = found[0].score if found else 0.0
    views = et.front_view(grey, theta, focal=800.0, principal=(30, 30), solution="both")
    view: Optional[npt.NDArray[np.uint8]] = views[0].view
    print(best, score, view, views[1].normal, et.detection_defaults()["min_score"])
