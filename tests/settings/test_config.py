"""BaseConfig and a project's quillon_config.py."""
from __future__ import annotations

import importlib.util
import sys
import textwrap
from pathlib import Path
from typing import List, Optional

import pytest

import quillon.tarvine.config as config_module
from quillon.tarvine.config import BaseConfig
from quillon.tarvine.public import Action, Function, Update

CONFIG_SOURCE = '''
from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from quillon.tarvine.config import BaseConfig


@dataclass
class Seen:
    calls: list[str] = field(default_factory=list)


seen = Seen()


class Config(BaseConfig):
    verbose = True
    watched_paths = [Path("extra")]

    def on_start(self, argv: list[str]) -> None:
        seen.calls.append(f"start {argv}")

    def after_reload(self, path: Path, actions: list) -> None:
        seen.calls.append(f"after {path.name} {actions}")


@dataclass
class DataConfig(BaseConfig):
    verbose: bool = False
    watched_extensions: list[str] = field(default_factory=lambda: [".txt"])
'''


def load(path: Path, name: str):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    finally:
        del sys.modules[name]
    return module


def test_base_config_defaults_and_hooks():
    assert BaseConfig.__bases__ == (object,) and BaseConfig.__doc__ is None
    cfg = BaseConfig()
    assert (cfg.watched_paths, cfg.ignored_paths, cfg.watched_extensions, cfg.verbose) == ([], [], [], None)
    assert cfg.on_start(["app.py"]) is None
    assert cfg.before_reload(Path("a.py")) is None
    assert cfg.after_reload(Path("a.py"), []) is None
    assert BaseConfig.__annotations__ == {"watched_paths": List[Path], "ignored_paths": List[Path],
                                          "watched_extensions": List[str], "verbose": Optional[bool]}
    # The module imports Path, List, Optional and Action, and nothing else of the runtime.
    assert config_module.Action is Action
    assert sorted(k for k in vars(config_module) if not k.startswith("__")) == [
        "Action", "BaseConfig", "List", "Optional", "Path"]
    with pytest.raises(TypeError):
        BaseConfig(1)


def test_user_config_with_future_annotations_and_dataclasses(tmp_path):
    path = tmp_path / "quillon_config.py"
    path.write_text(CONFIG_SOURCE)
    mod = load(path, "quillon_config")
    cfg = mod.Config()
    assert isinstance(cfg, BaseConfig)
    assert (cfg.verbose, cfg.watched_paths, cfg.ignored_paths) == (True, [Path("extra")], [])
    rec = Update(Function(None, None, "f", "app.f", ""))
    cfg.on_start(["app.py", "-x"])
    cfg.before_reload(Path("app.py"))  # inherited: does nothing
    cfg.after_reload(Path("app.py"), [rec])
    assert mod.seen.calls == ["start ['app.py', '-x']", "after app.py [Update Function: app.f]"]
    data = mod.DataConfig()
    assert (data.verbose, data.watched_extensions, data.watched_paths) == (False, [".txt"], [])
    assert BaseConfig.watched_extensions == []


def core_present() -> bool:
    return all(importlib.util.find_spec(f"quillon.tarvine.{name}") is not None
               for name in ("core", "errors"))


@pytest.mark.skipif(not core_present(), reason="needs the Core")
def test_config_hooks_under_quillon_run(project):
    project.write("quillon_config.py", CONFIG_SOURCE + textwrap.dedent('''
        class Config(Config):
            def on_start(self, argv):
                print("on_start", argv, flush=True)
    '''))
    project.write("app.py", "import sys\nprint('app ran', sys.argv[1:])\n")
    run = project.run("run", "app.py", "one")
    assert run.code == 0, run.stderr
    assert "on_start ['app.py', 'one']" in run.stdout
    assert run.stdout.index("on_start") < run.stdout.index("app ran")


@pytest.mark.skipif(not core_present(), reason="needs the Core")
def test_failing_on_start_ends_with_status_1(project):
    from quillon.tarvine import consts

    project.write("quillon_config.py", '''
        from quillon.tarvine.config import BaseConfig

        class Config(BaseConfig):
            def on_start(self, argv):
                raise ValueError("bad start")
    ''')
    project.write("app.py", "print('app ran')\n")
    run = project.run("run", "app.py")
    assert run.code == 1
    assert "ValueError: bad start" in run.stderr
    assert consts.user_msg.config_error.as_str() in run.stderr
    assert "app ran" not in run.stdout
