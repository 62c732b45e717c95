"""Saves reach the Core: `quillon run` on a temporary project, real saves, the
real watchdog observer."""
from __future__ import annotations

import os
import re
import time
from pathlib import Path

import pytest

from tests.settings import overrides

ANSI = re.compile(r"\x1b\[[0-9;]*m")

# The program waits for the test; `LOADED` names modules it imports, which
# the loader registers with their symbol trees.
APP = """
import importlib, os, sys, threading, time
from pathlib import Path

for name in LOADED:
    importlib.import_module(Path(name).stem)

def census(tag):
    print(tag, threading.active_count(), len(os.listdir("/proc/self/fd")), flush=True)

print("ready", flush=True)
deadline = time.time() + 40
while time.time() < deadline:
    for probe in sorted(Path(".").glob("probe*")):
        census(probe.name)
        probe.unlink()
    if os.path.exists("stop"):
        break
    time.sleep(0.02)
"""


class Watched:
    def __init__(self, project, tmp_path):
        self.project = project
        self.log = tmp_path / "run.log"
        overrides.apply_to(project, log_file=str(self.log), sanitize=False)
        self.run = None

    def start(self, loaded=(), files=("mod.py",), env=None):
        for name in files:
            self.project.write(name, "x = 1\n")
        self.project.write("app.py", f"LOADED = {list(loaded)!r}\n" + APP)
        self.run = self.project.start("run", "app.py", env={"VD_MERGE_EVENTS_PERIOD": "0.1", **(env or {})})
        self.run.wait_for_output("ready")
        self.wait_log("Starting Watchdog")
        return self.run

    def path(self, name) -> Path:
        return self.project.root / name

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""

    def wait_log(self, text, count=1, timeout=15.0) -> str:
        deadline = time.monotonic() + timeout
        while self.log_text().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} x{count} not logged; log:\n{self.log_text()[-30000:]}\n"
                                     f"stderr:\n{self.run.stderr}")
            time.sleep(0.02)
        return self.log_text()

    def quiet(self, seconds=0.5):
        """Lets every pass that could still come come."""
        time.sleep(seconds)

    def stop(self):
        (self.project.root / "stop").write_text("")
        assert self.run.wait(30) == 0, self.run.stderr
        return ANSI.sub("", self.run.stdout), ANSI.sub("", self.run.stderr)


@pytest.fixture
def watched(project, tmp_path):
    return Watched(project, tmp_path)


def plain(target: Path, text: str):
    target.write_text(text)


def atomic_dot(target: Path, text: str):
    tmp = target.with_name(f".{target.name}.tmp{os.getpid()}")
    tmp.write_text(text)
    os.replace(tmp, target)


def atomic_suffix(target: Path, text: str):
    tmp = target.with_name(target.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, target)


def safe_write(target: Path, text: str):
    tmp = target.with_name(target.name + "___jb_tmp___")
    old = target.with_name(target.name + "___jb_old___")
    tmp.write_text(text)
    os.replace(target, old)
    os.replace(tmp, target)
    old.unlink()


def rename_away(target: Path, text: str):
    os.replace(target, target.with_name(target.name + "~"))
    target.write_text(text)


SAVES = [plain, atomic_dot, atomic_suffix, safe_write, rename_away]


@pytest.mark.parametrize("save", SAVES, ids=lambda f: f.__name__)
def test_each_save_style_reaches_the_core_once(watched, save):
    watched.start()
    mod = watched.path("mod.py")
    save(mod, "x = 2\n")
    watched.wait_log(f"Handling not loaded modify event for {mod}.")
    watched.quiet()
    out, err = watched.stop()
    log = watched.log_text()
    assert log.count(f"Handling not loaded modify event for {mod}.") == 1
    assert "Handling delete event" not in log
    assert out.count(f'File "{mod}" has been modified but is not loaded yet.\nHot reloading not needed.') == 1
    assert "deleted" not in out + err


@pytest.mark.parametrize("save", SAVES, ids=lambda f: f.__name__)
def test_each_save_style_of_a_loaded_file_is_one_reload(watched, save):
    watched.start(loaded=["mod.py"])
    mod = watched.path("mod.py")
    save(mod, "x = 2\n")
    watched.wait_log(f"Handling python file modify event for {mod}.")
    watched.quiet()
    out, err = watched.stop()
    log = watched.log_text()
    assert log.count(f"Handling python file modify event for {mod}.") == 1
    assert "Handling delete event" not in log and "deleted" not in err


@pytest.mark.parametrize("count", [2, 20])
def test_files_saved_within_one_period_each_reach_the_core(watched, count):
    names = [f"m{i:02}.py" for i in range(count)]
    watched.start(files=names)
    for name in names:
        watched.path(name).write_text("x = 2\n")
    watched.wait_log("Handling not loaded modify event for", count)
    watched.quiet()
    out, _ = watched.stop()
    for name in names:
        assert out.count(f'File "{watched.path(name)}" has been modified but is not loaded yet.') == 1


def test_deletions_and_unchanged_saves(watched):
    watched.start(loaded=["mod.py", "same.py"], files=("mod.py", "same.py", "other.py"))
    mod, same, other = watched.path("mod.py"), watched.path("same.py"), watched.path("other.py")
    other.unlink()  # never loaded: nothing at all
    same.write_text("x = 1\n")  # same text: no reload
    watched.wait_log(f"Symbol for {same} not stale, ignoring.")
    mod.unlink()
    watched.wait_log(f"Handling delete event for {mod}.")
    watched.quiet()
    out, err = watched.stop()
    log = watched.log_text()
    assert ("Reload failed. The changes of this reload have been rolled back.\n\nReason:\n"
            f'File "{mod}" deleted\n') in err
    assert f"event for {other}" not in log and str(other) not in out + err
    assert "Handling python file modify event" not in log


IGNORED = ["venv/lib/v.py", ".hidden/h.py", "__pycache__/c.py", "pkg/notes.py~", "quillon_config.py"]


@pytest.mark.parametrize("forced", [False, True], ids=["ignored", "forced"])
def test_ignored_files_reach_the_core_only_when_forced(watched, forced):
    config = "from quillon.tarvine.config import BaseConfig\n\nclass Config(BaseConfig):\n    pass\n"
    for name in IGNORED:
        watched.project.write(name, config)
    extra = ":".join(str(watched.path(n)) for n in IGNORED) if forced else ""
    watched.start(env={"VD_EXTRAWATCHEDFILES": extra})
    for name in IGNORED:
        watched.path(name).write_text(config + "# saved\n")
    watched.quiet(0.3)
    watched.path("mod.py").write_text("x = 2\n")  # saved after them, so seen after them
    log = watched.wait_log(f"Handling not loaded modify event for {watched.path('mod.py')}.")
    watched.stop()
    for name in IGNORED:
        handled = f"modify event for {watched.path(name)}." in log
        assert handled is forced, name
    if forced:
        assert f"Handling other source modify event for {watched.path('pkg/notes.py~')}." in log


def test_a_missing_watched_path_is_reported_and_skipped(watched, tmp_path):
    missing = tmp_path / "no" / "such"
    watched.start(env={"QUILLONPATH": str(missing)})
    watched.path("mod.py").write_text("x = 2\n")
    watched.wait_log("Handling not loaded modify event for")
    _, err = watched.stop()
    assert f'Path "{missing}" was selected to be watched but does not exist and will be ignored.' in err


LIMIT_PATCH = """
import ctypes, errno
import watchdog.observers.inotify_c as _c
def _fail(*args):
    ctypes.set_errno(errno.{err})
    return -1
_c.{func} = _fail
"""


@pytest.mark.parametrize("func, err, text", [
    ("inotify_init", "EMFILE", "inotify instance limit reached"),
    ("inotify_add_watch", "ENOSPC", "inotify watch limit reached"),
])
def test_exhausted_inotify_limits_end_the_run_with_the_systems_text(project, tmp_path, func, err, text):
    site = overrides.preset_dir(tmp_path / "site")
    with open(site / "sitecustomize.py", "a") as f:
        f.write(LIMIT_PATCH.format(func=func, err=err))
    project.write("app.py", "print('program ran', flush=True)\n")
    run = project.run("run", "app.py", env={"PYTHONPATH": f"{site}:{os.environ.get('PYTHONPATH', '')}"})
    assert run.code == 1
    assert text in ANSI.sub("", run.stderr)
    assert "program ran" not in run.stdout


def test_real_saves_leave_no_threads_or_descriptors_behind(watched):
    watched.start(loaded=["mod.py"])
    mod = watched.path("mod.py")

    def saves(start, n):
        # Each save waits for the reload before it: a save made while one
        # runs may be read by it, and its own event then finds nothing new.
        for i in range(start, start + n):
            atomic_dot(mod, f"x = {i + 1}\n")
            watched.wait_log("Hot reloaded file", i)

    saves(1, 10)
    watched.quiet(0.3)
    watched.path("probe1").write_text("")
    watched.run.wait_for_output("probe1 ")
    saves(11, 60)
    watched.quiet(0.3)
    watched.path("probe2").write_text("")
    out = watched.run.wait_for_output("probe2 ")
    watched.stop()
    first = re.search(r"probe1 (\d+) (\d+)", out).groups()
    second = re.search(r"probe2 (\d+) (\d+)", out).groups()
    assert second == first  # threads, open descriptors


@pytest.mark.parametrize("attempt", range(3))
def test_the_program_ends_while_a_save_is_pending(project, attempt):
    project.write("mod.py", "x = 1\n")
    project.write("app.py", """
        import time
        from pathlib import Path
        time.sleep(0.3)
        for i in range(5):
            Path("mod.py").write_text(f"x = {i}\\n")
            time.sleep(0.01 * %d)
        print("done", flush=True)
    """ % attempt)
    run = project.run("run", "app.py", env={"VD_MERGE_EVENTS_PERIOD": "0.05"})
    assert run.code == 0, run.stderr
    assert run.stdout.rstrip().endswith("done") or "done" in run.stdout
    assert "Traceback" not in run.stderr and "Fatal" not in run.stderr


def test_the_observer_is_asked_for_the_kept_event_types_only(project):
    # Reading a watched file (each import does) must wake no observer thread:
    # the system is asked only for the events that can reach the Core, the
    # close of a write among them (it tells when a save is whole), never an
    # open or a close after reading.
    project.write("mod.py", "x = 1\n")
    project.write("app.py", """
        import builtins
        observer = builtins.__vd__.__vd_core__.file_watcher.observer
        for emitter in sorted(observer.emitters, key=lambda e: e.watch.path):
            print(sorted(c.__name__ for c in emitter.watch.event_filter))
    """)
    done = project.run("run", "app.py")
    assert done.wait() == 0, done.stderr
    kinds = ["Created", "Deleted", "Modified", "Moved"]
    expected = str(sorted([f"{w}{k}Event" for k in kinds for w in ("Dir", "File")] + ["FileClosedEvent"]))
    assert done.stdout.splitlines() and set(done.stdout.splitlines()) == {expected}, done.stdout


# ---- every way new text reaches a watched path ------------------------------

def moved_in(source_folder):
    """A save whose text is written elsewhere and renamed over the file."""
    def save(target: Path, text: str):
        source_folder.mkdir(parents=True, exist_ok=True)
        draft = source_folder / f"draft_{target.stem}.py"
        draft.write_text(text)
        os.replace(draft, target)
    return save


def delete_recreate(target: Path, text: str):
    target.unlink()
    target.write_text(text)


# Folders the rules never watch, which the second layout adds beside the
# watched `stage/` and `pkg/` of both (gen/ is ignored through QUILLONIGNORE).
EXCLUDED = [".git/objects/ab", "venv/lib/site", "__pycache__", "gen/out"]


def saves_of(root: Path, outside: Path, excluded: bool):
    """(row, file, save, loaded) for every way a tool can put new text at a
    watched path."""
    rows = [(f.__name__, f, True) for f in (plain, atomic_dot, atomic_suffix, safe_write, rename_away)]
    rows += [("delete_recreate", delete_recreate, True),
             ("from_outside", moved_in(outside), True),
             ("from_watched_folder", moved_in(root / "stage"), True),
             ("new_from_outside", moved_in(outside), False),
             ("new_from_watched_folder", moved_in(root / "stage"), False)]
    if excluded:
        rows += [("from_git", moved_in(root / ".git"), True),
                 ("from_ignored", moved_in(root / "gen"), True),
                 ("new_from_ignored", moved_in(root / "gen"), False)]
    return [(row, f"m_{row}.py", save, loaded) for row, save, loaded in rows]


@pytest.mark.parametrize("excluded", [False, True], ids=["plain_project", "with_excluded_folders"])
def test_every_way_of_saving_reaches_the_core_once(watched, tmp_path, excluded):
    root = watched.project.root
    watched.project.write("stage/keep.txt", "")
    watched.project.write("pkg/__init__.py", "")
    if excluded:
        for folder in EXCLUDED:
            watched.project.write(f"{folder}/keep.txt", "")
        watched.project.write("pkg/__pycache__/keep.txt", "")
    rows = saves_of(root, tmp_path / "outside", excluded)
    loaded = [name for _, name, _, is_loaded in rows if is_loaded]
    watched.start(loaded=loaded, files=loaded,
                  env={"QUILLONIGNORE": str(root / "gen")} if excluded else None)
    expected, seen = {}, {}
    for row, name, save, is_loaded in rows:
        path = watched.path(name)
        line = (f"Handling python file modify event for {path}." if is_loaded
                else f"Handling not loaded modify event for {path}.")
        save(path, "x = 2\n")
        try:
            watched.wait_log(line, timeout=3)
        except AssertionError:
            pass
        expected[row] = (1, 0)
        seen[row] = line
    watched.quiet()
    watched.stop()
    log = watched.log_text()
    got = {row: (log.count(line), log.count(f"Handling delete event for {watched.path(f'm_{row}.py')}."))
           for row, line in seen.items()}
    assert {row: counts for row, counts in got.items() if counts != expected[row]} == {}


CENSUS = """
import os, threading, time

def watches():
    # The kernel's own count of the inotify watches this process holds.
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:inotify":
                with open(f"/proc/self/fdinfo/{fd}") as info:
                    n += sum(line.startswith("inotify wd:") for line in info)
        except OSError:
            pass
    return n

print("threads", threading.active_count(), len(os.listdir("/proc/self/task")), flush=True)
def grown(count):
    deadline = time.time() + 10
    while watches() < count and time.time() < deadline:
        time.sleep(0.01)

before = watches()
os.mkdir("late")
grown(before + 1)
os.mkdir("late/__pycache__")  # in a watched folder, and inside one made meanwhile
os.makedirs("late/sub/__pycache__")
grown(before + 2)
time.sleep(0.3)
print("watches", before, watches(), flush=True)
"""


def test_the_watchers_threads_and_watches_do_not_grow_with_ignored_folders(tmp_path):
    from tests.conftest import Project
    seen = {}
    for packages in (1, 140):
        project = Project(tmp_path / f"project{packages}")
        project.write("app.py", CENSUS)
        for folder in [f".git/objects/{i:02x}" for i in range(20)] + [f"venv/lib/d{i}" for i in range(20)]:
            project.write(f"{folder}/keep", "")
        for i in range(packages):
            project.write(f"pkg{i:03}/__init__.py", "")
            project.write(f"pkg{i:03}/__pycache__/keep", "")
        done = project.run("run", "app.py")
        assert done.code == 0, done.stderr
        threads = re.search(r"threads (\d+) (\d+)", done.stdout).groups()
        before, after = map(int, re.search(r"watches (\d+) (\d+)", done.stdout).groups())
        seen[packages] = threads, before, after - before
    # One thread serves the whole tree; each kept folder costs one watch, an
    # ignored one (made before the start or after it) none.
    assert seen[140][0] == seen[1][0]
    assert seen[140][1] - seen[1][1] == 139
    assert seen[1][2] == seen[140][2] == 2  # late/, late/sub/


# The watcher answers its own rules itself; rules with an extension of
# another glob form ask the package's matcher, which is then loaded before
# the program (its import must not be asked of the rules it serves). Either
# way the program runs as under python3.
@pytest.mark.parametrize("extensions, matcher_loaded", [(None, False), (["p?"], True), (["p*", "txt"], False)])
def test_the_rules_matcher_is_loaded_only_for_rules_that_need_it(project, extensions, matcher_loaded):
    import subprocess
    import sys
    if extensions is not None:
        project.write("quillon_config.py", f"""
            from quillon.tarvine.config import BaseConfig

            class Config(BaseConfig):
                watched_extensions = {extensions!r}
            """)
    project.write("helper.py", "VALUE = 6 * 7\n")
    project.write("app.py", """
        import sys
        loaded = "quillon.lib.globmatch" in sys.modules
        import helper
        print("LOADED", loaded, file=sys.stderr)
        print(helper.VALUE, helper.__name__)
        """)
    run = project.run("run", "app.py")
    plain = subprocess.run([sys.executable, "app.py"], cwd=project.root, capture_output=True, text=True, timeout=30)
    assert run.code == 0, run.stderr
    assert run.stdout.splitlines()[-1] == plain.stdout.splitlines()[-1] == "42 helper"
    assert f"LOADED {matcher_loaded}" in run.stderr
