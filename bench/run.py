"""Runs the benchmark cases: `python3 bench/run.py [name-filter ...]`.

Every `bench/bench_*.py` defines `CASES`, a list of `harness.Case`.
"""
from __future__ import annotations

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from bench.harness import run_case  # noqa: E402


def main(argv: list[str]) -> int:
    filters = argv[1:]
    for path in sorted(HERE.glob("bench_*.py")):
        spec = importlib.util.spec_from_file_location(f"bench.{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except Exception as exc:  # one broken bench file must not hide the others
            print(f"\n{path.name}: not run ({type(exc).__name__}: {exc})", file=sys.stderr)
            continue
        for case in getattr(module, "CASES", []):
            if filters and not any(f in case.name for f in filters):
                continue
            run_case(case)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
