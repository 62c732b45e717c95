"""Saves as the file system delivers them to a running program: a save the
editor is still writing is never reloaded half done, and what the console
says of a save is whole lines that tell what the program now runs."""
from __future__ import annotations

import os
import time

import pytest

from tests.patcher.live import ANSI, Live, dedent, fresh_values

OLD = dedent("""
    X = 1


    class K:
        def m(self):
            return 'old'
""")

NEW = dedent("""
    X = 2
    # a comment line that moves the class further down the file, so that a
    # write cut at a line end leaves a module without it
    PAD = 'x' * 40


    class K:
        def m(self):
            return 'new ' + str(X)

        def n(self):
            return 'added'
""")

# Where the writer stops for a while inside its write: before any text, at a
# line end (the text so far parses, without the class), inside a line.
CUTS = {
    "truncated_only": 0,
    "at_a_line_end": NEW.index("class K"),
    "inside_a_line": NEW.index("return 'new"),
}

HELD = "import os, sys\nsys.path.insert(0, os.getcwd())\nimport mod\nHELD = mod.K()\n"
ASKED = "(type(HELD) is mod.K, HELD.m(), HELD.n(), mod.X)"
PINNED = "len(__import__('quillon.tarvine.source_cache', fromlist=['_']).source_cache.pinned)"


def write_in_two_pieces(cut: int, pause: float):
    """An in-place save (truncate, write) whose writer stops inside the write
    for longer than the merge period, flushed, before the rest and the close."""
    def write(path, text):
        with open(path, "w") as f:
            f.write(text[:cut])
            f.flush()
            os.fsync(f.fileno())
            time.sleep(pause)
            f.write(text[cut:])
    return write


@pytest.mark.parametrize("cut", CUTS.values(), ids=CUTS.keys())
def test_a_save_paused_inside_its_write_applies_once_whole(project, tmp_path, cut):
    live = Live(project, tmp_path).start({"mod.py": OLD}, first_line=HELD)
    assert live.ask("__main__", "(type(HELD) is mod.K, HELD.m())") == "(True, 'old')"
    (expected,) = fresh_values([(NEW + "HELD = K()\n", "(type(HELD) is K, HELD.m(), HELD.n(), X)")], tmp_path)
    before = live.reloads("mod.py")
    # Ten merge periods inside the write.
    live.save("mod.py", NEW, write_in_two_pieces(cut, 0.5))
    live.wait_log(f'Hot reloaded file "{live.path("mod.py")}"', before + 1)
    assert live.ask("__main__", ASKED) == expected
    # The first reload after the save was the whole text's: no reload of a
    # piece came before it, and nothing failed.
    assert live.reloads("mod.py") == before + 1
    assert live.failures() == 0, live.run.stderr
    # The class is still the program's: a later edit reaches its instance.
    live.save_and_wait("mod.py", NEW.replace("'added'", "'edited'"))
    assert live.ask("__main__", "(type(HELD) is mod.K, HELD.n())") == "(True, 'edited')"
    # The text a reload acted on is held for that reload only.
    assert live.ask("__main__", PINNED) == "0"
    out, err = live.stop()
    assert "Reload failed" not in out + err


def test_a_save_overtaken_by_a_newer_write_of_its_file_waits_for_it(project, tmp_path):
    """The save's reload waits behind a slow reload of another file; meanwhile
    the file is truncated for a new write that pauses: the waiting reload does
    not act on the empty file, the newer write's whole text applies."""
    live = Live(project, tmp_path).start({"mod.py": OLD, "slow.py": "T = None\n"},
                                         first_line=HELD + "import slow\n")
    assert live.ask("__main__", "(type(HELD) is mod.K, slow.T)") == "(True, None)"
    final = NEW.replace("'added'", "'final'")
    (expected,) = fresh_values([(final + "HELD = K()\n", "(type(HELD) is K, HELD.m(), HELD.n(), X)")], tmp_path)
    before = live.reloads("mod.py")
    live.save("slow.py", "import time\nT = time.sleep(2.0)\n")
    live.wait_log(f'Handling python file modify event for {live.path("slow.py")}.')
    live.save("mod.py", NEW)
    # Past the merge of that save, its reload waiting behind the slow one.
    time.sleep(0.3)
    live.save("mod.py", final, write_in_two_pieces(0, 3.0))
    live.wait_log(f'Hot reloaded file "{live.path("mod.py")}"', before + 1)
    assert live.ask("__main__", ASKED) == expected
    assert live.reloads("mod.py") == before + 1
    assert live.failures() == 0, live.run.stderr
    live.stop()


# The program's stdout as a recorder of each write, so a test can tell how
# the runtime's lines were written, whatever the program prints meanwhile.
RECORDED = """import sys
class Recorder:
    def __init__(self, inner):
        self.inner, self.writes = inner, []
    def write(self, text):
        self.writes.append(text)
        return self.inner.write(text)
    def __getattr__(self, name):
        return getattr(self.inner, name)
sys.stdout = Recorder(sys.stdout)
"""


def test_verbose_lines_are_written_whole(project, tmp_path):
    live = Live(project, tmp_path).start({"mod.py": "X = 1\nY = [X]\n"}, first_line=RECORDED)
    assert live.ask("mod", "Y") == "[1]"
    live.save_and_wait("mod.py", "X = 1\nY = [X, 2]\n\n\ndef f():\n    return 3\n")
    written = eval(live.ask("__main__", "[w for w in sys.stdout.writes if 'Update' in w or 'Add' in w]"))
    assert any("Update Module: mod" in w for w in written) and any("Add Function: f" in w for w in written), written
    # Each line with its end: the program's next print cannot land inside it.
    assert all(w.endswith("\n") and w.count("\n") == 1 for w in written), written
    live.stop()


def test_a_save_not_applied_says_so_at_the_default_level(project, tmp_path):
    """Nothing is said of an applied save unless verbose; a save whose code
    the program does not run is told at once, at the default level too."""
    old = "X = 1\nif __name__ == '__main__':\n    print('main')\n"
    live = Live(project, tmp_path).start({"mod.py": old}, env={"VD_VERBOSE": "0"})
    assert live.ask("mod", "X") == "1"
    live.save_and_wait("mod.py", old.replace("X = 1", "X = 2"))
    live.save_and_wait("mod.py", old.replace("X = 1", "X = 2").replace("'main'", "'edited'"))
    live.run.wait_for_output("restart the program to run it")
    said = ANSI.sub("", live.run.stdout)
    assert "Update" not in said
    assert said.count("NotReloaded Module: mod(2-3): the `if` block changed outside the bodies of the functions it "
                      "defines; the module's own code runs only when the module is imported, so restart the program "
                      "to run it\n") == 1, said
    assert live.ask("mod", "X") == "2"
    live.stop()


def test_a_good_save_while_a_broken_file_waits_says_which_applied(project, tmp_path):
    """a.py's save fails in its own code and waits to be updated again; each
    good save of b.py applies, and the report names a.py as the one still
    failing, with no word of a rollback of b.py's changes."""
    live = Live(project, tmp_path).start({"a.py": "A = 1\n", "b.py": "B = 1\n"})
    assert live.ask("a", "A") == live.ask("b", "B") == "1"
    failed = live.save_and_fail("a.py", "A = 1 / 0\n")
    assert "ZeroDivisionError" in failed, failed
    report = (f'The changes of "{live.path("b.py")}" are applied; "{live.path("a.py")}", whose reload failed '
              f'before, still fails and was not reloaded.')
    for n, value in enumerate((2, 3), 1):
        text = f"B = {value}\n"
        (expected,) = fresh_values([(text, "B")], tmp_path)
        seen = len(live.run.stderr)
        live.save_and_wait("b.py", text)
        assert live.ask("b", "B") == expected
        # The report comes whole, with the queued file's error as its reason.
        said = ANSI.sub("", live.run.wait_for_output(report, stream="stderr")[seen:])
        assert "rolled back" not in said and said.count(report) == 1, said
        assert "ZeroDivisionError" in said.split(report)[1], said
        # a.py keeps what it had: its saved text never ran whole.
        assert live.ask("a", "A") == "1"
    live.stop()
