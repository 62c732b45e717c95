"""Seeded random saves of one module of a running program: functions (some
decorated, the decorator added and removed), methods, a class attribute, a
module variable, a statement binding two names and a dict, added, edited,
removed and renamed, with some saves that do not parse or whose body raises
(some of those also carry good edits, which must not apply either). Saves are
written in place, some in two pieces with a pause between, while a thread of
the program reads the module's attributes. After every good save the live
module answers like a fresh import of the saved text; after every bad one,
like the last good text.

QN_RANDOM_SEEDS and QN_RANDOM_SAVES make the run longer (bench/random_saves.sh)."""
from __future__ import annotations

import copy
import os
import random
import time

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

# A thread of the program that reads the module while saves land: what it
# finds may be the old text or the new one, but reading never breaks the
# program nor the reloads.
READER = r'''
import sys as _sys, threading as _threading
_READS = [0]
def _read_while_saving():
    while True:
        module = _sys.modules.get("rnd")
        if module is not None:
            for _name, _value in list(vars(module).items()):
                try:
                    if callable(_value) and _name.startswith("f_"):
                        _value()
                    else:
                        repr(_value)
                except Exception:
                    pass
            _READS[0] += 1
        __import__("time").sleep(0.001)
_threading.Thread(target=_read_while_saving, daemon=True).start()
'''


class Model:
    """The module's definitions; `text()` renders them."""

    def __init__(self, rng: random.Random):
        self.rng = rng
        self.functions = {"f_a": 1, "f_b": 2}
        self.decorated = set()
        self.methods = {"m_a": 10}
        self.attr = 100
        self.var = 1000
        self.pair = [1, 2]
        self.items = {"x": 1}
        self.names = 0

    def fresh_name(self, prefix):
        self.names += 1
        return f"{prefix}{self.names}"

    def text(self) -> str:
        lines = [f"VAR = {self.var}", f"DICT = {self.items!r}", f"P_A, P_B = [{self.pair[0]}], [{self.pair[1]}]", "",
                 "", "def _plain(fn):", "    def wrapper(*args):", "        return fn(*args)", "    return wrapper", ""]
        for name, value in self.functions.items():
            lines += [""] + (["@_plain"] if name in self.decorated else [])
            lines += [f"def {name}():", f"    return {value} + VAR % 7", ""]
        lines += ["", "class K:", f"    ATTR = {self.attr}", ""]
        for name, value in self.methods.items():
            lines += ["    @_plain"] if name in self.decorated else []
            lines += [f"    def {name}(self):", f"        return {value} + self.ATTR", ""]
        lines += ["", "INSTANCE = K()", ""]
        return "\n".join(lines)

    def step(self):
        r = self.rng
        op = r.choice(["fn_add", "fn_edit", "fn_remove", "fn_rename", "fn_decorate", "m_add", "m_edit", "m_remove",
                       "m_rename", "m_decorate", "attr", "var", "pair", "item_add", "item_edit", "item_remove"])
        value = r.randint(0, 999)
        if op == "fn_add" or (op.startswith("fn_") and not self.functions):
            self.functions[self.fresh_name("f_")] = value
        elif op == "fn_edit":
            self.functions[r.choice(sorted(self.functions))] = value
        elif op == "fn_remove":
            name = r.choice(sorted(self.functions))
            del self.functions[name]
            self.decorated.discard(name)
        elif op == "fn_rename":
            old = r.choice(sorted(self.functions))
            new = self.fresh_name("f_")
            self.functions[new] = self.functions.pop(old)
            if old in self.decorated:
                self.decorated.remove(old)
                self.decorated.add(new)
        elif op == "fn_decorate":
            self.decorated ^= {r.choice(sorted(self.functions))}
        elif op == "m_add" or (op.startswith("m_") and not self.methods):
            self.methods[self.fresh_name("m_")] = value
        elif op == "m_decorate":
            self.decorated ^= {r.choice(sorted(self.methods))}
        elif op == "m_edit":
            self.methods[r.choice(sorted(self.methods))] = value
        elif op == "m_remove":
            name = r.choice(sorted(self.methods))
            del self.methods[name]
            self.decorated.discard(name)
        elif op == "m_rename":
            old = r.choice(sorted(self.methods))
            new = self.fresh_name("m_")
            self.methods[new] = self.methods.pop(old)
            if old in self.decorated:
                self.decorated.remove(old)
                self.decorated.add(new)
        elif op == "attr":
            self.attr = value
        elif op == "var":
            self.var = value
        elif op == "pair":
            self.pair[r.randrange(2)] = value
        elif op == "item_add" or (op.startswith("item_") and not self.items):
            self.items[self.fresh_name("k")] = value
        elif op == "item_edit":
            self.items[r.choice(sorted(self.items))] = value
        else:
            del self.items[r.choice(sorted(self.items))]


def plan(seed: int):
    """The saves of one seed: (text, good, written in two pieces) triples."""
    rng = random.Random(seed)
    model = Model(rng)
    saves = [(model.text(), True, False)]
    for _ in range(SAVES):
        roll = rng.random()
        pieces = rng.random() < 0.25
        # Each bad save is new text: saving the text of the last failed save
        # again is, rightly, no save at all. Some carry a good edit too.
        if roll < 0.22:
            base = model
            if rng.random() < 0.5:
                base = copy.deepcopy(model)
                base.step()
            tail = ("\ndef broken(:\n    pass\n" if roll < 0.12 else "\nBOOM = [VAR, 1 / 0]\n")
            saves.append((base.text() + tail + f"# save {len(saves)}\n", False, pieces))
        else:
            # An edit that writes the text already there (a value drawn
            # again) is, rightly, no reload at all.
            before = model.text()
            while model.text() == before:
                model.step()
            saves.append((model.text(), True, pieces))
    return saves


def write_in_two_pieces(path, text):
    """An editor that truncates, writes part of the file, stalls longer than
    the merge period, then writes the rest."""
    cut = len(text) // 2
    with open(path, "w") as f:
        f.write(text[:cut])
        f.flush()
        time.sleep(0.2)
        f.write(text[cut:])


@pytest.mark.skipif(not kinds_present("Function", "Variable", "Class", "Method", "Dictionary"),
                    reason="needs the function, value and class kinds")
@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_saves_answer_like_a_fresh_import(project, tmp_path, seed):
    saves = plan(seed)
    folder = tmp_path / "fresh"
    folder.mkdir()
    expected = fresh_values([(text, SUMMARY) for text, _, _ in saves], folder)
    assert not [want for (_, good, _), want in zip(saves, expected) if good and want.startswith("!")]
    live = Live(project, tmp_path).start({"rnd.py": saves[0][0]}, first_line=READER)
    assert live.ask("rnd", SUMMARY) == expected[0]
    last_good = expected[0]
    for i, ((text, good, pieces), want) in enumerate(zip(saves[1:], expected[1:]), 1):
        how = write_in_two_pieces if pieces else None
        if good:
            live.save_and_wait("rnd.py", text, how)
            last_good = want
        else:
            live.save_and_fail("rnd.py", text, how)
        assert live.ask("rnd", SUMMARY) == last_good, f"save {i} of seed {seed}:\n{text}"
    assert int(live.ask("__main__", "_READS[0]")) > 0
    live.stop()
