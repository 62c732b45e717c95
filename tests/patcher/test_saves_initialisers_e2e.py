"""A save that edits initialisers runs each live instance's initialiser once,
with every initialiser it reaches already holding its new code: as making
the instance again in a fresh python3 run of the saved text would. RUNS
records every initialiser run, so its growth over the save must hold what
a fresh run of the saved text appends while making the same instances."""
from __future__ import annotations

import ast

import pytest

from tests.patcher.live import Live, dedent, fresh_values


def text(b, s, made, a=None, s_calls=True):
    """A module with `B` (under `A` when `a` is given) and `S(B)`, each
    initialiser recording its run in RUNS; `made` makes the instances."""
    head = "RUNS = []\n\n\n"
    if a is not None:
        head += dedent(f'''
            class A:
                def __init__(self):
                    RUNS.append(("A", {a!r}))
                    self.a = {a!r}


        ''')
    head += dedent(f'''
        class B{"(A)" if a is not None else ""}:
            def __init__(self):
                {"super().__init__()" if a is not None else "pass"}
                RUNS.append(("B", {b!r}))
                self.b = {b!r}


        class S(B):
            def __init__(self):
                {"super().__init__()" if s_calls else "pass"}
                RUNS.append(("S", {s!r}))
                self.s = {s!r}


    ''')
    return head + made


# (id, the text at start, the saved text, an expression on the instances)
SAVES = [
    ("base_and_subclass", text(1, 1, "ONE = S()\n"), text(2, 2, "ONE = S()\n"), "vars(ONE)"),
    ("instances_of_both", text(1, 1, "ONE, TWO = B(), S()\n"), text(2, 2, "ONE, TWO = B(), S()\n"),
     "vars(ONE), vars(TWO)"),
    ("subclass_made_first", text(1, 1, "TWO, ONE = S(), B()\n"), text(2, 2, "TWO, ONE = S(), B()\n"),
     "vars(ONE), vars(TWO)"),
    ("several_subclass_instances", text(1, 1, "MANY = [S(), B(), S()]\n"), text(2, 2, "MANY = [S(), B(), S()]\n"),
     "[vars(m) for m in MANY]"),
    ("three_levels", text(1, 1, "ONE, TWO = S(), B()\n", a=1), text(2, 2, "ONE, TWO = S(), B()\n", a=2),
     "vars(ONE), vars(TWO)"),
    ("top_and_bottom_of_three", text(1, 1, "ONE, TWO = S(), B()\n", a=1), text(1, 2, "ONE, TWO = S(), B()\n", a=2),
     "vars(ONE), vars(TWO)"),
    ("subclass_not_calling_on", text(1, 1, "ONE, TWO = S(), B()\n", s_calls=False),
     text(2, 2, "ONE, TWO = S(), B()\n", s_calls=False), "vars(ONE), vars(TWO)"),
]


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    from tests.conftest import Project
    root = tmp_path_factory.mktemp("inits")
    project = Project(root / "project")
    project.root.mkdir()
    running = Live(project, root).start()
    yield running
    for run in project.runs:
        run.kill()


def runs(live, module):
    return ast.literal_eval(live.ask(module, "RUNS"))


@pytest.mark.parametrize("row", SAVES, ids=[r[0] for r in SAVES])
def test_each_instance_runs_its_new_initialiser_once(live, row, tmp_path):
    name, old, new, expr = row
    module = f"inits_{name}"
    want, want_runs = fresh_values([(new, expr), (new, "RUNS")], tmp_path)
    live.write(f"{module}.py", old)
    assert live.ask(module, expr) == fresh_values([(old, expr)], tmp_path)[0] != want
    before = runs(live, module)
    failed = live.failures()
    live.save_and_wait(f"{module}.py", new)
    assert live.failures() == failed, live.run.stderr
    assert live.ask(module, expr) == want
    after = runs(live, module)
    assert after[:len(before)] == before
    # Instances are taken registry by registry, not in the order they were
    # made: the runs, not their order, are a fresh run's.
    assert sorted(after[len(before):]) == sorted(ast.literal_eval(want_runs)), "each instance ran its new initialiser once"


def test_a_failing_rerun_gives_back_every_initialiser(live, tmp_path):
    """The subclass's new initialiser fails on its instance: python3 fails the
    import, and the program keeps both old initialisers."""
    module = "inits_failing"
    old = text(1, 1, "ONE = S()\n")
    bad = old.replace('RUNS.append(("S", 1))', 'RUNS.append(("S", 1 / 0))').replace('("B", 1)', '("B", 2)')
    asks = "B().b, S().s, [r for r in RUNS if r[0] == 'B'][-1]"
    assert fresh_values([(bad, "RUNS")], tmp_path)[0].startswith("!ZeroDivisionError")
    live.write(f"{module}.py", old)
    was = live.ask(module, asks)
    said = live.save_and_fail(f"{module}.py", bad)
    assert "ZeroDivisionError" in said, said
    assert live.ask(module, asks) == was
    # The next good save applies, each instance once.
    good = text(3, 3, "ONE = S()\n")
    before = runs(live, module)
    live.save_and_wait(f"{module}.py", good)
    assert runs(live, module)[len(before):] == [("B", 3), ("S", 3)]


# Saves the module over and over with both initialisers edited, handing
# each save to the Core as the watcher does, and reports what grew.
LEAK_APP = r'''
import builtins, json, os, sys
from pathlib import Path

from tests.helpers import leaks

import inited

core = builtins.__vd__.__vd_core__
core.file_watcher.stop()
core.file_watcher.observer.join()
PATH = Path(inited.__file__)
TEXTS = json.loads(os.environ["INIT_TEXTS"])
saves = 0


def one_save():
    global saves
    saves += 1
    PATH.write_text(TEXTS[saves % 2])
    core.on_python_modified(PATH)
    del inited.RUNS[:]


for _ in range(20):
    one_save()
per_type, blocks = leaks.growth(one_save, warmup=0, repeat=40, rounds=3)
print("REPORT " + json.dumps({"saves": saves, "grown": per_type, "blocks": blocks,
                              "state": [vars(i) for i in inited.MANY]}), flush=True)
'''


def test_repeated_saves_of_initialisers_leave_nothing_behind(tmp_path):
    import json
    import os
    import subprocess
    import sys
    from pathlib import Path
    root = Path(__file__).resolve().parents[2]
    made = "MANY = [S(), B(), S()]\n"
    texts = [text(1, 1, made), text(2, 2, made)]
    (tmp_path / "inited.py").write_text(texts[0])
    (tmp_path / "app.py").write_text(LEAK_APP)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VD_")}
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH", ""), str(root)) if p)
    env.update(PYTHONDONTWRITEBYTECODE="1", INIT_TEXTS=json.dumps(texts))
    done = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    line = next((l for l in done.stdout.splitlines() if l.startswith("REPORT ")), None)
    assert line, done.stdout[-3000:] + done.stderr[-3000:]
    report = json.loads(line[len("REPORT "):])
    last = texts[report["saves"] % 2]
    assert report["state"] == ast.literal_eval(fresh_values([(last, "[vars(m) for m in MANY]")], tmp_path)[0])
    assert sum(report["grown"].values()) <= 20, report["grown"]
    assert report["blocks"] <= 400, report
