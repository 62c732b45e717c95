"""The package frame: entry points, the module map and import-time behaviour."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MODULE_MAP = Path(__file__).resolve().parent.parent / "src" / "modules.def"
ROWS = re.findall(r'^QUILLON_MODULE\((\w+), *(\w+), *"([^"]+)", *"([^"]+)", *(\w+)\)',
                  MODULE_MAP.read_text(), re.M)
MODULES = [name for _, _, name, _, _ in ROWS]

HELP_TEXT = """\
INFO
  version      1.5.1

COMMANDS
  help/-h      Shows this help
  run          Runs a python file. Add -m to run a module.
   examples:
               quillon run my_script.py
               quillon run -m my_module
"""

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def visible(text: str) -> str:
    return ANSI.sub("", text)


def python(code: str, env, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("word", ["help", "-h", "--help"])
def test_help_listing(project, word):
    run = project.run(word)
    assert run.code == 0, run.stderr
    assert visible(run.stdout) == HELP_TEXT
    assert run.stderr == ""


def test_console_script_runs_help(project, python_env):
    script = shutil.which("quillon", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("the package is not installed with its console script")
    done = subprocess.run([script, "help"], cwd=project.root, env=python_env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert visible(done.stdout) == HELP_TEXT


def test_help_never_runs_the_user_configuration(project):
    project.write("quillon_config.py", """
        open("configured", "w").close()
    """)
    assert project.run("help").code == 0
    assert not (project.root / "configured").exists()


def test_map_rows_are_unique():
    assert len(MODULES) == len(set(MODULES))
    assert len({(d, i) for d, i, *_ in ROWS}) == len(ROWS)
    for _, _, _, source, _ in ROWS:
        assert (MODULE_MAP.parent / source).is_file(), source


@pytest.mark.parametrize("name", MODULES)
def test_every_module_imports_alone(name, python_env, tmp_path):
    done = python(f"import importlib, sys; m = importlib.import_module({name!r}); "
                  f"assert sys.modules[{name!r}] is m; print(type(m).__name__)",
                  python_env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "module"


def test_packages_have_a_path_and_modules_do_not(python_env, tmp_path):
    code = "import importlib\n"
    for deliverable, _, name, _, kind in ROWS:
        has_path = kind in ("ROOT", "PACKAGE")
        code += f"assert hasattr(importlib.import_module({name!r}), '__path__') is {has_path}, {name!r}\n"
    done = python(code, python_env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_importing_both_extensions_runs_no_user_code(project, python_env):
    project.write("quillon_config.py", 'open("configured", "w").close()\n')
    done = python("import quillon.tarvine, quillon.fast, sys; "
                  "print(callable(quillon.tarvine.start)); "
                  "print('quillon.tarvine.core' in sys.modules)",
                  python_env, cwd=project.root)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "False"]
    assert not (project.root / "configured").exists()


def test_version_flags_and_markers(python_env, tmp_path):
    done = python(
        "import quillon.tarvine as t, quillon.tarvine.__version__ as v, quillon.tarvine.flags as f\n"
        "assert v.version == '1.5.1'\n"
        "assert [k for k in vars(v) if not k.startswith('__')] == ['version']\n"
        "assert not hasattr(v, '__QUILLON__')\n"
        "assert f.dev_flag is False and f.__QUILLON__ is True and t.__QUILLON__ is True\n",
        python_env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_import_all_runs_its_imports_once(python_env, tmp_path):
    done = python(
        "import sys, importlib\n"
        "a = importlib.import_module('quillon.tarvine.import_all')\n"
        "loaded = set(sys.modules)\n"
        "b = importlib.import_module('quillon.tarvine.import_all')\n"
        "assert a is b and set(sys.modules) == loaded\n"
        "assert a.version == '1.5.1' and a.start is importlib.import_module('quillon.tarvine').start\n",
        python_env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_unknown_submodule_is_not_found(python_env, tmp_path):
    done = python("import quillon.tarvine.no_such_module", python_env, cwd=tmp_path)
    assert "ModuleNotFoundError" in done.stderr
