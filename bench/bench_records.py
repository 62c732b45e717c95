"""Record builder: the per-call cost of a builder-made method against the same
method of a nanobind class and of a plain Python class, and of the builder's
generated __init__ against a dataclass __init__ of the same fields."""

import dataclasses
from typing import Any, Optional

from bench.harness import Case
from quillon.tarvine.utils import record_demo as demo


class _PlainSquare:
    def __init__(self, side):
        self.side = side

    def area(self):
        return self.side * self.side


@dataclasses.dataclass
class _DataNode:
    name: str
    parent: Optional[Any] = None
    children: list = dataclasses.field(default_factory=list, init=False, repr=False, compare=False)
    hooks_run: list = dataclasses.field(default_factory=list, init=False, repr=False, compare=False)

    def __post_init__(self):
        if self.parent is not None:
            self.parent.children.append(self)


@dataclasses.dataclass
class _DataRecord:
    py_obj: Any
    module: Any
    name: str
    fullname: str
    namespace: str


_square = demo.Square(3.0)
_plain = _PlainSquare(3.0)
_point = demo.Point(3.0, 0.0)


def _run(call, n=1000):
    def body():
        for _ in range(n):
            call()
    return body


_N = 1000

CASES = [
    Case("record method call (Square.area)",
         quillon=_run(_square.area), baseline=_run(_plain.area), baseline_name="plain python",
         peers={"nb::class_": _run(_point.norm2)}, repeat=15, inner=20),
    Case("record __init__, 2 fields + 2 factories + post_init (Node)",
         quillon=_run(lambda: demo.Node("n")), baseline=_run(lambda: _DataNode("n")),
         baseline_name="dataclass", repeat=15, inner=20),
]

try:
    from quillon.tarvine import public
    CASES.append(Case(
        "record __init__, 5 fields by keyword (public.Function)",
        quillon=_run(lambda: public.Function(py_obj=None, module=None, name="f", fullname="m.f", namespace="")),
        baseline=_run(lambda: _DataRecord(py_obj=None, module=None, name="f", fullname="m.f", namespace="")),
        baseline_name="dataclass", repeat=15, inner=20))
except ImportError:
    pass
