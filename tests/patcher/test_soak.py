"""Many saves of one module over the whole road from the Core's entry keep
live objects per type, memory, threads and open files flat."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def soak(folder: Path, saves: int, app: str = "soak_app.py", **settings) -> dict:
    (folder / "soaked.py").write_text("X = 0\n")
    (folder / "app.py").write_text((Path(__file__).parent / app).read_text())
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(ROOT)) if p)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env["SOAK_SAVES"] = str(saves)
    env.update({f"SOAK_{k.upper()}": str(v) for k, v in settings.items()})
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=1800)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout[-3000:] + done.stderr[-3000:]
    return json.loads(line[len("REPORT "):])


def test_repeated_saves_leave_nothing_behind(tmp_path):
    report = soak(tmp_path, 150)
    assert report["saves"] >= 140
    grown = report["grown"]
    assert sum(grown.values()) <= 20, grown
    assert report["blocks"] <= 400, report
    before, after = report["before"], report["after"]
    assert after["threads"] == before["threads"] and after["fds"] == before["fds"], report
    assert after["rss_kb"] - before["rss_kb"] < 8 * 1024, report


def test_saves_of_new_texts_leave_nothing_behind(tmp_path):
    """Every save a new text of a generated module, with functions, methods,
    classes and variables edited, added and removed: after the first 100
    saves, live objects per type, allocated blocks, memory, threads and open
    files stay where they were."""
    report = soak(tmp_path, 300, "soak_edits_app.py", lines=300, marks="100")
    assert report["wrong"] == {}, report["wrong"]
    first, last = report["marks"]["100"], report["marks"]["300"]
    assert last["threads"] == first["threads"] and last["fds"] == first["fds"], report
    assert sum(report["grown"].values()) <= 40, report["grown"]
    assert report["blocks_per_save"] <= 2, report
    assert report["rss_per_save_b"] < 1024, report


RELEASED_APP = """\
import builtins, json, weakref
from pathlib import Path
import saved
core = builtins.__vd__.__vd_core__
core.file_watcher.stop()
core.file_watcher.observer.join()
path = Path(saved.__file__)
out = {}
for i, text in enumerate(TEXTS):
    before = weakref.ref(core.source_modules.get_module_symbol(path))
    path.write_text(text)
    core.on_python_modified(path)
    # no collection here: the reload's end must have let the old tree go
    out[i] = {"old_tree_alive": before() is not None, "record": len(core.patcher.executed_actions),
              "f": saved.f(), "K": saved.K().m()}
print("REPORT " + json.dumps(out))
"""


A = "def f():\n    return 2\n\n\nclass K:\n    def m(self):\n        return 3\n"
B = "X = 4\n\n\ndef f():\n    return X\n\n\nclass K:\n    def m(self):\n        return 5\n\n    def n(self):\n        return 6\n"
BROKEN = "X = 7\n\n\ndef f():\n    return X\n\n\nclass K:\n    def m(self):\n        return (\n"


@pytest.mark.parametrize("texts, last", [
    pytest.param([A, B], {"old_tree_alive": False, "record": 0, "f": 4, "K": 5}, id="saved"),
    # a save that does not parse keeps the running code, and its tree is the current one
    pytest.param([A, B, BROKEN], {"old_tree_alive": True, "record": 0, "f": 4, "K": 5}, id="then-failed"),
])
def test_a_reload_lets_go_of_what_it_replaced_when_it_ends(tmp_path, texts, last):
    """The tree read at import stays with its module; each later one goes at
    the end of the reload that replaced it, with the reload's record, and
    without the program collecting."""
    (tmp_path / "saved.py").write_text("def f():\n    return 1\n\n\nclass K:\n    def m(self):\n        return 1\n")
    (tmp_path / "app.py").write_text(f"TEXTS = {texts!r}\n" + RELEASED_APP)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout[-3000:] + done.stderr[-3000:]
    report = json.loads(line[len("REPORT "):])
    assert report["1"] == {"old_tree_alive": False, "record": 0, "f": 4, "K": 5}, report
    assert report[str(len(texts) - 1)] == last, report
