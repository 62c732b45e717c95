"""Public object and action kinds handed to user hooks."""
from __future__ import annotations

import dataclasses
import subprocess
import sys
from pathlib import Path

import pytest

import quillon.tarvine.public as public

EXPORTED = ["Object", "Variable", "All", "Dictionary", "Import", "Imported", "Iterable", "List", "Tuple",
            "Function", "Lambda", "Container", "Class", "DataClass", "Method", "LambdaMethod",
            "PropertyMethod", "PropertyGet", "PropertyDel", "PropertySet", "Property", "ClassMethod",
            "StaticMethod", "Enum", "EnumAttr", "Dynamic", "Reference", "Module", "Action", "Add", "Update",
            "Delete", "DeepUpdate", "UpdateFrame"]
BY_NAME_ONLY = ["IterableItem", "DecoratedFunctionObject", "CachedFunction", "MockedFunction",
                "DecoratedFunction", "CachedStaticMethod", "CachedClassMethod", "DecoratedStaticMethod",
                "DecoratedMethodObject"]
OBJECT_FIELDS = ["py_obj", "module", "name", "fullname", "namespace"]


def module_record():
    return public.Module(py_obj=None, name="app.cart", fullname="app.cart", namespace="",
                         path=Path("/p/app/cart.py"))


def method(namespace=""):
    return public.Method(py_obj=len, module=module_record(), name="total",
                         fullname="app.cart.Cart.total", namespace=namespace)


def test_exports():
    assert public.__all__ == EXPORTED
    ns = {}
    exec("from quillon.tarvine.public import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(EXPORTED)
    for name in BY_NAME_ONLY:
        assert dataclasses.is_dataclass(getattr(public, name))
    assert public.__doc__ is None and public.__QUILLON__ is True
    assert public.TYPE_CHECKING is False and public.field is dataclasses.field
    assert (public.Path, public.Any, public.Optional) == (Path, __import__("typing").Any,
                                                          __import__("typing").Optional)


@pytest.mark.parametrize("name", EXPORTED + BY_NAME_ONLY)
def test_every_kind_is_a_plain_dataclass_record(name):
    cls = getattr(public, name)
    fields = [f.name for f in dataclasses.fields(cls)]
    if issubclass(cls, public.Action):
        assert fields == ["obj"] and cls.__match_args__ == ("obj",)
    elif cls is public.Module:
        assert fields == OBJECT_FIELDS + ["path"]
        assert cls.__match_args__ == ("py_obj", "name", "fullname", "namespace", "path")
    else:
        assert fields == OBJECT_FIELDS and cls.__match_args__ == tuple(OBJECT_FIELDS)
    assert cls.__hash__ is None and cls.__module__ == "quillon.tarvine.public"
    assert cls.__repr__ in (public.Object.__repr__, public.Action.__repr__)
    assert not hasattr(cls, "__lt__") or cls.__lt__ is object.__lt__


def test_module_record():
    rec = module_record()
    assert rec.module is None
    with pytest.raises(TypeError):
        public.Module(None, "a", "a", "", Path("a.py"), module=None)
    assert rec == module_record() and rec is not module_record()


@pytest.mark.parametrize("record, text", [
    (method(), "app.cart.Cart.total: Method"),
    (method("Orm"), "app.cart.Cart.total: Orm.Method"),
    (public.Update(method()), "Update Method: app.cart.Cart.total"),
    (public.Update(method("Orm")), "Update OrmMethod: app.cart.Cart.total"),
    (public.Action(method()), "Action Method: app.cart.Cart.total"),
    (module_record(), "app.cart: Module"),
])
def test_reprs(record, text):
    assert repr(record) == text and str(record) == text


def test_equality_and_hash():
    f = public.Function(len, None, "f", "m.f", "")
    assert f != public.Method(len, None, "f", "m.f", "")
    assert public.Update(method()) == public.Update(method())
    assert public.Update(method()) != public.Action(method())
    assert f == public.Function(len, None, "f", "m.f", "")
    with pytest.raises(TypeError):
        hash(f)
    with pytest.raises(TypeError):
        {public.Update(f)}


@pytest.mark.parametrize("kind, base, expected", [
    ("LambdaMethod", "Method", True), ("LambdaMethod", "Function", True),
    ("MockedFunction", "Function", False), ("IterableItem", "Iterable", False),
    ("Dictionary", "Container", False), ("Enum", "Class", True), ("Enum", "Container", True),
    ("DataClass", "Class", True), ("List", "Iterable", True), ("Tuple", "Iterable", True),
    ("PropertyGet", "Method", True), ("Imported", "Import", False),
])
def test_kind_hierarchy(kind, base, expected):
    rec = getattr(public, kind)(None, None, "n", "m.n", "")
    assert isinstance(rec, getattr(public, base)) is expected


def test_action_name_and_outside_subclass():
    assert public.Update(method()).name == "Update" and public.Action(method()).name == "Action"
    with pytest.raises(AttributeError):
        public.Action(method()).name = "x"

    class Renamed(public.Action):
        pass

    assert Renamed(method()).name == "Renamed"
    assert repr(Renamed(method())) == "Renamed Method: app.cart.Cart.total"
    match public.Update(method()):
        case public.Update(public.Method(name=name)):
            assert name == "total"
        case _:
            pytest.fail("no match")


def _made_like(cls):
    """What dataclass(repr=False) itself makes of an empty subclass of cls's first base."""
    base = cls.__bases__[0]
    made = dataclasses.dataclass(repr=False)(type(cls.__name__, cls.__bases__, {
        "__module__": cls.__module__, "__qualname__": cls.__qualname__, "__annotations__": {}}))
    assert made.__mro__[1:] == cls.__mro__[1:] and base is made.__bases__[0]
    return made


def _shape(cls):
    params = cls.__dataclass_params__
    cls.__annotations__  # made on first read, as for any class
    fields = [(name, f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.hash, f.compare,
               f.metadata, f.kw_only, f._field_type) for name, f in cls.__dataclass_fields__.items()]
    signature = __import__("inspect").signature(cls)
    return {
        "keys": set(vars(cls)) - {"__qn_record__"},
        "doc": cls.__doc__,
        "annotations": cls.__annotations__,
        "match": cls.__match_args__,
        "fields": fields,
        "params": [getattr(params, s) for s in type(params).__slots__],
        "hash": vars(cls)["__hash__"],
        "methods": [vars(cls)[name].__qualname__ for name in ("__init__", "__eq__")],
        "signature": [(p.name, p.kind, p.default) for p in signature.parameters.values()],
    }


@pytest.mark.parametrize("name", [n for n in EXPORTED + BY_NAME_ONLY if n not in ("Object", "Module", "Action")])
def test_empty_kinds_are_what_the_decorator_makes(name):
    cls = getattr(public, name)
    assert _shape(cls) == _shape(_made_like(cls))
    assert vars(cls)["__init__"] is not vars(cls.__bases__[0])["__init__"]


def test_records_pickle_and_public_imports_are_lazy(python_env):
    code = ("import pickle, sys; from quillon.tarvine import public; "
            "print(sorted({'dataclasses', 'typing', 'pathlib'} & set(vars(public)) | "
            "{'Path', 'Any', 'Optional', 'field', 'dataclass'} & set(vars(public)))); "
            "rec = public.Update(public.Method(None, None, 'f', 'm.f', '')); "
            "print(pickle.loads(pickle.dumps(rec)) == rec, repr(rec))")
    out = subprocess.run([sys.executable, "-c", code], env=python_env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "True Update Method: m.f"]


@pytest.mark.parametrize("first_read", ["attribute", "pickle", "star"])
def test_kinds_are_built_on_first_read_and_join_object_and_action(python_env, first_read):
    """The configuration module needs only Action; every other kind is built
    when one of them is first read, under the same Object and Action."""
    reads = {
        "attribute": "kind = public.LambdaMethod",
        "pickle": "kind = pickle.loads(b'cquillon.tarvine.public\\nLambdaMethod\\n.')",
        "star": "ns = {}; exec('from quillon.tarvine.public import *', ns); kind = ns['LambdaMethod']",
    }
    code = "\n".join([
        "import pickle, quillon.tarvine.config as config, quillon.tarvine.public as public",
        "before = sorted(k for k in ('Object', 'Action', 'Method', 'Update') if k in vars(public))",
        reads[first_read],
        "print(before, kind is public.LambdaMethod, kind.__mro__[1:4] == (public.Method, public.Function, public.Object),",
        "      issubclass(public.Update, config.Action), config.Action is public.Action,",
        "      public.Update.__dataclass_fields__['obj'].type is public.Object)",
    ])
    out = subprocess.run([sys.executable, "-c", code], env=python_env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["['Action',", "'Object']", "True", "True", "True", "True", "True"]
