"""Watched and ignored path rules and the three file tests."""
from __future__ import annotations

import os
import re
import time
from pathlib import Path

import pytest
from watchdog.events import FileModifiedEvent

from quillon.tarvine import file_watcher


def test_module_face():
    assert file_watcher.__all__ == ["EventQueue", "WatchdogProducer", "ProducerFactory", "FileEventProducer"]
    assert file_watcher.__QUILLON__ is True
    assert hasattr(file_watcher.logger, "info")
    assert not hasattr(file_watcher, "IdeProducer") or "IdeProducer" not in file_watcher.__all__


@pytest.mark.parametrize("relpath, fast", [
    ("a.py", True),
    ("pkg/deep/b.py", True),
    ("notes.txt", False),
    ("venv/lib/x.py", False),
    ("pkg/venv/x.py", False),
    (".hidden/x.py", False),
    ("pkg/.git/x.py", False),
    (".x.py", False),
    ("__pycache__/x.py", False),
    ("a.py~", False),
    ("quillon_config.py", False),
    ("pkg/quillon_config.py", False),
])
def test_default_rules(producer_of, relpath, fast):
    producer, _ = producer_of()
    path = Path.cwd() / relpath
    assert producer.is_fast_file(path) is fast
    assert producer.is_watched(path) is False
    assert producer.is_relevant(path) is False


@pytest.mark.parametrize("relpath", ["venv/lib/x.py", ".hidden/x.py", "quillon_config.py", "a.py~"])
def test_an_extra_file_is_forced_and_a_guest(watch_env, producer_of, relpath):
    target = Path.cwd() / relpath
    watch_env(extra_watched_files=f"/nowhere/else.py:{target}")
    producer, _ = producer_of()
    assert producer.is_watched(target) and producer.is_fast_file(target)
    assert producer.is_fast_file(target, check_watched=False) is False
    assert producer.is_relevant(target) is True


@pytest.mark.parametrize("debugging, setting, expected", [(True, True, True), (True, False, False),
                                                           (False, True, False)])
def test_breakpoint_files_outside_the_project(watch_env, producer_of, tmp_path, debugging, setting, expected):
    outside = tmp_path / "lib" / "m.py"
    watch_env(watch_files_with_breakpoints=setting)
    producer, _ = producer_of(breakpoints={str(outside): {}} if debugging else None)
    assert producer.is_watched(outside) is expected
    assert producer.is_relevant(outside) is expected
    assert producer.is_fast_file(outside) is expected


def test_empty_parts_of_a_list_setting_are_dropped(watch_env, producer_of, tmp_path):
    # "$QUILLONIGNORE:/x:" with the variable unset must not ignore the project.
    watch_env(quillonignore=f":{tmp_path / 'x'}:")
    producer, _ = producer_of()
    assert producer.is_fast_file(Path.cwd() / "a.py")
    assert producer.parse_path_list("") == []
    assert producer.parse_path_list("::a::b:") == [Path.cwd() / "a", Path.cwd() / "b"]


def test_a_folder_name_with_glob_characters(tmp_path, monkeypatch, watch_env, producer_of):
    odd = tmp_path / "proj [old] *?"
    odd.mkdir()
    monkeypatch.chdir(odd)
    producer, _ = producer_of()
    assert producer.is_fast_file(odd / "a.py")
    assert not producer.is_fast_file(odd / "venv" / "a.py")
    assert not producer.is_fast_file(tmp_path / "proj o" / "a.py")
    # The globs shown name the folder as the matcher escapes it.
    from quillon.lib.globmatch import escape, glob_match
    assert escape(str(odd)) + "/**/*.py" in producer.include_globs
    assert glob_match(str(odd / "a.py"), producer.include_globs)


def test_an_ignored_folder_made_later_stays_ignored(watch_env, producer_of):
    later = Path.cwd() / "build"
    watch_env(quillonignore=str(later))
    producer, _ = producer_of()
    later.mkdir()
    assert not producer.is_fast_file(later / "gen.py")
    assert not producer.is_fast_file(later)
    assert producer.is_fast_file(Path.cwd() / "buildx.py")


def test_the_rules_rebuilt_answer_for_a_file_asked_about_before(producer_of):
    # Every import asks of its file; what the globs said is kept only as
    # long as the globs are the same.
    producer, _ = producer_of()
    target = Path.cwd() / "gen" / "m.py"
    assert producer.is_fast_file(target) and producer.is_fast_file(target)
    producer.ignored_paths.append(Path.cwd() / "gen")
    producer.rebuild_globs()
    assert not producer.is_fast_file(target) and not producer.is_fast_file(target)
    assert producer.is_fast_file(Path.cwd() / "m.py")


def test_patterns_and_report(watch_env, producer_of, tmp_path, capsys):
    single = tmp_path / "tool.cfg"
    single.write_text("")
    watch_env(quillonpath=f"{single}:{tmp_path / 'missing'}", print_logo=True)
    producer, _ = producer_of(extensions=["py", "pyx"])
    root = str(Path.cwd())
    # Watched paths sorted; "py" configured again gives its pattern twice.
    assert producer.include_globs == [
        f"{tmp_path}/missing/**/*.py", f"{tmp_path}/missing/**/*.py", f"{tmp_path}/missing/**/*.pyx",
        f"{root}/**/*.py", f"{root}/**/*.py", f"{root}/**/*.pyx", str(single)]
    assert producer.is_fast_file(single) and producer.is_fast_file(Path.cwd() / "m.pyx")
    assert f"{root}/**/venv/**/*" in producer.exclude_globs and len(producer.exclude_globs) == 21
    producer.report_loaded_modules(3)
    # Colour codes aside (the reset closes the text before its last line break).
    out = re.sub(r"\x1b\[[0-9;]*m", "", capsys.readouterr().out)
    patterns = sorted(set(producer.include_globs))
    assert "Loaded 3 watched modules so far from paths:\n" + "".join(f" - {p}\n" for p in patterns) in out
    assert out.count(f" - {root}/**/*.py\n") == 1


def test_add_operations_rebuild_the_rules(producer_of, tmp_path):
    producer, _ = producer_of()
    other = tmp_path / "other"
    other.mkdir()
    assert not producer.is_fast_file(other / "a.py")
    producer.add_watched_path(other)
    assert producer.is_fast_file(other / "a.py")
    producer.add_extension("pyi")
    assert producer.is_fast_file(other / "a.pyi")
    producer.add_ignored_path(other)
    assert not producer.is_fast_file(other / "a.py")


def test_a_derived_producer_replaces_a_test(producer_of):
    class Forced(file_watcher.FileEventProducer):
        def is_watched(self, file):
            return str(file).endswith("special.txt")
    producer, _ = producer_of(cls=Forced)
    assert producer.is_fast_file(Path.cwd() / "special.txt")
    assert producer.is_relevant(Path.cwd() / "special.txt")


def test_a_symlink_loop_is_dropped_by_the_event_filter(watch_env, tmp_path):
    loop = Path.cwd() / "loop.py"
    os.symlink(loop, loop)
    producer = file_watcher.ProducerFactory.create(core=__import__("tests.file_watcher.conftest", fromlist=["x"])
                                                   .make_core(Path.cwd()), hooks=None)
    try:
        with pytest.raises(RuntimeError):
            producer.is_fast_file(loop)
        producer.dispatch(FileModifiedEvent(str(loop)))  # no error escapes
        assert producer.event_queue.pending_events == []
    finally:
        producer.stop()


def test_records_and_identity(producer_of):
    a, _ = producer_of()
    b, _ = producer_of()
    assert a != b and a == a  # each producer has its own handler lock
    assert file_watcher.FileEventProducer.__hash__ is None
    from quillon.tarvine.sanitizing import sanitizer
    fields = file_watcher.event_fields(FileModifiedEvent("/x/y.py"))
    assert list(fields) == ["event_type", "src_path"]
    assert fields == {"event_type": "modified", "src_path": sanitizer.path("/x/y.py")}
    assert a.watched_extensions == ["py"] and a.watched_extensions is not b.watched_extensions
    hooks = file_watcher.FileEventProducer.Hooks(1, 2, 3, 4)
    assert (hooks.python_file_modified, hooks.other_file_modified, hooks.not_loaded_file_modified,
            hooks.file_deleted) == (1, 2, 3, 4)


def test_watchdog_producer_hash_and_factory(watch_env, monkeypatch):
    from tests.file_watcher.conftest import make_core
    from quillon.lib.environ import env
    core = make_core(Path.cwd())
    w1 = file_watcher.ProducerFactory.create(core=core, hooks=None)
    w2 = file_watcher.ProducerFactory.create(core=core, hooks=None)
    try:
        assert type(w1) is file_watcher.WatchdogProducer
        assert hash(w1) == hash(w2) == hash(core.project_root) and w1 != w2
        monkeypatch.setattr(env.ide, "type", "pycharm")
        ide = file_watcher.ProducerFactory.create(core=core, hooks=None)
        assert type(ide).__name__ == "IdeProducer" and not hasattr(ide, "observer")
        with pytest.raises(TypeError):
            hash(ide)
    finally:
        w1.stop()
        w2.stop()


def _inotify_watches():
    """The kernel's own count of watches, per inotify instance of this process."""
    counts = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:inotify":
                with open(f"/proc/self/fdinfo/{fd}") as info:
                    counts[fd] = sum(line.startswith("inotify wd:") for line in info)
        except OSError:
            pass
    return counts


def test_one_watch_per_watched_tree_the_rules_reach(watch_env):
    from tests.file_watcher.conftest import make_core
    from tests.helpers.leaks import assert_no_leak
    root = Path.cwd()
    for folder in ("pkg/sub", "venv/lib", ".tools/lib", "gen"):
        (root / folder).mkdir(parents=True)
    forced = root / "venv" / "lib" / "forced.py"
    forced.write_text("")
    # A folder under the project, one inside a hidden folder, a forced file
    # inside venv/.
    watch_env(quillonpath=f"{root / 'pkg'}:{root / '.tools' / 'lib'}", extra_watched_files=str(forced),
              quillonignore=str(root / "gen"))
    others = set(_inotify_watches())  # other producers may live in the process
    producer = file_watcher.ProducerFactory.create(core=make_core(root), hooks=None)
    try:
        producer.launch()
        (fd,) = set(_inotify_watches()) - others
        watches_now = lambda: _inotify_watches().get(fd)  # noqa: E731
        watches = sorted((e.watch.path, e.watch.is_recursive) for e in producer.observer.emitters)
        assert watches == [(str(root), True), (str(root / ".tools" / "lib"), True), (str(root / "venv" / "lib"), False)]
        assert watches_now() == 5  # root, pkg, pkg/sub, .tools/lib, venv/lib

        def folder_comes_and_goes():
            late = root / "late"
            (late / "__pycache__").mkdir(parents=True)
            deadline = time.monotonic() + 5
            while watches_now() != 6 and time.monotonic() < deadline:
                time.sleep(0.002)
            (late / "__pycache__").rmdir()
            late.rmdir()
            while watches_now() != 5 and time.monotonic() < deadline:
                time.sleep(0.002)
            assert watches_now() == 5
        assert_no_leak(folder_comes_and_goes, warmup=200, repeat=30)
    finally:
        producer.stop()


# Names that hold the default rules' pieces without matching them, and ones
# that do, at every depth: what the producer answers must be what the glob
# matcher answers of the very globs the producer shows.
ODD_NAMES = ["a.py", "a.py~", "~a.py", ".a.py", "a.pyx", "a.py.txt", "venv", "myvenv", "venv2", ".venv",
             "__pycache__", "x__pycache__", "quillon_config.py", "quillon_config.pyc", "tool.cfg", "a*b.py",
             "[x].py", "m.p?"]


@pytest.mark.parametrize("extensions", [["py"], ["py", "p*", "cfg"], ["py", "p?"]])
def test_the_rules_answer_as_the_glob_matcher_of_their_globs(tmp_path, watch_env, producer_of, extensions):
    from quillon.lib.globmatch import glob_match
    ignored = tmp_path / "proj" / "gen"
    single = tmp_path / "tool.cfg"
    single.write_text("")
    # A watched file named as a folder the rules leave out.
    named = tmp_path / "proj" / "venv"
    named.write_text("")
    watch_env(quillonpath=f"{single}:{named}:{tmp_path / 'missing'}",
              quillonignore=f"{ignored}:{tmp_path / 'proj' / 'one.py'}")
    producer, _ = producer_of(extensions=extensions)
    root = Path.cwd()
    paths = [single, named, tmp_path / "missing" / "x.py", ignored, ignored / "a.py", root / "one.py", root / "one.pyx"]
    for name in ODD_NAMES:
        for folder in ("", "pkg", "venv", "pkg/.git", "__pycache__/sub", "gen", "a*b", "[x]"):
            paths.append(root / folder / name)
    for path in paths:
        text = str(path)
        expected = not glob_match(text, producer.exclude_globs) and glob_match(text, producer.include_globs)
        assert producer.is_fast_file(path, check_watched=False) is expected, text
