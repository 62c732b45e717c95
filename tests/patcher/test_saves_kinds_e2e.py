"""Saves of a running program that registered an engine kind of its own,
written in Python as an extension writes one: a save applies like a fresh
python3 run of the new text, also for names whose value is None, and a
save that fails is rolled back through the kind's own actions."""
from __future__ import annotations

import pytest

from tests.patcher.live import dedent, fresh_values, shared_program

# The program's first lines: a kind for the upper-case names of modules
# named kind_*, whose update re-runs the definition and installs what it left.
EXTENSION = dedent('''
    import builtins, dataclasses
    from quillon.tarvine.reload_engine.module_objects import Module
    from quillon.tarvine.reload_engine.reload_objects import Object, action_dataclass, object_dataclass

    @dataclasses.dataclass(**object_dataclass)
    class Setting(Object):
        type_name = "Setting"

        @dataclasses.dataclass(**action_dataclass)
        class Update(Object.Update):
            def execute(self):
                result = self.scope.exec_node(self.new_symbol.node_info.node, self.new_symbol.module)
                self.scope.set_namespace(dict(result.variables))

        @classmethod
        def matches(cls, symbol, py_obj, container):
            return (symbol.kind == "Variable" and symbol.name.isupper()
                    and container.module_name.startswith("kind_"))

        @classmethod
        def create(cls, symbol, py_obj, parent, key):
            return super().create(symbol=symbol, py_obj=py_obj, parent=parent, key=key)

        @classmethod
        def get_parent_types(cls):
            return [Module]

        @classmethod
        def get_priority(cls):
            return 1000

    builtins.__vd__.__vd_core__.kind_registry.add_kinds([Setting])
''')


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    with shared_program(tmp_path_factory, "kinds", first_line=EXTENSION) as running:
        yield running


# (id, old text, new text, expression)
EDITS = [
    ("value_none_to_number", "LIMIT = None\n", "LIMIT = 10\n", "LIMIT"),
    ("number_to_none", "LIMIT = 10\n", "LIMIT = None\n", "LIMIT"),
    ("none_beside_others", "A = 1\nB = None\n", "A = 1\nB = A + 1\n", "(A, B)"),
]


@pytest.mark.parametrize("row", EDITS, ids=[r[0] for r in EDITS])
def test_a_save_applies_through_the_kind_like_a_fresh_run(live, row, tmp_path):
    name, old, new, expr = row
    module = f"kind_{name}"
    live.write(f"{module}.py", old)
    was, becomes = fresh_values([(old, expr), (new, expr)], tmp_path)
    assert live.ask(module, expr) == was
    seen = len(live.run.stdout)
    live.save_and_wait(f"{module}.py", new)
    assert live.ask(module, expr) == becomes
    live.wait_console("Update Setting: ", seen)


def test_a_failed_save_rolls_back_what_the_kinds_update_installed(live, tmp_path):
    module = "kind_rollback"
    old = "LIMIT = 1\nOTHER = 0\n"
    live.write(f"{module}.py", old)
    probe = "(LIMIT, OTHER)"
    assert live.ask(module, probe) == fresh_values([(old, probe)], tmp_path)[0]
    said = live.save_and_fail(f"{module}.py", "LIMIT = 2\nOTHER = 1 / 0\n")
    assert "ZeroDivisionError" in said, said
    assert live.ask(module, probe) == fresh_values([(old, probe)], tmp_path)[0]
    good = "LIMIT = 3\nOTHER = 0\n"
    live.save_and_wait(f"{module}.py", good)
    assert live.ask(module, probe) == fresh_values([(good, probe)], tmp_path)[0]
