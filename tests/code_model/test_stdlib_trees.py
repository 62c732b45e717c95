"""Symbol trees of the standard library's own modules build, pickle and load
back equal."""
import pickle
import sysconfig
from pathlib import Path

import pytest

from tests.helpers.symbol_trees import build_module

STDLIB = Path(sysconfig.get_paths()["stdlib"])


def _groups():
    files = {}
    for path in sorted(STDLIB.rglob("*.py")):
        rel = path.relative_to(STDLIB)
        if rel.parts[0] in ("test", "site-packages", "lib2to3", "idlelib") or "tests" in rel.parts:
            continue
        files.setdefault(rel.parts[0] if len(rel.parts) > 1 else rel.stem[:1], []).append(path)
    return files


GROUPS = _groups()


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_stdlib_trees_round_trip(group):
    for path in GROUPS[group]:
        try:
            text = path.read_text(encoding="utf-8")
            compile(text, str(path), "exec", 0x400, dont_inherit=True)  # PyCF_ONLY_AST
        except (SyntaxError, UnicodeDecodeError):
            continue  # not a module this interpreter parses (bad-syntax fixtures)
        name = ".".join(path.relative_to(STDLIB).with_suffix("").parts)
        module = build_module(text, name, path=path)
        restored = pickle.loads(pickle.dumps(module, pickle.HIGHEST_PROTOCOL))
        assert restored == module, path
        assert [s.tracing for s in restored.walk()] == [s.tracing for s in module.walk()], path
        restored.source_lines(module.node_info.lines)
        for old, new in zip(module.walk(), restored.walk()):
            assert old == new and old.kind == new.kind, (path, old)
            assert old.node_info.start_line == new.node_info.start_line
            if hasattr(old.node_info, "content"):
                assert old.node_info.content == new.node_info.content, (path, old)
