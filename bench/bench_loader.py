"""The instrumenting loader: the import function on every executed import
statement, and a project of 200 modules of 50 definitions each imported
under `quillon run` against python3 — with a warm cache against warm .pyc
files, and cold against no .pyc files; the import phase as the program times
it, and the whole process (with its peak RSS).

Beside them, the floor the runtime's own steps set: python3 importing the
same project through a loader that does only what those steps force on
every module — read the text and hash it (the cache is checked against the
file's text), and then either read two cache files (the symbol tree's and
the code's) and load the code, or parse the text into a Python syntax tree
(the analysers read it), compile that tree, and write both files (the tree
pickled, the code marshalled). What the runtime spends above that floor is
its own share."""
from __future__ import annotations

import builtins
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench.harness import ROOT, Case, Command, Timed, quillon_env

PY = sys.executable
MODULES, DEFINITIONS = 200, 50


def module_text(index: int, cells: bool = False) -> str:
    """A module of the project; with `cells`, each method written with the
    never-run `super()` the runtime's super-call pass adds to it, so that
    python3 gives it the same class cell and closure."""
    lines = [f'"""Module {index}."""', "import os", ""]
    for d in range(DEFINITIONS):
        if d % 2:
            lines += [f"class C{d}:", f"    value = {d}", "    def method(self, x):",
                      *(["        if False:", "            super()"] if cells else []),
                      f"        return x + self.value + {index}", ""]
        else:
            lines += [f"def f{d}(x, y={d}):", "    return x * y", ""]
    return "\n".join(lines) + "\n"


MAIN = """
import sys, time
start = time.perf_counter()
import project
took = time.perf_counter() - start
sys.stderr.write("IMPORT %r\\n" % took)
"""


# The forced steps alone, as a loader put before python3's own: the main
# program of the floor side.
FLOOR = """
import ast, hashlib, marshal, os, pickle, sys
from importlib.machinery import SOURCE_SUFFIXES, FileFinder, SourceFileLoader
CACHE = sys.argv[1]


class Floor(SourceFileLoader):
    def get_code(self, fullname):
        path = self.get_filename(fullname)
        data = self.get_data(path)
        digest = hashlib.md5(data).digest()
        name = hashlib.md5(path.encode()).hexdigest()
        trees, codes = os.path.join(CACHE, name + ".tree"), os.path.join(CACHE, name + ".code")
        try:
            with open(trees, "rb") as f:
                if f.read(16) == digest:
                    with open(codes, "rb") as c:
                        return marshal.loads(c.read())
        except OSError:
            pass
        tree = ast.parse(data, path)
        code = compile(tree, path, "exec", dont_inherit=True)
        os.makedirs(CACHE, exist_ok=True)
        with open(codes, "wb") as f:
            f.write(marshal.dumps(code))
        with open(trees, "wb") as f:
            f.write(digest + pickle.dumps(tree, pickle.HIGHEST_PROTOCOL))
        return code


sys.path_hooks.insert(0, FileFinder.path_hook((Floor, SOURCE_SUFFIXES)))
sys.path_importer_cache.clear()
"""


def make_project(root: Path, cells: bool = False) -> Path:
    package = root / "project"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("".join(f"from . import m{i:03d}\n" for i in range(MODULES)))
    for i in range(MODULES):
        (package / f"m{i:03d}.py").write_text(module_text(i, cells))
    (root / "main.py").write_text(MAIN)
    (root / "floor.py").write_text(FLOOR + MAIN)
    return root


# The same project imported module by module from the main script, in the
# two forms an import of a package's module takes (the package's own init
# empty): `from project import m000` and `import project.m000`. The main
# script's last statement prints time.monotonic_ns(), for the exit.
FORMS = {"from": "from project import m{:03d}\n", "dotted": "import project.m{:03d}\n"}


def form_main(form: str) -> str:
    imports = "".join(FORMS[form].format(i) for i in range(MODULES))
    return ("import sys, time\nstart = time.perf_counter()\n" + imports +
            'sys.stderr.write("IMPORT %r\\n" % (time.perf_counter() - start))\nprint(time.monotonic_ns())\n')


def make_form_project(root: Path, form: str) -> Path:
    package = root / "project"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    for i in range(MODULES):
        (package / f"m{i:03d}.py").write_text(module_text(i))
    (root / "main.py").write_text(form_main(form))
    return root


WORK = Path(tempfile.gettempdir()) / f"quillon-bench-loader-{os.getpid()}"
WITH_PYC = WORK / "with_pyc"
NO_PYC = WORK / "no_pyc"
# The project as the super-call pass leaves it, for python3: what the cells
# it gives every method cost python3 itself.
WITH_CELLS = WORK / "with_cells"
QUILLON_HOME = WORK / "home"
FORM_PROJECTS = {form: WORK / f"form_{form}" for form in FORMS}
FORM_HOMES = {form: WORK / f"home_{form}" for form in FORMS}

_base_env = {k: v for k, v in os.environ.items() if not k.startswith("VD_") and k != "PYTHONDONTWRITEBYTECODE"}
_quillon_env = quillon_env({**_base_env, "HOME": str(QUILLON_HOME)})
_plain_env = dict(_base_env)
_form_envs = {form: quillon_env({**_base_env, "HOME": str(home)}) for form, home in FORM_HOMES.items()}

PLAIN_WARM = [PY, "main.py"]
PLAIN_COLD = [PY, "-B", "main.py"]
QUILLON = [PY, "-m", "quillon", "run", "main.py"]
FLOOR_CACHE = WORK / "floor"
FLOORED = [PY, "-B", "floor.py", str(FLOOR_CACHE)]


def cache_folder() -> Path:
    return QUILLON_HOME / ".quillon"


def drop_cache() -> None:
    shutil.rmtree(cache_folder(), ignore_errors=True)


def drop_pyc() -> None:
    shutil.rmtree(NO_PYC / "project" / "__pycache__", ignore_errors=True)


def drop_floor() -> None:
    shutil.rmtree(FLOOR_CACHE, ignore_errors=True)


CELLS = "python3 + cells"


def above_floor(result) -> str:
    """The runtime's time against the floor's, from a case's medians."""
    line = (f"floor (forced steps) / python3 x{result['floor'] / result[_base_of(result)]:.2f}; "
            f"quillon / floor x{result['quillon'] / result['floor']:.2f}; "
            f"quillon above the floor: {(result['quillon'] - result['floor']) * 1e3:.1f} ms")
    if CELLS in result:
        line += (f"; python3 with the super-call pass's class cells / python3 "
                 f"x{result[CELLS] / result[_base_of(result)]:.2f}, quillon / that x{result['quillon'] / result[CELLS]:.2f}")
    return line


def _base_of(result) -> str:
    return next(name for name in result if name not in ("quillon", "floor", CELLS))


def import_phase(cmd, cwd: Path, env, before=None) -> float:
    prepared()
    if before:
        before()
    done = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    line = next(l for l in done.stderr.splitlines() if l.startswith("IMPORT "))
    return float(line.split()[1])


def whole(cmd, cwd: Path, env, before=None) -> Command:
    """A whole process with its peak RSS, after a clean-up before each run."""
    def prepare():
        prepared()
        if before:
            before()
    return Command(cmd, before=prepare, cwd=str(cwd), env=env)


_ready = False


def prepared() -> None:
    """Makes the two projects and fills the .pyc files and the runtime's
    cache once, when a case of this file first runs."""
    global _ready
    if _ready:
        return
    shutil.rmtree(WORK, ignore_errors=True)
    make_project(WITH_PYC)
    make_project(NO_PYC)
    make_project(WITH_CELLS, cells=True)
    QUILLON_HOME.mkdir(parents=True)
    subprocess.run(PLAIN_WARM, cwd=WITH_PYC, env=_plain_env, check=True, capture_output=True)
    subprocess.run(PLAIN_WARM, cwd=WITH_CELLS, env=_plain_env, check=True, capture_output=True)
    subprocess.run(QUILLON, cwd=WITH_PYC, env=_quillon_env, check=True, capture_output=True)
    subprocess.run(FLOORED, cwd=WITH_PYC, env=_plain_env, check=True, capture_output=True)
    for form, root in FORM_PROJECTS.items():
        make_form_project(root, form)
        FORM_HOMES[form].mkdir(parents=True)
        subprocess.run(QUILLON, cwd=root, env=_form_envs[form], check=True, capture_output=True)
    _ready = True


def drop_form_cache(form: str):
    return lambda: shutil.rmtree(FORM_HOMES[form] / ".quillon", ignore_errors=True)


def drop_form_pyc(form: str):
    return lambda: shutil.rmtree(FORM_PROJECTS[form] / "project" / "__pycache__", ignore_errors=True)


def form_exit(form: str, before=None) -> Timed:
    """From the main script's last statement to the end of its process
    under quillon run (the clock the script printed, read again as the
    child's wait returns): the runtime's work after the program, the
    interpreter's finalization and the process teardown."""
    def measure() -> float:
        prepared()
        if before:
            before()
        with tempfile.TemporaryFile("w+") as out:
            proc = subprocess.Popen(QUILLON, cwd=FORM_PROJECTS[form], env=_form_envs[form], stdout=out,
                                    stderr=subprocess.PIPE)
            err = proc.stderr.read()
            _, status, _ = os.wait4(proc.pid, 0)
            ended = time.monotonic_ns()
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError(err.decode(errors="replace")[-2000:])
            out.seek(0)
            return (ended - int(out.read().split()[-1])) / 1e9
    return Timed(measure)


def form_ratios(result) -> str:
    """Each form's whole process against python3 -B's, from the medians."""
    return (f"from: quillon / python3 -B x{result['quillon'] / result['python3 -B']:.2f}; "
            f"dotted: quillon / python3 -B x{result['quillon, dotted'] / result['python3 -B, dotted']:.2f}")


# ---- both forms, paired round by round, and by instruction counts
#
#   python3 -m bench.bench_loader forms [rounds] [--instructions]   (from the tree's root)
#
# Each round runs, for each form, a cold quillon run and python3 -B back to
# back; the ratio of each pair is a sample, so a load that changes between
# rounds moves both sides of it. With --instructions, callgrind counts the
# instructions of one run of each side (all threads), split at the main
# script's last statement (its time.monotonic_ns()), which gives the exit
# of a cold and of a warm run as well.

def _instructions(cmd, cwd: Path, env) -> list:
    """Instructions of the parts of one run under callgrind: before the main
    script's last statement, and after it (one part when it never ran)."""
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run(["valgrind", "--tool=callgrind", "--dump-after=time_monotonic_ns",
                               f"--callgrind-out-file={out}/cg.out", *cmd], cwd=cwd, env=env,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(done.stderr[-2000:])
        parts = sorted(Path(out).glob("cg.out*"), key=lambda p: (p.name != "cg.out.1", p.name))
        counts = []
        for part in parts:
            line = next(l for l in part.read_text(errors="replace").splitlines() if l.startswith("summary:"))
            counts.append(int(line.split()[1]))
        return counts


def paired_forms(rounds: int, instructions: bool) -> None:
    from bench.harness import _run_command_rss
    import statistics
    prepared()
    for form, statement in (("from", "from project import m000"), ("dotted", "import project.m000")):
        root = FORM_PROJECTS[form]
        ratios, cpu_ratios, rss_ratios, q_ms, p_ms = [], [], [], [], []

        def run(cmd, env):
            # The CPU time (user and system, all threads) beside the wall
            # time: what a loaded machine adds by waiting shows as the gap.
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            seconds, rss = _run_command_rss(cmd, str(root), env)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            return seconds, cpu, rss

        for _ in range(rounds):
            drop_form_cache(form)()
            q, q_cpu, q_rss = run(QUILLON, _form_envs[form])
            drop_form_pyc(form)()
            p, p_cpu, p_rss = run(PLAIN_COLD, _plain_env)
            ratios.append(q / p)
            cpu_ratios.append(q_cpu / p_cpu)
            rss_ratios.append(q_rss / p_rss)
            q_ms.append(q * 1e3)
            p_ms.append(p * 1e3)
        print(f"\n`{statement}` x{MODULES}, cold whole process, {rounds} paired rounds")
        print(f"  quillon {statistics.median(q_ms):8.1f} ms   python3 -B {statistics.median(p_ms):8.1f} ms")
        print(f"  quillon / python3 -B: median x{statistics.median(ratios):.2f} "
              f"(x{min(ratios):.2f} to x{max(ratios):.2f}); by CPU time x{statistics.median(cpu_ratios):.2f} "
              f"(x{min(cpu_ratios):.2f} to x{max(cpu_ratios):.2f})   peak RSS x{statistics.median(rss_ratios):.2f}")
        if not instructions:
            continue
        drop_form_cache(form)()
        cold = _instructions(QUILLON, root, _form_envs[form])
        warm = _instructions(QUILLON, root, _form_envs[form])
        drop_form_pyc(form)()
        plain = _instructions(PLAIN_COLD, root, _plain_env)
        print(f"  instructions: quillon cold {sum(cold) / 1e9:.3f} G, python3 -B {sum(plain) / 1e9:.3f} G, "
              f"x{sum(cold) / sum(plain):.2f}")
        if len(cold) == 2 and len(warm) == 2:
            print(f"  exit by instructions: cold {cold[1] / 1e6:.1f} M, warm {warm[1] / 1e6:.1f} M, "
                  f"x{cold[1] / warm[1]:.2f}")


# ---- the import function

def _import_loop(count: int):
    return compile("for _ in range(%d):\n    import json\n" % count, "<bench>", "exec")


_LOOP = _import_loop(1000)


def _plain_imports():
    exec(_LOOP, {})


_core = None


def _with_a_core():
    # A Core is registered, as under `quillon run`, so that every import is
    # told to it; the extension object is the outside package's own.
    from quillon.tarvine.core import Core

    class Target:
        argv = ["bench"]

        def log_fields(self):
            return {}

        def exec_code(self):
            pass

    prepared()
    return Core(Path(WITH_PYC).absolute(), Target())


def _hooked_imports():
    global _core
    from quillon.fast import import_hooks
    if _core is None:
        _core = _with_a_core()
    saved = builtins.__import__
    builtins.__import__ = import_hooks.hooked_import
    try:
        exec(_LOOP, {})
    finally:
        builtins.__import__ = saved


CASES = [
    Case("1000 executed `import json` statements: hooked_import against the interpreter's import",
         quillon=_hooked_imports, baseline=_plain_imports, repeat=30),
    Case("200 modules x 50 definitions, import phase: warm cache against warm .pyc",
         quillon=Timed(lambda: import_phase(QUILLON, WITH_PYC, _quillon_env)),
         baseline=Timed(lambda: import_phase(PLAIN_WARM, WITH_PYC, _plain_env)),
         peers={"floor": Timed(lambda: import_phase(FLOORED, WITH_PYC, _plain_env)),
                CELLS: Timed(lambda: import_phase(PLAIN_WARM, WITH_CELLS, _plain_env))},
         baseline_name="python3 (.pyc)", repeat=10, summary=above_floor),
    Case("200 modules x 50 definitions, import phase: cold against no .pyc",
         quillon=Timed(lambda: import_phase(QUILLON, NO_PYC, _quillon_env, before=drop_cache)),
         baseline=Timed(lambda: import_phase(PLAIN_COLD, NO_PYC, _plain_env, before=drop_pyc)),
         peers={"floor": Timed(lambda: import_phase(FLOORED, NO_PYC, _plain_env, before=drop_floor))},
         baseline_name="python3 -B", repeat=10, summary=above_floor),
    Case("200 modules x 50 definitions, whole process: warm cache against warm .pyc",
         quillon=whole(QUILLON, WITH_PYC, _quillon_env),
         baseline=whole(PLAIN_WARM, WITH_PYC, _plain_env),
         peers={"floor": whole(FLOORED, WITH_PYC, _plain_env)},
         baseline_name="python3 (.pyc)", repeat=10, summary=above_floor),
    Case("200 modules x 50 definitions, whole process: cold against no .pyc",
         quillon=whole(QUILLON, NO_PYC, _quillon_env, drop_cache),
         baseline=whole(PLAIN_COLD, NO_PYC, _plain_env, drop_pyc),
         peers={"floor": whole(FLOORED, NO_PYC, _plain_env, drop_floor)},
         baseline_name="python3 -B", repeat=10, summary=above_floor),
    # Both forms in one case, their runs interleaved round by round, so
    # that python3 -B is measured beside each form under the same load.
    Case("200 modules x 50 definitions, each imported by the main script as `from project import m000` "
         "and as `import project.m000`, whole process: cold against no .pyc",
         quillon=whole(QUILLON, FORM_PROJECTS["from"], _form_envs["from"], drop_form_cache("from")),
         baseline=whole(PLAIN_COLD, FORM_PROJECTS["from"], _plain_env, drop_form_pyc("from")),
         peers={"quillon, dotted": whole(QUILLON, FORM_PROJECTS["dotted"], _form_envs["dotted"],
                                         drop_form_cache("dotted")),
                "python3 -B, dotted": whole(PLAIN_COLD, FORM_PROJECTS["dotted"], _plain_env,
                                            drop_form_pyc("dotted"))},
         baseline_name="python3 -B", repeat=10, summary=form_ratios),
    *(Case(f"200 modules x 50 definitions, each imported by the main script as {statement}, "
           "exit (the program's end to the process's): cold against warm cache",
           quillon=form_exit(form, drop_form_cache(form)), baseline=form_exit(form),
           baseline_name="warm", repeat=10)
      for form, statement in (("from", "`from project import m000`"), ("dotted", "`import project.m000`"))),
]


if __name__ == "__main__":
    words = [w for w in sys.argv[1:] if not w.startswith("--")]
    if words[:1] != ["forms"]:
        raise SystemExit("usage: python3 -m bench.bench_loader forms [rounds] [--instructions]")
    paired_forms(int(words[1]) if len(words) > 1 else 10, "--instructions" in sys.argv)
