"""The type stubs installed beside the extension modules agree with the modules.

Every module of the `extension_modules` list in meson.build is covered, so a
new module is checked as soon as it is listed. For each function and method
that a stub declares, the parameter names, kinds and defaults must equal the
module's own; every public name of a module must be declared in its stub.
"""

import ast
import importlib
import inspect
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


def extension_modules():
    text = (ROOT / "meson.build").read_text()
    block = re.search(r"^extension_modules = \[(.*?)^\]", text, re.S | re.M).group(1)
    return [f"{sub.replace('/', '.')}.{name}" for sub, name in re.findall(r"\['([\w/]+)', '(\w+)'\]", block)]


def default_form(node):
    if node is None:
        return None
    try:
        return repr(ast.literal_eval(node))
    except ValueError:
        return ast.unparse(node)


def ast_params(args):
    """[(name, kind, default)] of an ast.arguments, in the order of inspect.Parameter."""
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs] + \
                 [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, kind, default_form(d)) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        params.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    params += [(a.arg, inspect.Parameter.KEYWORD_ONLY, default_form(d))
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return params


def show(params):
    """The parameter list as a def line writes it."""
    P = inspect.Parameter
    kinds = [kind for _, kind, _ in params]
    parts = []
    for i, (name, kind, default) in enumerate(params):
        if kind == P.KEYWORD_ONLY and (i == 0 or kinds[i - 1] not in (P.VAR_POSITIONAL, P.KEYWORD_ONLY)):
            parts.append("*")
        stars = {P.VAR_POSITIONAL: "*", P.VAR_KEYWORD: "**"}.get(kind, "")
        parts.append(stars + name + ("" if default is None else "=" + default))
        if kind == P.POSITIONAL_ONLY and kinds[i + 1:i + 2] != [P.POSITIONAL_ONLY]:
            parts.append("/")
    return "(" + ", ".join(parts) + ")"


def runtime_params(obj, name):
    """The candidate parameter lists of a runtime callable.

    pybind11 functions rarely have a signature that inspect can read; their
    __doc__ starts with "name(arg: type = default, /, *, ...) -> ret". A binding
    that narrows that line (one that refuses keywords it has to accept) writes
    its own line of the same form below it, so every such line is a candidate.
    The __init__ of a plain class made in C++ is spelled "init" there, since
    pybind11 keeps the name __init__ for constructors of its own types.
    """
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        pass
    else:
        empty = inspect.Parameter.empty
        return [[(p.name, p.kind, None if p.default is empty else repr(p.default))
                 for p in signature.parameters.values()]]
    candidates = []
    for line in (obj.__doc__ or "").splitlines():
        if name == "__init__" and line.startswith("init("):
            line = "__" + line.replace("(", "__(", 1)
        if line.startswith(name + "("):
            try:
                tree = ast.parse(f"def {line}: ...")
            except SyntaxError:
                continue
            candidates.append(ast_params(tree.body[0].args))
    return candidates


def declared(stub):
    """Names the stub declares for the module, and (owner path, function node) pairs."""
    names, functions = set(), []
    for node in stub.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
            functions.append(((node.name,), node))
        elif isinstance(node, ast.ClassDef):
            names.add(node.name)
            functions += [((node.name, f.name), f) for f in node.body if isinstance(f, ast.FunctionDef)]
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ImportFrom):
            # Only "import x as x" re-exports a name from a stub.
            names.update(a.asname for a in node.names if a.asname == a.name)
    return names, functions


@pytest.mark.parametrize("dotted", extension_modules())
def test_stub_matches_module(dotted):
    module = importlib.import_module("vexmora.plimso." + dotted)
    stub_path = pathlib.Path(module.__file__).parent / (dotted.split(".")[-1] + ".pyi")
    assert stub_path.is_file(), f"no stub installed at {stub_path}"
    names, functions = declared(ast.parse(stub_path.read_text()))

    public = {n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))}
    assert public <= names, f"not declared in {stub_path.name}: {sorted(public - names)}"

    problems = []
    for path, node in functions:
        obj = module
        for part in path:
            obj = getattr(obj, part, None)
        if obj is None:
            problems.append(f"{'.'.join(path)}: declared but missing")
            continue
        candidates = runtime_params(obj, path[-1])
        if not candidates:
            problems.append(f"{'.'.join(path)}: no signature to compare with")
        elif ast_params(node.args) not in candidates:
            problems.append(f"{'.'.join(path)}: stub {show(ast_params(node.args))}, "
                            f"module {' or '.join(show(c) for c in candidates)}")
    assert not problems, "\n".join(problems)


def test_package_is_marked_typed():
    package = importlib.import_module("vexmora.plimso")
    assert (pathlib.Path(package.__file__).parent / "py.typed").is_file()
