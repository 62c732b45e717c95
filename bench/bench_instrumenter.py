"""Instrumented code against plain code, in this process.

- A call of a function with 5 locals, instrumented against plain. The
  template's own floor is one `locals()` call and one enter and exit of a
  C-level context manager; it is measured in the same run as a plain function
  with just those added, so the summary gives the cost the runtime's hooks add
  on top of that floor.
- Instrumenting and compiling a 5,000-line module against a plain `compile`
  of its text.
"""
from __future__ import annotations

import ast
import textwrap
from pathlib import Path

import quillon.tarvine.instrumentation.frame_reloader as frame_reloader
from quillon.fast.instrumentation.injector import Injector

from bench.harness import Case

frame_reloader.FrameReloader(None, frames=None, debugger=None)
EMPTY_CONTEXT = frame_reloader._empty_context
CALLS = 20000

FUNCTION = """
def work(a, b, c):
    d = a + b
    e = d * c
    return e
"""

FLOOR = """
def work(a, b, c):
    locals()
    with EMPTY_CONTEXT:
        d = a + b
        e = d * c
        return e
"""


class _Symbol:
    def __init__(self, path: str) -> None:
        self.path = Path(path)


def _define(source: str, instrument: bool):
    tree = ast.parse(source)
    code = Injector(_Symbol("/bench/work.py")).get_code(tree) if instrument else compile(tree, "/bench/work.py", "exec")
    namespace = {"EMPTY_CONTEXT": EMPTY_CONTEXT}
    exec(code, namespace)
    work = namespace["work"]

    def calls() -> None:
        for _ in range(CALLS):
            work(1, 2, 3)
    return calls


def _call_summary(medians) -> str:
    plain = medians["python3"]
    added, floor = medians["quillon"] - plain, medians["floor"] - plain
    return (f"per call: plain {plain / CALLS * 1e9:.1f} ns, instrumented adds {added / CALLS * 1e9:.1f} ns, "
            f"floor adds {floor / CALLS * 1e9:.1f} ns: added / floor = {added / floor:.2f} (limit 1.5)")


def _module_source(lines: int = 5000) -> str:
    block = textwrap.dedent('''
        class Thing{i}:
            """A thing."""
            def __init__(self, value):
                self.value = value

            def method(self, other, *args, **kwargs):
                total = 0
                for item in range(other):
                    if item % 2:
                        total += item
                    else:
                        total -= 1
                return total, self.value

            async def later(self):
                return await self.method(1)

        def helper{i}(a, b=2):
            def inner(x):
                return x + a
            return [inner(n) for n in range(b)]

        VALUE{i} = {{"key": helper{i}(1), "other": [1, 2, 3]}}
    ''')
    count = lines // block.count("\n") + 1
    return "".join(block.format(i=i) for i in range(count))


SOURCE = _module_source()


def _instrument_and_compile() -> None:
    Injector(_Symbol("/bench/big.py")).get_code(ast.parse(SOURCE, "/bench/big.py"))


def _plain_compile() -> None:
    compile(SOURCE, "/bench/big.py", "exec")


CASES = [
    Case("instrumented call, 5 locals (20,000 calls)", _define(FUNCTION, True), _define(FUNCTION, False),
         peers={"floor": _define(FLOOR, False)}, repeat=30, summary=_call_summary),
    Case(f"instrument + compile a {SOURCE.count(chr(10))}-line module", _instrument_and_compile, _plain_compile,
         repeat=10),
]
