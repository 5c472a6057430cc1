"""Type stubs of ellipse_toolkit (see the package's docstring for the conventions).

These docstrings are also the run-time ones: the build writes them into the extension
(help(), Jupyter's `?`), so a change here is a change there. Every public function, class
and member needs one.
"""
from os import PathLike
from typing import Any, Dict, Iterable, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str
has_circle: bool
has_detect: bool

_ArrayLike = npt.ArrayLike
_Float = npt.NDArray[np.float64]
_Method = Literal[
    "auto",
    "least_squares",
    "iterative_reweight",
    "taubin",
    "renormalization",
    "hyperls",
    "hyper_renormalization",
    "fns",
    "geometric_distance_minimization",
    "hyperaccurate_correction",
    "fitzgibbon",
]
_Status = Literal[
    "fitted", "no_conic", "no_sample", "too_few_points", "bad_point", "bad_input",
    "bad_settings", "out_of_memory",
]
_Cv2Box = Tuple[Tuple[float, float], Tuple[float, float], float]

class Ellipse:
    """An ellipse: centre (px), semi-axes a >= b (px) and the angle of the a-axis from the
    x axis towards the y axis in degrees, in (-90, 90] (cv2's sense in image coordinates)."""
    def __init__(self, centre: _ArrayLike, semi_axes: _ArrayLike, angle_deg: float = 0.0) -> None:
        """The ellipse of centre (cx, cy), semi-axes (a, b) in either order (a >= b is
        restored, the angle turned by 90 degrees if needed) and angle_deg. ValueError for
        a non-finite value or a semi-axis that is not positive."""
    @property
    def centre(self) -> _Float:
        """(cx, cy), pixels."""
    @property
    def semi_axes(self) -> _Float:
        """(a, b), a >= b > 0, pixels; a along angle_deg."""
    @property
    def angle_deg(self) -> float:
        """The angle of the a-axis from the x axis towards the y axis, in (-90, 90]."""
    def to_conic(self, f0: float = 600.0) -> _Float:
        """theta (6,), unit norm, A + C > 0."""
    def to_cv2(self) -> _Cv2Box:
        """((cx, cy), (2a, 2b), angle_deg), the box cv2.ellipse draws."""
    @staticmethod
    def from_cv2(box: _Cv2Box) -> "Ellipse":
        """The ellipse of a cv2 RotatedRect box, e.g. cv2.fitEllipse's result."""

class StdErrors:
    """First-order standard errors of a fitted ellipse's geometry (Fit.std_errors), from
    the estimated noise level."""
    @property
    def centre(self) -> _Float:
        """Of (cx, cy), pixels."""
    @property
    def semi_axes(self) -> _Float:
        """Of (a, b), pixels."""
    @property
    def angle_deg(self) -> float:
        """Of angle_deg, degrees."""

class Fit:
    """The result of one fit (fit, fit_robust, or an entry of fit_many)."""
    @property
    def theta(self) -> _Float:
        """(6,), unit norm, the estimator's sign; NaN for a contour of fit_many that
        could not be read."""
    @property
    def method(self) -> str:
        """The estimator used (for "auto": hyper_renormalization or fitzgibbon)."""
    @property
    def converged(self) -> bool:
        """False when an iterative estimator ran out of passes (theta is its last pass)."""
    @property
    def ellipse(self) -> Optional[Ellipse]:
        """The fitted ellipse; None when theta is not a real ellipse."""
    @property
    def rms_distance(self) -> float:
        """RMS Euclidean distance of the used points to the ellipse (px); NaN without one,
        or when the fit was made with rms_distance=False. By default computed when first
        read, from a copy of the points the fit keeps until then."""
    @property
    def inliers(self) -> Optional[npt.NDArray[np.bool_]]:
        """fit_robust: the consensus mask of length n; None otherwise."""
    @property
    def noise_sigma(self) -> float:
        """Estimated noise level (px); NaN when it cannot be estimated."""
    @property
    def std_errors(self) -> Optional[StdErrors]:
        """The geometry's standard errors; None without an ellipse, with uncertainty=False
        or when the noise level cannot be estimated."""
    @property
    def status(self) -> _Status:
        """The outcome: "fitted", or why there is no conic ("no_conic", "no_sample"), or, for an
        entry of fit_many, why it was not fitted."""
    @property
    def error(self) -> Optional[str]:
        """fit_many: the message fit would have raised for this contour; else None."""

def fit(
    points: _ArrayLike,
    method: Union[_Method, str] = "auto",
    *,
    f0: float = 600.0,
    max_passes: int = 30,
    eps: float = 1e-5,
    uncertainty: bool = True,
    rms_distance: Optional[bool] = None,
) -> Fit:
    """Fits one ellipse to points, an array-like (n, 2) or an OpenCV contour (n, 1, 2).

    method: "auto" (hyper_renormalization, or fitzgibbon when that gives no ellipse) or
    one of the ten estimators by name. f0: the scale of the conic's coordinates.
    max_passes, eps: the iterative estimators' limit of passes and convergence threshold.
    uncertainty=False skips noise_sigma and std_errors. rms_distance: None computes
    Fit.rms_distance when it is first read, True during the fit, False never.
    ValueError for a wrong shape, a non-finite point, fewer than five (six for a named
    estimator) points or an unknown method; TypeError for an array that does not hold
    numbers."""

def fit_robust(
    points: _ArrayLike,
    *,
    threshold: float = 2.0,
    confidence: float = 0.99,
    seed: int = 0,
    refit: Union[_Method, str] = "hyper_renormalization",
    f0: float = 600.0,
    max_passes: int = 30,
    eps: float = 1e-5,
    uncertainty: bool = True,
) -> Fit:
    """Fits one ellipse to points with outliers: five-point sample consensus (points within
    threshold pixels of a sample's ellipse agree with it; sampling stops when a better
    consensus is unlikely at the given confidence; seed fixes the samples), then the refit
    estimator on the inliers (Fit.inliers). The other arguments and the errors as fit."""

@overload
def fit_many(
    contours: Iterable[_ArrayLike],
    method: Union[_Method, str] = "auto",
    *,
    threads: int = 0,
    f0: float = 600.0,
    max_passes: int = 30,
    eps: float = 1e-5,
    uncertainty: bool = True,
    rms_distance: Optional[bool] = None,
    as_arrays: Literal[False] = False,
) -> list[Fit]:
    """fit on each contour, in input order, on `threads` threads (0: all cores; at most
    256), without the GIL. A contour that fit would refuse gets a Fit with status and
    error set. rms_distance as for fit (None: on first reading, from one copy of the
    points shared by the batch)."""

@overload
def fit_many(
    contours: Iterable[_ArrayLike],
    method: Union[_Method, str] = "auto",
    *,
    threads: int = 0,
    f0: float = 600.0,
    max_passes: int = 30,
    eps: float = 1e-5,
    uncertainty: bool = True,
    rms_distance: Optional[bool] = None,
    as_arrays: Literal[True],
) -> dict[str, npt.NDArray[Any]]:
    """The results as arrays, one row a contour, NaN where a value does not exist:
    "centre" (N, 2), "semi_axes" (N, 2), "angle_deg" (N,), "theta" (N, 6),
    "noise_sigma" (N,), "std_errors" (N, 5: centre x, y, semi-axes a, b, angle in
    degrees), "status" (N,) of str ("<U14"), and "rms_distance" (N,) only with
    rms_distance=True. The messages of refused contours are not kept (the list form has
    them in Fit.error)."""

def conic_to_ellipse(theta: _ArrayLike, f0: float = 600.0) -> Optional[Ellipse]:
    """The ellipse of the conic theta (6,); None when theta is not a real ellipse."""
def intersections(theta1: _ArrayLike, theta2: _ArrayLike, f0: float = 600.0) -> _Float:
    """The real common points of two conics, (k, 2), k <= 4."""
def perpendicular_foot(theta: _ArrayLike, point: _ArrayLike, f0: float = 600.0) -> Optional[_Float]:
    """The foot of the perpendicular from point to the ellipse; None when none is found."""
def read_points(
    path: Union[str, "PathLike[str]"],
    *,
    columns: Optional[Union[Tuple[int, int], Tuple[str, str]]] = None,
) -> _Float:
    """A point file, plain "x y" / "x,y" lines or a spreadsheet export as (n, 2): x and y by
    the header's names, or the columns given (numbers from 1, or names). OSError,
    ValueError; a UserWarning when more than two columns and no header leave x and y
    assumed to be the first two."""

# With OpenCV (has_circle). Camera: focal length in pixels, principal point at the image
# centre; image coordinates from the centre, the first up, the second to the right.
def supporting_plane(
    theta: _ArrayLike, focal: float = 600.0, radius: float = 300.0, f0: float = 600.0
) -> list[Tuple[_Float, float]]:
    """(unit normal, distance) of each plane whose circle of the radius images as theta:
    two, or one when they coincide."""
def circle_centre_image(
    theta: _ArrayLike, normal: _ArrayLike, focal: float = 600.0, f0: float = 600.0
) -> _Float:
    """The image of the circle's centre (x up, y right from the image centre, pixels), for
    the plane of unit normal (one of supporting_plane's); ValueError when there is none."""
def front_image(
    image: npt.NDArray[np.uint8],
    theta: _ArrayLike,
    focal: float = 600.0,
    radius: float = 300.0,
    f0: float = 600.0,
    size: Optional[Sequence[int]] = None,
) -> npt.NDArray[np.uint8]:
    """The fronto-parallel view of the circle's plane, (H, W) or (H, W, 3) uint8, of
    `size` (default twice the input's), the circle's centre at the centre pixel."""

# With OpenCV (has_detect). Images: numpy arrays (H, W), (H, W, 3) or (H, W, 4) in cv2's
# channel order (BGR, BGRA). Pixel coordinates: origin at the centre of the top-left pixel,
# x right, y down.
_Image = Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16]]

class Detection:
    """An ellipse found in an image by detect: centre and semi-axes a >= b in pixels, the
    angle of the a-axis from +x towards +y in degrees, theta (f0 = 600), the score and the
    supporting edge pixels."""
    @property
    def centre(self) -> _Float:
        """(cx, cy), pixels."""
    @property
    def semi_axes(self) -> _Float:
        """(a, b), a >= b, a along angle_deg."""
    @property
    def angle_deg(self) -> float:
        """The angle of the a-axis from +x towards +y, in (-90, 90]."""
    @property
    def theta(self) -> _Float:
        """(6,), unit norm, f0 = 600."""
    @property
    def score(self) -> float:
        """The fraction of the perimeter inside the image supported by edge pixels whose
        gradient lies along the ellipse's normal, in [0, 1]."""
    @property
    def support(self) -> int:
        """The edge pixels that gave that support."""
    @property
    def residual(self) -> float:
        """RMS distance of those edge pixels from the ellipse (px)."""
    @property
    def polarity(self) -> int:
        """+1 the inside brighter than the outside, -1 darker, 0 a ring (its mid-line)."""
    @property
    def std_errors(self) -> Optional[StdErrors]:
        """Standard errors of centre and semi_axes (px) and angle_deg (degrees; NaN where the
        angle is not determined: a circle within its uncertainty), from the supporting edge
        points; None when the support is too small for an estimate."""
    @property
    def ellipse(self) -> Ellipse:
        """The same geometry as an Ellipse (to_cv2, to_conic)."""

def detect(
    image: _Image,
    *,
    min_semi_axis: float = 6.0,
    max_semi_axis: float = 0.0,
    max_count: int = 0,
    min_score: float = 0.55,
    blur_sigma: float = 1.0,
    edge_floor: float = 24.0,
    support_distance: float = 1.5,
    support_angle_deg: float = 25.0,
    max_pixels: int = 40000000,
) -> List[Detection]:
    """The ellipses of an image (uint8 or uint16; 16 bits scaled by the image's own range),
    best score first, found by the detection library without the GIL. max_semi_axis 0: the
    image diagonal; max_count 0: all. TypeError for an unknown keyword (named) or another
    dtype; ValueError for another shape, an empty image, more than max_pixels pixels or a
    parameter out of range."""

def detection_defaults() -> Dict[str, Union[float, int]]:
    """detect's keywords with the library's defaults."""

class FrontSolution:
    """One plane of an imaged circle, in the camera frame (x right, y down, z forward)."""
    @property
    def normal(self) -> _Float:
        """Unit, towards the camera."""
    @property
    def distance(self) -> float:
        """Of the plane from the camera centre, in the radius's unit."""
    @property
    def centre_3d(self) -> _Float:
        """The circle's centre in the camera frame, in the radius's unit."""
    @property
    def centre_image(self) -> _Float:
        """The image of the circle's centre, pixels."""
    @property
    def scale(self) -> float:
        """Pixels of the view per unit of the radius."""
    @property
    def view(self) -> Optional[npt.NDArray[np.uint8]]:
        """The front view, of the input's channels; None when not rendered."""

def front_view(
    image: npt.NDArray[np.uint8],
    conic: Union[_ArrayLike, str, "PathLike[str]", None] = None,
    *,
    points: Union[_ArrayLike, str, "PathLike[str]", None] = None,
    detect: bool = False,
    focal: float,
    principal: Optional[_ArrayLike] = None,
    radius: float = 1.0,
    solution: Literal[1, 2, "both"] = 1,
    scale: Optional[float] = None,
    size: Optional[Sequence[int]] = None,
    f0: float = 600.0,
    interpolation: Literal["nearest", "linear", "cubic"] = "linear",
) -> List[FrontSolution]:
    """Both planes of the circle seen as the ellipse given by one of conic (theta in pixel
    coordinates, or a conic file), points (fitted by the default fit; an array or a point
    file) and detect=True (the best-scored ellipse of detect), as ellipse_front computes
    them: solution 1 the less tilted. The view of `solution` is rendered: size (H, W), or
    scale, or by default the whole circle and half a radius of margin around it, sampled
    as `interpolation` says (bilinear by default, as ellipse_front --interpolation)."""
