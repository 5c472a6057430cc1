"""The run-time documentation and the stubs agree: every public function, class and member
of the extension carries the stub's docstring, and the arguments the stubs declare (names,
keyword-only, defaults) are those the bindings accept, as pybind11 itself records them."""
import ast
import inspect
import os
import pathlib
import pydoc

import pytest

import ellipse_toolkit as et

STUBS = pathlib.Path(os.environ.get("ELLIPSE_SOURCE_DIR", pathlib.Path(__file__).parents[2])) \
    / "python" / "ellipse_toolkit" / "__init__.pyi"
TREE = ast.parse(STUBS.read_text())
# A function declared as @overload variants is one binding: the first variant carries its
# arguments, the variants' docstrings one after the other are its docstring.
FUNCTIONS, OVERLOADS = {}, {}
for _n in TREE.body:
    if isinstance(_n, ast.FunctionDef) and not _n.name.startswith("_"):
        FUNCTIONS.setdefault(_n.name, _n)
        OVERLOADS.setdefault(_n.name, []).append(_n)
CLASSES = {n.name: n for n in TREE.body
           if isinstance(n, ast.ClassDef) and not n.name.startswith("_")}
BUILT = {n for n in et.__all__ if callable(getattr(et, n))}  # not has_circle, has_detect


def stub_parameters(node, skip_self=False):
    """[(name, keyword_only, default or inspect._empty)] of a stub def."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(p.arg, False, d) for p, d in zip(positional, defaults)]
    out += [(p.arg, True, d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if skip_self:
        out = out[1:]
    return [(n, k, inspect.Parameter.empty if d is None else ast.literal_eval(d))
            for n, k, d in out]


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def bound_parameters(callable_):
    """The parameters pybind11 recorded for callable_, read from the message of the
    TypeError it raises for an unknown keyword (the signature line is always there)."""
    with pytest.raises(TypeError) as info:
        callable_(_no_such_keyword_=None)
    line = next(s for s in str(info.value).splitlines() if s.strip().startswith("1. "))
    inner = line[line.index("(") + 1:line.rindex(")")]
    out, keyword_only = [], False
    for part in split_top_level(inner):
        if part == "*":
            keyword_only = True
            continue
        if part.startswith("**"):
            out.append(("**", True, inspect.Parameter.empty))
            continue
        name, _, rest = part.partition(":")
        _, eq, default = rest.partition(" = ")
        out.append((name.strip(), keyword_only,
                    ast.literal_eval(default) if eq else inspect.Parameter.empty))
    return [p for p in out if p[0] != "self"]


def check_signature(obj, node, skip_self=False, kwargs_from=None, call=None):
    declared = stub_parameters(node, skip_self)
    bound = bound_parameters(call or obj)
    if kwargs_from is not None:  # **kwargs in C++: the keywords come from a table
        assert bound[-1][0] == "**"
        bound = bound[:-1] + [(k, True, v) for k, v in kwargs_from().items()]
    assert declared == bound, node.name
    # The run-time signature is the stub's (inspect, help(), Jupyter's `?`).
    names = [n for n in inspect.signature(obj).parameters if n != "self"]
    assert names == [d[0] for d in declared], node.name


def test_the_public_names_are_the_stubs():
    assert BUILT <= set(FUNCTIONS) | set(CLASSES)
    if et.has_circle and et.has_detect:
        assert BUILT == set(FUNCTIONS) | set(CLASSES)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_functions_carry_the_stub_docstring_and_arguments(name):
    if name not in BUILT:
        pytest.skip(f"{name} is not built here")
    obj = getattr(et, name)
    assert obj.__doc__ == "\n\n".join(ast.get_docstring(v) for v in OVERLOADS[name])
    check_signature(obj, FUNCTIONS[name],
                    kwargs_from=et.detection_defaults if name == "detect" else None)
    assert f"{name}(" in pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_classes_and_their_members_carry_the_stub_docstrings(name):
    if name not in BUILT:
        pytest.skip(f"{name} is not built here")
    cls, node = getattr(et, name), CLASSES[name]
    assert cls.__doc__ == ast.get_docstring(node)
    members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
    public = {n for n in vars(cls) if not n.startswith("_")}
    assert public == {n for n in members if not n.startswith("_")}, name
    for member_name, member in members.items():
        if member_name.startswith("_") and member_name != "__init__":
            continue
        obj = vars(cls)[member_name]
        doc = ast.get_docstring(member)
        decorators = {d.id for d in member.decorator_list if isinstance(d, ast.Name)}
        if "property" in decorators:
            assert isinstance(obj, property) and obj.__doc__ == doc, member_name
            continue
        attr = getattr(cls, member_name)
        assert attr.__doc__ == doc, member_name
        check_signature(attr, member, skip_self="staticmethod" not in decorators,
                        call=cls if member_name == "__init__" else None)


def test_help_shows_argument_names_not_cpp_types():
    text = pydoc.render_doc(et.fit, renderer=pydoc.plaintext)
    assert "fit(points, method='auto', *, f0=600.0" in text
    assert "handle" not in text and "**kwargs" not in text
    assert list(inspect.signature(et.Ellipse).parameters) == ["centre", "semi_axes", "angle_deg"]
    if et.has_detect:
        assert "min_semi_axis=6.0" in pydoc.render_doc(et.detect, renderer=pydoc.plaintext)


def test_the_generator_refuses_a_public_name_without_a_docstring(tmp_path):
    import subprocess
    import sys

    stub = tmp_path / "stub.pyi"
    stub.write_text('class Shown:\n    """Documented."""\n    @property\n    def bare(self) -> int: ...\n')
    done = subprocess.run([sys.executable, STUBS.parents[1] / "make_docstrings.py", stub,
                           tmp_path / "out.h"], capture_output=True, text=True, timeout=30)
    assert done.returncode != 0 and "Shown.bare has no docstring" in done.stderr
    assert not (tmp_path / "out.h").exists()
