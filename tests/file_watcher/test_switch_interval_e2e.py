"""The runtime lowers the interpreter's switch interval while a save crosses
its threads, so a busy program thread does not hold each crossing back; the
program's own value is back once the save is done."""
import time

import pytest

from tests.patcher.live import Live

MODULE = "def value():\n    return {}\n"


def settled_interval(live: Live) -> float:
    # The last of the runtime's threads gives its hold back just after the
    # reload it logged.
    deadline = time.monotonic() + 10
    while True:
        seen = float(live.ask("mod", "__import__('sys').getswitchinterval()"))
        if seen > 0.0002 + 1e-9 or time.monotonic() > deadline:
            return seen
        time.sleep(0.02)


@pytest.mark.parametrize("first_line, expected", [
    ("", 0.005),
    ("import sys; sys.setswitchinterval(0.002)\n", 0.002),
    # Already shorter than the runtime's: left alone.
    ("import sys; sys.setswitchinterval(0.0001)\n", 0.0001),
], ids=["default", "program's own", "shorter than ours"])
def test_program_interval_back_after_saves(project, tmp_path, first_line, expected):
    live = Live(project, tmp_path).start({"mod.py": MODULE.format(0)}, first_line=first_line)
    assert live.ask("mod", "value()") == "0"
    for i in range(1, 4):
        live.save_and_wait("mod.py", MODULE.format(i))
        assert live.ask("mod", "value()") == str(i)
        if expected > 0.0002:
            assert settled_interval(live) == pytest.approx(expected)
        else:
            assert float(live.ask("mod", "__import__('sys').getswitchinterval()")) == pytest.approx(expected)
    live.stop()


def test_program_interval_back_after_writes_the_rules_drop(project, tmp_path):
    # The system wakes the watcher for every write below a watched folder;
    # most of them (notes, logs, data) are no save.
    live = Live(project, tmp_path).start({"mod.py": MODULE.format(0)})
    reader = live.ask("mod", "type(__import__('builtins').__vd__.__vd_core__.file_watcher.observer._inotify_fd).__name__")
    assert reader == "'_UrgentInotifyFD'"
    for i in range(3):
        live.write("notes.txt", f"note {i}\n")
        assert settled_interval(live) == pytest.approx(0.005)
    live.save_and_wait("mod.py", MODULE.format(1))
    assert live.ask("mod", "value()") == "1"
    assert settled_interval(live) == pytest.approx(0.005)
    live.stop()
