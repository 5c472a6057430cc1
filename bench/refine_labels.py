#!/usr/bin/python3
"""Labels of the project's photographs: hand marks refined on each image's own edges.

    refine_labels.py MARKS.json OUT_gt.json [--overlays DIR]

MARKS.json: {"images": [{"file": ..., "group": ..., "source": ..., "marks":
[[cx, cy, a, b, angle_deg], or [cx, cy, a, b, angle_deg, {"ignore": true, "keep": true}]]}]}
-- approximate ellipses placed by looking at the image (pixels, origin at the centre of the
top-left pixel, angle of a from +x towards +y). Each mark is refined twice: the edge pixels
(Canny on the strongest colour channel's gradient) within a band of the current ellipse
whose gradient lies within 30 degrees of its normal are fitted with the toolkit's robust
fit (fit_robust, 1 px threshold), and the band narrows to 2 px. "keep" keeps the mark as it
is (for an outline without edges to fit); "band" sets the first band (pixels), narrower
where an inner edge runs close to the outline. Prints, for each mark, the share of the outline
with an inlier edge within 1 px (72 sectors) and the RMS distance; writes gt.json in the
development set's format and, with --overlays, each image with its labels drawn (mark
thin red, label green) for looking at.
"""
import json
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.environ.get("ELLIPSE_TOOLKIT_PATH", ""))
import ellipse_toolkit as et  # noqa: E402


def edges_of(image):
    blurred = cv2.GaussianBlur(image, (0, 0), 1.0)
    chans = cv2.split(blurred) if blurred.ndim == 3 else [blurred]
    best_dx = best_dy = best_mag = None
    for c in chans:
        dx = cv2.Sobel(c, cv2.CV_16S, 1, 0)
        dy = cv2.Sobel(c, cv2.CV_16S, 0, 1)
        mag = np.abs(dx.astype(np.int32)) + np.abs(dy.astype(np.int32))
        if best_mag is None:
            best_dx, best_dy, best_mag = dx, dy, mag
        else:
            take = mag > best_mag
            best_dx = np.where(take, dx, best_dx)
            best_dy = np.where(take, dy, best_dy)
            best_mag = np.maximum(mag, best_mag)
    edges = cv2.Canny(best_dx, best_dy, 20, 50, L2gradient=True)
    ys, xs = np.nonzero(edges)
    g = np.stack([best_dx[ys, xs], best_dy[ys, xs]], axis=1).astype(float)
    return np.stack([xs, ys], axis=1).astype(float), g


def frame(p, e):
    cx, cy, a, b, ang = e
    c, s = math.cos(math.radians(ang)), math.sin(math.radians(ang))
    dx, dy = p[:, 0] - cx, p[:, 1] - cy
    return dx * c + dy * s, -dx * s + dy * c, c, s


def near(points, grads, e, band):
    cx, cy, a, b, ang = e
    u, v, c, s = frame(points, e)
    rho = np.sqrt((u / a) ** 2 + (v / b) ** 2)
    r = np.hypot(u, v)
    dist = np.abs(rho - 1) * r / np.maximum(rho, 1e-9)
    nu, nv = u / a ** 2, v / b ** 2          # normal in the ellipse's frame
    nx, ny = nu * c - nv * s, nu * s + nv * c
    nn = np.hypot(nx, ny) * np.hypot(grads[:, 0], grads[:, 1]) + 1e-12
    cosang = np.abs(nx * grads[:, 0] + ny * grads[:, 1]) / nn
    keep = (dist <= band) & (cosang >= math.cos(math.radians(30)))
    return points[keep]


def coverage(points, e, tol=1.0, sectors=72):
    cx, cy, a, b, ang = e
    u, v, _, _ = frame(points, e)
    rho = np.sqrt((u / a) ** 2 + (v / b) ** 2)
    dist = np.abs(rho - 1) * np.hypot(u, v) / np.maximum(rho, 1e-9)
    ok = dist <= tol
    t = np.arctan2(v[ok] / b, u[ok] / a)
    bins = np.floor((t + math.pi) / (2 * math.pi) * sectors).astype(int) % sectors
    rms = float(np.sqrt(np.mean(dist[ok] ** 2))) if ok.any() else float("nan")
    return len(set(bins.tolist())) / sectors, rms


def refine(points, grads, mark, first_band=None):
    e = tuple(mark)
    for band in (first_band or max(3.0, 0.12 * e[3]), 2.0):
        p = near(points, grads, e, band)
        if len(p) < 12:
            return None
        f = et.fit_robust(p, threshold=1.0, uncertainty=False)
        el = f.ellipse
        if el is None:
            return None
        e = (float(el.centre[0]), float(el.centre[1]), float(el.semi_axes[0]),
             float(el.semi_axes[1]), float(el.angle_deg))
    return e


def draw(img, e, colour, thick):
    cx, cy, a, b, ang = e
    sc = 16
    cv2.ellipse(img, (round(cx * sc), round(cy * sc)), (round(a * sc), round(b * sc)), ang, 0, 360,
                colour, thick, cv2.LINE_AA, 4)


def main():
    args = sys.argv[1:]
    overlays = None
    if "--overlays" in args:
        i = args.index("--overlays")
        overlays = args[i + 1]
        del args[i:i + 2]
    marks_path, out_path = args
    base = os.path.dirname(os.path.abspath(marks_path))
    marks = json.load(open(marks_path))
    out = {"version": 1,
           "convention": "pixel coordinates, origin at the centre of the top-left pixel, x right, "
                         "y down; semi_axes[0] along angle_deg (from +x towards +y); a >= b, "
                         "angle in [0,180)",
           "rules": {"label": "marked by hand, refined by a robust ellipse fit to the image's "
                              "edge pixels near the mark (bench/refine_labels.py)",
                     "ignore": "outlines cut by the border or too faint to label to a pixel"},
           "images": []}
    for im in marks["images"]:
        path = im["file"] if im["file"].startswith("/") else os.path.join(base, im["file"])
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        if img is None:
            print("absent:", path)
            continue
        points, grads = edges_of(img)
        h, w = img.shape[:2]
        entry = {"file": im["file"], "group": im["group"], "width": w, "height": h,
                 "channels": (1 if cv2.imread(path, cv2.IMREAD_UNCHANGED).ndim == 2 else 3), "format": os.path.splitext(path)[1][1:].lower(),
                 "source": im.get("source", ""), "ellipses": []}
        canvas = img.copy()
        for k, m in enumerate(im["marks"]):
            opts = m[5] if len(m) > 5 else {}
            mark = tuple(float(x) for x in m[:5])
            e = mark if opts.get("keep") else refine(points, grads, mark, opts.get("band"))
            status = "kept" if opts.get("keep") else "refined"
            if e is None:
                e, status = mark, "NO EDGES, mark kept"
            cov, rms = coverage(points, e)
            change = max(abs(e[0] - mark[0]), abs(e[1] - mark[1]), abs(e[2] - mark[2]),
                         abs(e[3] - mark[3])) / max(mark[3], 1)
            flag = " <-- check" if cov < 0.5 or change > 0.15 else ""
            print(f"{im['file']} #{k}: {status} ({e[0]:.1f}, {e[1]:.1f}) {e[2]:.1f} {e[3]:.1f} "
                  f"{e[4]:.0f}  cover {cov:.2f} rms {rms:.2f} change {change:.2f}{flag}")
            a, b, ang = e[2], e[3], e[4]
            if b > a:
                a, b, ang = b, a, ang + 90
            ang = ang % 180
            entry["ellipses"].append({"centre": [round(e[0], 2), round(e[1], 2)],
                                      "semi_axes": [round(a, 2), round(b, 2)],
                                      "angle_deg": round(ang, 2), "kind": "filled",
                                      "ignore": bool(opts.get("ignore", False)),
                                      "tags": ["circle" if a - b < 1 else "ellipse"],
                                      "support": round(cov, 2)})
            draw(canvas, mark, (0, 0, 255), 1)
            draw(canvas, e, (0, 255, 0) if not opts.get("ignore") else (160, 160, 160), 1)
            cv2.putText(canvas, str(k), (int(e[0]) - 5, int(e[1]) + 5), 0, 0.4, (255, 255, 0), 1)
        out["images"].append(entry)
        if overlays:
            os.makedirs(overlays, exist_ok=True)
            scale = 2 if max(w, h) < 500 else 1
            canvas = cv2.resize(canvas, None, fx=scale, fy=scale, interpolation=cv2.INTER_NEAREST)
            cv2.imwrite(os.path.join(overlays, os.path.basename(path) + ".png"), canvas)
    with open(out_path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
