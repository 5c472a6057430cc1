#!/usr/bin/python3
"""Ellipses in an image with cv2 and ellipse_toolkit.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/fit_contours.py [--out F]

Draws three ellipses into a noisy 640 x 480 image (one of them half hidden behind a bar),
finds their outlines with cv2.findContours, fits them all at once with fit_many, and prints
each fit beside cv2.fitEllipse's; the hidden one is fitted robustly too, as its contour
runs along the bar. With --out it draws the picture (matplotlib) into that file.
"""
import argparse

import cv2
import numpy as np

import ellipse_toolkit as et

TRUE = [et.Ellipse((170, 150), (110, 60), 25), et.Ellipse((470, 130), (90, 70), -50),
        et.Ellipse((380, 350), (150, 80), 10)]


def scene():
    image = np.zeros((480, 640), np.uint8)
    for e in TRUE:
        cv2.ellipse(image, e.to_cv2(), 255, -1)
    cv2.rectangle(image, (400, 250), (640, 300), 0, -1)  # hides part of the third ellipse
    noisy = cv2.GaussianBlur(image, (7, 7), 2).astype(float)
    noisy += np.random.default_rng(7).normal(scale=25, size=image.shape)
    return (noisy > 127).astype(np.uint8) * 255


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="picture to write (.svg, .png)")
    args = parser.parse_args()

    image = scene()
    contours, _ = cv2.findContours(image, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    contours = sorted((c for c in contours if len(c) >= 50), key=lambda c: c[:, 0, 0].mean())
    fits = et.fit_many(contours)  # int32 (n, 1, 2) contours as they come
    print(f"{'contour':>8} {'points':>6}  {'ellipse_toolkit (auto)':<52}  cv2.fitEllipse")
    for k, (c, f) in enumerate(zip(contours, fits)):
        theirs = et.Ellipse.from_cv2(cv2.fitEllipse(c))
        print(f"{k:>8} {len(c):>6}  {f.ellipse!r:<52}  {theirs!r}")
        print(f"{'':>16}rms {f.rms_distance:.2f} px, noise {f.noise_sigma:.2f} px, centre "
              f"± {np.round(f.std_errors.centre, 2)} px")
    hidden = max(contours, key=len)  # the outline that runs along the bar
    robust = et.fit_robust(hidden, threshold=1.5)
    print(f"hidden one, robust: {robust.ellipse!r}, {robust.inliers.sum()} of "
          f"{len(hidden)} points inliers; true: {TRUE[2]!r}")

    if args.out:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.patches import Ellipse as Patch

        def patch(e, **kw):
            return Patch(e.centre, *(2 * e.semi_axes), angle=e.angle_deg, fill=False, **kw)

        fig, ax = plt.subplots(figsize=(8, 6))
        ax.imshow(image, cmap="gray", alpha=0.25)
        for c, f in zip(contours, fits):
            ax.plot(c[:, 0, 0], c[:, 0, 1], ".", ms=1, color="0.4")
            ax.add_patch(patch(f.ellipse, color="tab:blue", lw=1.5))
            ax.add_patch(patch(et.Ellipse.from_cv2(cv2.fitEllipse(c)), color="tab:orange",
                               lw=1, ls="--"))
        ax.add_patch(patch(robust.ellipse, color="tab:green", lw=1.5))
        ax.plot([], [], color="tab:blue", label="fit (auto)")
        ax.plot([], [], color="tab:orange", ls="--", label="cv2.fitEllipse")
        ax.plot([], [], color="tab:green", label="fit_robust (hidden ellipse)")
        ax.legend(loc="upper right", fontsize=8)
        ax.set_xlim(0, 640)
        ax.set_ylim(480, 0)
        ax.set_title("cv2 contours fitted with ellipse_toolkit")
        fig.savefig(args.out, bbox_inches="tight")
        print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
