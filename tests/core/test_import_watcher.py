"""The import watcher, driven pass by pass on the test's own thread."""
import re
from pathlib import Path

import pytest

pytest.importorskip("quillon.tarvine.errors")
import quillon.tarvine.utils.common as common  # noqa: E402
from quillon.tarvine.core import ImportWatcher  # noqa: E402


class FakeIde:
    def __init__(self):
        self.events = []

    def send_event(self, event):
        self.events.append((type(event).__name__, list(getattr(event, "paths", []))))


@pytest.fixture
def watcher(monkeypatch, tmp_path):
    """A watcher whose loop runs a scripted list of steps, one per pass."""
    ide = FakeIde()
    settled = []
    root = tmp_path / "root"
    w = ImportWatcher(ide=ide, on_settled=settled.append, project_root=root)
    w.steps = []

    def pause(seconds):
        w.pauses.append(seconds)
        if w.steps:
            w.steps.pop(0)()
        else:
            w.stopped = True

    w.pauses = []
    monkeypatch.setattr(common, "pause", pause)
    w.settled_calls, w.ide_events, w.root = settled, ide.events, root
    return w


def quiet(w, seconds=5.0):
    return lambda: setattr(w, "last_activity", w.last_activity - seconds)


def test_no_imports_settle_with_zero_and_no_paths(watcher):
    watcher.steps = [quiet(watcher), lambda: None]
    watcher.run_loop()
    assert watcher.settled_calls == [0]
    assert watcher.ide_events == [("WatchingConcluded", [])]
    assert watcher.pauses == [0.5, 1.0, 1.0] and watcher.settled


def test_paths_are_reported_with_their_directories_inside_the_root(watcher):
    root = watcher.root
    mod, other, outside = root / "pkg/sub/mod.py", root / "pkg/other.py", Path("/elsewhere/lib.py")
    watcher.steps = [
        lambda: (watcher.on_file_imported(mod), watcher.on_file_imported(mod)),
        lambda: (watcher.on_file_imported(other), watcher.on_file_imported(outside)),
    ]
    watcher.run_loop()
    assert watcher.ide_events == [
        ("WatchingPaths", [root, mod, root / "pkg/sub", root / "pkg"]),
        ("WatchingPaths", [other, outside]),
    ]
    assert watcher.settled_calls == []  # imports kept coming until the stop


def test_files_of_one_batch_report_their_shared_folders_once(watcher):
    root = watcher.root
    files = [root / "pkg/sub/a.py", root / "pkg/sub/b.py", root / "pkg/c.py", root / "pkg/d/e.py"]
    watcher.steps = [lambda: [watcher.on_file_imported(f) for f in files]]
    watcher.run_loop()
    a, b, c, e = files
    assert watcher.ide_events == [
        ("WatchingPaths", [root, a, root / "pkg/sub", root / "pkg", b, c, e, root / "pkg/d"])]


def test_folders_are_those_inside_the_root_whatever_their_names(watcher):
    root = watcher.root
    sibling = root.with_name(root.name + "2") / "pkg" / "m.py"  # its text starts with the root's
    dotted = root / "a.b" / "c" / "m.py"
    relative = Path("rel/pkg/m.py")
    watcher.steps = [lambda: [watcher.on_file_imported(f) for f in (sibling, dotted, relative)]]
    watcher.run_loop()
    assert watcher.ide_events == [("WatchingPaths", [root, sibling, dotted, root / "a.b/c", root / "a.b", relative])]


def test_many_files_warn_once(watcher, capsys):
    files = [watcher.root / f"m{i}.py" for i in range(501)]
    watcher.steps = [lambda: [watcher.on_file_imported(f) for f in files[:500]],
                     lambda: watcher.on_file_imported(files[500])]
    watcher.run_loop()
    printed = re.sub(r"\x1b\[[0-9;]*m", "", capsys.readouterr().out)
    assert printed == (
        "Already watching 500 files.\nIf you are experiencing slow startups consider limiting number of "
        "watched files by changing current work directory or ignoring directories.\n\n")
    assert watcher.warned_many


def test_stop_before_settling_concludes_once(watcher):
    watcher.steps = [lambda: watcher.stop(), quiet(watcher)]
    watcher.run_loop()
    assert watcher.ide_events == [("WatchingConcluded", [])]
    assert watcher.settled_calls == []


def test_touch_delays_settling(watcher):
    watcher.last_activity -= 5
    watcher.touch()
    watcher.steps = [lambda: None]
    watcher.run_loop()
    assert watcher.settled_calls == []


def test_a_failing_callback_ends_only_the_loop(watcher):
    def boom(count):
        raise RuntimeError("callback failed")
    watcher.on_settled = boom
    watcher.steps = [quiet(watcher)]
    watcher.run_loop()  # logged by the error guard, not raised
    assert not watcher.settled
