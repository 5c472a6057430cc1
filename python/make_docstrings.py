"""Writes the docstrings of the extension module as a C++ header, from the type stubs.

    python3 make_docstrings.py ellipse_toolkit/__init__.pyi docstrings.h

The stubs are the one source of the package's documentation: the bindings take their doc
arguments from the header this writes (ellipse_python::doc), so help(), Jupyter's `?` and
an editor reading the stubs show the same text. Names in the header:
  fit                 the function fit          (text signature, then its docstring)
  Fit                 the class Fit             (its docstring)
  Fit_theta           the property Fit.theta    (its docstring)
  Ellipse_to_conic    the method Ellipse.to_conic (text signature, docstring)
  Ellipse_init        the constructor Ellipse.__init__
Functions and methods begin with a text signature ("name(args)\\n--\\n\\n", methods with
self), from which CPython's inspect.signature and pydoc read the argument names and
defaults (the module turns pybind11's own signature lines off). Every public function, class and member of the
stubs must have a docstring: a missing one stops the build with its name.
"""
import ast
import sys

DELIMITER = "ETDOC"


def text_signature(name, args):
    """name(a, b=1, *, c=2)\\n--\\n\\n from the stub's arguments (annotations dropped)."""
    parts = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for arg, default in zip(positional, defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
        if args.posonlyargs and arg is args.posonlyargs[-1]:
            parts.append("/")
    if args.vararg:
        parts.append("*" + args.vararg.arg)
    elif args.kwonlyargs:
        parts.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parts.append(arg.arg if default is None else f"{arg.arg}={ast.unparse(default)}")
    if args.kwarg:
        parts.append("**" + args.kwarg.arg)
    return f"{name}({', '.join(parts)})\n--\n\n"


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def docstring(node, where):
    doc = ast.get_docstring(node, clean=True)
    if not doc:
        raise SystemExit(f"make_docstrings: {where} has no docstring in the stubs")
    return doc


def entries(tree):
    """(C++ name, text) for every public function, class and class member of the stubs.
    A function declared as @overload variants is one binding: its text signature is the
    first variant's (the one whose arguments all have the binding's defaults), its
    docstring the variants' docstrings one after the other."""
    out = []
    overloads = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and "overload" in decorators(node):
            overloads.setdefault(node.name, []).append(node)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            variants = overloads.get(node.name, [node])
            if node is not variants[0]:
                continue
            out.append((node.name, text_signature(node.name, node.args) + "\n\n".join(
                docstring(v, node.name) for v in variants)))
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            out.append((node.name, docstring(node, node.name)))
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                where = f"{node.name}.{member.name}"
                kind = decorators(member)
                if member.name == "__init__":
                    out.append((f"{node.name}_init", text_signature(
                        "__init__", member.args) + docstring(member, where)))
                elif member.name.startswith("_"):
                    continue
                elif "property" in kind:
                    out.append((f"{node.name}_{member.name}", docstring(member, where)))
                else:
                    out.append((f"{node.name}_{member.name}", text_signature(
                        member.name, member.args) + docstring(member, where)))
    return out


def header(items, source):
    lines = [f"// Generated from {source} by make_docstrings.py: edit the stubs, not this.",
             "#pragma once", "", "namespace ellipse_python {", "namespace doc {", ""]
    for name, text in items:
        if f"){DELIMITER}\"" in text:
            raise SystemExit(f"make_docstrings: {name}'s docstring holds the delimiter")
        lines.append(f"inline constexpr const char {name}[] = R\"{DELIMITER}({text}){DELIMITER}\";")
    lines += ["", "}  // namespace doc", "}  // namespace ellipse_python", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        raise SystemExit("usage: make_docstrings.py STUBS.pyi HEADER.h")
    with open(argv[1], encoding="utf-8") as f:
        tree = ast.parse(f.read(), argv[1])
    text = header(entries(tree), "ellipse_toolkit/__init__.pyi")
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
