"""A saved file read from the module's last analysis: the statements whose
lines did not change are kept, the rest parsed, and what comes out is what a
read of the whole text gives (trees with their positions, symbols, options,
errors and the changes a reload acts on), over a table of edits."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

BASE = '''\
"""A module of most of what the analysis reads."""
import os
from os import path as p, sep

__all__ = ["first", "Thing"]


def decorate(f):
    return f


@decorate
def first(a, *args, k=1, **kw):
    return a + 1


a = 1; b = 2
handler = lambda x: x * 2
TABLE = {"x": 1, "inner": {"y": 2}}


class Base:
    def hello(self):
        return "base"


class Thing(Base):
    """Things."""
    LIMIT = 3

    def __init__(self):
        self.v = 1

    def hello(self):
        return super().hello() + "!"

    @property
    def size(self):
        return 1

    @size.setter
    def size(self, value):
        pass


def first(a):  # a later definition of the name
    return a


try:
    import json
except ImportError:
    json = None

if os.name:
    WHERE = "here"


def last():
    total = 0
    for i in range(3):
        total += i
    return total
'''

OPTIONS = '''\
import os


# quillon begin: no_reload
def kept():
    return 1


SETTING = 5
# quillon end


def hook():  # quillon: before_reload
    pass


def after():  # quillon: after_reload
    pass


class Pinned:  # quillon: no_reload
    def __init__(self):
        pass

    def m(self):
        return super().m()


def edited():
    return 0
'''


def edit(text, old, new, count=1):
    assert old in text, old
    return text.replace(old, new, count)


CASES = {
    "inside a function": (BASE, edit(BASE, "return total", "return total + 1")),
    "inside a method": (BASE, edit(BASE, 'return super().hello() + "!"', 'return super().hello() + "?"')),
    "lines added above": (BASE, edit(BASE, "import os\n", "import os\nimport sys\nX = sys.argv\n\n")),
    "lines removed above": (BASE, edit(BASE, "\n\ndef decorate(f):\n    return f\n", "")),
    "a decorator changed": (BASE, edit(BASE, "@decorate\ndef first", "@decorate\n@decorate\ndef first")),
    "a decorator removed": (BASE, edit(BASE, "@decorate\ndef first", "def first")),
    "a class body": (BASE, edit(BASE, "    LIMIT = 3\n", "    LIMIT = 4\n    EXTRA = 1\n")),
    "a module-level statement": (BASE, edit(BASE, 'TABLE = {"x": 1', 'TABLE = {"x": 2, "z": 3')),
    "statements sharing a line": (BASE, edit(BASE, "a = 1; b = 2", "a = 1; b = 3")),
    "a line continued by a backslash": (
        edit(BASE, "handler = lambda", "c = 1 + \\\n    2\nhandler = lambda"),
        edit(BASE, "handler = lambda", "c = 1 + \\\n    3\nhandler = lambda")),
    "a string opened over what follows": (BASE, edit(BASE, "class Base:", '"""\nclass Base:')),
    "a string opened over kept lines": ("A = 1\nX = 2\nY = 3  # '''\n", "A = '''1\nX = 2\nY = 3  # '''\n"),
    "a string closed again": ("A = '''1\nX = 2\nY = 3  # '''\nZ = 4\n", "A = 1\nX = 2\nY = 3  # '''\nZ = 4\n"),
    "a bracket left open": (BASE, edit(BASE, "handler = lambda x: x * 2", "handler = (lambda x: x * 2")),
    "an indented block extended": (BASE, edit(BASE, '    WHERE = "here"\n', '    WHERE = "here"\n    MORE = 1\n')),
    "a line continued into the change": ("x = 1 \\\n# c\ny = 2\n", "x = 1 \\\n+ 2\ny = 2\n"),
    "a statement made part of the one above": (BASE, edit(BASE, "a = 1; b = 2\n", "a = 1; b = 2\nc = \\\n")),
    "a syntax error": (BASE, edit(BASE, "return total", "return total +")),
    "an indentation error": (BASE, edit(BASE, "def last():", "  def last():")),
    "two edits far apart": (BASE, edit(edit(BASE, "return a + 1", "return a + 2"), "total += i", "total -= i")),
    "the first line": (BASE, edit(BASE, '"""A module', '"""The module')),
    "appended at the end": (BASE, BASE + "\n\ndef more():\n    return 2\n"),
    "the last line without its end": (BASE, BASE.rstrip("\n")),
    "the same text": (BASE, BASE),
    "everything removed": (BASE, ""),
    "a later definition removed": (BASE, edit(BASE, "def first(a):  # a later definition of the name\n    return a\n",
                                              "")),
    "an import changed": (BASE, edit(BASE, "from os import path as p, sep", "from os import path as p")),
    "__all__ changed": (BASE, edit(BASE, '__all__ = ["first", "Thing"]', '__all__ = ["first"]')),
    "a form feed between statements": (edit(BASE, "\n\nclass Base:", "\n\x0c\nclass Base:"),
                                       edit(edit(BASE, "\n\nclass Base:", "\n\x0c\nclass Base:"),
                                            "return total", "return total * 2")),
    "CRLF line ends": (BASE.replace("\n", "\r\n"),
                       edit(BASE, "return total", "return total + 1").replace("\n", "\r\n")),
    "CRLF lines added above": (BASE.replace("\n", "\r\n"),
                               edit(BASE, "import os\n", "import os\nimport sys\n").replace("\n", "\r\n")),
    "a non-UTF-8 coding line": (
        "# -*- coding: latin-1 -*-\n" + edit(BASE, "return total", 'return "\xe9t\xe9"'),
        "# -*- coding: latin-1 -*-\n" + edit(BASE, "return total", 'return "\xe9t\xe9 " * 2\n\n\nX = "\xe0"')),
    "an option added": (OPTIONS, edit(OPTIONS, "def edited():", "def edited():  # quillon: no_reload")),
    "an edit inside a group": (OPTIONS, edit(OPTIONS, "SETTING = 5", "SETTING = 6\nOTHER = 1")),
    "a group opened": (OPTIONS, edit(OPTIONS, "def edited():", "# quillon begin: no_reload\ndef edited():")),
    "a group closed early": (OPTIONS, edit(OPTIONS, "SETTING = 5\n", "# quillon end\nSETTING = 5\n")),
    "an unknown option": (OPTIONS, edit(OPTIONS, "def edited():", "def edited():  # quillon: nonsense")),
    "lines added above options": (OPTIONS, edit(OPTIONS, "import os\n", "import os\nimport sys\n\n\n")),
    "an edit below options": (OPTIONS, edit(OPTIONS, "return 0", "return 1")),
}

# Where the kept analysis must have been taken: the new tree holds some of
# the last tree's own statements.
KEPT = {"a line continued into the change", "the first line", "inside a function", "inside a method", "lines added above", "lines removed above", "a decorator changed",
        "a decorator removed", "a class body", "a module-level statement", "statements sharing a line",
        "a line continued by a backslash", "an indented block extended", "two edits far apart", "appended at the end",
        "the last line without its end", "the same text", "a later definition removed", "an import changed",
        "a form feed between statements", "CRLF line ends", "CRLF lines added above", "a non-UTF-8 coding line",
        "an option added", "an edit inside a group", "a group opened", "a group closed early", "an unknown option",
        "lines added above options", "an edit below options", "__all__ changed", "a string closed again"}


def run_program(folder: Path, driver: str, files: dict, env: dict = None):
    """Runs the driver as app.py under `quillon run` in `folder` beside
    `files`, and answers its report."""
    folder.mkdir()
    here = Path(__file__).parent
    for name, text in {**files, "reuse_trees.py": (here / "reuse_trees.py").read_text(),
                       "app.py": (here / driver).read_text()}.items():
        (folder / name).write_text(text)
    child = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    child.update({"PYTHONDONTWRITEBYTECODE": "1", **(env or {})})
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=child,
                          capture_output=True, text=True, timeout=180)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout + done.stderr
    return json.loads(line[len("REPORT "):])


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    cases = json.dumps({name: [old, new] for name, (old, new) in CASES.items()})
    return run_program(tmp_path_factory.mktemp("reuse") / "project", "reuse_checks.py", {"cases.json": cases})


@pytest.mark.parametrize("name", list(CASES))
def test_a_kept_analysis_reads_as_the_whole_text(report, name):
    found = report[name]
    assert "trace" not in found, found["trace"]
    kept, fresh = found["kept"], found["fresh"]
    if isinstance(fresh, dict) or isinstance(kept, dict):
        # A text that does not parse fails the same way either road.
        assert kept == fresh
        return
    tree, dumped, lines, changes, errors = kept
    fresh_tree, fresh_dumped, fresh_lines, fresh_changes, fresh_errors = fresh
    assert dumped == fresh_dumped
    assert lines == fresh_lines
    assert tree == fresh_tree
    assert errors == fresh_errors
    assert changes == fresh_changes
    # A read from nothing shares no node with the last tree.
    assert found["fresh_shared"] == 0
    assert (found["shared"] > 0) == (name in KEPT)


# ---- saves of a running program -------------------------------------------------

FILLER = "".join(f"\n\ndef f_{i}(a, b=2):\n    x = a * b + {i}\n    return [x for _ in range(b)]\n" for i in range(150))

BIG = '''\
import functools


def deco(f):
    @functools.wraps(f)
    def wrapper(*a, **k):
        return ("deco", f(*a, **k))
    return wrapper


class Base:
    def name(self):
        return "base"


class Item(Base):
    KIND = "item"

    def __init__(self):
        self.n = 1

    def name(self):
        return super().name() + ":" + self.KIND


def version():
    return 0


@deco
def decorated():
    return 1
''' + FILLER + '''

def answers():
    return [version(), decorated(), Item().name(), Item().n, f_3(2), globals().get("EXTRA"), f_149(1)]
'''


def saves():
    """[text, mark] per save: each good save adds `MARK_<n> = n` beside its edit,
    which the program waits for; None for a save that does not parse."""
    steps, text = [], BIG

    def step(old, new, mark):
        nonlocal text
        text = edit(text, old, new + f"MARK_{mark} = {mark}\n")
        steps.append([text, mark])

    step("    x = a * b + 3\n    return [x for _ in range(b)]\n",
         "    x = a * b + 30\n    return [x for _ in range(b)]\n", 1)         # inside a function
    step("import functools\n", "import functools\n\nEXTRA = 5\n", 2)       # lines added above
    step("@deco\ndef decorated():\n    return 1\n",
         "@deco\n@deco\ndef decorated():\n    return 1\n", 3)               # a decorator
    step('        return super().name() + ":" + self.KIND\n',
         '        return super().name() + ":" + self.KIND\n\n    LIMIT = 2\n', 4)  # a class body
    step("\nEXTRA = 5\n", "\n", 5)                                            # lines removed above
    steps.append([edit(text, "MARK_5 = 5\n", "MARK_6 = (\n"), None])           # a save that does not parse
    step("    return 0\n", "    return 7\n", 6)                               # after the failed save
    return steps


def test_saves_of_a_running_program_keep_what_did_not_change_and_run_as_python3(tmp_path):
    steps = saves()
    found = run_program(tmp_path / "project", "reuse_saves.py", {"big.py": BIG, "saves.json": json.dumps(steps)},
                        env={"VD_MERGE_EVENTS_PERIOD": "0.05"})
    assert len(found) == len(steps)
    before = None
    for (text, mark), seen in zip(steps, found):
        assert "trace" not in seen, seen["trace"]
        if mark is None:
            # The program and its tree stay as the last good save left them.
            assert seen == {"marks": before, "same_tree": True}
            continue
        live, fresh = seen["marks"]
        before = live
        assert live == fresh
        committed, whole = seen["trees"]
        assert committed == whole
        # The statements before the edit at least were kept.
        assert seen["kept"] > 0
