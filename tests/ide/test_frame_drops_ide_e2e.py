"""DropFrame from the plugin down to module code, under a real pydevd: the
chain lands on the module's call line with nothing of that line run, and a
chain that cannot be dropped whole is refused before any frame moves."""
from __future__ import annotations

import pytest

from tests.debugger.ide import THREAD_SUSPEND
from tests.ide.test_frame_events_debugger_e2e import APP, debugged, refused, stack_of, started  # noqa: F401

pytestmark = pytest.mark.debugger


def frame_id(stack, stop, name):
    return next(f["frame_id"] for f in stack["content"][stop.thread_id] if f["fullname"] == name)


@pytest.mark.parametrize("then", ["resume", "step over"])
def test_drop_frame_of_a_frame_called_by_module_code_lands_on_the_module_line(debugged, plugin, then):
    ide, stop = started(debugged, plugin)
    stack = stack_of(plugin, stop)
    mark, stops = plugin.mark(), len(ide.messages(THREAD_SUSPEND))
    plugin.send({"ID": "DropFrame", "frame_id": frame_id(stack, stop, "__main__.outer")})
    plugin.wait_for("DropFrame")
    ids = [m["ID"] for m in plugin.since(mark) if m["ID"] in ("FrameDropped", "DropFrame")]
    assert ids == ["FrameDropped"] * 3 + ["DropFrame"], debugged.output()
    landed = ide.wait_stop()
    call = APP.splitlines().index('print("RESULT", outer(1), flush=True)') + 1
    assert (landed.top.name, landed.top.line) == ("<module>", call), debugged.output()
    assert len(ide.messages(THREAD_SUSPEND)) == stops + 1
    if then == "resume":
        # The call runs again, up to the breakpoint.
        ide.resume()
        ide.wait_stop()
        (debugged.path("go")).write_text("")
        ide.resume()
    else:
        # A step over from where the drop left the thread runs the whole
        # line, the call made again, and stops on the module's next line.
        (debugged.path("go")).write_text("")
        ide.remove_breakpoint(next(iter(ide.breakpoints)))
        ide.step_over(landed.thread_id)
        stepped = ide.wait_stop(lambda s: s.top.id == landed.top.id and s.top.line != call)
        assert (stepped.top.name, stepped.top.line) == ("<module>", call + 1), debugged.output()
        ide.resume()
    assert debugged.ended() == 0, debugged.output()
    # The module's line ran once, with the call made again: as python3 runs it.
    out = debugged.run.stdout.splitlines()
    assert [line for line in out if line.startswith(("RESULT", "CALLS"))] == ["RESULT 11", "CALLS [1]"], \
        debugged.output()


def test_drop_frame_of_a_chain_that_cannot_land_is_refused_with_no_frame_moved(debugged, plugin):
    ide, stop = started(debugged, plugin)
    stack = stack_of(plugin, stop)
    # The module body has no caller to land in: the chain down to it is
    # refused before its innermost frame moves.
    refused(debugged, plugin, ide, frame_id(stack, stop, "__main__"), "cannot be dropped")
    ide.resume()
    (debugged.path("go")).write_text("")
    assert debugged.ended() == 0, debugged.output()
    assert "RESULT 11" in debugged.run.stdout and "CALLS [1]" in debugged.run.stdout, debugged.output()
