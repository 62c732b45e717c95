"""Interpreter specifics stay in the compat folder (src/qn/compat/)."""
from __future__ import annotations

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"
COMPAT = SRC / "qn" / "compat"
PATTERN = re.compile(r"_Py|PyFrame_|->co_|ma_version_tag")

# Known uses outside the folder that cannot move yet, as (path under src/,
# fragment of the line), each with its reason. Empty: nothing is excused.
PENDING: set = set()


def violations():
    found = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".def"} or COMPAT in path.parents:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if PATTERN.search(line):
                found.append((path.relative_to(SRC).as_posix(), number, line.strip()))
    return found


def pending(rel, line):
    return any(rel == p and fragment in line for p, fragment in PENDING)


def test_no_interpreter_specifics_outside_the_compat_folder():
    bad = [f"{rel}:{n}: {line}" for rel, n, line in violations() if not pending(rel, line)]
    assert not bad, "move these into src/qn/compat/:\n" + "\n".join(bad)


def test_pending_list_holds_only_what_is_still_there():
    found = violations()
    stale = [(p, frag) for p, frag in PENDING if not any(rel == p and frag in line for rel, _, line in found)]
    assert not stale, f"already moved, drop from PENDING: {stale}"
