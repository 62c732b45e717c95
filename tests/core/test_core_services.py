"""The Core's start-up, readiness, console output and file-event hooks."""
import re

import pytest

import quillon.tarvine.errors  # noqa: F401  (a broken import fails the suite)

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def ok(proc):
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return ANSI.sub("", proc.stdout), ANSI.sub("", proc.stderr)


def test_start_up_builds_every_service_and_registers(core_script):
    out, _ = ok(core_script("""
        from quillon.tarvine.core_access import state
        from quillon.tarvine.dummy_value import Dummy
        assert Core.lookup() is None and not Core.is_created()
        core = make_core()
        assert state.core is core and Core.lookup() is core and Core.is_created()
        assert core.instrumentation is None
        for name in ("patcher", "file_watcher", "kind_registry", "user", "source_modules", "module_registry",
                     "extensions", "ide", "quick_config", "fast_debug", "frames", "debugger", "user_db",
                     "import_watcher", "usage_endpoint"):
            getattr(core, name)
        assert type(core.import_watcher).__name__ == "ImportWatcher"
        assert __vd__.__vd_stub__ is Dummy
        assert hash(core) == hash(core) and core == core and core != make_core()
        assert Core.lookup() is not core  # a second Core replaces the first
        assert not Core.is_ready()  # the usage run is never registered offline
        print("ok")
    """))
    assert out == "ok\n"


def test_placeholders_under_test_settings(core_script):
    out, _ = ok(core_script("""
        from quillon.tarvine import runtime_config
        from quillon.tarvine.dummy_value import Dummy
        runtime_config.override(import_watcher=False, mock_debugger=True)
        core = make_core()
        assert type(core.import_watcher) is Dummy
        core.touch(); core.on_file_imported(Path("x.py"))
        assert core.debugger.is_debugging is True and core.debugger.has_breakpoint_in("f", 1, 2, "g") is False
        assert core.instrumentation is not None and core.frames.debugger is not core.debugger
        print("ok")
    """))
    assert out == "ok\n"


def test_sub_process_gets_no_import_watcher(core_script):
    out, _ = ok(core_script("""
        from quillon.tarvine.dummy_value import Dummy
        assert type(make_core().import_watcher) is Dummy
        print("ok")
    """, env={"VD_SUB_PROCESS": "1"}))
    assert out == "ok\n"


@pytest.mark.parametrize("config, env, expected", [
    ("", {}, "None"),
    ("", {"VD_VERBOSE": "1"}, "True"),
    ("    verbose = False\n", {"VD_VERBOSE": "1"}, "False"),
    ("    verbose = True\n", {"VD_VERBOSE": "0"}, "True"),
])
def test_effective_verbose_prefers_the_configuration(core_script, config, env, expected):
    files = {"quillon_config.py": "from quillon.tarvine.config import BaseConfig\n"
                                  "class Config(BaseConfig):\n    pass\n" + config}
    out, _ = ok(core_script("print(Core.effective_config.log_verbose, type(Core.config).__name__)\n",
                            env=env, files=files))
    assert out == f"{expected} Config\n"


def test_no_configuration_file_gives_the_base_class(core_script):
    out, _ = ok(core_script("print(type(Core.config).__module__, type(Core.config).__name__)\n"))
    assert out == "quillon.tarvine.config BaseConfig\n"


@pytest.mark.parametrize("count, warned", [(3, False), (0, True)])
def test_report_watched(core_script, count, warned):
    _, err = ok(core_script(f"make_core().report_watched({count})\n", env={"VD_PRINT_LOGO": "0"}))
    assert ("No files are watched.\nEditing files will have no effect!\n" in err) == warned


def test_debug_info_keeps_paths_and_secrets_out(core_script):
    # The watched path exists: a missing one is named to the user, on purpose.
    _, err = ok(core_script("os.makedirs('secret/project')\nmake_core()\n", env={
        "VD_DEBUG": "1", "QUILLONPATH": "secret/project", "VD_USER_ID": "user-1234", "VD_VERBOSE": "1"}))
    assert "Python version: " in err and "Machine: " in err and "Env:" in err
    assert "secret/project" not in err and "user-1234" not in err
    assert "'VD_DEBUG': '1'" in err


def test_verbose_output_of_actions(core_script):
    out, _ = ok(core_script("""
        core = make_core()
        core.print_if_verbose("Update function f")
        core.print_blank_if_verbose()
    """, env={"VD_VERBOSE": "1"}))
    assert out == "Update function f\n\n"
    out, _ = ok(core_script("""
        core = make_core()
        core.print_if_verbose("Update function f")
        core.print_blank_if_verbose()
    """))
    assert out == ""


def test_with_reason():
    from quillon.tarvine.core import Core
    assert Core.with_reason("failed") == "failed"
    assert Core.with_reason("failed", "") == "failed"
    assert Core.with_reason("failed", "why") == "failed\n\nReason:\nwhy\n"


RELOAD = """
from quillon.tarvine.errors import MessageError, UserError
calls = []

class Action:
    def __init__(self, name): self.name = name
    def __str__(self): return self.name
    def to_public(self): return "public " + self.name
    def rollback(self): calls.append("rollback " + self.name)

class Patcher:
    def __init__(self, fail=None): self.fail = fail
    def reload(self, path):
        calls.append("patch")
        if self.fail: raise self.fail
        return [Action("a1")]
    def rollback(self): calls.append("patcher rollback")

class Symbol:
    full_name = "app"
    def update_content_hash(self): calls.append("hash")

class Extensions:
    def __getattr__(self, name):
        return lambda *a: calls.append(name)

class Ide:
    def send_event(self, event): calls.append(type(event).__name__)

class Config:
    verbose = None
    def before_reload(self, path): calls.append("before")
    def after_reload(self, path, actions): calls.append(("after", actions))

core = make_core()
Core.config = Config()
core.extensions = Extensions()
core.ide = Ide()
path = Path("app.py").absolute()
src = core.source_modules.create(path, full_name="app")
src.loaded = True
src.symbol = Symbol()
src.symbol.path = path
core.source_modules.push(src.symbol)
"""


@pytest.mark.parametrize("failure, expected", [
    (None, ["before", "on_before_reload", "patch", ("after", ["public a1"]), "on_after_reload"]),
    ("MessageError('cannot reload this')",
     ["before", "on_before_reload", "patch", "on_error", "patcher rollback"]),
    ("RuntimeError('internal')",
     ["before", "on_before_reload", "patch", "on_error", "patcher rollback"]),
    ("UserError(exception=SyntaxError('bad'), path=path, tb=None)",
     ["before", "on_before_reload", "patch", "patcher rollback", "ClearErrors", "UserError", "hash"]),
    ("UserError(exception=NameError('n'), path=path, tb=None)",
     ["before", "on_before_reload", "patch", "patcher rollback", "UserError", "hash"]),
])
def test_reload_of_one_file(core_script, failure, expected):
    out, err = ok(core_script(RELOAD + f"""
core.patcher = Patcher({failure})
core.on_python_modified(path)
print(calls)
"""))
    assert out.splitlines()[-1] == repr(expected)
    if failure and failure.startswith("MessageError"):
        assert "\n\nReason:\ncannot reload this\n" in err


@pytest.mark.parametrize("hook, expected", [
    ("    pass\n", ["on_before_reload", "patch", "on_after_reload"]),
    ("    def after_reload(self, path, actions): calls.append(('after', actions))\n",
     ["on_before_reload", "patch", "made public a1", ("after", ["public a1"]), "on_after_reload"]),
])
def test_public_forms_are_made_only_for_an_after_reload_hook(core_script, hook, expected):
    out, err = ok(core_script(RELOAD + f"""
from quillon.tarvine.config import BaseConfig
class Counted(Action):
    def to_public(self):
        calls.append("made public " + self.name)
        return super().to_public()
class Keeps(BaseConfig):
{hook}
Core.config = Keeps()
core.patcher = Patcher()
core.patcher.reload = lambda path: calls.append("patch") or [Counted("a1")]
core.on_python_modified(path)
print(calls)
"""))
    assert out.splitlines()[-1] == repr(expected)


def test_user_error_prints_the_fix_message(core_script):
    out, _ = ok(core_script(RELOAD + """
core.patcher = Patcher(UserError(exception=NameError('n'), path=path, tb=None))
core.on_python_modified(path)
"""))
    assert out == "Oops, it seems like you made a mistake.\nFix your changes and save to reload.\n\n"


def test_keyboard_interrupt_leaves_the_reload_unhandled(core_script):
    out, _ = ok(core_script(RELOAD + """
core.patcher = Patcher(KeyboardInterrupt())
try:
    core.on_python_modified(path)
except KeyboardInterrupt:
    print("passed through", calls)
"""))
    assert out == "passed through ['before', 'on_before_reload', 'patch']\n"


def test_an_after_reload_failure_keeps_the_reload(core_script):
    out, err = ok(core_script(RELOAD + """
class Broken(Config):
    def after_reload(self, path, actions): raise ValueError("hook failed")
Core.config = Broken()
core.patcher = Patcher()
core.on_python_modified(path)
print(calls)
"""))
    assert "rollback" not in out and "on_after_reload" in out
    assert "ValueError" in ANSI.sub("", err)


def test_other_deleted_and_not_imported_files(core_script):
    out, err = ok(core_script(RELOAD + """
core.patcher = Patcher()
core.on_other_modified(Path("data.json"))
core.on_deleted(path)
core.on_not_loaded_modified(Path("new.py"))
print(calls)
"""))
    # A deletion is reported, not rolled back.
    assert out.splitlines()[-1] == "['other_file_modified']"
    assert "\n\nReason:\nFile \"" in err and "app.py\" deleted\n" in err
    assert "new.py" in out

def test_home_folder_is_private_and_log_batches_reach_the_usage_run(core_script, tmp_path):
    out, _ = ok(core_script(f"""
        import stat
        from quillon.tarvine import runtime_config, consts
        from quillon.tarvine.log_manager import log_manager
        Path({str(tmp_path / "user")!r}).mkdir()
        runtime_config.override(home_override={str(tmp_path / "user")!r}, import_watcher=False)
        core = make_core()
        print(oct(stat.S_IMODE(consts.home_dir().stat().st_mode)))
        log_manager.create("app.mod").warning("disk is full")
        # Every batch waits for the run, start-up records included; the
        # warning flushed the last one.
        events = [e for e in core.user.run.queued_events if type(e).__name__ == "LogEvent"]
        said = [r.getMessage() for e in events for r in e.log_records]
        print(said[said.index("Created Core"):][-2:], events[-1].log_records[-1].getMessage(), events[-1].timestamp.tzinfo)
    """))
    mode, batch = out.splitlines()
    # The WARNING flushes the whole buffer, start-up records included.
    assert mode == "0o700" and batch.endswith("'disk is full'] disk is full UTC")
