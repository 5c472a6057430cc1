"""examples/python/detect_collection.py: a dozen generated images on a two-worker local
Dask cluster (worker processes), joined to a running cluster, on a scheduler and workers
started apart, and in one process."""
import contextlib
import csv
import json
import os
import pathlib
import subprocess
import sys
import time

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


@contextlib.contextmanager
def started_processes():
    """A list to append subprocess.Popen objects to; each is stopped on leaving (also when
    the test fails): terminated, then killed if it has not ended within 10 s."""
    procs = []
    try:
        yield procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)


def dask_process(module, args, cwd, env, log):
    return subprocess.Popen([sys.executable, "-m", f"distributed.cli.{module}", *map(str, args)],
                            cwd=cwd, env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def wait_for_workers(address, count):
    from dask.distributed import Client

    with Client(address, timeout=30) as client:
        client.wait_for_workers(count, timeout=60)


def test_a_scheduler_and_two_workers_started_apart(images, tmp_path):
    # The workers run in another folder than the client, whose paths are relative to its own.
    workers_dir = tmp_path / "workers"
    workers_dir.mkdir()
    scheduler_file = tmp_path / "scheduler.json"
    with_package = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    without = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    worker_args = ["--scheduler-file", scheduler_file, "--host", "127.0.0.1", "--nthreads", 1,
                   "--no-nanny", "--no-dashboard", "--local-directory", workers_dir]
    inputs = [images.name, f"{images.name}/scene000[0-3].png"]
    with open(tmp_path / "dask.log", "w") as log, started_processes() as procs:
        procs.append(dask_process("dask_scheduler", [
            "--host", "127.0.0.1", "--port", 0, "--no-dashboard",
            "--scheduler-file", scheduler_file], workers_dir, with_package, log))
        deadline = time.monotonic() + 30
        while not scheduler_file.exists() and time.monotonic() < deadline:
            assert procs[0].poll() is None, (tmp_path / "dask.log").read_text()
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for _ in range(2):
            procs.append(dask_process("dask_worker", worker_args, workers_dir, with_package, log))
        wait_for_workers(address, 2)

        joined = run_script([*inputs, "--scheduler", address, "-o", "a.csv"], images.parent)
        serial = run_script([*inputs, "--serial", "-o", "b.csv"], images.parent)
        assert joined.returncode == 0, joined.stderr
        assert serial.returncode == 0, serial.stderr
        assert "2 workers, 2 threads" in joined.stderr
        rows = read_csv(images.parent / "a.csv")
        assert rows == read_csv(images.parent / "b.csv")
        assert {r[0] for r in rows} == {f"{images.name}/{p.name}" for p in images.glob("*.png")}

        # A worker without the package: named on one line, no traceback, nothing run.
        procs.append(dask_process("dask_worker", worker_args, workers_dir, without, log))
        wait_for_workers(address, 3)
        broken = run_script([*inputs, "--scheduler", address, "-o", "c.csv"], images.parent)
    assert broken.returncode == 1
    lines = broken.stderr.strip().splitlines()
    assert len(lines) == 1 and "Traceback" not in broken.stderr, broken.stderr
    assert lines[0].startswith("detect_collection: worker tcp://127.0.0.1:")
    assert "cannot import ellipse_toolkit" in lines[0]
    assert not (images.parent / "c.csv").exists()
