"""The rewrite passes end to end: a program under `quillon run` (plainly and
with the mock debugger, which instruments) prints and fails as under
`python3`, while its classes carry what the passes add."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

from tests.conftest import _child_env
from tests.settings.overrides import env_with

SHAPES = """
    import dataclasses, typing, weakref
    from typing import NamedTuple

    class Pair(NamedTuple):
        a: int
        b: int
        def total(self):
            return self.a + self.b

    class Named(typing.NamedTuple):
        a: int
        def show(self):
            return f"Named({self.a})"

    class Base:
        def __init__(self):
            self.me = weakref.ref(self)
        def name(self):
            return "base"
        @classmethod
        def make(cls):
            return cls()

    class Child(Base):
        def name(self):
            return "child/" + super().name()
        @classmethod
        def make(cls):
            return super().make()
        @staticmethod
        def twice(x):
            return 2 * x
        @property
        def upper(self):
            return self.name().upper()
        class Inner(Base):
            def name(self):
                return "inner/" + super().name()

    @dataclasses.dataclass
    class Point:
        x: int
        def __post_init__(self):
            self.norm = abs(self.x)

    @dataclasses.dataclass
    class Tagged(Point):
        tag: str = "t"
        def __post_init__(self):
            super().__post_init__()
            self.tag = self.tag.upper()

    class Settings:
        def __init__(self, a, b=2):
            for key, value in list(locals().items()):
                if key != "self":
                    setattr(self, key, value)

    def first_even(numbers):
        for n in numbers:
            if n % 2 == 0:
                break
        else:
            return None
        return n

    def parse(text):
        try:
            import json
            return json.loads(text)
        except json.JSONDecodeError as exc:
            return "bad: " + exc.msg

    def grouped():
        caught = []
        try:
            try:
                raise ExceptionGroup("g", [ValueError(1), KeyError(2)])
            except* ValueError as eg:
                caught.append(len(eg.exceptions))
        except* KeyError:
            caught.append("key")
        return caught

    LIMITS = (  # quillon: no_reload
        1,
        2,
    )

    def limited():
        total = sum(  # quillon: no_reload
            LIMITS
        )
        return total

    def fail():
        Child().name()
        return {}["missing"]
"""

APP = """
    import json, os, sys
    import shapes

    child = shapes.Child.make()
    print(shapes.Pair(1, 2).total(), shapes.Named(3).show(), child.name(), child.upper,
          shapes.Child.twice(4), shapes.Child.Inner().name(), child.me() is child)
    print(shapes.Tagged(-5).norm, shapes.Tagged(1).tag, vars(shapes.Settings(1)))
    print(shapes.first_even([1, 3, 4, 5]), shapes.first_even([1]), shapes.parse("[1]"), shapes.parse("{"))
    print(shapes.grouped(), shapes.LIMITS, shapes.limited())
    report = os.environ.get("PASSES_REPORT")
    if report:
        with open(report, "w") as out:
            json.dump({
                "registry": len(getattr(shapes.Child, "__vd_objs__", ())),
                "cell": shapes.Child.twice.__code__.co_freevars,
                "guarded": "__vd__should_execute_no_reload__" in shapes.limited.__code__.co_names,
            }, out)
    shapes.fail()
"""


@pytest.mark.parametrize("instrumented", [False, True], ids=["plain run", "mock debugger"])
def test_a_program_under_quillon_run_behaves_as_under_python3(project, tmp_path, instrumented):
    project.write("shapes.py", SHAPES)
    project.write("app.py", APP)
    env = _child_env({"HOME": str(tmp_path / "home")})
    if instrumented:
        env = env_with(env, tmp_path / "site", mock_debugger=True)
    runs = [subprocess.run([sys.executable, *prefix, "app.py"], cwd=project.root, capture_output=True, text=True,
                           timeout=120, env={**env, "PASSES_REPORT": str(tmp_path / f"report{i}.json")})
            for i, prefix in enumerate(([], ["-m", "quillon", "run"]))]
    plain, quillon = runs
    assert plain.returncode == 1 and "KeyError: 'missing'" in plain.stderr
    assert (quillon.returncode, quillon.stdout) == (plain.returncode, plain.stdout)
    frames = [line for line in plain.stderr.splitlines() if line.strip().startswith('File "')]
    assert [line for line in quillon.stderr.splitlines() if line.strip().startswith('File "')] == frames
    plain_report = json.loads((tmp_path / "report0.json").read_text())
    report = json.loads((tmp_path / "report1.json").read_text())
    assert plain_report == {"registry": 0, "cell": [], "guarded": False}
    # The child made by make() is alive and recorded; the static method has
    # the class cell; the marked statements are guarded when instrumenting.
    assert report == {"registry": 1, "cell": ["__class__"], "guarded": instrumented}
