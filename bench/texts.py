"""Source texts the benchmarks share."""
from __future__ import annotations

import ast
import sysconfig
from pathlib import Path


def big_module_text(lines: int = 5000) -> str:
    """Whole standard-library modules joined until the text has `lines` lines."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    parts, count = [], 0
    for name in ("typing.py", "argparse.py", "dataclasses.py", "enum.py", "inspect.py"):
        text = (stdlib / name).read_text()
        parts.append(text)
        count += text.count("\n")
        if count >= lines:
            break
    text = "\n".join(parts)
    cut = text.split("\n")[:lines]
    # Cut at the last top-level statement boundary so that the text parses.
    while cut:
        try:
            candidate = "\n".join(cut) + "\n"
            ast.parse(candidate)
            return candidate
        except SyntaxError:
            cut.pop()
    raise RuntimeError("no parsable prefix")
