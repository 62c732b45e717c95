"""A Python subclass of a producer replaces the operations that the
watcher's C++ calls itself: the event filter, the IDE's report and the
handler thread reach the override, not the producer's own member."""
from __future__ import annotations

from pathlib import Path

import pytest
from watchdog.events import FileModifiedEvent

from quillon.tarvine import file_watcher
from tests.file_watcher.conftest import Recorder, make_core


@pytest.fixture
def watchdog_of(watch_env):
    """A watchdog producer of a subclass, never launched."""
    made = []

    def build(**members):
        cls = type("Derived", (file_watcher.WatchdogProducer,), members)
        producer = cls(make_core(Path.cwd()), Recorder().hooks())
        made.append(producer)
        return producer
    yield build
    for producer in made:
        producer.stop()


def test_the_event_filter_asks_an_overriding_is_fast_file(watchdog_of):
    asked = []

    def refuse_all(self, file, check_watched=True):
        asked.append(Path(file).name)
        return False
    producer = watchdog_of(is_fast_file=refuse_all)
    (Path.cwd() / "a.py").write_text("x = 1\n")
    producer.dispatch(FileModifiedEvent(str(Path.cwd() / "a.py")))
    assert asked == ["a.py"]
    assert producer.event_queue.pending_events == []  # refused: nothing queued


def test_the_ide_report_asks_an_overriding_is_fast_file(watch_env):
    asked = []

    class Derived(file_watcher.IdeProducer):
        def is_fast_file(self, file, check_watched=True):
            asked.append(Path(file).name)
            return False
    rec = Recorder()
    producer = Derived(make_core(Path.cwd()), rec.hooks())
    producer.on_file_modified(Path.cwd() / "b.py")
    assert asked == ["b.py"]
    assert rec.calls == []  # not the user's code, no loaded module: ignored


@pytest.mark.parametrize("base", ["FileEventProducer", "WatchdogProducer"])
def test_an_overriding_run_handler_receives_the_classification(watch_env, base):
    handed = []

    class Derived(getattr(file_watcher, base)):
        def run_handler(self, handler):
            handed.append(handler)
            handler()
    rec = Recorder()
    producer = Derived(make_core(Path.cwd()), rec.hooks())
    try:
        path = Path.cwd() / "c.py"
        path.write_text("c = 1\n")
        producer.on_file_modified(path)
        assert len(handed) == 1
        assert rec.calls == [("not_loaded", path)]
    finally:
        producer.stop()
