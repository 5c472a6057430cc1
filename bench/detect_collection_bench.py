#!/usr/bin/python3
"""Throughput of examples/python/detect_collection.py: images per second on local Dask
clusters of several sizes against one process looping over the same images.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/detect_collection_bench.py \\
        [--images N] [--repeats R]

Writes N (default 300) generated 640 x 480 PNG scenes of three filled ellipses each (the
Python tests' write_scenes) into a temporary folder, runs the script on them with --serial
and with LocalClusters of 1, 2, 4 and 8 worker processes of one thread and of one worker
of 4 threads, and prints a Markdown table of the best of R runs (default 3): the images
per second of the detection (reading and detecting, the cluster already started) and the
time the cluster took to start. OpenCV runs on one thread in every process.
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys
import tempfile

import ellipse_toolkit as et

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
from conftest import write_scenes  # noqa: E402

SCRIPT = ROOT / "examples" / "python" / "detect_collection.py"
CONFIGS = [("one process, a loop (--serial)", ["--serial"])] + [
    (f"LocalCluster, {w} worker{'s' if w > 1 else ''} × 1 thread",
     ["--workers", str(w), "--threads", "1"]) for w in (1, 2, 4, 8)] + [
    ("LocalCluster, 1 worker × 4 threads", ["--workers", "1", "--threads", "4"])]


def run(folder, options):
    env = dict(os.environ, OPENCV_FOR_THREADS_NUM="1",
               PYTHONPATH=str(pathlib.Path(et.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, str(SCRIPT), folder, "-o", os.devnull, *options],
                          env=env, capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    rate = float(re.search(r"([\d.]+) images/s", done.stderr).group(1))
    start = re.search(r"([\d.]+) s before", done.stderr)
    return rate, float(start.group(1)) if start else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=300)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        write_scenes(folder, args.images)
        rows = []
        for name, options in CONFIGS:
            runs = [run(folder, options) for _ in range(args.repeats)]
            rows.append((name, max(r for r, _ in runs), min(s for _, s in runs)))
    serial = rows[0][1]
    load = os.getloadavg()[0]
    print(f"detect_collection.py on {args.images} generated 640 × 480 PNG images (three "
          f"ellipses each), best of {args.repeats} runs, {os.cpu_count()} logical CPUs, "
          f"load average {load:.1f} at the end:")
    print()
    print("| how | images/s | × one process | cluster start (s) |")
    print("| --- | ---: | ---: | ---: |")
    for name, rate, start in rows:
        print(f"| {name} | {rate:.1f} | {rate / serial:.2f} | "
              f"{'–' if name.startswith('one') else f'{start:.2f}'} |")


if __name__ == "__main__":
    main()
