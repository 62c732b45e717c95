"""The frame reloader's restart of module frames against fakes: only the
suspended module-level frames of the saved file restart, and the IDE hears
of a restart only once it happened."""
from __future__ import annotations

import threading
import types

import pytest


class HeldThread:
    """A thread as pydevd marks one it holds."""

    def __init__(self, held=True):
        self.ident = threading.get_ident()
        self.name = "held"
        self.additional_info = types.SimpleNamespace(pydev_state=2 if held else 1)


class ModuleFrame:
    def __init__(self, log, tracing, thread, fail=False):
        self.log, self.thread, self.fail = log, thread, fail
        self.module = types.SimpleNamespace(symbol=types.SimpleNamespace(tracing=tracing))
        self.symbol = object()
        self.frames = types.SimpleNamespace(clear_error=lambda t: log.append("clear_error"))
        self.path = "/proj/app.py"

    def is_running(self):
        return True

    def restart(self):
        if self.fail:
            raise RuntimeError("the jump was refused")
        self.log.append("restart")


class Frames:
    def __init__(self, frames):
        self.frames = frames

    def get_all_frames(self):
        # A mapping from thread to frame, as the frame manager gives it.
        return {f.thread: f for f in self.frames}


@pytest.fixture
def reloader(tmp_path):
    from quillon.tarvine.instrumentation.frame_reloader import FrameReloader
    log = []
    core = types.SimpleNamespace(ide=types.SimpleNamespace(send_event=lambda e: log.append(type(e).__name__)),
                                 fast_debug=None, quick_config=None, file_watcher=None, extensions=None)
    debugger = types.SimpleNamespace(resume_thread=lambda thread: log.append("resume"))
    path = tmp_path / "app.py"
    path.write_text("x = 1\ny = 2\n")
    target = types.SimpleNamespace(tracing="app", path=path)

    def make(frames):
        r = FrameReloader(core, frames=Frames(frames), debugger=debugger)
        return r, target, log

    yield make
    FrameReloader(None, frames=None, debugger=None)


@pytest.mark.parametrize("tracing,held,restarted", [("app", True, True), ("other", True, False), ("app", False, False)])
def test_only_held_module_frames_of_the_saved_file_restart(reloader, tracing, held, restarted):
    log = []
    r, target, events = reloader([ModuleFrame(log, tracing, HeldThread(held))])
    executed = []
    r.update_module_frames(target_module=target, executed_actions=executed)
    assert (len(executed) == 1) is restarted
    if restarted:
        assert (executed[0].start_line, executed[0].end_line) == (1, 2)
        assert log == ["clear_error", "restart"]
        # The restart first, then what the IDE is told of it.
        assert events == ["resume", "ClearErrors", "ModuleUpdate"]
    else:
        assert log == [] and events == []


def test_a_failed_restart_tells_the_ide_nothing(reloader):
    log = []
    r, target, events = reloader([ModuleFrame(log, "app", HeldThread(), fail=True)])
    executed = []
    with pytest.raises(RuntimeError, match="refused"):
        r.update_module_frames(target_module=target, executed_actions=executed)
    assert executed == [] and events == []


def test_a_restarted_module_runs_the_text_the_runtime_has_of_it(tmp_path):
    from pathlib import Path

    from quillon.lib.instrumentation.frame_reload_handlers import __module_frame_reload_handler__
    from quillon.tarvine.source_cache import source_cache
    path = tmp_path / "mod.py"
    path.write_text("VALUE = 'disk'\n")
    namespace = {"__file__": str(path), "__name__": "mod", "handler": __module_frame_reload_handler__}
    exec("fresh = handler()", namespace)
    assert namespace["fresh"].VALUE == "disk"
    # A text the IDE sent for the file is the one that runs.
    source_cache.store(Path(path).absolute(), "VALUE = 'from the IDE'\n")
    exec("fresh = handler()", namespace)
    assert namespace["fresh"].VALUE == "from the IDE"
