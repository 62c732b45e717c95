"""`quillon run` end to end: the program runs as plain Python would run it."""
from __future__ import annotations

import json
import os
import sys

import pytest

pytest.importorskip("quillon.tarvine.core")

REPORT = """
import json, os, sys
main = sys.modules["__main__"]
print("REPORT " + json.dumps({
    "argv": sys.argv,
    "name": __name__,
    "name_is_main": __name__ == "__main__",
    "file": globals().get("__file__"),
    "is_main": main is sys.modules.get("__main__") and vars(main) is globals(),
    "previous_main": getattr(sys.modules.get("__vd_main__"), "__file__", None),
    "unbuffered": os.environ.get("PYTHONUNBUFFERED"),
}))
if __name__ == "__main__":
    print("MAIN GUARD RAN")
"""


# The tests' own environment may ask for unbuffered streams already.
BUFFERED = {"PYTHONUNBUFFERED": ""}


def report(run):
    assert run.code == 0, run.stderr
    line = next(l for l in run.stdout.splitlines() if l.startswith("REPORT "))
    return json.loads(line[len("REPORT "):])


def test_source_file(project):
    project.write("script.py", REPORT)
    run = project.run("run", "script.py", "a", "-m", "b", env=BUFFERED)
    seen = report(run)
    assert seen["argv"] == ["script.py", "a", "-m", "b"]
    assert seen["file"] == str(project.root / "script.py")
    assert seen["is_main"] and seen["name"] == "__main__"
    assert seen["previous_main"].endswith(os.path.join("quillon", "__main__.py"))
    assert not seen["unbuffered"]
    assert "MAIN GUARD RAN" in run.stdout


@pytest.mark.parametrize("words, ran", [
    (["-m", "pkg"], "pkg/__main__.py"),
    (["-m", "bare"], "bare/__init__.py"),
    (["-u", "-m", "pkg.mod", "a", "b"], "pkg/mod.py"),
])
def test_module(project, words, ran):
    project.write("pkg/__init__.py", "")
    project.write("pkg/__main__.py", REPORT)
    project.write("pkg/mod.py", REPORT)
    project.write("bare/__init__.py", REPORT)
    run = project.run("run", *words, env=BUFFERED)
    seen = report(run)
    assert seen["argv"][0] == str(project.root / ran)
    name = next(w for w in words if not w.startswith("-"))
    assert seen["argv"][1:] == words[words.index(name) + 1:]
    assert seen["file"] == str(project.root / ran)
    # As under python3 -m: a plain "__main__"; the dotted name is __spec__.name.
    assert seen["name"] == "__main__" and seen["name_is_main"]
    assert "MAIN GUARD RAN" in run.stdout
    assert seen["unbuffered"] == ("1" if "-u" in words else "")


def test_console_script_on_path(project):
    tool = project.write("bin/tool", "#!/usr/bin/env python3\n" + REPORT)
    tool.chmod(0o755)
    run = project.run("run", "tool", "x", env={"PATH": f"{tool.parent}:{os.environ['PATH']}"})
    seen = report(run)
    assert seen["argv"] == [str(tool), "x"]
    assert "MAIN GUARD RAN" in run.stdout


def test_unbuffered_output_arrives_before_the_program_ends(project):
    project.write("slow.py", """
        import sys, time
        sys.stdout.write("partial\\n")
        time.sleep(30)
    """)
    live = project.start("run", "-u", "slow.py", env=BUFFERED)
    live.wait_for_output("partial", timeout=20)
    live.kill()


def test_exit_code_and_output_before_exit(project):
    project.write("bye.py", """
        import sys
        print("bye")
        sys.exit(3)
    """)
    run = project.run("run", "bye.py")
    assert run.code == 3
    assert "bye" in run.stdout


def test_configuration_sees_the_program_argv(project):
    project.write("quillon_config.py", """
        import json, sys
        from quillon.tarvine.config import BaseConfig

        SEEN_AT_IMPORT = list(sys.argv)

        class Config(BaseConfig):
            def on_start(self, argv):
                print("CONFIG " + json.dumps([SEEN_AT_IMPORT, list(argv), list(sys.argv)]))
    """)
    project.write("app.py", "print('APP')\n")
    run = project.run("run", "app.py", "--flag")
    assert run.code == 0, run.stderr
    line = next(l for l in run.stdout.splitlines() if l.startswith("CONFIG "))
    assert json.loads(line[7:]) == [["app.py", "--flag"]] * 3
    assert run.stdout.index("CONFIG") < run.stdout.index("APP")


def test_spawned_children_find_the_program_functions(project):
    """multiprocessing's spawn start method runs the main file again in each
    child by its path, as for plain python."""
    project.write("mp.py", """
        import multiprocessing as mp

        def work(x):
            return x * 2

        if __name__ == "__main__":
            with mp.get_context("spawn").Pool(1) as pool:
                print("RESULT", pool.map(work, [1, 2, 3]))
    """)
    run = project.run("run", "mp.py", timeout=60)
    assert run.code == 0, run.stderr
    assert "RESULT [2, 4, 6]" in run.stdout
