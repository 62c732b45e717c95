"""Operations that repeat for as long as a program runs leave nothing behind."""
from __future__ import annotations

import textwrap
import threading
import time

import pytest

from quillon.tarvine import log_manager as lm
from quillon.tarvine.errors import error_guard, user_code_guard
from tests.diagnostics.conftest import PRIVATE_LOGGING


class Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def every_handler(settings, monkeypatch, tmp_path, fake_core):
    """A manager with the buffer, the console, the user-debug console and a log
    file, whose buffer flushes into a usage run that keeps nothing."""
    from quillon.lib.environ import env

    monkeypatch.setattr(env, "debug", True)
    settings(test_type=None, log_verbose=True, log_file=str(tmp_path / "run.log"))
    hold = threading.Event()
    monkeypatch.setattr(time, "sleep", lambda seconds: hold.wait(10))
    monkeypatch.setattr(fake_core, "send_event", lambda event: None)
    manager = lm.LogManager()
    for handler in manager.py_logger.handlers:
        if hasattr(handler, "setStream"):
            handler.setStream(Discard())
    yield manager
    hold.set()
    manager.file_handler.close()


def test_a_record_through_every_handler(every_handler, no_leak):
    logger = every_handler.create("quillon.tarvine.mod")
    kinds = [type(h).__name__ for h in every_handler.py_logger.handlers]
    assert kinds == ["BufferingLogHandler", "StreamHandler", "StreamHandler", "FileHandler"]

    def op():
        logger.info("info", {"n": 1}, tags=["t"])
        logger.user_debug("shown")
        logger.warning("flushes the buffer", exc_info=True)

    # The warm-up takes the buffer's capacity to its maximum.
    no_leak(op, warmup=300, repeat=1000)


def test_a_guarded_block_that_logs_an_error(settings, capsys, no_leak, tmp_path, fake_core, monkeypatch):
    import sys

    settings(test_type=None)
    monkeypatch.setattr(fake_core, "send_event", lambda event: None)
    monkeypatch.setattr(sys, "__stderr__", Discard())  # the messages shown to the user

    def op():
        with error_guard():
            raise RuntimeError("internal")
        try:
            with user_code_guard(tmp_path / "app.py"):
                raise KeyError("user")
        except BaseException:  # noqa: B902 - the UserError the guard raises
            pass
        capsys.readouterr()

    # The warm-up fills the process-wide buffer and takes its capacity to the maximum.
    no_leak(op, warmup=600, repeat=1000)


@pytest.mark.parametrize("max_batch", [50, 20])
def test_what_the_usage_run_keeps_of_every_save_stays_bounded(settings, fake_core, monkeypatch, no_leak, max_batch):
    """The usage run that no service registers keeps being given a log batch
    and a reload event per save; it keeps one full log batch and as many
    reload events, the latest, and nothing more."""
    from quillon.tarvine import telemetry

    settings(test_type=None, max_buffer_capacity=max_batch)
    run = telemetry.NoInternetRun(usage_endpoint=None, user=None)
    monkeypatch.setattr(fake_core, "send_event", run.send_event)  # the Core's run is this one
    manager = lm.LogManager()
    logger = manager.create("quillon.tarvine.file_watcher")
    saves = iter(range(10 ** 9))

    def save():
        n = next(saves)
        logger.info(f"Handling python file modify event for mod{n}.py.", {"n": n})
        logger.info(f"Hot reloaded file mod{n}.py")
        run.send_event(telemetry.ReloadEvent(f"mod{n}.py", "mod", [f"Update f{n}"]))
        manager.flush()  # the timed flush; the buffer flushes by count as well

    for _ in range(300):
        save()
    logs = [e for e in run.queued_events if isinstance(e, telemetry.LogEvent)]
    reloads = [e for e in run.queued_events if isinstance(e, telemetry.ReloadEvent)]
    assert len(reloads) == max_batch and reloads[-1].actions == ["Update f299"]
    assert max_batch - 2 <= sum(len(e.log_records) for e in logs) <= max_batch
    assert logs[-1].log_records[-1].msg == "Hot reloaded file mod299.py"
    assert [r.msg for e in logs for r in e.log_records] == \
        [m for n in range(300 - len(logs), 300) for m in (f"Handling python file modify event for mod{n}.py.",
                                                          f"Hot reloaded file mod{n}.py")]
    no_leak(save, warmup=100, repeat=200)


def test_the_usage_run_keeps_its_newest_log_batch_whatever_its_size(settings):
    from quillon.tarvine import telemetry

    settings(max_buffer_capacity=50)
    run = telemetry.NoInternetRun(usage_endpoint=None, user=None)
    records = [PRIVATE_LOGGING.makeLogRecord({"msg": str(i)}) for i in range(120)]
    run.send_event(telemetry.LogEvent(records[:30]))
    run.send_event(telemetry.LogEvent(records))  # what waited for the Core, in one batch
    assert [len(e.log_records) for e in run.queued_events] == [120]


# --- the end of a process that imported the runtime ------------------------------

WATCHER = """
import time
from pathlib import Path
from quillon.lib.environ import env
from quillon.tarvine import file_watcher
from tests.file_watcher.conftest import make_core
root = Path.cwd().resolve()
for key in ("quillonpath", "quillonignore", "extra_watched_files"):
    setattr(env, key, "")
env.print_logo, env.merge_events_period = False, 0.0
slow = lambda path: time.sleep(0.3)
hooks = file_watcher.FileEventProducer.Hooks(python_file_modified=slow, other_file_modified=slow,
                                             not_loaded_file_modified=slow, file_deleted=slow)
"""

# Each leaves a cycle or a reference that only the runtime's own code can make
# or release; the process must end without nanobind reporting anything left.
ENDINGS = {
    "a log handler that fails": """
        from quillon.tarvine import log_manager as lm
        import logging
        class Broken(logging.Handler):
            def emit(self, record):
                raise OSError("disk gone")
        lm.log_manager.py_logger.addHandler(Broken())
        logger = lm.log_manager.create("m")
        logger.info("one")
    """,
    "a frame walk kept by the frame it starts at": """
        import sys
        from quillon.tarvine.utils.frame import iter_frames
        def walk():
            frames = iter_frames(sys._getframe(), False, False, False)
            next(frames)
            return frames
        kept = walk()
    """,
    "a module logger that keeps itself": """
        from quillon.tarvine import log_manager as lm
        logger = lm.log_manager.create("m")
        logger.me = logger
    """,
    "a bound method the collector clears before its holder lets it go": """
        import gc
        from quillon.tarvine import log_manager as lm
        logger = lm.log_manager.create("m")
        class Box:
            pass
        bound = logger.info  # tracked when made: ahead of its holder in the collector's list
        holder = Box()
        holder.bound, holder.me = bound, holder
        del bound, holder
        gc.collect()
    """,
    "an object that keeps one of its own methods": WATCHER + textwrap.dedent("""
        producer = file_watcher.FileEventProducer(make_core(root), hooks)
        producer.rebuild = producer.rebuild_globs  # as monkeypatch's undo does
    """),
    "file handlers still waiting at exit": WATCHER + textwrap.dedent("""
        producer = file_watcher.FileEventProducer(make_core(root), hooks)
        for name in ("a.py", "b.py", "c.py"):
            (root / name).write_text("x = 1\\n")
            producer.on_file_modified(root / name)
        time.sleep(0.1)
    """),
    "a Core in test mode, its watcher started and stopped": WATCHER + textwrap.dedent("""
        import sys
        from quillon.tarvine import runtime_config, log_manager as lm
        from quillon.tarvine.utils.frame import iter_frames
        from tests.core.conftest import PRELUDE
        exec(PRELUDE)
        runtime_config.override(test_type="unit")
        core = make_core()
        lm.log_manager.create("m").warning("w", exc_info=True)
        list(iter_frames(sys._getframe(), skip_runtime_frames=False))
        producer = file_watcher.ProducerFactory.create(core, hooks)
        producer.launch()
        producer.stop()
    """),
}


@pytest.mark.parametrize("body", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_process_using_the_runtime_ends_with_nothing_leaked(body, python_env, tmp_path):
    import os
    import subprocess
    import sys
    from pathlib import Path

    root = str(Path(__file__).resolve().parents[2])
    env = {**python_env, "PYTHONPATH": os.pathsep.join([python_env.get("PYTHONPATH", ""), root])}
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(body) + "\nprint('done')\n")
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0 and proc.stdout.endswith("done\n"), proc.stdout + proc.stderr
    assert "leaked" not in proc.stderr, proc.stderr
