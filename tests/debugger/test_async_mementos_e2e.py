"""Mementos of `async def` frames under the IDE's real debugger: a frame with
a breakpoint in it is tracked, the program's own integration gives it a
memento whose clean-up the frame context awaits when the frame ends, once
per call and with no "never awaited" warning; a failing clean-up is logged as
the runtime's and the program ends as under python3."""
from __future__ import annotations

import subprocess
import sys

import pytest

from tests.debugger.conftest import line_of
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

# The integration lives outside the project, as the outside package's do:
# its code is not the program's.
INTEGRATION = dedent('''
    import asyncio

    cleaned = []


    class Memento:
        def __init__(self, kind, name):
            self.kind, self.name = kind, name

        def clean_up(self):
            if self.kind == "sync":
                cleaned.append(self.name)
                return None

            async def clean():
                await asyncio.sleep(0)
                if self.kind == "fails":
                    raise RuntimeError("the clean-up failed")
                cleaned.append(self.name)
            return clean()


    class Integration:
        def __init__(self, kind):
            self.kind = kind

        async def create_async_memento(self, full_name):
            await asyncio.sleep(0)
            return Memento(self.kind, full_name)
''')

APP = dedent('''
    import asyncio
    import builtins
    import sys

    sys.path.insert(0, sys.argv[2])
    import integration

    vd = getattr(builtins, "__vd__", None)
    if vd is not None:
        vd.__vd_core__.extensions.integrations = [integration.Integration(sys.argv[1])]


    async def work(n):
        total = 0
        for i in range(n):
            await asyncio.sleep(0)
            total += i
        if total < 0:
            print("negative")  # never reached
        return total


    async def main():
        return await asyncio.gather(work(3), work(5))


    print("RESULT", asyncio.run(main()), flush=True)
    print("CLEANED", sorted(integration.cleaned), flush=True)
''')


def python3_result(debugged, kind, outside):
    done = subprocess.run([sys.executable, "app.py", kind, str(outside)], cwd=debugged.path("app.py").parent, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return [line for line in done.stdout.splitlines() if line.startswith("RESULT")]


@pytest.mark.parametrize("kind, cleaned", [
    ("async", "['__main__.work', '__main__.work']"),
    ("sync", "['__main__.work', '__main__.work']"),
    ("fails", "[]"),
])
def test_an_async_frame_awaits_the_clean_up_of_its_mementos(debugged, tmp_path, kind, cleaned):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "integration.py").write_text(INTEGRATION)
    debugged.write("app.py", APP)
    ide = debugged.legacy("LINE", args=(kind, str(outside)))
    ide.start([(debugged.file("app.py"), line_of(APP, "never reached"), {"func": "work"})])
    assert debugged.ended(120) == 0, debugged.output()
    out = debugged.run.stdout.splitlines()
    assert [line for line in out if line.startswith("RESULT")] == python3_result(debugged, kind, outside), \
        debugged.output()
    assert f"CLEANED {cleaned}" in out, debugged.output()
    assert "never awaited" not in debugged.output(), debugged.output()
    log = debugged.log_text()
    if kind == "fails":
        # The runtime's failure, logged with its traceback, once per frame;
        # the program is shown only the runtime's note.
        assert log.count("Reloader Error") == 2 and "the clean-up failed" in log, log[-4000:]
        assert "Traceback" not in debugged.run.stderr, debugged.output()
    else:
        assert "Reloader Error" not in log, log[-4000:]
