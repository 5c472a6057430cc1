#!/usr/bin/python3
"""Ellipses in a collection of images, on Dask's distributed scheduler.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/detect_collection.py \\
        'photos/*.jpg' [more folders, globs or files] -o ellipses.csv

Runs ellipse_toolkit.detect on every image (PNG, JPEG, BMP, TIFF, PGM/PPM: what cv2.imread
reads, 8 or 16 bits, grey, colour or with alpha) and writes one CSV row per ellipse:
file, cx, cy, a, b, angle_deg, score (pixels, origin at the centre of the top-left pixel,
x right, y down; a >= b, the angle of a from +x towards +y in degrees; best score first
within a file, files in the order given, folders and globs sorted).

The same code serves one machine or a cluster:
- by default it starts a dask.distributed LocalCluster of worker processes on this machine
  (--workers, --threads per worker; Dask's defaults from the core count otherwise), whose
  workers inherit PYTHONPATH (the package's folder is added to it if it is not there);
- --scheduler ADDRESS (e.g. tcp://10.0.0.5:8786) joins a running cluster instead; its
  workers must import ellipse_toolkit and cv2, and read the files at the same paths. The
  paths are made absolute here before they are sent (the CSV shows them as given); a
  worker that cannot import what it needs is named on one line and nothing is run.
The images are sent to the workers in batches of --batch paths (default: about four
batches per worker thread, at most 64 images a batch), each a Dask task; the detector
releases the GIL, so threads of one worker run in parallel. --serial runs the same
function in a loop in this process, without Dask, for comparison. When standard error is a
terminal, a run longer than a second shows its progress there (tqdm, or a count).

Detector parameters: --param NAME=VALUE, any keyword of ellipse_toolkit.detect (see
ellipse_toolkit.detection_defaults()). The time and the throughput go to standard error.
Exit status: 0 all images read, 1 some could not be (each named on standard error; the
others' rows are written) or a worker cannot import the package, 2 a bad command line.
"""
import argparse
import csv
import glob
import math
import os
import sys
import time

import cv2
import numpy as np

import ellipse_toolkit as et

IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".pgm", ".ppm", ".pbm",
                  ".pnm", ".webp"}
COLUMNS = ["file", "cx", "cy", "a", "b", "angle_deg", "score"]


def image_paths(inputs):
    """The images of folders (their image files, sorted), globs (sorted) and files, once
    each, in the order given."""
    paths = []
    for item in inputs:
        if os.path.isdir(item):
            found = sorted(os.path.join(item, name) for name in os.listdir(item)
                           if os.path.splitext(name)[1].lower() in IMAGE_SUFFIXES)
        elif glob.has_magic(item):
            found = sorted(p for p in glob.glob(item) if os.path.isfile(p))
        else:
            found = [item]
        paths.extend(found)
    return list(dict.fromkeys(paths))


def detect_files(paths, params):
    """[(path, rows, error)] for the images: rows (cx, cy, a, b, angle_deg, score) for each
    ellipse found, or error the reason the image could not be used."""
    results = []
    for path in paths:
        image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        if image is None:
            results.append((path, [], "cannot read the image"))
            continue
        try:
            found = et.detect(image, **params)
        except ValueError as e:
            results.append((path, [], str(e)))
            continue
        rows = [(float(d.centre[0]), float(d.centre[1]), float(d.semi_axes[0]),
                 float(d.semi_axes[1]), d.angle_deg, d.score) for d in found]
        results.append((path, rows, None))
    return results


def parse_params(items):
    """--param NAME=VALUE pairs as detect's keywords (ints stay ints)."""
    params = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep:
            raise ValueError(f"--param takes NAME=VALUE, not '{item}'")
        try:
            params[name] = int(value)
        except ValueError:
            params[name] = float(value)
    return params


def with_package_on_pythonpath():
    """PYTHONPATH with the folder ellipse_toolkit was imported from, for worker processes."""
    folder = os.path.dirname(os.path.dirname(os.path.abspath(et.__file__)))
    parts = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    if folder not in (os.path.abspath(p) for p in parts):
        os.environ["PYTHONPATH"] = os.pathsep.join([folder] + parts)


def worker_versions():
    """Run on each worker: imports what detect_files needs; the error as text when it
    cannot (a traceback from each worker would bury the cause)."""
    try:
        import cv2  # noqa: F401
        import ellipse_toolkit  # noqa: F401
    except ImportError as e:
        return f"cannot import {e.name or 'a module'}: {e}"
    return None


class WorkerError(Exception):
    """A worker cannot run detect_files: the message names it."""


class Progress:
    """Images done, on standard error when it is a terminal and the run takes over a
    second: tqdm's bar when Debian's python3-tqdm is there, else a count."""

    def __init__(self, total):
        self.total, self.done, self.bar, self.shown = total, 0, None, False
        self.active = sys.stderr.isatty()
        self.start = time.perf_counter()
        if self.active:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, unit="image", file=sys.stderr, delay=1.0,
                                leave=False)
            except ImportError:
                pass

    def update(self, count):
        self.done += count
        if not self.active:
            return
        if self.bar is not None:
            self.bar.update(count)
        elif time.perf_counter() - self.start > 1.0:
            self.shown = True
            print(f"\r{self.done}/{self.total} images", end="", file=sys.stderr, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        elif self.shown:
            print("\r\033[K", end="", file=sys.stderr, flush=True)


def batches(paths, size):
    return [paths[i:i + size] for i in range(0, len(paths), size)]


def run_on_dask(paths, params, args):
    from dask.distributed import Client, LocalCluster, as_completed

    cluster = None
    start = time.perf_counter()
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        with_package_on_pythonpath()
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               processes=True, dashboard_address=":0")
        client = Client(cluster)
    try:
        # Every worker imports the package before the clock starts (and a worker that
        # cannot says so here, once).
        failures = {w: e for w, e in client.run(worker_versions).items() if e is not None}
        if failures:
            raise WorkerError("\n".join(f"worker {w}: {e}" for w, e in sorted(failures.items())))
        ready = time.perf_counter() - start
        threads = max(1, sum(client.nthreads().values()))
        size = args.batch or max(1, min(64, math.ceil(len(paths) / (4 * threads))))
        futures = client.map(detect_files, batches(paths, size), params=params, pure=False)
        order = {f.key: i for i, f in enumerate(futures)}
        done = [None] * len(futures)
        progress = Progress(len(paths))
        try:
            for future, batch in as_completed(futures, with_results=True):
                done[order[future.key]] = batch
                progress.update(len(batch))
        finally:
            progress.close()
        results = [r for batch in done for r in batch]
        how = (f"{len(client.nthreads())} workers, {threads} threads, batches of {size}; "
               f"{ready:.2f} s before, connecting to or starting the cluster and its imports")
        return results, how, ready
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def write_csv(out, results):
    writer = csv.writer(out)
    writer.writerow(COLUMNS)
    for path, rows, _ in results:
        for row in rows:
            writer.writerow([path] + [f"{v:.6g}" for v in row])


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Ellipses in a collection of images, one CSV row per ellipse, on Dask.")
    parser.add_argument("inputs", nargs="+", help="folders, globs or image files")
    parser.add_argument("-o", "--output", default="-", help="the CSV file (default: stdout)")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler to join")
    parser.add_argument("--workers", type=int, help="worker processes of the local cluster")
    parser.add_argument("--threads", type=int, help="threads per local worker")
    parser.add_argument("--batch", type=int, default=0, help="images per task (0: chosen)")
    parser.add_argument("--serial", action="store_true",
                        help="one loop in this process, without Dask")
    parser.add_argument("--param", action="append", default=[], metavar="NAME=VALUE",
                        help="a keyword of ellipse_toolkit.detect")
    args = parser.parse_args(argv)
    try:
        params = parse_params(args.param)
        et.detect(np.zeros((8, 8), np.uint8), **params)  # bad parameters fail here, once
    except (TypeError, ValueError) as e:
        parser.error(str(e))
    if args.batch < 0 or (args.workers is not None and args.workers < 1) or \
            (args.threads is not None and args.threads < 1):
        parser.error("--batch, --workers and --threads must be positive")
    names = image_paths(args.inputs)
    if not names:
        parser.error("no images found")
    # The workers may run in other folders (or on other machines with the same files).
    paths = [os.path.abspath(p) for p in names]

    start = time.perf_counter()
    if args.serial:
        results, progress = [], Progress(len(paths))
        try:
            for batch in batches(paths, 16):
                results += detect_files(batch, params)
                progress.update(len(batch))
        finally:
            progress.close()
        how, ready = "one process", 0.0
    else:
        try:
            results, how, ready = run_on_dask(paths, params, args)
        except WorkerError as e:
            for line in str(e).splitlines():
                print(f"detect_collection: {line}", file=sys.stderr)
            return 1
    seconds = time.perf_counter() - start - ready  # the work, not starting the cluster
    results = [(name, rows, error) for name, (_, rows, error) in zip(names, results)]

    if args.output == "-":
        write_csv(sys.stdout, results)
    else:
        with open(args.output, "w", newline="") as out:
            write_csv(out, results)
    failed = 0
    for path, _, error in results:
        if error is not None:
            failed += 1
            print(f"detect_collection: {path}: {error}", file=sys.stderr)
    ellipses = sum(len(rows) for _, rows, _ in results)
    print(f"detect_collection: {len(paths)} images, {ellipses} ellipses in {seconds:.3f} s, "
          f"{len(paths) / seconds:.1f} images/s ({how})", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
