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
