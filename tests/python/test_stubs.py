"""tovrin/_tovrin.pyi describes the built module exactly.

The stub is parsed with ``ast`` (never imported) and compared with the live
module: the exported names and constants, each class's members (property
or method, read-only or assignable), and each callable's parameters with
their defaults. A native name added without its stub, or a stub left
behind by a rename, fails here with the name spelled out.
"""
import ast
import inspect
from pathlib import Path

import pytest

import tovrin._tovrin as native

STUB = Path(native.__file__).resolve().parent / "_tovrin.pyi"

# Test-only hooks the module adds when TOVRIN_TEST_HOOKS is set (conftest
# sets it); they are not part of the surface and have no stubs.
TEST_HOOK_PREFIX = "TEST_"


def parse_stub(text):
    return ast.parse(text, filename=str(STUB))


@pytest.fixture(scope="module")
def stub():
    return parse_stub(STUB.read_text())


def top_level(tree):
    """Name -> node for every definition at the top of the stub."""
    defs = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            defs[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            defs[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    defs[target.id] = node
    return defs


def stub_all(tree):
    return ast.literal_eval(top_level(tree)["__all__"].value)


def exported(tree):
    """The stub's names for module attributes: the public ones and those in
    its ``__all__``; other underscore names are stub-only helpers."""
    listed = set(stub_all(tree))
    return {name: node for name, node in top_level(tree).items()
            if name != "__all__" and (not name.startswith("_") or name in listed)}


def module_surface():
    names = {n for n in dir(native)
             if not n.startswith("_") and not n.startswith(TEST_HOOK_PREFIX)}
    return names | set(native.__all__)


def class_members(node):
    """Public member name -> "property", "method", "attribute" or
    "constant" (a ClassVar)."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
            decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
            members[item.name] = "property" if "property" in decorators else "method"
        elif isinstance(item, ast.AnnAssign) and not item.target.id.startswith("_"):
            annotation = item.annotation
            class_var = (isinstance(annotation, ast.Subscript)
                         and isinstance(annotation.value, ast.Name)
                         and annotation.value.id == "ClassVar")
            members[item.target.id] = "constant" if class_var else "attribute"
    return members


def runtime_members(cls):
    """Public member name -> "descriptor" (a getset, or a member slot as
    a struct sequence's fields are), "method", or "constant" (plain class
    data, as a struct sequence's field counts)."""
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("_"):
            continue
        kind = type(value).__name__
        if kind in ("getset_descriptor", "member_descriptor"):
            members[name] = "descriptor"
        else:
            members[name] = "method" if callable(value) else "constant"
    return members


def difference(what, stub_names, runtime_names):
    missing = sorted(set(runtime_names) - set(stub_names))
    extra = sorted(set(stub_names) - set(runtime_names))
    parts = []
    if missing:
        parts.append(f"{what}: in the module but not stubbed: {', '.join(missing)}")
    if extra:
        parts.append(f"{what}: stubbed but not in the module: {', '.join(extra)}")
    return "; ".join(parts)


def stub_parameters(func, in_class):
    """[(name, kind, default or inspect.Parameter.empty)], without the
    first parameter of a method (self)."""
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults))
    defaults += [ast.literal_eval(d) for d in args.defaults]
    params = []
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = ("POSITIONAL_ONLY" if i < len(args.posonlyargs)
                else "POSITIONAL_OR_KEYWORD")
        params.append((arg.arg, kind, default))
    if args.vararg:
        params.append((args.vararg.arg, "VAR_POSITIONAL", inspect.Parameter.empty))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        params.append((arg.arg, "KEYWORD_ONLY",
                       inspect.Parameter.empty if default is None
                       else ast.literal_eval(default)))
    if args.kwarg:
        params.append((args.kwarg.arg, "VAR_KEYWORD", inspect.Parameter.empty))
    return params[1:] if in_class else params


def runtime_parameters(obj, drop_self):
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError):
        return None  # the runtime exposes no signature to compare against
    params = [(p.name, p.kind.name, p.default) for p in sig.parameters.values()]
    if drop_self and params and params[0][0] == "self":
        params = params[1:]
    return params


def callables(tree):
    """(qualified name, stub function node, runtime object, in a class).
    A constructor is compared with the class's own signature."""
    out = []
    for name, node in exported(tree).items():
        if isinstance(node, ast.FunctionDef):
            out.append((name, node, getattr(native, name, None), False))
        elif isinstance(node, ast.ClassDef):
            cls = getattr(native, name, None)
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                if item.name == "__init__":
                    out.append((f"{name}()", item, cls, True))
                elif not item.name.startswith("_") and cls is not None:
                    out.append((f"{name}.{item.name}", item,
                                getattr(cls, item.name, None), True))
    return out


def signature_faults(tree):
    faults = []
    for qualname, node, obj, in_class in callables(tree):
        if obj is None:
            continue  # reported by the name comparisons
        decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        if "property" in decorators:
            continue
        runtime = runtime_parameters(obj, in_class and node.name != "__init__")
        if runtime is None:
            continue
        stubbed = stub_parameters(node, in_class)
        faults += [f"{qualname}: {d}" for d in parameter_differences(stubbed, runtime)]
    return faults


def parameter_differences(stubbed, runtime):
    def show(default):
        return "required" if default is inspect.Parameter.empty else f"default {default!r}"
    out = []
    for i, (s, r) in enumerate(zip(stubbed, runtime)):
        if s[0] != r[0]:
            out.append(f"parameter {i + 1} is {s[0]!r} in the stub, {r[0]!r} in the module")
        elif s[1] != r[1]:
            out.append(f"{s[0]!r} is {s[1]} in the stub, {r[1]} in the module")
        elif s[2] != r[2] or type(s[2]) is not type(r[2]):
            out.append(f"{s[0]!r} has {show(s[2])} in the stub, {show(r[2])} in the module")
    for s in stubbed[len(runtime):]:
        out.append(f"{s[0]!r} is stubbed but not in the module")
    for r in runtime[len(stubbed):]:
        out.append(f"{r[0]!r} is in the module but not stubbed")
    return out


# ---- the module's names ---------------------------------------------------

def test_stub_all_matches_module_all(stub):
    assert stub_all(stub) == native.__all__


def test_stub_names_match_module_attributes(stub):
    fault = difference("module", exported(stub), module_surface())
    assert not fault, fault


def test_constants_have_their_values(stub):
    for name, node in exported(stub).items():
        if isinstance(node, ast.AnnAssign) and node.value is not None:
            assert ast.literal_eval(node.value) == getattr(native, name), name


# ---- classes --------------------------------------------------------------

def stub_classes(tree):
    return {name: node for name, node in exported(tree).items()
            if isinstance(node, ast.ClassDef)}


def test_class_members_match(stub):
    faults = []
    for name, node in stub_classes(stub).items():
        fault = difference(name, class_members(node), runtime_members(getattr(native, name)))
        if fault:
            faults.append(fault)
    assert not faults, "\n".join(faults)


def test_attributes_are_properties_and_methods_are_methods(stub):
    faults = []
    for name, node in stub_classes(stub).items():
        runtime = runtime_members(getattr(native, name))
        for member, kind in class_members(node).items():
            expected = kind if kind in ("method", "constant") else "descriptor"
            if member in runtime and runtime[member] != expected:
                faults.append(f"{name}.{member}: stubbed as {kind}, "
                              f"module has a {runtime[member]}")
    assert not faults, "\n".join(faults)


def test_constructor_stubbed_exactly_when_the_class_has_one(stub):
    for name, node in stub_classes(stub).items():
        has_init = any(isinstance(i, ast.FunctionDef) and i.name == "__init__"
                       for i in node.body)
        constructible = getattr(native, name).__text_signature__ is not None
        assert has_init == constructible, name


def test_assignable_attributes_are_plain_and_read_only_ones_properties(queue, stub):
    instances = {
        "PyJob": queue.enqueue("t", b""),
        "PyTaskConfig": native.PyTaskConfig("t"),
    }
    faults = []
    for name, node in stub_classes(stub).items():
        obj = instances.get(name)
        for member, kind in class_members(node).items():
            if kind in ("method", "constant") or obj is None:
                continue
            try:
                setattr(obj, member, getattr(obj, member))
                assignable = True
            except AttributeError:
                assignable = False
            if assignable != (kind == "attribute"):
                faults.append(f"{name}.{member}: stubbed as {kind}, "
                              f"{'assignable' if assignable else 'read-only'}")
    assert not faults, "\n".join(faults)
    assert set(instances) <= set(stub_classes(stub))


# ---- parameters -----------------------------------------------------------

def test_parameters_and_defaults_match(stub):
    faults = signature_faults(stub)
    assert not faults, "\n".join(faults)
