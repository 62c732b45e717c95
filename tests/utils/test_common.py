"""Names, paths and object tests; Stopwatch and MainName."""
from __future__ import annotations

import os
import pickle
import sys
import types
from pathlib import Path

import pytest

from quillon.tarvine.utils import common


@pytest.mark.parametrize("rel, name", [
    ("pkg/mod.py", "pkg.mod"),
    ("pkg/__init__.py", "pkg"),
    ("__init__.py", "__init__"),
    ("quillon_config.py", "quillon_config"),
    ("pkg/__init__helpers.py", "pkg.__init__helpers"),
    ("my.pyramid/x.py", "my.pyramid.x"),
    ("app/main.pyw", "app.main.pyw"),
])
def test_module_name_of(tmp_path, rel, name):
    assert common.module_name_of(tmp_path / rel, tmp_path) == name


def test_module_name_of_outside_root(tmp_path):
    with pytest.raises(ValueError):
        common.module_name_of(Path("/elsewhere/x.py"), tmp_path)


def test_loaded_config_module_supports_dataclasses_and_pickle(tmp_path, monkeypatch):
    path = tmp_path / "quillon_config.py"
    path.write_text("from __future__ import annotations\n"
                    "import dataclasses\n"
                    "RUNS.append(1)\n"
                    "@dataclasses.dataclass\n"
                    "class Point:\n"
                    "    x: int = 0\n")
    runs = []
    monkeypatch.setitem(__builtins__ if isinstance(__builtins__, dict) else vars(__builtins__), "RUNS", runs)
    monkeypatch.delitem(sys.modules, "quillon_config", raising=False)
    first = common.load_module_from_file(path, root=tmp_path)
    second = common.load_module_from_file(path, root=tmp_path)
    assert first is not second and runs == [1, 1]
    assert pickle.loads(pickle.dumps(second.Point(3))) == second.Point(3)


def test_loading_leaves_an_unrelated_module_of_that_name(tmp_path, monkeypatch):
    path = tmp_path / "json.py"
    path.write_text("VALUE = 1\n")
    import json
    module = common.load_module_from_file(path, tmp_path)
    assert module.VALUE == 1 and sys.modules["json"] is json


def test_failed_load_is_not_left_registered(tmp_path, monkeypatch):
    path = tmp_path / "broken_cfg.py"
    path.write_text("raise ValueError('bad')\n")
    with pytest.raises(ValueError):
        common.load_module_from_file(path, tmp_path, name="broken_cfg")
    assert "broken_cfg" not in sys.modules


@pytest.mark.parametrize("text, value", [("True", True), ("False", False)])
def test_parse_bool(text, value):
    assert common.parse_bool(text) is value


@pytest.mark.parametrize("bad, shown", [("true", "true"), (True, "True"), ("", "")])
def test_parse_bool_rejects_everything_else(bad, shown):
    with pytest.raises(RuntimeError) as info:
        common.parse_bool(bad)
    assert str(info.value) == f'Wrong bool value "{shown}"'


@pytest.mark.parametrize("text, ok", [
    ("3b241101-e2bb-4255-8caf-4136c566a962", True),
    ("3B241101-E2BB-4255-8CAF-4136C566A962", False),
    ("3b241101e2bb42558caf4136c566a962", False),
    ("{3b241101-e2bb-4255-8caf-4136c566a962}", False),
    ("3b241101-e2bb-1255-8caf-4136c566a962", False),
    ("3b241101-e2bb-4255-4caf-4136c566a962", False),
    ("", False),
    ("nope", False),
])
def test_is_uuid4(text, ok):
    assert common.is_uuid4(text) is ok


def test_small_tests():
    assert common.split_dotted("") == [""] and common.split_dotted("a..b") == ["a", "", "b"]
    assert common.join_dotted(["a", "b"]) == "a.b"
    with pytest.raises(TypeError):
        common.join_dotted(["a", 1])
    assert common.is_dunder("__") and common.is_dunder("__x__") and not common.is_dunder("_x_")
    assert common.is_function(len) and common.is_method(len) and common.is_function(lambda: 0)
    assert common.is_method(classmethod(len)) and not common.is_method(staticmethod(len))
    assert common.is_method(str.join) and common.is_method("".join) and not common.is_method(lambda: 0)

    class G:
        a = 1

        def __getattr__(self, name):
            return 5

    assert common.getattr_static(G(), "a") is True and common.getattr_static(G(), "b") is False
    assert common.package_dir() == Path(sys.modules["quillon.tarvine"].__file__).parent
    assert common.build_architecture() == "x64"
    assert common.build_python_version() == "%d.%d.%d" % sys.version_info[:3]


def test_runtime_paths_are_the_installed_package_not_any_folder_named_quillon(tmp_path):
    import quillon
    pkg = Path(quillon.__file__).parent
    assert common.is_runtime_path(str(pkg / "__main__.py"))
    assert common.is_runtime_path(pkg / "lib" / "environ.py")
    assert not common.is_runtime_path(str(tmp_path / "quillon" / "app.py"))
    assert not common.is_runtime_path("/x/quillon_app/y.py") and not common.is_runtime_path("/x/Quillon/y.py")


@pytest.mark.parametrize("path, pydev", [
    ("/a/pydevd/x.py", True), ("/a/pydev/x.py", True), ("/a/_pydevd_bundle/x.py", False),
    ("/a/my_pydevd.py", False), ("pydevd", True),
])
def test_pydev_paths(path, pydev):
    assert common.is_pydev_path(path) is pydev


def test_sync_class_dict_applies_everything_it_can():
    class Target:
        """doc"""
        old = 1
        keep = 2

    ns = {"keep": 3, "new": 4, "__doc__": "other", "__module__": "elsewhere"}
    common.sync_class_dict(Target, ns)
    assert not hasattr(Target, "old") and Target.keep == 3 and Target.new == 4
    assert Target.__doc__ == "doc" and Target.__module__ == __name__
    assert "__dict__" in vars(Target)

    common.sync_class_dict(Target, {"extra": 1}, delete_missing=False)
    assert Target.keep == 3 and Target.extra == 1


def test_sync_class_dict_reports_the_first_failure_after_the_rest():
    class Meta(type):
        def __setattr__(cls, name, value):
            if name == "bad":
                raise TypeError("refused")
            super().__setattr__(name, value)

    class Target(metaclass=Meta):
        pass

    with pytest.raises(TypeError, match="refused"):
        common.sync_class_dict(Target, {"bad": 1, "a": 1, "b": 2, "c": 3})
    assert (Target.a, Target.b, Target.c) == (1, 2, 3)


def test_stopwatch():
    watch = common.Stopwatch()
    assert watch.launch == 0
    with pytest.raises(AttributeError):
        watch.val
    with pytest.raises(KeyError):
        with watch as same:
            assert same is watch
            raise KeyError
    assert watch.val >= 0


def test_main_name():
    name = common.MainName("app")
    assert name == "__main__" and "__main__" == name and not (name == "app")
    assert str(name) == "app" and len(name) == 3 and hash(name) == hash("app")
    assert name.__class__ is str and type(name) is common.MainName
    assert isinstance(name, str) and isinstance(name, common.MainName)
    assert (name != "app") is False
    assert {"app": 1}.get(name) is None
