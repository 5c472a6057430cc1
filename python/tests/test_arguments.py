"""Numbers as every public function takes them: Python's and numpy's scalars alike, a value
out of range refused with a ValueError that names the parameter; read_points on
spreadsheet files and on paths that are not regular files."""
import os
import warnings

import numpy as np
import pytest

import ellipse_toolkit as et

from conftest import EXAMPLES

PTS = np.loadtxt(EXAMPLES / "sim.dat", skiprows=1)
THETA = et.Ellipse((320.0, 240.0), (100.0, 60.0), 20.0).to_conic()

# (call taking one keyword, keyword, a good value): each is tried with numpy scalars of the
# value and with 10**400.
REAL = [
    (lambda **k: et.fit(PTS, **k), "f0", 600.0),
    (lambda **k: et.fit(PTS, **k), "eps", 1e-5),
    (lambda **k: et.fit_robust(PTS, **k), "threshold", 2.0),
    (lambda **k: et.fit_robust(PTS, **k), "confidence", 0.99),
    (lambda **k: et.fit_many([PTS], **k), "f0", 600.0),
    (lambda **k: et.conic_to_ellipse(THETA, **k), "f0", 600.0),
    (lambda **k: et.intersections(THETA, THETA * [1, 1, 1, 1, 1, 1.01], **k), "f0", 600.0),
    (lambda **k: et.perpendicular_foot(THETA, (500.0, 0.0), **k), "f0", 600.0),
    (lambda **k: et.Ellipse((1.0, 2.0), (3.0, 2.0), **k), "angle_deg", 10.0),
    (lambda **k: et.Ellipse((1.0, 2.0), (3.0, 2.0)).to_conic(**k), "f0", 600.0),
]
WHOLE = [
    (lambda **k: et.fit(PTS, **k), "max_passes", 30),
    (lambda **k: et.fit_robust(PTS, **k), "seed", 3),
    (lambda **k: et.fit_robust(PTS, **k), "max_passes", 30),
    (lambda **k: et.fit_many([PTS], **k), "threads", 2),
]
FLAG = [
    (lambda **k: et.fit(PTS, **k), "uncertainty"),
    (lambda **k: et.fit_robust(PTS, **k), "uncertainty"),
    (lambda **k: et.fit_many([PTS], **k), "uncertainty"),
]
if hasattr(et, "detect"):
    IMG = np.zeros((40, 40), np.uint8)
    REAL += [(lambda **k: et.detect(IMG, **k), "min_score", 0.9),
             (lambda **k: et.detect(IMG, **k), "min_semi_axis", 10.0)]
    WHOLE += [(lambda **k: et.detect(IMG, **k), "max_count", 1)]
if hasattr(et, "supporting_plane"):
    REAL += [(lambda **k: et.supporting_plane(THETA, **k), "focal", 600.0),
             (lambda **k: et.supporting_plane(THETA, **k), "radius", 300.0)]


def ids(table):
    return [f"{i}-{row[1]}" for i, row in enumerate(table)]


@pytest.mark.parametrize("call,name,value", REAL, ids=ids(REAL))
def test_real_parameters(call, name, value):
    expected = call(**{name: value})
    for scalar in (np.float64, np.float32):
        got = call(**{name: scalar(value)})
        assert type(got) is type(expected)
    if float(value).is_integer():
        call(**{name: np.int64(value)})
    with pytest.raises(ValueError, match=name):
        call(**{name: 10**400})
    with pytest.raises(TypeError, match=name):
        call(**{name: "1"})


@pytest.mark.parametrize("call,name,value", WHOLE, ids=ids(WHOLE))
def test_whole_parameters(call, name, value):
    call(**{name: value})
    for scalar in (np.int64, np.int32, np.uint16):
        call(**{name: scalar(value)})
    with pytest.raises(ValueError, match=name):
        call(**{name: 10**400})
    with pytest.raises(TypeError, match=name):
        call(**{name: float(value)})


@pytest.mark.parametrize("call,name", FLAG, ids=ids(FLAG))
def test_flag_parameters(call, name):
    call(**{name: np.bool_(False)})
    call(**{name: np.True_})
    with pytest.raises(TypeError, match=name):
        call(**{name: "yes"})


def test_numpy_scalars_give_the_same_fit():
    a = et.fit(PTS, f0=600.0, max_passes=30)
    b = et.fit(PTS, f0=np.float32(600), max_passes=np.int64(30), uncertainty=np.bool_(True))
    np.testing.assert_array_equal(a.theta, b.theta)


# ---------------------------------------------------------------------------------------
# read_points: the library's reader, for spreadsheet exports too.

def test_read_points_spreadsheet_layouts(tmp_path):
    want = [[1.5, -2.0], [3.0, 400.0]]
    files = {
        "crlf.csv": "id,x,y\r\n1,1.5,-2\r\n2,3,4e2\r\n",
        "euro.csv": "sep=;\nn;Y [px];X [px]\n1;-2;1,5\n2;4e2;3\n",
        "quoted.csv": '"pos_y","pos_x"\n"-2","1.5"\n"4e2","3"\n',
    }
    for name, text in files.items():
        path = tmp_path / name
        path.write_bytes(text.encode())
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            np.testing.assert_array_equal(et.read_points(path), want, err_msg=name)
    path = tmp_path / "named.csv"
    path.write_text("a,b,c\n9,1.5,-2\n9,3,4e2\n")
    np.testing.assert_array_equal(et.read_points(path, columns=("b", "c")), want)
    np.testing.assert_array_equal(et.read_points(path, columns=(np.int64(2), 3)), want)
    with pytest.raises(ValueError, match="named.csv:1: no column of the header"):
        et.read_points(path)
    with pytest.raises(ValueError, match="columns"):
        et.read_points(path, columns=(2, 2))
    bare = tmp_path / "bare.txt"
    bare.write_text("1.5 -2 7\n3 4e2 7\n")
    with pytest.warns(UserWarning, match="3 columns and no header line"):
        np.testing.assert_array_equal(et.read_points(bare), want)
    mixed = tmp_path / "mixed.csv"
    mixed.write_text("x;y\n1,5;2\n3.5;4\n")
    with pytest.raises(ValueError, match="mixed.csv:3: a decimal point, but line 2"):
        et.read_points(mixed)


def test_read_points_refuses_what_is_not_a_regular_file(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="it is a pipe, not a regular file"):
        et.read_points(fifo)  # at once: nothing waits for a writer
    with pytest.raises(ValueError, match="it is a directory"):
        et.read_points(tmp_path)
    with pytest.raises(ValueError, match="it is a device"):
        et.read_points("/dev/zero")
