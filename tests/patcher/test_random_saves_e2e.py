"""Seeded random saves of one module of a running program: functions, methods,
a class attribute, a module variable and a dict, added, edited, removed and
renamed, with some saves that do not parse or whose body raises. After every
good save the live module answers like a fresh import of the saved text;
after every bad one, like the last good text.

QN_RANDOM_SEEDS and QN_RANDOM_SAVES make the run longer (bench/random_saves.sh)."""
from __future__ import annotations

import os
import random

import pytest

from tests.patcher.live import Live, fresh_values, kinds_present

SEEDS = int(os.environ.get("QN_RANDOM_SEEDS", "2"))
SAVES = int(os.environ.get("QN_RANDOM_SAVES", "14"))

# What the module does, as one value: functions called, the class's
# attribute and methods (on a new and on the kept instance), the rest as is.
SUMMARY = (
    "(lambda g: sorted((k, ('fn', v()) if type(v).__name__ == 'function' "
    "else ('cls', v.ATTR, sorted((a, getattr(v(), a)()) for a in dir(v) if a.startswith('m_'))) "
    "if isinstance(v, type) "
    "else ('obj', sorted((a, getattr(v, a)()) for a in dir(v) if a.startswith('m_'))) "
    "if getattr(type(v), '__module__', '') == g['__name__'] "
    "else ('val', v)) for k, v in g.items() if not k.startswith('_')))(dict(globals()))")


class Model:
    """The module's definitions; `text()` renders them."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.functions = {"f_a": 1, "f_b": 2}
        self.methods = {"m_a": 10}
        self.attr = 100
        self.var = 1000
        self.items = {"x": 1}
        self.names = 0

    def fresh_name(self, prefix):
        self.names += 1
        return f"{prefix}{self.names}"

    def text(self) -> str:
        lines = [f"VAR = {self.var}", f"DICT = {self.items!r}", ""]
        for name, value in self.functions.items():
            lines += ["", f"def {name}():", f"    return {value} + VAR % 7", ""]
        lines += ["", "class K:", f"    ATTR = {self.attr}", ""]
        for name, value in self.methods.items():
            lines += [f"    def {name}(self):", f"        return {value} + self.ATTR", ""]
        lines += ["", "INSTANCE = K()", ""]
        return "\n".join(lines)

    def step(self):
        r = self.rng
        op = r.choice(["fn_add", "fn_edit", "fn_remove", "fn_rename", "m_add", "m_edit", "m_remove", "m_rename",
                       "attr", "var", "item_add", "item_edit", "item_remove"])
        value = r.randint(0, 999)
        if op == "fn_add" or (op.startswith("fn_") and not self.functions):
            self.functions[self.fresh_name("f_")] = value
        elif op == "fn_edit":
            self.functions[r.choice(sorted(self.functions))] = value
        elif op == "fn_remove":
            del self.functions[r.choice(sorted(self.functions))]
        elif op == "fn_rename":
            old = r.choice(sorted(self.functions))
            self.functions[self.fresh_name("f_")] = self.functions.pop(old)
        elif op == "m_add" or (op.startswith("m_") and not self.methods):
            self.methods[self.fresh_name("m_")] = value
        elif op == "m_edit":
            self.methods[r.choice(sorted(self.methods))] = value
        elif op == "m_remove":
            del self.methods[r.choice(sorted(self.methods))]
        elif op == "m_rename":
            old = r.choice(sorted(self.methods))
            self.methods[self.fresh_name("m_")] = self.methods.pop(old)
        elif op == "attr":
            self.attr = value
        elif op == "var":
            self.var = value
        elif op == "item_add" or (op.startswith("item_") and not self.items):
            self.items[self.fresh_name("k")] = value
        elif op == "item_edit":
            self.items[r.choice(sorted(self.items))] = value
        else:
            del self.items[r.choice(sorted(self.items))]


def plan(seed: int):
    """The saves of one seed: (text, good) pairs."""
    rng = random.Random(seed)
    model = Model(rng)
    saves = [(model.text(), True)]
    for _ in range(SAVES):
        roll = rng.random()
        # Each bad save is new text: saving the text of the last failed save
        # again is, rightly, no save at all.
        if roll < 0.12:
            saves.append((model.text() + f"\ndef broken(:\n    pass\n# save {len(saves)}\n", False))
        elif roll < 0.22:
            saves.append((model.text() + f"\nBOOM = [VAR, 1 / 0]\n# save {len(saves)}\n", False))
        else:
            model.step()
            saves.append((model.text(), True))
    return saves


@pytest.mark.skipif(not kinds_present("Function", "Variable", "Class", "Method", "Dictionary"),
                    reason="needs the function, value and class kinds")
@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_saves_answer_like_a_fresh_import(project, tmp_path, seed):
    saves = plan(seed)
    folder = tmp_path / "fresh"
    folder.mkdir()
    expected = fresh_values([(text, SUMMARY) for text, _ in saves], folder)
    live = Live(project, tmp_path).start({"rnd.py": saves[0][0]})
    assert live.ask("rnd", SUMMARY) == expected[0]
    last_good = expected[0]
    for i, ((text, good), want) in enumerate(zip(saves[1:], expected[1:]), 1):
        if good:
            live.save_and_wait("rnd.py", text)
            last_good = want
        else:
            live.save_and_fail("rnd.py", text)
        assert live.ask("rnd", SUMMARY) == last_good, f"save {i} of seed {seed}:\n{text}"
    live.stop()
