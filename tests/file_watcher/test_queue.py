"""The event queue and the classification, driven with real watchdog events."""
from __future__ import annotations

import collections
import gc
import os
import threading
import time
from pathlib import Path

import pytest
from watchdog.events import FileCreatedEvent, FileDeletedEvent, FileModifiedEvent, FileMovedEvent

from quillon.tarvine import file_watcher
from tests.file_watcher.conftest import FakeSymbol, Recorder


@pytest.fixture
def queue_of(producer_of, watch_env):
    watch_env(merge_events_period=0.05)

    def build(cls=None, loaded=()):
        producer, rec = producer_of(cls=cls)
        for path in loaded:
            producer.source_modules.module_objects[path] = FakeSymbol(path)
        return file_watcher.EventQueue(producer), producer, rec
    return build


def write(name: str, text: str = "x = 1\n") -> Path:
    path = Path.cwd() / name
    path.write_text(text)
    return path


def settle(queue, timeout=5.0):
    deadline = time.monotonic() + timeout
    while queue.pending_events:
        assert time.monotonic() < deadline, "queue did not drain"
        time.sleep(0.01)
    time.sleep(0.1)  # the pass that took them dispatches


def test_events_of_one_file_merge_into_one_dispatch(queue_of):
    queue, _, rec = queue_of()
    a = write("a.py")
    for _ in range(3):
        queue.enqueue(FileModifiedEvent(str(a)))
    assert [type(e) for e in queue.pending_events] == [FileModifiedEvent] * 3
    settle(queue)
    assert rec.wait_for(1) == [("not_loaded", a)]
    time.sleep(0.1)
    assert len(rec.calls) == 1


@pytest.mark.parametrize("count", [2, 3, 20])
def test_every_file_of_a_burst_is_dispatched_in_order(queue_of, count):
    queue, _, rec = queue_of()
    paths = [write(f"m{i:02}.py") for i in range(count)]
    for p in paths:
        queue.enqueue(FileModifiedEvent(str(p)))
    assert rec.wait_for(count) == [("not_loaded", p) for p in paths]


@pytest.mark.parametrize("style", ["atomic", "safe_write", "rename_away"])
def test_editor_saves_are_modifications_never_deletions(queue_of, style):
    a = write("a.py", "old = 1\n")
    queue, _, rec = queue_of(loaded=[a])
    tmp, old = Path.cwd() / ".a.py.tmp9", Path.cwd() / "a.py~"
    if style == "atomic":
        tmp.write_text("new = 1\n")
        os.replace(tmp, a)
        events = [FileMovedEvent(str(tmp), str(a))]
    elif style == "safe_write":
        os.replace(a, old)
        queue.enqueue(FileMovedEvent(str(a), str(old)))
        tmp.write_text("new = 1\n")
        os.replace(tmp, a)
        old.unlink()
        events = [FileMovedEvent(str(tmp), str(a)), FileDeletedEvent(str(old))]
    else:
        os.replace(a, old)
        queue.enqueue(FileMovedEvent(str(a), str(old)))
        a.write_text("new = 1\n")
        events = [FileCreatedEvent(str(a)), FileModifiedEvent(str(a))]
    for e in events:
        queue.enqueue(e)
    assert rec.wait_for(1) == [("python", a)]
    time.sleep(0.15)
    assert rec.calls == [("python", a)]


def test_a_pass_between_the_renames_is_not_a_deletion(queue_of):
    a = write("a.py", "old = 1\n")
    queue, _, rec = queue_of(loaded=[a])
    old = Path.cwd() / "a.py___jb_old___"
    os.replace(a, old)
    queue.enqueue(FileMovedEvent(str(a), str(old)))
    settle(queue)  # dispatched as deleted: the file is away
    a.write_text("new = 1\n")  # ... and back before the handler looked
    rec.wait_for(1)
    assert rec.calls[0][0] in ("deleted", "python")
    # With the file back the delete road turns into the modify road.
    b = write("b.py", "old\n")
    queue2, producer, rec2 = queue_of(loaded=[b])
    gate = threading.Lock()
    gate.acquire()
    producer.run_handler(gate.acquire)  # hold the handler thread
    producer.on_file_deleted(b)
    b.write_text("new\n")
    gate.release()
    assert rec2.wait_for(1) == [("python", b)]


@pytest.mark.parametrize("loaded, expected", [(True, [("deleted",)]), (False, [])])
def test_modified_then_deleted(queue_of, loaded, expected):
    a = write("a.py")
    queue, _, rec = queue_of(loaded=[a] if loaded else [])
    queue.enqueue(FileModifiedEvent(str(a)))
    a.unlink()
    queue.enqueue(FileDeletedEvent(str(a)))
    settle(queue)
    time.sleep(0.1)
    assert [c[:1] for c in rec.calls] == expected


def test_an_event_during_dispatch_is_dispatched(queue_of):
    b = write("b.py")

    class Chaining(file_watcher.FileEventProducer):
        fired = False

        def on_file_modified(self, path):
            super().on_file_modified(path)
            if not Chaining.fired:
                Chaining.fired = True
                self.queue.enqueue(FileModifiedEvent(str(b)))

    queue, producer, rec = queue_of(cls=Chaining)
    producer.queue = queue
    a = write("a.py")
    queue.enqueue(FileModifiedEvent(str(a)))
    assert rec.wait_for(2) == [("not_loaded", a), ("not_loaded", b)]


def test_a_negative_period_still_dispatches(queue_of, watch_env):
    queue, _, rec = queue_of()
    watch_env(merge_events_period=-1.0)
    a = write("a.py")
    queue.enqueue(FileModifiedEvent(str(a)))
    assert rec.wait_for(1) == [("not_loaded", a)]


def test_shutdown_and_dispatch_faces(queue_of):
    queue, _, rec = queue_of()
    with pytest.raises(AssertionError):
        queue.shutdown()
    queue.enqueue(FileModifiedEvent(str(write("z.py"))))
    thread = queue.processor_thread
    assert thread.name == "quillon-queue-processor" and thread.daemon
    rec.wait_for(1)
    queue.shutdown()
    assert not thread.is_alive() and queue.processor_thread is None
    rec.calls.clear()
    a = write("a.py")
    assert queue.dispatch_modified([FileMovedEvent(str(a), str(a) + "~")]) is False  # only left
    assert queue.dispatch_deleted([FileModifiedEvent(str(a))]) is False
    # Moved in from where no watch reaches, a file shows only as its creation.
    assert queue.dispatch_modified([FileCreatedEvent(str(a))]) is True
    assert rec.wait_for(1) == [("not_loaded", a)]


@pytest.mark.parametrize("name, loaded, change, expected", [
    ("a.py", False, True, "not_loaded"),
    ("a.PY", False, True, "other"),
    ("data.json", False, True, "other"),
    ("a.py", True, True, "python"),
    ("a.py", True, False, None),
])
def test_modify_classification(producer_of, name, loaded, change, expected):
    producer, rec = producer_of()
    path = write(name, "one\n")
    if loaded:
        producer.source_modules.module_objects[path] = FakeSymbol(path)
    if change:
        path.write_text("two\n")
    producer.on_file_modified(path)
    producer.on_file_modified(Path.cwd() / "gone.py")  # vanished: nothing
    marker = write("marker.json")
    producer.on_file_modified(marker)
    calls = rec.wait_for(1 + (expected is not None))
    assert calls == ([(expected, path)] if expected else []) + [("other", marker)]


def test_workers_end_with_their_owner(queue_of):
    queue, producer, rec = queue_of()
    queue.enqueue(FileModifiedEvent(str(write("a.py"))))
    rec.wait_for(1)
    threads = [queue.processor_thread,
               next(t for t in threading.enumerate() if t.name == "quillon-event-handler")]
    del queue, producer
    gc.collect()
    for t in threads:
        t.join(2)
        assert not t.is_alive()


def test_a_failing_hook_does_not_stop_later_handlers(producer_of):
    rec = Recorder()
    seen = []

    def boom(path):
        seen.append(path)
        raise ValueError("hook failed")
    producer, _ = producer_of(recorder=rec)
    producer.hooks.not_loaded_file_modified = boom
    a, b = write("a.py"), write("b.txt")
    producer.on_file_modified(a)
    producer.on_file_modified(b)
    assert rec.wait_for(1) == [("other", b)] and seen == [a]


def _threads():
    # The log's one-shot timed flush comes and goes with the records of
    # earlier tests too: it is no thread of the queue's.
    return {t for t in threading.enumerate() if t.name != "quillon-internal"}


def _census():
    gc.collect()
    kinds = collections.Counter(type(o).__name__ for o in gc.get_objects())
    return kinds, _threads(), len(os.listdir("/proc/self/fd"))


def test_soak_of_a_thousand_saves(queue_of, watch_env):
    a = write("a.py", "v = 0\n")
    queue, producer, rec = queue_of(loaded=[a])
    watch_env(merge_events_period=0.0)
    symbol = producer.source_modules.module_objects[a]

    def burst(n):
        for i in range(n):
            a.write_text(f"v = {i + 1}\n")
            queue.enqueue(FileModifiedEvent(str(a)))
            queue.enqueue(FileModifiedEvent(str(Path.cwd() / "gone.py")))
            rec.wait_for(1)
            assert rec.calls == [("python", a)]
            rec.calls.clear()
            symbol.update_content_hash()
        settle(queue)

    base_threads = _threads()
    burst(200)  # past the log buffer's bound, which holds the latest records
    kinds0, threads0, fds0 = _census()
    burst(1000)
    kinds1, threads1, fds1 = _census()
    grown = {k: kinds1[k] - kinds0[k] for k in kinds1 if kinds1[k] - kinds0[k] > 50}  # a leak per save shows 1000
    assert grown == {}
    # The two workers stay; a thread of an earlier test may end meanwhile.
    assert threads1 - base_threads == threads0 - base_threads and len(threads0 - base_threads) <= 2
    assert fds1 <= fds0


def test_the_ide_producer_classifies_only_the_users_files(producer_of, monkeypatch, tmp_path):
    from quillon.lib.environ import env
    from quillon.tarvine.source_cache import source_cache
    monkeypatch.setattr(env.ide, "type", "vscode")
    ide_cls = type(file_watcher.ProducerFactory.create(core=__import__("tests.file_watcher.conftest", fromlist=["x"])
                                                       .make_core(Path.cwd()), hooks=None))
    producer, rec = producer_of(cls=ide_cls)
    a = write("a.py", "old\n")
    producer.source_modules.module_objects[a] = FakeSymbol(a)
    source_cache.store(a, "sent by the IDE\n")  # what "ReloadFile" does first
    outside = tmp_path / "elsewhere.txt"
    outside.write_text("")
    producer.on_file_modified(outside)
    producer.on_file_modified(a)
    assert rec.wait_for(1) == [("python", a)]
    assert a.read_text() == "old\n"
    producer.launch()
    producer.stop()


EXIT_SCRIPT = """
import atexit, os, sys, threading, time
from pathlib import Path
sys.path.insert(0, {root!r})
# Registered first, so it runs after the watcher's own exit hook.
atexit.register(lambda: print("left:", sorted(t.name for t in threading.enumerate()
                                               if t.name in ("quillon-event-handler", "quillon-queue-processor")), flush=True))
from quillon.lib.environ import env
env.merge_events_period = {period}
from quillon.tarvine import file_watcher
from watchdog.events import FileModifiedEvent
from tests.file_watcher.conftest import make_core, Recorder
rec = Recorder()
producer = file_watcher.FileEventProducer(make_core(Path.cwd()), rec.hooks())
queue = file_watcher.EventQueue(producer)
Path("a.py").write_text("x")
queue.enqueue(FileModifiedEvent(str(Path.cwd() / "a.py")))
{after}
"""


@pytest.mark.parametrize("period, after", [
    (0.0, "rec.wait_for(1)"),          # both threads idle
    (600.0, "time.sleep(0.1)"),        # inside a merge wait longer than the run's timeout
])
def test_the_watchers_threads_end_before_the_interpreter(tmp_path, python_env, period, after):
    import subprocess
    import sys
    script = tmp_path / "script.py"
    script.write_text(EXIT_SCRIPT.format(root=str(Path(__file__).parents[2]), period=period, after=after))
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=python_env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "left: []" in proc.stdout
