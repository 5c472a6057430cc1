#!/usr/bin/python3
"""Speed of the Python package: the binding's overhead and fit_many's throughput.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_bench.py [--contours N]

Prints Markdown tables:
- fit(points) on 100 points (a noisy ellipse, sigma = 1 px) against the same fit_ellipse
  call timed in C++ inside the extension, and against cv2.fitEllipseDirect on the same
  points (float32, as cv2 takes them); the median of repeated timing loops.
- fit_many on N contours (default 10^4) of 50 to 500 points on 1 thread and on more,
  against a Python loop over cv2.fitEllipse and one over fit.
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
    print(f"\ncv2.fitEllipseDirect on the same points (float32): {direct * 1e6:.2f} µs.\n")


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
    for threads in sorted({2, 4, 8, cores}):
        if threads <= cores:
            rows.append((f"fit_many, {threads} threads",
                         best(lambda: et.fit_many(contours, threads=threads))))
    print(f"| {count} contours of 50–500 points (auto) | seconds | contours/s | ÷ 1 thread |")
    print("|---|---:|---:|---:|")
    for name, t in rows:
        print(f"| {name} | {t:.3f} | {count / t:,.0f} | {single / t:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--contours", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    cv2.setNumThreads(1)
    print(f"Python {platform.python_version()}, numpy {np.__version__}, OpenCV "
          f"{cv2.__version__}, {os.cpu_count()} logical CPUs; `bench/python_bench.py`.\n")
    overhead(args.repeats)
    throughput(args.contours, max(1, args.repeats // 2))


if __name__ == "__main__":
    main()
