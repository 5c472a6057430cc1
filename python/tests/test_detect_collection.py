"""examples/python/detect_collection.py: a dozen generated images on a two-worker local
Dask cluster (worker processes), joined to a running cluster, and in one process."""
import csv
import os
import pathlib
import subprocess
import sys

import cv2
import pytest

import ellipse_toolkit as et
from conftest import EXAMPLES, write_scenes

pytestmark = pytest.mark.skipif(not et.has_detect, reason="built without OpenCV")

SCRIPT = EXAMPLES / "python" / "detect_collection.py"
PACKAGE_PARENT = pathlib.Path(et.__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    folder = tmp_path_factory.mktemp("images")
    write_scenes(folder, 12)
    return folder


def run_script(args, cwd):
    # The script and the worker processes it starts find the package through PYTHONPATH:
    # the folder this test imported it from, absolute (the script runs elsewhere).
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


def expected_rows(paths):
    rows = []
    for path in paths:
        for d in et.detect(cv2.imread(str(path), cv2.IMREAD_UNCHANGED)):
            rows.append([str(path)] + [f"{v:.6g}" for v in
                                       (*d.centre, *d.semi_axes, d.angle_deg, d.score)])
    return rows


def read_csv(path):
    with open(path, newline="") as f:
        table = list(csv.reader(f))
    assert table[0] == ["file", "cx", "cy", "a", "b", "angle_deg", "score"]
    return table[1:]


def test_a_two_worker_local_cluster_writes_every_ellipse(images, tmp_path):
    out = tmp_path / "ellipses.csv"
    done = run_script([images, "--workers", "2", "--threads", "1", "--batch", "3", "-o", out],
                      tmp_path)
    assert done.returncode == 0, done.stderr
    assert "12 images, 36 ellipses" in done.stderr and "2 workers, 2 threads" in done.stderr
    rows = read_csv(out)
    assert rows == expected_rows(sorted(images.glob("*.png")))
    assert len({r[0] for r in rows}) == 12


def test_joining_a_running_cluster_and_one_process_agree(images, tmp_path):
    from dask.distributed import LocalCluster

    paths = sorted(images.glob("*.png"))
    bad = tmp_path / "broken.png"
    bad.write_text("not an image")
    inputs = [str(images / "scene000[0-5].png"), paths[7], bad]
    # A cluster in this process (its worker a thread, reached over loopback TCP).
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=False, protocol="tcp",
                      host="127.0.0.1", dashboard_address=None) as cluster:
        joined = run_script([*inputs, "--scheduler", cluster.scheduler_address,
                             "--param", "min_score=0.9", "-o", tmp_path / "a.csv"], tmp_path)
    serial = run_script([*inputs, "--serial", "--param", "min_score=0.9",
                         "-o", tmp_path / "b.csv"], tmp_path)
    for done in (joined, serial):
        assert done.returncode == 1 and f"{bad}: cannot read the image" in done.stderr
    assert read_csv(tmp_path / "a.csv") == read_csv(tmp_path / "b.csv")
    assert {r[0] for r in read_csv(tmp_path / "a.csv")} == {str(p) for p in paths[:6] + [paths[7]]}


@pytest.mark.parametrize("args,words", [
    (["--param", "min_sem_axis=3"], "'min_sem_axis'"),
    (["--param", "min_score"], "NAME=VALUE"),
    (["--workers", "0"], "positive"),
])
def test_bad_command_lines(images, tmp_path, args, words):
    done = run_script([images, "--serial", *args], tmp_path)
    assert done.returncode == 2 and words in done.stderr
