#!/usr/bin/python3
"""Speed of the Python package: the binding's overhead and fit_many's throughput.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py [--contours N]

Prints Markdown tables:
- fit(points) against cv2.fitEllipseDirect at 10, 100 and 1000 points, arcs and full
  ellipses, interleaved repeat by repeat (the median ratio and its spread);
- fit(points) on 100 points (a noisy ellipse, sigma = 1 px) against the same fit_ellipse
  call timed in C++ inside the extension, and against cv2.fitEllipseDirect on the same
  points (float32, as cv2 takes them); the median of repeated timing loops.
- fit_many on N contours (default 10^4) of 50 to 500 points on 1 thread and on more, as
  Fit objects and as arrays, against a Python loop over cv2.fitEllipse and one over fit;
  the memory per result of the array form.
OpenCV runs on one thread (cv2.setNumThreads(1)); its fits are single-threaded anyway.
"""
import argparse
import os
import platform
import statistics
import time

import cv2
import numpy as np

import ellipse_toolkit as et
from ellipse_toolkit._ellipse_toolkit import _native_seconds_per_fit


def ellipse_points(rng, n, arc_deg=360.0):
    a = rng.uniform(40, 200)
    b = a * rng.uniform(0.4, 1.0)
    phi = rng.uniform(-np.pi / 2, np.pi / 2)
    t = np.radians(rng.uniform(0, 360) + np.linspace(0, arc_deg, n, endpoint=arc_deg < 360))
    u, v = a * np.cos(t), b * np.sin(t)
    centre = rng.uniform(200, 400, 2)
    pts = np.c_[centre[0] + np.cos(phi) * u - np.sin(phi) * v,
                centre[1] + np.sin(phi) * u + np.cos(phi) * v]
    return pts + rng.normal(size=pts.shape)


def per_call(fn, calls, repeats):
    """Median over `repeats` loops of `calls` calls: seconds per call."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - start) / calls)
    return statistics.median(times)


def ratio_cell(ratios):
    """Median and spread (min–max) of per-repeat ratios."""
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f})"


def against_direct(repeats):
    """fit() against cv2.fitEllipseDirect on the same points, interleaved repeat by repeat:
    the default call (auto, uncertainty, rms_distance on first reading, not read), and
    fitzgibbon without uncertainty; 120° arcs and full ellipses, sigma = 1 px."""
    print("| points | cv2.fitEllipseDirect µs | fit() µs | fit ÷ cv2 (spread) "
          "| fit(rms_distance=True) ÷ cv2 | fitzgibbon, no uncertainty ÷ cv2 |")
    print("|---|---:|---:|---:|---:|---:|")
    for arc, label in [(120.0, "arc"), (360.0, "full")]:
        for n in (10, 100, 1000):
            rng = np.random.default_rng(n + int(arc))
            pts = ellipse_points(rng, n, arc)
            pts32 = pts.astype(np.float32)
            calls = max(20, 200000 // (n + 100))
            cells = {"cv2": [], "fit": [], "rms": [], "fz": []}
            for _ in range(repeats):
                d = per_call(lambda: cv2.fitEllipseDirect(pts32), calls, 1)
                f = per_call(lambda: et.fit(pts), calls, 1)
                r = per_call(lambda: et.fit(pts, rms_distance=True), calls, 1)
                z = per_call(lambda: et.fit(pts, "fitzgibbon", uncertainty=False), calls, 1)
                cells["cv2"].append(d)
                cells["fit"].append(f / d)
                cells["rms"].append(r / d)
                cells["fz"].append(z / d)
            direct = statistics.median(cells["cv2"])
            print(f"| {label} {n} | {direct * 1e6:.2f} | "
                  f"{statistics.median(cells['fit']) * direct * 1e6:.2f} | "
                  f"{ratio_cell(cells['fit'])} | {ratio_cell(cells['rms'])} | "
                  f"{ratio_cell(cells['fz'])} |")
    print()


def overhead(repeats):
    rng = np.random.default_rng(1)
    pts = ellipse_points(rng, 100)
    pts32 = pts.astype(np.float32)
    calls = 2000
    direct = per_call(lambda: cv2.fitEllipseDirect(pts32), calls, repeats)
    print("| method (100 points) | uncertainty | fit() µs | same call in C++ µs | fit ÷ C++ "
          "| fit − C++ µs | fit ÷ cv2.fitEllipseDirect |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for method, unc in [("auto", True), ("auto", False), ("least_squares", True),
                        ("least_squares", False), ("fitzgibbon", False)]:
        py, cpp = [], []
        for _ in range(repeats):  # interleaved, so that a slow spell hits both
            py.append(per_call(lambda: et.fit(pts, method, uncertainty=unc), calls, 1))
            cpp.append(_native_seconds_per_fit(pts, method, calls, unc))
        py, cpp = statistics.median(py), statistics.median(cpp)
        print(f"| {method} | {'yes' if unc else 'no'} | {py * 1e6:.2f} | {cpp * 1e6:.2f} | "
              f"{py / cpp:.3f} | {(py - cpp) * 1e6:.2f} | {py / direct:.2f} |")
    print(f"\ncv2.fitEllipseDirect on the same points (float32): {direct * 1e6:.2f} µs. "
          "Neither column computes the RMS distance (fit() leaves it to the first reading).\n")


def throughput(count, repeats):
    rng = np.random.default_rng(2)
    contours = [ellipse_points(rng, int(rng.integers(50, 501)), rng.uniform(120, 360))
                for _ in range(count)]
    contours32 = [c.astype(np.float32) for c in contours]

    def best(fn):
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return min(times)

    rows = [("Python loop over cv2.fitEllipse (float32)",
             best(lambda: [cv2.fitEllipse(c) for c in contours32])),
            ("Python loop over ellipse_toolkit.fit",
             best(lambda: [et.fit(c) for c in contours]))]
    cores = os.cpu_count() or 1
    single = best(lambda: et.fit_many(contours, threads=1))
    rows.append(("fit_many, 1 thread", single))
    arrays = best(lambda: et.fit_many(contours, threads=1, as_arrays=True))
    rows.append(("fit_many(as_arrays=True), 1 thread", arrays))
    for threads in sorted({2, 4, 8, cores}):
        if threads <= cores:
            rows.append((f"fit_many(as_arrays=True), {threads} threads",
                         best(lambda: et.fit_many(contours, threads=threads, as_arrays=True))))
    loop = rows[0][1]
    print(f"| {count} contours of 50–500 points (auto, with uncertainty) | seconds | contours/s "
          "| ÷ 1 thread (arrays) | ÷ cv2.fitEllipse loop (above 1: faster) |")
    print("|---|---:|---:|---:|---:|")
    for name, t in rows:
        print(f"| {name} | {t:.3f} | {count / t:,.0f} | {arrays / t:.2f} | {loop / t:.2f} |")
    result = et.fit_many(contours[:1000], as_arrays=True)
    per = sum(v.nbytes for v in result.values()) / 1000
    with_rms = et.fit_many(contours[:1000], as_arrays=True, rms_distance=True)
    per_rms = sum(v.nbytes for v in with_rms.values()) / 1000
    print(f"\nMemory per result in the array form: {per:.0f} bytes ({per_rms:.0f} with "
          "rms_distance=True); the list form holds a Fit object a contour.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--contours", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    cv2.setNumThreads(1)
    print(f"Python {platform.python_version()}, numpy {np.__version__}, OpenCV "
          f"{cv2.__version__}, {os.cpu_count()} logical CPUs; `bench/python_bench.py`.\n")
    against_direct(args.repeats)
    overhead(args.repeats)
    throughput(args.contours, max(1, args.repeats // 2))


if __name__ == "__main__":
    main()
