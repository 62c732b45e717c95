"""Texts of a generated module as a user edits it, one save after another.

`EditedModule(lines, seed)` holds module-level variables, functions and
classes (with class attributes and methods). Each `save()` edits some
bodies and values, removes some definitions and adds new ones under fresh
names, and returns the new text: no two saves give the same text, and the
number of each kind of definition stays the same, so what a run keeps
alive should not grow with the saves. A new definition takes a name from a
vocabulary a few times the size of the module, as a user's names come back;
`vocabulary=0` makes every added name one never seen before (the runtime
keeps one pseudonym per distinct name for the whole run). Deterministic for
a seed."""
from __future__ import annotations

import random
from typing import Dict, List


class EditedModule:
    def __init__(self, lines: int = 1000, seed: int = 0, vocabulary: int = 3):
        self.rng = random.Random(seed)
        self.fresh = 0
        # a unit (6 variables, 10 functions, 2 classes) is about 86 lines
        units = max(1, round(lines / 86))
        counts = {"V": 6 * units, "f": 10 * units, "K": 2 * units, "A": 4 * units, "m": 6 * units}
        self.pools = {p: [f"{p}_{i}" for i in range(1, vocabulary * n + 1)] for p, n in counts.items()}
        self.variables: Dict[str, int] = {}
        for i in range(counts["V"]):
            self.variables[self._name("V", self.variables)] = i
        self.functions: Dict[str, int] = {}
        for i in range(counts["f"]):
            self.functions[self._name("f", self.functions)] = i
        self.classes: Dict[str, dict] = {}
        for _ in range(counts["K"]):
            self.classes[self._name("K", self.classes)] = self._new_class()
        self.saves = 0

    def _name(self, prefix: str, taken) -> str:
        """A name for a new definition, not one of `taken` (its scope's names)."""
        free = [n for n in self.pools[prefix] if n not in taken]
        if len(free) > len(self.pools[prefix]) // 2:
            return self.rng.choice(free)
        self.fresh += 1
        return f"{prefix}_new{self.fresh}"

    def _new_class(self) -> dict:
        attrs: Dict[str, int] = {}
        methods: Dict[str, int] = {}
        for _ in range(2):
            attrs[self._name("A", attrs)] = self.rng.randrange(100)
        for _ in range(3):
            methods[self._name("m", methods)] = self.rng.randrange(100)
        return {"attrs": attrs, "methods": methods}

    def _churn(self, table: Dict[str, object], prefix: str, edits: int, swaps: int, make) -> None:
        """Edit `edits` entries, and replace `swaps` by new ones under other names."""
        names = list(table)
        for name in self.rng.sample(names, min(edits, len(names))):
            table[name] = make(table[name])
        for name in self.rng.sample(names, min(swaps, len(names))):
            del table[name]
            table[self._name(prefix, table)] = make(None)

    def save(self) -> str:
        self.saves += 1
        rng = self.rng
        bump = lambda old: rng.randrange(1000)  # noqa: E731
        self._churn(self.variables, "V", 3, 1, bump)
        self._churn(self.functions, "f", 4, 1, bump)

        def edit_class(old):
            if old is None:
                return self._new_class()
            self._churn(old["attrs"], "A", 1, rng.randrange(2), bump)
            self._churn(old["methods"], "m", 1, rng.randrange(2), bump)
            return old

        self._churn(self.classes, "K", 2, 1 if self.saves % 3 == 0 else 0, edit_class)
        return self.text()

    def text(self) -> str:
        out: List[str] = [f'"""Save {self.saves}."""', "BASE = 1", ""]
        out += [f"{name} = {value}" for name, value in self.variables.items()]
        out.append("")
        for name, value in self.functions.items():
            out += ["", f"def {name}(n=0):", f'    """{name}"""', f"    return BASE + n + {value}", ""]
        for name, body in self.classes.items():
            out += ["", f"class {name}:"]
            out += [f"    {attr} = {value}" for attr, value in body["attrs"].items()]
            for method, value in body["methods"].items():
                out += ["", f"    def {method}(self, n=0):", f"        return BASE + n + {value}"]
            out += ["", ""]
        return "\n".join(out) + "\n"

    def expected(self) -> dict:
        """What each function and method returns under this text."""
        values = {name: 1 + value for name, value in self.functions.items()}
        for name, body in self.classes.items():
            values.update({f"{name}.{m}": 1 + v for m, v in body["methods"].items()})
        return values
