"""Texts of a generated module as a user edits it, one save after another.

`EditedModule(lines, seed)` holds module-level variables, functions and
classes (with class attributes and methods). Each `save()` edits some
bodies and values, removes some definitions and adds new ones under fresh
names, and returns the new text: no two saves give the same text, and the
number of each kind of definition stays the same, so what a run keeps
alive should not grow with the saves. Deterministic for a seed."""
from __future__ import annotations

import random
from typing import Dict, List


class EditedModule:
    def __init__(self, lines: int = 1000, seed: int = 0):
        self.rng = random.Random(seed)
        self.fresh = 0
        # a unit (6 variables, 10 functions, 2 classes) is about 86 lines
        units = max(1, round(lines / 86))
        self.variables: Dict[str, int] = {self._name("V"): i for i in range(6 * units)}
        self.functions: Dict[str, int] = {self._name("f"): i for i in range(10 * units)}
        self.classes: Dict[str, dict] = {self._name("K"): self._new_class() for _ in range(2 * units)}
        self.saves = 0

    def _name(self, prefix: str) -> str:
        self.fresh += 1
        return f"{prefix}_{self.fresh}"

    def _new_class(self) -> dict:
        return {"attrs": {self._name("A"): self.rng.randrange(100) for _ in range(2)},
                "methods": {self._name("m"): self.rng.randrange(100) for _ in range(3)}}

    def _churn(self, table: Dict[str, object], prefix: str, edits: int, swaps: int, make) -> None:
        """Edit `edits` entries, and replace `swaps` by new ones under fresh names."""
        names = list(table)
        for name in self.rng.sample(names, min(edits, len(names))):
            table[name] = make(table[name])
        for name in self.rng.sample(names, min(swaps, len(names))):
            del table[name]
            table[self._name(prefix)] = make(None)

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
