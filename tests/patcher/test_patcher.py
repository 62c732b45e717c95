"""The patcher's own rules, on a Core of parts: the queue, the per-file lock,
and a rollback that undoes everything it can, once."""
from __future__ import annotations

import contextlib
import threading
import time
from pathlib import Path

import pytest

from quillon.tarvine.patcher import Patcher


class Registry:
    def __init__(self):
        self.modules = {}

    def get_by_path(self, path):
        return list(self.modules.get(Path(path), []))


class Sources:
    def get_main_module(self):
        return None


class Extensions:
    def __init__(self):
        self.suppress = False

    def update_context(self):
        if not self.suppress:
            return contextlib.nullcontext()
        return contextlib.suppress(BaseException)


class Core:
    def __init__(self):
        self.source_modules = Sources()
        self.module_registry = Registry()
        self.extensions = Extensions()


class Done:
    """An action as the patcher's list holds it."""

    def __init__(self, log, name, fail=False):
        self.log, self.name, self.fail = log, name, fail

    def rollback(self):
        self.log.append(self.name)
        if self.fail:
            raise ValueError(self.name)


@pytest.fixture
def patcher():
    return Patcher(Core())


def test_a_reload_of_an_unloaded_file_updates_nothing_and_returns_a_new_list_each_time(patcher):
    first = patcher.reload(Path("/nowhere/a.py"))
    assert first == [] and patcher.executed_actions is first
    first.append("kept")
    second = patcher.reload(Path("/nowhere/a.py"))
    assert second == [] and second is not first and first == ["kept"]
    assert Path("/nowhere/a.py") in patcher.file_locks


def test_rollback_undoes_every_action_last_first_even_past_a_failing_one_and_only_once(patcher):
    log = []
    done = patcher.reload(Path("/nowhere/a.py"))
    done.extend([Done(log, "a"), Done(log, "b", fail=True), Done(log, "c"), Done(log, "d", fail=True)])
    patcher.queue.extend([Path("x"), Path("y")])
    with pytest.raises(ValueError, match="d"):
        patcher.rollback()
    assert log == ["d", "c", "b", "a"]
    patcher.rollback()  # nothing left to undo: the queue is only reversed again
    assert log == ["d", "c", "b", "a"]
    assert patcher.queue == [Path("x"), Path("y")]


def test_a_rollback_undoes_the_reload_of_its_own_thread(patcher):
    log = []
    mine = patcher.reload(Path("/nowhere/a.py"))
    mine.append(Done(log, "mine"))

    def other():
        theirs = patcher.reload(Path("/nowhere/b.py"))
        theirs.append(Done(log, "theirs"))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    patcher.rollback()
    assert log == ["mine"]


def test_reloads_of_one_file_never_overlap_and_other_files_go_on(patcher):
    path = Path("/nowhere/a.py")
    lock = patcher.file_locks[path]
    lock.acquire()
    finished = []
    t = threading.Thread(target=lambda: finished.append(patcher.reload(path)))
    t.start()
    patcher.reload(Path("/nowhere/b.py"))  # another file is not held up
    time.sleep(0.2)
    assert finished == [] and t.is_alive()
    lock.release()
    t.join(5)
    assert finished == [[]]


def test_the_saved_file_leaves_the_queue_once(patcher):
    a, b = Path("/nowhere/a.py"), Path("/nowhere/b.py")
    patcher.queue.extend([a, b, a])
    patcher.reload(a)
    # a left once for its own update, then a queued file is tried once each
    # (none of them is loaded, so nothing fails and the queue drains).
    assert patcher.queue == []


def test_release_drops_the_calling_threads_record_and_no_other(patcher):
    log = []
    mine = patcher.reload(Path("/nowhere/a.py"))
    mine.append(Done(log, "mine"))
    appended, released, rolled = threading.Event(), threading.Event(), threading.Event()

    def other():
        patcher.reload(Path("/nowhere/b.py")).append(Done(log, "theirs"))
        appended.set()
        released.wait(10)
        patcher.rollback()  # this thread's record stays until its own release
        rolled.set()

    t = threading.Thread(target=other)
    t.start()
    assert appended.wait(10)  # the other reload is the newest now
    theirs = patcher.executed_actions
    patcher.release()
    assert patcher.executed_actions is theirs  # the newest reload's list is not this thread's
    patcher.rollback()  # the ended reload is not undone any more
    assert log == []
    released.set()
    t.join()
    assert rolled.is_set() and log == ["theirs"]
    patcher.release()  # nothing left: a second release does nothing
    mine = patcher.reload(Path("/nowhere/a.py"))
    patcher.release()
    assert patcher.executed_actions == [] and patcher.executed_actions is not mine
