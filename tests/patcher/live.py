"""A program running under `quillon run` whose modules a test saves with new
text, and asks for values of expressions evaluated in a live module.

The program (`app.py`) imports a module on the first question about it and
answers each question by evaluating the expression in the module's own
namespace; the test writes `ask-<n>.json` and reads `answer-<n>.txt`.
Expected values come from a fresh `python3` run of the same text, computed
by `fresh_values` in one child interpreter for many cases at once.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from contextlib import contextmanager
from typing import Dict, Iterator, List, Sequence, Tuple

from tests.settings import overrides

ANSI = re.compile(r"\x1b\[[0-9;]*m")

APP = r'''
import importlib, json, os, sys, time
from pathlib import Path

sys.path.insert(0, os.getcwd())
print("ready", flush=True)
while not os.path.exists("stop"):
    for ask in sorted(Path(".").glob("ask-*.json")):
        question = json.loads(ask.read_text())
        ask.unlink()
        try:
            module = importlib.import_module(question["module"])
            answer = repr(eval(question["expr"], vars(module)))
        except BaseException as e:
            answer = "!" + type(e).__name__ + ": " + str(e)
        tmp = Path(ask.name + ".tmp")
        tmp.write_text(answer)
        os.replace(tmp, ask.name.replace("ask-", "answer-").replace(".json", ".txt"))
    time.sleep(0.005)
'''

# Evaluates each (text, expression) pair as a fresh import of the text.
FRESH = r'''
import json, os, sys, types
cases = json.loads(sys.stdin.read())
out = []
for i, (text, expr) in enumerate(cases):
    name = "fresh_%d" % i
    module = types.ModuleType(name)
    module.__file__ = os.path.join(os.getcwd(), name + ".py")
    sys.modules[name] = module
    try:
        exec(compile(text, module.__file__, "exec"), vars(module))
        out.append(repr(eval(expr, vars(module))))
    except BaseException as e:
        out.append("!" + type(e).__name__ + ": " + str(e))
print(json.dumps(out))
'''


def dedent(text: str) -> str:
    return textwrap.dedent(text).lstrip("\n")


def fresh_values(cases: Sequence[Tuple[str, str]], cwd: Path, modules: Dict[str, str] = None) -> List[str]:
    """What python3 answers for each (text, expression), side by side with
    the live run. `modules` are files the texts may import."""
    for name, text in (modules or {}).items():
        (cwd / f"{name}.py").write_text(text)
    done = subprocess.run([sys.executable, "-c", FRESH], input=json.dumps(list(cases)), cwd=cwd,
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": str(cwd), "PYTHONDONTWRITEBYTECODE": "1"})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def fresh_value(tmp_path: Path, files: Dict[str, str], module: str, expr: str) -> str:
    """What python3 answers for `expr` in `module` of `files` ({name: text})."""
    folder = tmp_path / "fresh"
    folder.mkdir(exist_ok=True)
    return fresh_values([(files[module], expr)], folder, {n: t for n, t in files.items() if n != module})[0]


@contextmanager
def shared_program(tmp_path_factory, name: str, files: Dict[str, str] = None, first_line: str = "") -> Iterator["Live"]:
    """One running program for a module's rows, each with files of its own."""
    from tests.conftest import Project
    root = tmp_path_factory.mktemp(name)
    project = Project(root / "project")
    project.root.mkdir()
    try:
        yield Live(project, root).start(files, first_line=first_line)
    finally:
        for run in project.runs:
            run.kill()


class Live:
    """The running program, its log, and saves of its modules."""

    def __init__(self, project, tmp_path: Path):
        self.project = project
        self.log = tmp_path / "run.log"
        overrides.apply_to(project, log_file=str(self.log), sanitize=False)
        self.run = None
        self._asks = 0

    def start(self, files: Dict[str, str] = None, env: Dict[str, str] = None, first_line: str = ""):
        """`first_line` runs before the program's own lines."""
        for name, text in (files or {}).items():
            self.write(name, text)
        self.project.write("app.py", first_line + APP)
        self.run = self.project.start("run", "app.py", env={"VD_MERGE_EVENTS_PERIOD": "0.05", "VD_VERBOSE": "1",
                                                            **(env or {})})
        self.run.wait_for_output("ready")
        self.wait_log("Starting Watchdog")
        return self

    def path(self, name: str) -> Path:
        return self.project.root / name

    def write(self, name: str, text: str) -> Path:
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    def save(self, name: str, text: str, how=None) -> Path:
        """Saves `name` with `text` (in place unless `how` says otherwise), with
        a new mtime even within the file system's resolution."""
        path = self.path(name)
        before = path.stat().st_mtime_ns if path.exists() else 0
        (how or (lambda p, t: p.write_text(t)))(path, text)
        if path.stat().st_mtime_ns <= before:
            os.utime(path, ns=(before + 1_000_000, before + 1_000_000))
        return path

    def ask(self, module: str, expr: str, timeout: float = 20.0) -> str:
        self._asks += 1
        n = self._asks
        tmp = self.path(f"ask.tmp{n}")
        tmp.write_text(json.dumps({"module": module, "expr": expr}))
        os.replace(tmp, self.path(f"ask-{n:05}.json"))
        answer = self.path(f"answer-{n:05}.txt")
        deadline = time.monotonic() + timeout
        while not answer.exists():
            if time.monotonic() > deadline or self.run.proc.poll() is not None:
                raise AssertionError(f"no answer to {expr!r}\n--- stdout\n{self.run.stdout}\n--- stderr\n{self.run.stderr}")
            time.sleep(0.005)
        text = answer.read_text()
        answer.unlink()
        return text

    def wait_console(self, text, since: int = 0, timeout: float = 20.0) -> str:
        """Waits until `text` (or a match of the compiled pattern) is on
        stdout past offset `since`, colours left out: the program's pipe is
        read on a thread of its own, behind the log file and the answers."""
        found = text.search if isinstance(text, re.Pattern) else (lambda said: text in said)
        deadline = time.monotonic() + timeout
        while not found(ANSI.sub("", self.run.stdout[since:])):
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} not printed\n--- stdout\n{self.run.stdout[since:]}")
            time.sleep(0.01)
        return ANSI.sub("", self.run.stdout[since:])

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""

    def count(self, text: str) -> int:
        return self.log_text().count(text)

    def wait_log(self, text: str, count: int = 1, timeout: float = 20.0) -> str:
        deadline = time.monotonic() + timeout
        while self.count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} x{count} not logged; log:\n{self.log_text()[-5000:]}\n"
                                     f"stderr:\n{self.run.stderr[-3000:]}")
            time.sleep(0.01)
        return self.log_text()

    def reloads(self, name: str) -> int:
        return self.count(f'Hot reloaded file "{self.path(name)}"')

    def failures(self) -> int:
        said = self.run.stdout + self.run.stderr
        return said.count("Reload failed") + said.count("Oops, it seems like you made a mistake")

    def save_and_wait(self, name: str, text: str, how=None) -> None:
        """Saves and waits until the reload of that file is done."""
        done = self.reloads(name)
        self.save(name, text, how)
        self.wait_log(f'Hot reloaded file "{self.path(name)}"', done + 1)

    def save_and_fail(self, name: str, text: str, how=None) -> str:
        """Saves text whose reload fails; waits for the failure and answers
        what stderr said since the save."""
        seen, seen_out, failed = len(self.run.stderr), len(self.run.stdout), self.failures()
        self.save(name, text, how)
        deadline = time.monotonic() + 20
        while self.failures() <= failed:
            if time.monotonic() > deadline:
                raise AssertionError(f"no failure shown\n--- stderr\n{self.run.stderr}\n--- log\n{self.log_text()[-4000:]}")
            time.sleep(0.01)
        time.sleep(0.1)  # the rest of the report
        return ANSI.sub("", self.run.stderr[seen:] + self.run.stdout[seen_out:])

    def stop(self) -> Tuple[str, str]:
        (self.project.root / "stop").write_text("")
        code = self.run.wait(30)
        assert code == 0, self.run.stderr
        return ANSI.sub("", self.run.stdout), ANSI.sub("", self.run.stderr)


def kinds_present(*names: str) -> bool:
    """Whether the reload engine has these kinds (built by their own issues)."""
    try:
        import quillon.tarvine.reload_engine as engine
    except ImportError:
        return False
    return all(hasattr(engine, n) for n in names)
