"""A producer built in this process around a small stand-in Core."""
from __future__ import annotations

import hashlib
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from quillon.lib.environ import env
from quillon.tarvine import file_watcher


class FakeSymbol:
    """A module symbol whose `outdated` compares the file's text with the
    text it was made from, as the real one does through the source cache."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.update_content_hash()

    def _digest(self) -> str:
        from quillon.tarvine.source_cache import source_cache
        return hashlib.md5(source_cache.lookup(self.path).encode()).hexdigest()

    def update_content_hash(self) -> None:
        self.content_hash = self._digest()

    @property
    def outdated(self) -> bool:
        return self._digest() != self.content_hash


class Recorder:
    """The Core's four file hooks, recording (hook, path) in call order."""

    def __init__(self) -> None:
        self.calls = []
        self.cond = threading.Condition()

    def hook(self, name):
        def call(path):
            with self.cond:
                self.calls.append((name, path))
                self.cond.notify_all()
        return call

    def hooks(self):
        return file_watcher.FileEventProducer.Hooks(
            python_file_modified=self.hook("python"), other_file_modified=self.hook("other"),
            not_loaded_file_modified=self.hook("not_loaded"), file_deleted=self.hook("deleted"))

    def wait_for(self, count: int, timeout: float = 5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.calls) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.calls)} hook calls, wanted {count}: {self.calls}")
                self.cond.wait(left)
            return list(self.calls)


def make_core(root: Path, *, watched=(), ignored=(), extensions=(), breakpoints=None):
    config = SimpleNamespace(watched_paths=list(watched), ignored_paths=list(ignored),
                             watched_extensions=list(extensions))
    debugger = SimpleNamespace(is_debugging=breakpoints is not None,
                               py_db=SimpleNamespace(breakpoints=breakpoints or {}))
    return SimpleNamespace(project_root=root, config=config,
                           source_modules=SimpleNamespace(module_objects={}),
                           debugger=debugger,
                           fast_debug=SimpleNamespace(is_debugging=False, is_fast_file=lambda p: False))


@pytest.fixture
def watch_env(monkeypatch, tmp_path):
    """The environment settings the watcher reads, set for one test."""
    root = (tmp_path / "proj").resolve()
    root.mkdir()
    monkeypatch.chdir(root)

    def apply(**values):
        base = dict(watch_cwd=True, quillonpath="", quillonignore="", extra_watched_files="",
                    watch_files_with_breakpoints=True, print_logo=False, merge_events_period=0.0)
        base.update(values)
        for key, value in base.items():
            monkeypatch.setattr(env, key, value)
        return root
    apply()
    return apply


@pytest.fixture
def producer_of(watch_env):
    """Builds a plain FileEventProducer (no observer) for the current rules."""
    def build(cls=None, recorder=None, **core_args):
        root = Path.cwd()
        core = make_core(root, **core_args)
        rec = recorder or Recorder()
        producer = (cls or file_watcher.FileEventProducer)(core, rec.hooks())
        return producer, rec
    return build
