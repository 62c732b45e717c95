"""What a tracer sees of instrumented code: the call, line and return events
of the plain program, on the same lines, and code objects whose line tables
hold the user's lines (and the dispatch block's line) only."""
from __future__ import annotations

TRACED = '''
import asyncio, contextlib


def f(x):
    y = x + 1
    return y


def branches(x):
    if x > 5:
        return "big"
    for i in range(2):
        x += i
    while x < 4:
        x += 1
    return x


def fails(x):
    try:
        return 1 / x
    except ZeroDivisionError:
        return None
    finally:
        x = 2


def handled():
    try:
        raise KeyError("k")
    except KeyError:
        pass
    with contextlib.nullcontext():
        z = 1
    return z


def gen(n):
    for i in range(n):
        yield i


async def coro():
    await asyncio.sleep(0)
    return 1


def outer():
    def inner(a):
        return a * 2
    return inner(3)


class Box:
    def __init__(self):
        self.items = [
            1,
        ]

    def total(self):
        """Sum."""
        return sum(
            self.items
        )


class Child(Box):
    def __init__(self, flag=False):
        super().__init__()
        if flag:
            self.flag = 1


class Checked:
    class Bad(Exception):
        pass

    try:
        ready = True
    except Bad:
        ready = False

    def __init__(self):
        if not self.ready:
            self.x = 1
'''

MAIN = '''
import asyncio, sys, types
import traced

NAMES = ["f", "branches", "fails", "handled", "gen", "coro", "outer"]


def local(x):
    total = 0
    for i in range(x):
        total += i
    return total


events = []


def tracer(frame, event, arg):
    if frame.f_code.co_filename in (traced.__file__, __file__):
        events.append((frame.f_code.co_name, event, frame.f_lineno))
    return tracer


sys.settrace(tracer)
traced.f(1)
traced.branches(1)
traced.branches(9)
traced.fails(0)
traced.fails(2)
traced.handled()
list(traced.gen(2))
asyncio.run(traced.coro())
traced.outer()
traced.Box().total()
traced.Child()
traced.Child(True)
traced.Checked()
local(3)
sys.settrace(None)
for event in events:
    print(*event)


def codes(code):
    yield code
    for const in code.co_consts:
        # (The program has no lambdas: one is a handled-types thunk, which
        # only the runtime reads.)
        if isinstance(const, types.CodeType) and const.co_name != "<lambda>":
            yield from codes(const)


for fn in [*(getattr(traced, n) for n in NAMES), traced.Box.__init__, traced.Box.total,
           traced.Child.__init__, traced.Checked.__init__, local]:
    for code in codes(fn.__code__):
        # The user's lines, and how far any other lies: from its first line
        # (the dispatch block) or from its last (the hold loop).
        seen = {line for _, _, line in code.co_lines() if line is not None}
        user = sorted(line for line in seen if line < 10000)
        print("lines", code.co_name, user)
        print("far", code.co_name, sorted({str(line - code.co_firstlineno) if line == code.co_firstlineno + 10000
                                           else "past" if line > max(user) + 10000 else str(line)
                                           for line in seen if line >= 10000}))
'''


def test_a_tracer_sees_the_plain_programs_events(run_both):
    pair = run_both(MAIN, {"traced.py": TRACED})
    assert pair.plain.code == 0, pair.plain.stderr
    assert pair.instrumented.code == 0, pair.instrumented.stderr
    plain = pair.plain.stdout.splitlines()
    instrumented = pair.instrumented.stdout.splitlines()
    events = [line for line in plain if not line.startswith(("lines ", "far "))]
    assert len(events) > 80 and "local call 8" in events and "__init__ call 69" in events
    # Events and the user's lines as python3 has them.
    assert [line for line in instrumented if not line.startswith("far ")] == \
        [line for line in plain if not line.startswith("far ")]
    # Beside them only the dispatch block, 10000 lines from a function's
    # first, and the hold loop, 10000 lines past its last or more.
    assert {line.split(" ", 2)[2] for line in plain if line.startswith("far ")} == {"[]"}
    assert {line.split(" ", 2)[2] for line in instrumented if line.startswith("far ")} == {"['10000', 'past']"}
