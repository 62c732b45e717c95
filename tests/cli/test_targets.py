"""Run targets and the launcher's choice of target, without running a program."""
from __future__ import annotations

import json
import os
import sys
import types
from pathlib import Path

import pytest

from quillon.tarvine import cli


def test_file_target_keeps_the_word_and_the_list_itself():
    words = ["sub/app.py", "-m", "x"]
    t = cli.FileTarget(words, Path("sub/app.py"))
    assert t.argv is words and t.program_args is words
    assert t.target_module == "__main__"


def test_module_and_script_targets_put_the_file_first():
    words = ["pkg.mod", "x", "y"]
    m = cli.ModuleTarget(target_module="pkg.mod", program_args=words, path=Path("/p/pkg/mod.py"))
    assert m.argv == ["/p/pkg/mod.py", "x", "y"]
    assert m.program_args is words and words[0] == "pkg.mod"
    s = cli.ScriptTarget(program_args=["tool", "-v"], path=Path("/bin/tool"))
    assert s.argv == ["/bin/tool", "-v"] and s.target_module == "__main__"
    assert isinstance(s, cli.FileTarget)


def test_spawn_target():
    words = ["7", "9", "/work/main.py"]
    t = cli.SpawnTarget(words, path=Path("/work/main.py"), parent_handle=7, pipe_handle=9)
    assert t.argv is words and t.log_fields() == {}
    assert (t.parent_handle, t.pipe_handle) == (7, 9)


def test_base_target_cannot_run():
    t = cli.RunTarget(["x"])
    assert t.log_fields() == {}
    with pytest.raises(NotImplementedError):
        t.exec_code()


def test_log_fields_are_sanitised():
    sanitizing = pytest.importorskip("quillon.tarvine.sanitizing")
    t = cli.FileTarget(["app.py"], Path("app.py"))
    assert t.log_fields() == {"module": sanitizing.sanitizer.full_name("__main__"),
                              "path": sanitizing.sanitizer.path(Path("app.py"))}


def test_create_main_module_keeps_the_previous_main(monkeypatch):
    old, new, newer = (types.ModuleType(n) for n in ("old", "new", "newer"))
    monkeypatch.setitem(sys.modules, "__main__", old)
    monkeypatch.delitem(sys.modules, "__vd_main__", raising=False)
    t = cli.ModuleTarget(["pkg.mod"], Path("pkg/mod.py"), "pkg.mod")
    t.create_main_module(new)
    assert sys.modules["__main__"] is new and sys.modules["__vd_main__"] is old
    assert "pkg.mod" not in sys.modules
    t.create_main_module(newer)
    assert sys.modules["__vd_main__"] is new
    monkeypatch.delitem(sys.modules, "__main__")
    monkeypatch.delitem(sys.modules, "__vd_main__")
    t.create_main_module(old)
    assert "__vd_main__" not in sys.modules


def test_unset_fields_raise_attribute_error():
    launcher = cli.Launcher(command=None)
    with pytest.raises(AttributeError):
        launcher.target


# ---- the launcher's choice of target (no App is created here)

def make_command(*words):
    return cli.RunCommand(cli.Cli(), list(words))


@pytest.fixture
def tree(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("raise SystemExit('pkg ran')\n")
    (tmp_path / "pkg" / "mod.py").write_text("")
    (tmp_path / "withmain").mkdir()
    (tmp_path / "withmain" / "__init__.py").write_text("")
    (tmp_path / "withmain" / "__main__.py").write_text("")
    (tmp_path / "ns" / "inner").mkdir(parents=True)
    (tmp_path / "ns" / "__main__.py").write_text("")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    tool = bindir / "tool"
    tool.write_text("print('tool')\n")
    tool.chmod(0o755)
    (bindir / "plainfile").write_text("")
    monkeypatch.setenv("PATH", f"{tmp_path / 'empty'}:{bindir}")
    yield tmp_path
    for name in [n for n in sys.modules if n.split(".")[0] in ("pkg", "withmain", "ns")]:
        del sys.modules[name]


def launch_target(*words):
    launcher = cli.Launcher(command=make_command(*words))
    launcher.handle()
    return launcher.target


@pytest.mark.parametrize("words, kind, first, module", [
    (["-m", "pkg.mod", "a"], cli.ModuleTarget, "pkg/mod.py", "pkg.mod"),
    (["-m", "pkg"], cli.ModuleTarget, "pkg/__init__.py", "pkg"),
    (["-m", "withmain"], cli.ModuleTarget, "withmain/__main__.py", "withmain"),
    (["-m", "ns"], cli.ModuleTarget, "ns/__main__.py", "ns"),
    (["-u", "-m", "-u", "pkg.mod"], cli.ModuleTarget, "pkg/mod.py", "pkg.mod"),
    (["app.py", "-m", "b"], cli.FileTarget, "app.py", "__main__"),
    (["tool", "x"], cli.ScriptTarget, "bin/tool", "__main__"),
])
def test_launcher_builds_the_target(tree, words, kind, first, module):
    target = launch_target(*words)
    assert type(target) is kind
    assert target.target_module == module
    if kind is cli.FileTarget:
        assert target.argv == words
    else:
        assert target.argv[0] == str(tree / first)
        assert target.argv[1:] == words[words.index(target.program_args[0]) + 1:]
    # The package's own code has not run.
    assert "pkg" not in sys.modules


def test_script_by_absolute_path(tree):
    target = launch_target(str(tree / "bin" / "tool"), "a")
    assert type(target) is cli.ScriptTarget and target.argv == [str(tree / "bin" / "tool"), "a"]


@pytest.mark.parametrize("name", ["plainfile", "missing", "empty"])
def test_no_console_script(tree, name):
    assert cli.Launcher(command=make_command(name)).script_target([name], name) is None


def test_unbuffered_flag(tree, monkeypatch):
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)
    launch_target("app.py")
    assert "PYTHONUNBUFFERED" not in os.environ
    launch_target("-u", "app.py")
    assert os.environ["PYTHONUNBUFFERED"] == "1"


def test_spawn_target_runs_the_parent_main_then_the_task(child, tmp_path):
    """The parent's main file runs as __mp_main__ through the Core's source
    modules, then multiprocessing's own child entry takes over."""
    pytest.importorskip("quillon.tarvine.core_access")
    main = tmp_path / "main.py"
    main.write_text("")
    done = child(f"""
        import json, sys, types
        import multiprocessing.spawn
        from pathlib import Path
        from quillon.tarvine.builtin_hooks import InjectedNames, injected
        from quillon.tarvine import cli
        calls = []
        class Source:
            def load(self): calls.append("load")
            def compile_source(self): calls.append("compile")
            def exec_code(self, module):
                calls.append(["exec", module.__name__, module.__file__,
                              sys.modules["__main__"] is module, sys.modules["__mp_main__"] is module])
            def process(self): calls.append("process")
        class Registry:
            def create(self, path, full_name):
                calls.append(["create", str(path), full_name])
                return Source()
        injected.define(InjectedNames.CORE, types.SimpleNamespace(source_modules=Registry()))
        multiprocessing.spawn.spawn_main = lambda *a: calls.append(["spawn_main", list(a), list(sys.argv)])
        sys.modules.pop("__vd_main__", None)
        sys.argv = ["prog", "7", "9", "main.py"]
        cli.SpawnTarget(["7", "9", "main.py"], path=Path("main.py"), parent_handle=7, pipe_handle=9).exec_code()
        calls.append("__vd_main__" in sys.modules)
        print(json.dumps(calls))
    """, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == [
        ["create", str(main), "__mp_main__"], "load", "compile",
        ["exec", "__mp_main__", str(main), True, True], "process",
        ["spawn_main", [9, None, 7], ["prog", "--multiprocessing-fork"]],
        False,
    ]
