"""Frame events as the IDE plugin sees them while the program runs inside a
real pydevd (driven by the debugger tests' IDE stand-in), with the fake
plugin connected: a save while a thread is suspended restarts its frame and
tells the plugin what changed, a DropFrame from the plugin drops frames of
the suspended thread, and each event comes after what it reports, in wire
form, naming the frames the debugger shows."""
from __future__ import annotations

import json

import pytest

from tests.debugger.conftest import debugged, line_of  # noqa: F401 (the debugger tests' fixture)
from tests.debugger.ide import THREAD_SUSPEND
from tests.patcher.live import dedent

pytestmark = pytest.mark.debugger

APP = dedent("""
    import os, time
    CALLS = []

    def compute(x):
        CALLS.append(x)  # stop
        return x * 10  # body

    def caller(x):
        value = compute(x)  # caller
        while not os.path.exists("go"):  # spin
            time.sleep(0.01)
        return value + 1

    def outer(x):
        value = caller(x)  # outer
        return value

    print("RESULT", outer(1), flush=True)
    print("CALLS", CALLS, flush=True)
""")

# Each event's keys, in wire order.
KEYS = {
    "ClearErrors": ["ID", "path"],
    "ModuleUpdate": ["ID", "actions", "path"],
    "StackUpdate": ["ID", "content"],
    "FrameDropped": ["ID", "path", "line_start", "line_end"],
    "UpdateDebugger": ["ID"],
    "DropFrame": ["ID"],
}
ACTION_KEYS = ["name", "obj", "line_start", "line_end", "blink"]
FRAME_KEYS = ["frame_id", "path", "fullname", "reloadable"]


def started(debugged, plugin):
    """The program under pydevd and the plugin, held at the breakpoint in
    compute; answers the stand-in and the stop."""
    debugged.write("app.py", APP)
    ide = debugged.legacy(env=plugin.env())
    ide.start([(debugged.file("app.py"), line_of(APP, "stop"))])
    plugin.accept()
    return ide, ide.wait_stop()


def in_wire_form(plugin, messages):
    """Every message is one line of its JSON text, its keys in wire order."""
    lines = {json.dumps(m).encode() for m in messages}
    assert lines <= set(plugin.raw)
    for m in messages:
        if m["ID"] in KEYS:
            assert list(m) == KEYS[m["ID"]], m
        for action in m.get("actions", []):
            assert list(action) == ACTION_KEYS, m
        for frames in m.get("content", {}).values():
            for frame in frames:
                assert list(frame) == FRAME_KEYS, m


def stack_of(plugin, stop, since=0):
    """The StackUpdate naming exactly the frames of the debugger's stop."""
    ids = [int(f.id) for f in stop.frames]

    def shown(ms):
        for m in ms[since:]:
            if m["ID"] == "StackUpdate" and [f["frame_id"] for f in m["content"].get(stop.thread_id, [])] == ids:
                return m
    return plugin.wait_until(shown, what=f"a StackUpdate of {[f.name for f in stop.frames]}")


def test_a_save_while_suspended_restarts_the_frame_then_tells_the_plugin(debugged, plugin):
    ide, stop = started(debugged, plugin)
    first = stack_of(plugin, stop)
    assert [f["fullname"] for f in first["content"][stop.thread_id]] == [
        "__main__.compute", "__main__.caller", "__main__.outer", "__main__"]
    mark = plugin.mark()
    debugged.save("app.py", APP.replace("return x * 10  # body", "return x * 100  # body"))
    # The restarted call stops at its breakpoint again, in a new frame.
    again = ide.wait_stop()
    assert again.top.name == "compute" and again.top.id != stop.top.id, debugged.output()
    # The new stack is the debugger's: the frame being restarted is not in it.
    stack = stack_of(plugin, again, mark)
    # The module update goes once the reload's actions have all run; the
    # restarted call may reach its breakpoint, and its stack go out, first.
    plugin.wait_until(lambda ms: any(m["ID"] == "ModuleUpdate" for m in ms[mark:]), what="the save's module update")
    got = plugin.since(mark)
    ids = [m["ID"] for m in got]
    clear, update = ids.index("ClearErrors"), ids.index("ModuleUpdate")
    assert clear < update and clear < got.index(stack), ids
    path = str(debugged.path("app.py"))
    assert got[clear]["path"] == path and got[update]["path"] == path
    # The function's own update is superseded by the frame's.
    assert [(a["name"], a["obj"], a["line_start"], a["line_end"], a["blink"]) for a in got[update]["actions"]] == [
        ("Update", "Function", 4, 6, False), ("Update", "Frame", 4, 6, False)]
    in_wire_form(plugin, got)
    (debugged.path("go")).write_text("")
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "RESULT 101" in debugged.run.stdout and "CALLS [1]" in debugged.run.stdout, debugged.output()


# (target, the frames dropped innermost first with the lines each covered,
# where the thread stands after): the chain from the innermost frame out to
# the target is dropped, and the caller of the target runs its call again.
DROPS = [
    ("compute", [(4, line_of(APP, "stop"))], ("caller", line_of(APP, "caller"))),
    ("caller", [(4, line_of(APP, "stop")), (8, line_of(APP, "caller"))], ("outer", line_of(APP, "outer"))),
]


@pytest.mark.parametrize("target, dropped, lands", DROPS, ids=[d[0] for d in DROPS])
def test_drop_frame_drops_the_chain_then_reports_each_frame_and_replies(debugged, plugin, target, dropped, lands):
    ide, stop = started(debugged, plugin)
    stack = stack_of(plugin, stop)
    fid = next(f["frame_id"] for f in stack["content"][stop.thread_id] if f["fullname"] == "__main__." + target)
    mark, stops = plugin.mark(), len(ide.messages(THREAD_SUSPEND))
    plugin.send({"ID": "DropFrame", "frame_id": fid})
    plugin.wait_for("DropFrame")
    got = plugin.since(mark)
    ids = [m["ID"] for m in got]
    # One FrameDropped per frame, innermost first, then the reply.
    assert [i for i in ids if i in ("FrameDropped", "DropFrame")] == ["FrameDropped"] * len(dropped) + ["DropFrame"]
    path = str(debugged.path("app.py"))
    assert [(m["path"], m["line_start"], m["line_end"]) for m in got if m["ID"] == "FrameDropped"] == [
        (path, *lines) for lines in dropped]
    # Only the last drop's suspend notice reached the IDE: the thread stands
    # in the target's caller, at its call.
    landed = ide.wait_stop()
    assert (landed.top.name, landed.top.line) == lands, debugged.output()
    assert len(ide.messages(THREAD_SUSPEND)) == stops + 1
    stack_of(plugin, landed, mark)
    in_wire_form(plugin, plugin.since(mark))
    # The call runs again, up to the breakpoint.
    ide.resume()
    ide.wait_stop()
    (debugged.path("go")).write_text("")
    ide.resume()
    assert debugged.ended() == 0, debugged.output()
    assert "RESULT 11" in debugged.run.stdout and "CALLS [1]" in debugged.run.stdout, debugged.output()


def refused(debugged, plugin, ide, fid, reason):
    """A DropFrame of `fid` is refused for `reason`: no reply, no frame
    dropped, the thread not moved; the next command is served."""
    mark, stops = plugin.mark(), len(ide.messages(THREAD_SUSPEND))
    plugin.send({"ID": "DropFrame", "frame_id": fid}, {"ID": "UpdateOpenFiles", "files": [f"f{fid}.py"]})
    plugin.wait_for("UpdateOpenFiles", count=len([m for m in plugin.since(0) if m["ID"] == "UpdateOpenFiles"]) + 1)
    assert [m["ID"] for m in plugin.since(mark) if m["ID"] in ("DropFrame", "FrameDropped")] == []
    assert len(ide.messages(THREAD_SUSPEND)) == stops
    debugged.wait_log(f"Frame {fid} {reason}")


def test_drop_frame_of_a_frame_the_ide_was_not_shown_or_of_a_running_thread_is_refused(debugged, plugin):
    ide, stop = started(debugged, plugin)
    before = {f["fullname"]: f["frame_id"] for f in stack_of(plugin, stop)["content"][stop.thread_id]}
    mark = plugin.mark()
    debugged.save("app.py", APP.replace("return x * 10  # body", "return x * 100  # body"))
    again = ide.wait_stop()
    stack_of(plugin, again, mark)
    # The old call's frame still runs (it restarts into the new one) but the
    # debugger hides it, and so did the last stack.
    refused(debugged, plugin, ide, before["__main__.compute"], "was not in the last stack sent to the IDE")
    # Running on: caller waits in its loop, on a thread no longer held.
    resumed = debugged.count("Sending event UpdateDebugger")
    ide.resume()
    debugged.wait_log("Sending event UpdateDebugger", resumed + 1)
    refused(debugged, plugin, ide, before["__main__.caller"], "is on a thread that is not suspended")
    (debugged.path("go")).write_text("")
    assert debugged.ended() == 0, debugged.output()
    assert "RESULT 101" in debugged.run.stdout and "CALLS [1]" in debugged.run.stdout, debugged.output()
