"""File watching: save-to-hook latency against watchdog's own, the path tests
against the same rules written plainly in Python, and the watcher's start-up
on a project with a large ignored venv/."""
from __future__ import annotations

import atexit
import os
import re
import shutil
import sys
import tempfile
import threading
import time
from pathlib import Path
from types import SimpleNamespace

from bench.harness import Case

PY = sys.executable
WATCHED, IGNORED = 50, 20
VENV_FOLDERS = 2000
MERGE = 0.05  # merge period of the latency case, taken out of its figure


def _tmp(prefix: str) -> Path:
    root = Path(tempfile.mkdtemp(prefix=prefix)).resolve()
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    return root


def _core(root: Path, hooks_calls=None):
    config = SimpleNamespace(watched_paths=[], ignored_paths=[], watched_extensions=[])
    debugger = SimpleNamespace(is_debugging=False, py_db=None)
    return SimpleNamespace(project_root=root, config=config, source_modules=SimpleNamespace(module_objects={}),
                           debugger=debugger,
                           fast_debug=SimpleNamespace(is_debugging=False, is_fast_file=lambda p: False))


def _env(**values):
    from quillon.lib.environ import env
    base = dict(watch_cwd=True, quillonpath="", quillonignore="", extra_watched_files="",
                watch_files_with_breakpoints=True, print_logo=False, merge_events_period=0.0)
    base.update(values)
    for key, value in base.items():
        setattr(env, key, value)


# ---- save -> hook latency ------------------------------------------------------

def _latency_sides():
    """One observer, one save, two handlers: watchdog calls a bare handler and
    the watcher for the same event, so the bare handler's time is the floor."""
    from watchdog.events import FileSystemEventHandler

    from quillon.tarvine import file_watcher

    root = _tmp("quillon-bench-watch-")
    target = root / "mod.py"
    target.write_text("x = 0\n")
    bare_hit, hook_hit = threading.Event(), threading.Event()

    class Bare(FileSystemEventHandler):
        def dispatch(self, event):
            if event.event_type == "modified" and event.src_path == str(target):
                bare_hit.set()

    hook = lambda path: hook_hit.set()  # noqa: E731
    old_cwd = os.getcwd()
    os.chdir(root)
    _env(merge_events_period=MERGE)
    producer = file_watcher.ProducerFactory.create(
        core=_core(root), hooks=file_watcher.FileEventProducer.Hooks(hook, hook, hook, hook))
    producer.observer.schedule(Bare(), str(root), recursive=False)
    producer.launch()
    os.chdir(old_cwd)
    counter = [0]

    def save_and_wait(event):
        # Timed to this handler's call; the same settling sleep on both sides
        # lets the other handler and the folder's own events pass, so the
        # difference of the two is the watcher's share.
        from quillon.lib.environ import env
        env.merge_events_period = MERGE  # other cases' set-up changes it
        counter[0] += 1
        bare_hit.clear()
        hook_hit.clear()
        with open(target, "w") as f:
            f.write(f"x = {counter[0]}\n")
        if not event.wait(5):
            raise RuntimeError("save not seen")
        end = time.perf_counter()
        # The bare side also sleeps the merge period, so that the printed
        # difference is the watcher's share without it.
        time.sleep(0.1 + MERGE + (MERGE if event is bare_hit else 0.0))
        return end

    return (lambda: save_and_wait(hook_hit)), (lambda: save_and_wait(bare_hit))


# ---- is_watched / is_relevant ----------------------------------------------------

class PlainRules:
    """The same rules and algorithm in plain Python: realpath, a set of forced
    files, the debugger test, then one precompiled regex per rule set with the
    same early exits."""

    def __init__(self, producer, core):
        self.core = core
        self.extra = {str(p) for p in producer.extra_files}
        self.exclude = re.compile("|".join(self._regex(p) for p in producer.exclude_globs))
        self.include = re.compile("|".join(self._regex(p) for p in producer.include_globs))

    @staticmethod
    def _regex(pattern):
        out = []
        for k, part in enumerate(pattern.split("/")):
            if part == "**":
                out.append("(?:[^/]*/)*")
                continue
            out.append(re.escape(part).replace(r"\*", "[^/]*").replace(r"\?", "[^/]") + "/")
        return "(?:" + "".join(out)[:-1] + ")"

    def is_watched(self, file):
        text = os.path.realpath(file)
        if text in self.extra:
            return True
        debugger = self.core.debugger
        if debugger.is_debugging and True:
            return text in debugger.py_db.breakpoints
        return False

    def is_fast_file(self, file, check_watched=True):
        text = os.path.realpath(file)
        if check_watched and self.is_watched(file):
            return True
        if self.core.fast_debug.is_debugging:
            return self.core.fast_debug.is_fast_file(Path(text))
        if self.exclude.fullmatch(text):
            return False
        return self.include.fullmatch(text) is not None

    def is_relevant(self, file):
        return self.is_watched(file) and not self.is_fast_file(file, check_watched=False)


def _rules_setup():
    from quillon.tarvine import file_watcher
    root = _tmp("quillon-bench-rules-")
    watched = [root / f"w{i:02}" for i in range(WATCHED - 1)]
    ignored = [root / f"w{i:02}" / "gen" for i in range(IGNORED)]
    for p in watched + ignored:
        p.mkdir(parents=True, exist_ok=True)
    extra = root / "w07" / "venv" / "forced.py"
    plain = root / "w31" / "pkg" / "mod.py"
    old_cwd = os.getcwd()
    os.chdir(root)
    _env(quillonpath=":".join(map(str, watched)), quillonignore=":".join(map(str, ignored)),
         extra_watched_files=str(extra))
    core = _core(root)
    producer = file_watcher.FileEventProducer(core, None)
    os.chdir(old_cwd)
    return producer, PlainRules(producer, core), extra, plain


_rules = None


def _rule_sides(method, which):
    global _rules
    if _rules is None:
        _rules = _rules_setup()
    producer, plain_rules, extra, plain = _rules
    path = extra if which == "forced" else plain
    ours, theirs = getattr(producer, method), getattr(plain_rules, method)
    assert ours(path) == theirs(path)
    return (lambda: ours(path)), (lambda: theirs(path))


# ---- start-up over an ignored venv -------------------------------------------------

def _venv_project(with_venv: bool) -> str:
    root = _tmp("quillon-bench-venv-" if with_venv else "quillon-bench-novenv-")
    (root / "app.py").write_text("print('hi')\n")
    for i in range(5):
        (root / "pkg" / f"p{i}").mkdir(parents=True)
        (root / "pkg" / f"p{i}" / "m.py").write_text("x = 1\n")
    if with_venv:
        for i in range(VENV_FOLDERS):
            (root / "venv" / "lib" / f"d{i // 50}" / f"e{i % 50}").mkdir(parents=True)
    return str(root)


def _packages_project() -> str:
    """Many packages, each with its __pycache__, beside a .git."""
    root = _tmp("quillon-bench-packages-")
    for i in range(PACKAGES):
        (root / f"pkg{i:03}" / "__pycache__").mkdir(parents=True)
        (root / f"pkg{i:03}" / "__init__.py").write_text("")
    for i in range(256):
        (root / ".git" / "objects" / f"{i:02x}").mkdir(parents=True)
    return str(root)


PACKAGES = 140
_VENV = _venv_project(True)
_NO_VENV = _venv_project(False)
_PACKAGES = _packages_project()
_RUN_ENV = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}


def _watched_folders(observer, root: str) -> set:
    """The folders an observer's inotify watches hold, relative to `root`."""
    found = set()
    for emitter in observer.emitters:
        found |= {os.path.relpath(os.fsdecode(p), root) for p in emitter._inotify._active_callbacks_by_path}
    return found


def _startup_sides(root: str, plain_root: str = None):
    """The watcher on `root` against watchdog's recursive watch of
    `plain_root` (by default the same folder)."""
    from watchdog.observers import Observer

    from quillon.tarvine import file_watcher
    plain_root = plain_root or root

    def ours(check=None):
        os.chdir(root)
        _env()
        producer = file_watcher.ProducerFactory.create(core=_core(Path(root)), hooks=None)
        producer.launch()
        if check is not None:
            check.update(_watched_folders(producer.observer, root))
        producer.stop()
        producer.observer.join()

    def recursive(check=None):
        observer = Observer()
        observer.daemon = True
        observer.schedule(_Nop(), plain_root, recursive=True)
        observer.start()
        if check is not None:
            check.update(_watched_folders(observer, plain_root))
        observer.stop()
        observer.join()

    if plain_root != root:
        # Both sides must watch the very same folders.
        mine, theirs = set(), set()
        ours(mine)
        recursive(theirs)
        assert mine and mine == theirs, (sorted(mine), sorted(theirs))
    return (lambda: ours()), (lambda: recursive())


class _Nop:
    def dispatch(self, event):
        pass


def _in(folder: str, *args: str):
    # Each side runs in its own project folder.
    return ["/bin/sh", "-c", f"cd '{folder}' && exec '{PY}' " + " ".join(args)]


CASES = [
    Case("watch: save -> Core entry point, less the merge period", *_latency_sides(), repeat=40,
         baseline_name="watchdog alone"),
    Case(f"watch: is_watched, {WATCHED} watched / {IGNORED} ignored, plain file", *_rule_sides("is_watched", "plain"),
         inner=5000, repeat=15, baseline_name="plain Python"),
    Case(f"watch: is_relevant, {WATCHED} watched / {IGNORED} ignored, plain file",
         *_rule_sides("is_relevant", "plain"), inner=5000, repeat=15, baseline_name="plain Python"),
    Case(f"watch: is_relevant, {WATCHED} watched / {IGNORED} ignored, forced file",
         *_rule_sides("is_relevant", "forced"), inner=5000, repeat=15, baseline_name="plain Python"),
    Case(f"watch: is_fast_file, {WATCHED} watched / {IGNORED} ignored, plain file",
         *_rule_sides("is_fast_file", "plain"), inner=5000, repeat=15, baseline_name="plain Python"),
    # The watcher leaves the venv out: watchdog watches the same project
    # without it, so both sides watch the same folders.
    Case(f"watch: observer start, {VENV_FOLDERS} folders under venv/ (left out), against the same folders",
         *_startup_sides(_VENV, _NO_VENV), repeat=10, baseline_name="recursive watch"),
    Case(f"watch: observer start, {PACKAGES} packages with __pycache__, and .git", *_startup_sides(_PACKAGES),
         repeat=10, baseline_name="recursive watch"),
    Case(f"watch: quillon run with {VENV_FOLDERS} folders under venv/",
         quillon=_in(_VENV, "-m", "quillon", "run", "app.py"),
         baseline=_in(_NO_VENV, "-m", "quillon", "run", "app.py"),
         peers={"python3": _in(_VENV, "app.py")}, baseline_name="no venv", repeat=10, env=_RUN_ENV),
]
