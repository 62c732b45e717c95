"""The link's messages in the process: every event's wire object (keys in
wire order) and log fields, the JSON line rules, and the command bases'
reading of their fields."""
from __future__ import annotations

import json
import math
import os
import threading
from pathlib import Path
from types import SimpleNamespace

import pytest

import quillon.tarvine.ide as ide
from quillon.tarvine.errors import UserError as ErrorRecord
from quillon.tarvine.ide.base import Message
from quillon.tarvine.ide.commands.base import Command, CommandRefused, FileCommand, FrameCommand
from quillon.tarvine.ide.events.common import FileError
from quillon.tarvine.sanitizing import sanitizer

P = Path("/proj/app.py")
S = sanitizer.path(P)


def error_record(line_no=None):
    try:
        if line_no:
            compile("x = (1 +\n", str(P), "exec")
        raise ValueError("bad value")
    except (ValueError, SyntaxError) as e:
        return ErrorRecord(e, P, e.__traceback__)


class FakeFrame(SimpleNamespace):
    def is_errored(self):
        return self.frame_error is not None


def frame(current, end, error=None):
    return FakeFrame(path=P, first_lineno=3, start_line=current, frame_error=error, py_frame_id=77,
                     thread=threading.current_thread(), full_name="app.f", py_obj=object(),
                     symbol=SimpleNamespace(node_info=SimpleNamespace(end_line=end)))


THREAD = threading.current_thread()

EVENTS = [
    # event, wire object, log fields
    (lambda: ide.Handshake("1.5.1"), {"ID": "Handshake", "version": "1.5.1"}, {}),
    (lambda: ide.WatchingPaths([P, Path("/proj")]), {"ID": "WatchingPaths", "paths": [P, Path("/proj")]},
     {"paths_n": 2}),
    (lambda: ide.WatchingConcluded(), {"ID": "WatchingConcluded"}, {}),
    (lambda: ide.UpdateDebugger(), {"ID": "UpdateDebugger"}, {}),
    (lambda: ide.FrameDropped(frame(5, 9)), {"ID": "FrameDropped", "path": P, "line_start": 3, "line_end": 5},
     {"path": S, "line_start": 3, "line_end": 5}),
    (lambda: ide.FrameDropped(frame(12, 9)), {"ID": "FrameDropped", "path": P, "line_start": 3, "line_end": 9},
     {"path": S, "line_start": 3, "line_end": 9}),
    (lambda: ide.FrameDropped(frame(5, 9, SimpleNamespace(line=-1))),
     {"ID": "FrameDropped", "path": P, "line_start": 3, "line_end": -1}, {"path": S, "line_start": 3, "line_end": -1}),
    (lambda: ide.LinesTraced(P, 2, 8), {"ID": "LinesTraced", "path": P, "line_start": 2, "line_end": 8},
     {"path": S, "line_start": 2, "line_end": 8}),
    (lambda: ide.LineProfileClear(P, [(1, 2), (5, 9)]), {"ID": "LineProfileClear", "ranges": [(1, 2), (5, 9)], "path": P},
     {"ranges": [(1, 2), (5, 9)], "path": S}),
    (lambda: ide.LineProfile(path="app.py", frame_uuid=4, thread=THREAD, memory_values={3: 0}, time_values={3: 10},
                             pointer=None, partial=False),
     {"ID": "LineProfile", "path": "app.py", "thread_id": THREAD.ident, "frame_uuid": 4, "memory_values": {3: 0},
      "time_values": {3: 10}, "pointer": None, "partial": False},
     {"path": sanitizer.path("app.py"), "pointer": None}),
    (lambda: ide.ClearErrors(P), {"ID": "ClearErrors", "path": P}, {"path": S}),
    (lambda: ide.ClearThreadError(THREAD), {"ID": "ClearThreadError", "thread_id": THREAD.ident},
     {"thread_id": THREAD.ident}),
    (lambda: ide.ModuleUpdate(P, []), {"ID": "ModuleUpdate", "actions": [], "path": P}, {"actions": [], "path": S}),
    (lambda: ide.UserError(error_record()),
     {"ID": "UserError", "line": -1, "msg": "ValueError: bad value", "path": P},
     {"line": -1, "msg": "ValueError: bad value", "path": S}),
    (lambda: ide.UserError(error_record(1)),
     {"ID": "UserError", "line": 1, "msg": "SyntaxError: '(' was never closed (app.py, line 1)", "path": P},
     {"line": 1, "msg": "SyntaxError: '(' was never closed (app.py, line 1)", "path": S}),
    (lambda: ide.ThreadError(error_record(), frame(5, 9)),
     {"ID": "ThreadError", "frame_id": 77, "line": -1, "msg": "ValueError: bad value", "path": P,
      "thread_id": THREAD.ident},
     {"frame_id": 77, "line": -1, "msg": "ValueError: bad value", "path": S, "thread_id": THREAD.ident}),
    (lambda: ide.ShowDialog("t", "m"), {"ID": "ShowDialog", "title": "t", "message": "m"}, {}),
    (lambda: ide.ShowNotification("t", "m"), {"ID": "ShowNotification", "title": "t", "message": "m", "type": "Generic"},
     {}),
]


@pytest.mark.parametrize("make, wire, log_fields", EVENTS, ids=[w["ID"] + str(i) for i, (_, w, _) in enumerate(EVENTS)])
def test_each_event_s_wire_object_and_log_fields(make, wire, log_fields):
    event = make()
    got = event.to_wire()
    assert got == wire and list(got) == list(wire)
    assert event.log_fields() == log_fields and list(event.log_fields()) == list(log_fields)
    # Every event class is in the client's table under its type id.
    assert ide.IdeClient.event_types[wire["ID"]] is type(event)


def test_the_events_module_exports_the_sixteen_and_the_client_tables_hold_only_concrete_classes():
    assert ide.events.common.__all__ == [
        "Handshake", "ClearThreadError", "ThreadError", "LineProfile", "LinesTraced", "LineProfileClear",
        "WatchingPaths", "UserError", "StackUpdate", "UpdateDebugger", "ClearErrors", "ModuleUpdate",
        "FrameDropped", "WatchingConcluded", "ShowDialog", "ShowNotification"]
    assert sorted(ide.IdeClient.event_types) == sorted(ide.events.common.__all__)
    assert sorted(ide.IdeClient.command_types) == sorted(
        ["QuickConfig", "RestartFrame", "RestartFunctionFrames", "DropFrame", "ReloadFile", "UpdateOpenFiles",
         "GetGlobalCompletion", "GetLocalCompletion", "GetFrameCompletion", "GetImportCompletion",
         "GetFromImportCompletion"])
    for abstract in (Command, FrameCommand, FileCommand):
        with pytest.raises(TypeError):
            abstract(core=None, ide=None, fields={})


def test_a_file_error_and_a_user_error_of_one_record_differ_only_in_id_and_events_are_records():
    record = error_record()
    assert {**FileError(record).to_wire(), "ID": "UserError"} == ide.UserError(record).to_wire()
    assert ide.ClearErrors(P) == ide.ClearErrors(P) and ide.ClearErrors(P) != ide.ClearErrors(Path("/x"))
    with pytest.raises(TypeError):
        {ide.ClearErrors(P)}


@pytest.mark.parametrize("wire, line", [
    ({"ID": "X", "path": P}, '{"ID": "X", "path": "/proj/app.py"}'),
    ({"ID": "X", "text": "é€😀\nnext"}, '{"ID": "X", "text": "\\u00e9\\u20ac\\ud83d\\ude00\\nnext"}'),
    ({"ID": "X", "values": {3: 1, 10: 2}}, '{"ID": "X", "values": {"3": 1, "10": 2}}'),
    ({"ID": "X", "n": [math.nan, math.inf, -math.inf]}, '{"ID": "X", "n": [NaN, Infinity, -Infinity]}'),
    ({"ID": "X", "t": (1, 2), "b": True, "z": None}, '{"ID": "X", "t": [1, 2], "b": true, "z": null}'),
])
def test_a_wire_object_is_one_ascii_line(wire, line):
    assert ide.WatchingConcluded().encode(wire) == line


@pytest.mark.parametrize("wire", [{"ID": "X", (1, 2): 3}, (lambda d: (d.__setitem__("self", d), d)[1])({"ID": "X"})])
def test_an_unencodable_wire_object_fails_before_anything_is_written(wire):
    with pytest.raises((TypeError, ValueError)):
        ide.WatchingConcluded().encode(wire)


def test_an_unchanged_stack_is_not_sent_twice_in_a_row():
    this = threading.current_thread()

    class Frames:
        def __init__(self, frame):
            self.frame = frame

        def get_all_frames(self):
            return {this: SimpleNamespace(py_obj=self.frame)}

        def find_frame(self, frame):
            return None

        def is_finished(self, frame):
            return False

    import sys
    here = sys._getframe()
    first = ide.StackUpdate(Frames(here)).to_wire()
    assert first["content"][this.ident][0] == {"frame_id": id(here), "path": os.path.abspath(here.f_code.co_filename),
                                                "fullname": here.f_code.co_name, "reloadable": False}
    assert ide.StackUpdate(Frames(here)).to_wire() is None
    assert ide.StackUpdate(Frames(here)).log_fields() == {"entries": len(first["content"][this.ident])}
    assert ide.StackUpdate(Frames(here.f_back)).to_wire() is not None


class Base(FrameCommand):
    type_id = "T"

    def perform(self):
        return Command.Return()


class OneFile(FileCommand):
    type_id = "F"

    def perform(self):
        return Command.Return()


@pytest.mark.parametrize("value, frame_id", [(42, 42), ("42", 42), (" -7 ", -7), (12.9, 12), (True, 1)])
def test_a_frame_command_reads_its_frame_id_as_int_does(value, frame_id):
    assert Base(core=None, ide=None, fields={"ID": "T", "frame_id": value}).frame_id == frame_id


@pytest.mark.parametrize("fields", [{}, {"frame_id": None}, {"frame_id": [1]}, {"frame_id": "x"}])
def test_a_frame_command_without_a_usable_frame_id_is_not_built(fields):
    with pytest.raises((KeyError, TypeError, ValueError)):
        Base(core=None, ide=None, fields=fields)


@pytest.mark.parametrize("text, absolute", [
    ("src/app.py", "{cwd}/src/app.py"), ("", "{cwd}"), ("/a/b/../c.py", "/a/b/../c.py"), ("/a//b/./c.py", "/a/b/c.py")])
def test_a_file_command_makes_its_path_absolute_without_resolving_it(text, absolute):
    command = OneFile(core=None, ide=None, fields={"ID": "F", "file": text})
    assert str(command.file) == absolute.format(cwd=os.getcwd())
    logged = command.log_fields()
    assert logged == {"ID": "F", "file": sanitizer.path(text)}
    logged["ID"] = "changed"
    assert command.fields == {"ID": "F", "file": text}


def test_a_frame_command_finds_only_frames_on_the_threads_current_chains():
    import sys
    here = sys._getframe()
    assert Base(core=None, ide=None, fields={"frame_id": id(here)}).find_frame() is here

    def gen():
        yield sys._getframe()

    suspended = next(gen())
    assert Base(core=None, ide=None, fields={"frame_id": id(suspended)}).find_frame() is None


def test_the_plain_reply_has_an_empty_body():
    assert Command.Return().message_body() == {} == Command.Return().log_fields()
    assert Command.Return().to_wire() == {"ID": "Return"}


# ---- DropFrame through the live-frames interface, with a fake

class FakeLiveFrame:
    def __init__(self, fid, back, dropped):
        self.py_frame_id, self.back, self.dropped = fid, back, dropped

    def iter_back_frames(self):
        f = self
        while f is not None:
            yield f
            f = f.back

    def drop(self, mute_suspend):
        if self.py_frame_id == "fail":
            raise RuntimeError("Cannot drop frame")
        self.dropped.append((self.py_frame_id, mute_suspend))


SUSPENDED = 2  # pydevd's state of a thread held in the debugger


class FakeThread:
    def __init__(self, state=SUSPENDED):
        self.__pydevd_id__, self.ident = "pid_1_id_1", 1
        self.additional_info = SimpleNamespace(pydev_state=state)


def drop_command(chain_ids, target, shown=None, state=SUSPENDED):
    """A DropFrame over a fake chain of a fake thread, with `shown` (by
    default the whole chain) as the frame ids of the last stack sent."""
    dropped, sent = [], []
    frame = None
    for fid in reversed(chain_ids):
        frame = FakeLiveFrame(fid, frame, dropped)
    thread = FakeThread(state)
    frames = SimpleNamespace(get_all_frames=lambda: {thread: frame})
    core = SimpleNamespace(instrumentation=SimpleNamespace(frames=frames))
    shown = [f for f in chain_ids if isinstance(f, int)] if shown is None else shown
    last_stack = {thread.__pydevd_id__: [{"frame_id": f} for f in shown]}
    client = SimpleNamespace(send_event=sent.append, last_stack=last_stack)
    command = ide.DropFrame(core=core, ide=client, fields={"ID": "DropFrame", "frame_id": target})
    return command, dropped, sent


@pytest.mark.parametrize("chain, target, drops", [
    ([1, 2, 3], 1, [(1, False)]),
    ([1, 2, 3], "3", [(1, True), (2, True), (3, False)]),
    ([1, 2, 3], 2, [(1, True), (2, False)]),
])
def test_drop_frame_drops_the_chain_innermost_first_and_lets_only_the_last_suspend_through(chain, target, drops):
    command, dropped, sent = drop_command(chain, target)
    assert command.perform().to_wire() == {"ID": "Return"}
    assert dropped == drops


def test_drop_frame_of_no_chain_is_refused_and_a_failing_drop_stops_the_chain():
    command, dropped, _ = drop_command([1, 2], 9)
    with pytest.raises(CommandRefused, match="Frame 9 not found"):
        command.perform()
    assert dropped == []
    # A drop that fails mid-chain stops the chain and is refused, not raised
    # as an internal error; the refusal says how far the chain went.
    command, dropped, _ = drop_command([1, "fail", 3], 3)
    with pytest.raises(CommandRefused, match=r"dropped only in part \(1 of 3 frames\): .*Cannot drop frame"):
        command.perform()
    assert dropped == [(1, True)]


# A frame id is an address, reused at once: only a frame of the last stack
# sent, on a thread still held in the debugger, may be dropped.
@pytest.mark.parametrize("shown, state, refusal", [
    ([1, 3], SUSPENDED, "Frame 2 was not in the last stack sent to the IDE"),
    (None, 1, "Frame 2 is on a thread that is not suspended"),
], ids=["not shown", "thread running"])
def test_drop_frame_of_a_frame_not_shown_or_of_a_running_thread_is_refused_and_drops_nothing(shown, state, refusal):
    command, dropped, _ = drop_command([1, 2, 3], 2, shown=shown, state=state)
    with pytest.raises(CommandRefused, match=refusal):
        command.perform()
    assert dropped == []


def test_drop_frame_where_frames_cannot_be_dropped_shows_a_dialog_and_replies(monkeypatch):
    import quillon.tarvine.utils.platform_info as platform_info
    monkeypatch.setattr(platform_info, "CAN_DROP_FRAMES", False)
    command, dropped, sent = drop_command([1, 2], 2)
    assert command.perform().to_wire() == {"ID": "Return"}
    assert dropped == []
    assert [e.to_wire() for e in sent] == [{"ID": "ShowDialog", "title": "Python version is too low",
                                            "message": "Dropping frames is only supported for Python versions >= 3.10"}]


def test_sending_never_raises_into_the_sender_and_drops_while_not_connected():
    from quillon.tarvine.ide import IdeClient

    client = IdeClient(core=SimpleNamespace(debugger=SimpleNamespace(is_debugging=False)), port=None)
    assert not client.is_connected

    class Broken(ide.ClearErrors):
        def message_body(self):
            raise RuntimeError("a sender's fault")

    class Frames:
        def get_all_frames(self):
            raise RuntimeError("no frames")

    for event in (Broken(P), ide.StackUpdate(Frames()), ide.ClearErrors(P), ide.WatchingPaths([object()])):
        assert client.send_event(event) is None


@pytest.mark.parametrize("files, active", [
    ({"/a.py", "/b.py"}, {"/a.py", "/b.py"}), (set(), set()), (["/a.py", "/a.py"], {"/a.py"})])
def test_the_open_files_are_replaced_as_a_whole_and_compared_exactly(files, active):
    from quillon.tarvine.ide import IdeClient

    client = IdeClient(core=SimpleNamespace(debugger=SimpleNamespace(is_debugging=False)), port=None)
    before = client.active_files
    client.set_active_files(files)
    assert client.active_files == active
    assert before == set() and (client.active_files is before) == (not active)
    client.add_active_file("/c.py")
    assert client.is_active_file("/c.py") and not client.is_active_file("/C.py")
    assert client.active_files == active | {"/c.py"}
