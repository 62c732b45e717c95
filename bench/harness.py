"""Benchmark cases measured side by side in one run.

A `Case` pairs what Quillon does with a baseline (plain CPython, or a peer
tool). Each side is either a command line (timed as a whole process, with its
peak RSS) or a callable (timed in this process). Sides run interleaved,
`repeat` times each, and the runner prints medians and the ratio.
"""
from __future__ import annotations

import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Sequence, Union

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _dev_stage() -> Optional[str]:
    """The tree's dev build, used only where no Quillon is installed for this
    interpreter: an installed build is the one measured when there is one."""
    stage = os.path.join(ROOT, "build", "dev", "stage")
    found = importlib.util.find_spec("quillon")
    if found is not None and found.origin and not os.path.abspath(found.origin).startswith(stage + os.sep):
        return None
    return stage if os.path.isdir(stage) else None


STAGE = _dev_stage()


def use_stage() -> None:
    """Lets this process import the build being measured."""
    if STAGE and STAGE not in sys.path:
        sys.path.insert(0, STAGE)


def quillon_env(env: Dict[str, str]) -> Dict[str, str]:
    """`env` for a child process that imports the build being measured."""
    if not STAGE:
        return dict(env)
    return {**env, "PYTHONPATH": os.pathsep.join(p for p in (STAGE, env.get("PYTHONPATH", "")) if p)}

@dataclass
class Timed:
    """A side that times itself: `measure()` returns seconds (a phase that a
    child process measured inside itself, say)."""
    measure: Callable[[], float]


@dataclass
class Command:
    """A command side (timed as a whole process, with its peak RSS) with an
    untimed step before each run: clearing a cache, say."""
    cmd: Sequence[str]
    before: Optional[Callable[[], object]] = None
    cwd: Optional[str] = None
    env: Optional[Dict[str, str]] = None


Side = Union[Sequence[str], Callable[[], object], Timed, Command]


@dataclass
class Case:
    name: str
    quillon: Side
    baseline: Side
    repeat: int = 20
    baseline_name: str = "python3"
    # Extra sides measured in the same run (e.g. a peer tool), name -> side.
    peers: Dict[str, Side] = field(default_factory=dict)
    cwd: Optional[str] = None
    env: Optional[Dict[str, str]] = None
    # Calls per timing when the sides are callables (per-call cost is reported).
    inner: int = 1
    # A last line computed from the medians by side name (e.g. a ratio of costs).
    summary: Optional[Callable[[Dict[str, float]], str]] = None
    # Command sides time a part of their own run and print its seconds as the
    # last line of their output; that number is the sample, not the process time.
    timed_by_program: bool = False
    # A peer that Quillon is also set against: its ratio and peak RSS
    # difference are printed (the floor a dependency sets, say).
    versus: Optional[str] = None


@dataclass
class Sample:
    seconds: List[float] = field(default_factory=list)
    rss_kb: List[int] = field(default_factory=list)




# A child forked straight from this (large) process starts with its memory
# high-water mark, so peak RSS is read through GNU time, which forks the
# command from its own small process.
_GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def _run_command_rss(cmd: Sequence[str], cwd: Optional[str], env: Optional[Dict[str, str]],
                     timed_by_program: bool = False) -> tuple[float, int]:
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss_file, tempfile.TemporaryFile("w+") as out:
        full = [_GNU_TIME, "-f", "%M", "-o", rss_file.name, *cmd] if _GNU_TIME else list(cmd)
        start = time.perf_counter()
        proc = subprocess.Popen(full, cwd=cwd, env=env, stdout=out if timed_by_program else subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        code = os.waitstatus_to_exitcode(status)
        if code != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited {code}: {err.decode(errors='replace')[-2000:]}")
        if timed_by_program:
            out.seek(0)
            elapsed = float(out.read().split()[-1])
        if _GNU_TIME:
            return elapsed, int(rss_file.read().split()[-1])
        return elapsed, usage.ru_maxrss


def _measure(side: Side, case: Case, sample: Sample) -> None:
    if isinstance(side, Timed):
        sample.seconds.append(side.measure())
    elif isinstance(side, Command):
        if side.before:
            side.before()
        seconds, rss = _run_command_rss(side.cmd, side.cwd or case.cwd, side.env or case.env, case.timed_by_program)
        sample.seconds.append(seconds)
        sample.rss_kb.append(rss)
    elif callable(side):
        start = time.perf_counter()
        for _ in range(case.inner):
            side()
        sample.seconds.append((time.perf_counter() - start) / case.inner)
    else:
        seconds, rss = _run_command_rss(side, case.cwd, case.env, case.timed_by_program)
        sample.seconds.append(seconds)
        sample.rss_kb.append(rss)


def _fmt_time(seconds: float) -> str:
    # A difference may be negative: its size picks the unit.
    if abs(seconds) >= 1e-1:
        return f"{seconds * 1e3:9.1f} ms"
    if abs(seconds) >= 1e-4:
        return f"{seconds * 1e3:9.3f} ms"
    return f"{seconds * 1e9:9.1f} ns"


def run_case(case: Case, out=sys.stdout) -> Dict[str, float]:
    sides = {"quillon": case.quillon, case.baseline_name: case.baseline, **case.peers}
    samples = {name: Sample() for name in sides}
    for name, side in sides.items():  # warm-up, not counted
        _measure(side, case, Sample())
    for _ in range(case.repeat):
        for name, side in sides.items():
            _measure(side, case, samples[name])
    base = statistics.median(samples[case.baseline_name].seconds)
    print(f"\n{case.name}  (median of {case.repeat})", file=out)
    result: Dict[str, float] = {}
    for name, sample in samples.items():
        med = statistics.median(sample.seconds)
        result[name] = med
        line = f"  {name:<16} {_fmt_time(med)}   x{med / base:6.2f}"
        if sample.rss_kb:
            rss = statistics.median(sample.rss_kb) / 1024
            base_rss = statistics.median(samples[case.baseline_name].rss_kb) / 1024
            line += f"   peak RSS {rss:7.1f} MB ({rss - base_rss:+.1f} MB)"
        print(line, file=out)
    delta = result["quillon"] - base
    print(f"  quillon - {case.baseline_name}: {_fmt_time(delta).strip()}", file=out)
    if case.versus:
        floor = samples[case.versus]
        line = f"  quillon / {case.versus}: x{result['quillon'] / result[case.versus]:.2f}"
        if floor.rss_kb:
            rss = (statistics.median(samples["quillon"].rss_kb) - statistics.median(floor.rss_kb)) / 1024
            line += f", peak RSS {rss:+.1f} MB"
        print(line, file=out)
    if case.summary:
        print(f"  {case.summary(result)}", file=out)
    return result
