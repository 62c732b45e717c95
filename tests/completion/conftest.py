"""A registered Core whose module registry knows one module, `app`, made
from the text a test gives, and an IDE client that says whether the plugin
authenticated."""
from __future__ import annotations

import builtins

import quillon.tarvine.core_access  # noqa: F401  (makes builtins.__vd__)
import types

import pytest

from quillon.tarvine.ide.commands import completion

APP_PATH = "/project/app.py"


class Registry:
    def __init__(self):
        self.modules = {}

    def get_by_path(self, path):
        return list(self.modules.get(str(path), []))


class Project:
    def __init__(self, monkeypatch):
        self.registry = Registry()
        self.core = types.SimpleNamespace(module_registry=self.registry)
        self.ide = types.SimpleNamespace(authenticated=True)
        monkeypatch.setattr(builtins.__vd__, "__vd_core__", self.core, raising=False)

    def module(self, text, path=APP_PATH, name="app"):
        module = types.ModuleType(name)
        module.__file__ = path
        exec(compile(text, path, "exec", dont_inherit=True), vars(module))
        self.registry.modules.setdefault(path, []).append(types.SimpleNamespace(py_obj=module))
        return module

    def command(self, cls, **fields):
        fields.setdefault("ID", cls.type_id)
        return cls(core=self.core, ide=self.ide, fields=fields)

    def ask(self, cls, **fields):
        return self.command(cls, **fields).perform()

    def names(self, cls, **fields):
        return [s.name for s in self.ask(cls, **fields).suggestions]

    def table(self, cls, **fields):
        return {s.name: (s.py_type, s.type_text, s.tail_text) for s in self.ask(cls, **fields).suggestions}


@pytest.fixture
def space(monkeypatch):
    return Project(monkeypatch)


@pytest.fixture
def c():
    return completion
