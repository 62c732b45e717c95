"""Completions as the IDE plugin gets them: a real program under `quillon
run`, the fake plugin sending completion commands, the replies checked
against what the live program holds."""
from __future__ import annotations

import textwrap

import pytest

from tests.ide.plugin import FakePlugin

TOKENS = {"VD_IDE_RUNTIME_TOKEN": "a1" * 32, "VD_IDE_PLUGIN_TOKEN": "b2" * 32}

APP = textwrap.dedent('''
    import os, threading, time
    import json

    class Base:
        def f(self): pass

    class Child(Base):
        def f(self): pass
        def g(self): pass

    class Hostile:
        fine = 1
        def __getattr__(self, name):
            raise RuntimeError(name)
        def __repr__(self):
            raise RuntimeError("repr")
        @property
        def broken(self):
            raise ValueError("broken")

    obj = Child(); obj.x = 1
    hostile = Hostile()
    items = [1, 2, 3]
    table = {"key": 1, 7: "seven"}
    limit = 2
    _hidden = 0
    evaluated = []

    def count():
        evaluated.append(1)
        return obj

    def worker(ready):
        local_value = "in worker"
        ready.set()
        while not os.path.exists("stop"):
            time.sleep(0.02)

    ready = threading.Event()
    t = threading.Thread(target=worker, args=(ready,), name="worker")
    t.start()
    ready.wait()
    print("ready", flush=True)
    while not os.path.exists("stop"):
        time.sleep(0.02)
    t.join()
    print("evaluated", len(evaluated), flush=True)
''')

WORKER_LINE = 37  # the worker's loop


@pytest.fixture
def plugin():
    p = FakePlugin()
    yield p
    p.close()


def start(project, plugin, tokens=True):
    project.write("app.py", APP)
    run = project.start("run", "app.py", env=plugin.env(**(TOKENS if tokens else {})))
    plugin.accept()
    if tokens:
        plugin.send({"ID": "Authenticate", "token": TOKENS["VD_IDE_PLUGIN_TOKEN"]})
    run.wait_for_output("ready")
    return run


def ask(plugin, command):
    mark = plugin.mark()
    plugin.send(command)
    reply = plugin.wait_until(lambda ms: next((m for m in ms[mark:] if m["ID"] == command["ID"]), None),
                              what=command["ID"])
    return reply["suggestions"]


def names(suggestions):
    return [s["name"] for s in suggestions]


def stop(project, run):
    (project.root / "stop").write_text("")
    assert run.wait() == 0, run.stderr
    return run.stdout


# (command fields, names that must be offered, names that must not)
PROMPTS = [
    ({"ID": "GetGlobalCompletion", "mode": 0, "prompt": ""},
     ["obj", "items", "Child", "worker", "len", "os"], ["_hidden", "__name__", "__debug__", "local_value"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "prompt": "_"}, ["_hidden"], ["__name__"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "prompt": "__"}, ["__name__", "_hidden"], ["__debug__", "__vd__"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "parent": "obj", "prompt": ""}, ["f", "g", "x"], ["__init__"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "parent": "count()", "prompt": ""}, ["f", "g", "x"], []),
    ({"ID": "GetGlobalCompletion", "mode": 1, "parent": "items", "prompt": ""}, ["0", "1", "2", "limit"], ["3"]),
    ({"ID": "GetGlobalCompletion", "mode": 1, "parent": "table", "prompt": '"'}, ['"key"', "7"], ["obj"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "parent": "hostile", "prompt": ""}, ["fine"], ["broken"]),
    ({"ID": "GetGlobalCompletion", "mode": 0, "parent": "1/0", "prompt": ""}, [], ["obj"]),
    ({"ID": "GetLocalCompletion", "mode": 0, "prompt": "", "frame_name": "worker", "prompt_line": WORKER_LINE},
     ["local_value", "ready", "obj"], []),
    ({"ID": "GetImportCompletion", "prompt": ""}, ["json", "os", "app"], []),
    ({"ID": "GetImportCompletion", "parent": "json", "prompt": ""}, ["decoder", "json.decoder"], ["os"]),
    ({"ID": "GetFromImportCompletion", "from_module": "json", "prompt": ""}, ["dumps", "loads"], ["decoder"]),
]


def test_completions_of_a_running_program(project, plugin):
    run = start(project, plugin)
    app_py = str(project.root / "app.py")
    for fields, offered, hidden in PROMPTS:
        command = dict(fields)
        if command["ID"] in ("GetGlobalCompletion", "GetLocalCompletion", "GetFrameCompletion"):
            command["file"] = app_py
        got = names(ask(plugin, command))
        assert set(offered) <= set(got), (fields, got)
        assert not set(hidden) & set(got), (fields, got)
        assert got == sorted(got, key=lambda n: (n.replace("_", "z" * 10), n)), fields
    suggestions = ask(plugin, {"ID": "GetGlobalCompletion", "file": app_py, "mode": 0, "prompt": ""})
    by_name = {s["name"]: s for s in suggestions}
    assert by_name["obj"]["py_type"] == "Child" and by_name["obj"]["tail_text"].startswith("=<__main__.Child object at 0x")
    assert by_name["hostile"]["tail_text"] is None
    assert list(by_name["obj"]) == ["name", "py_type", "type_text", "tail_text"]
    out = stop(project, run)
    assert "evaluated 1" in out  # the parent ran once, on the runtime's side
    assert "Traceback" not in run.stderr


def test_an_unauthenticated_plugin_is_answered_without_running_code(project, plugin):
    run = start(project, plugin, tokens=False)
    app_py = str(project.root / "app.py")
    assert "obj" in names(ask(plugin, {"ID": "GetGlobalCompletion", "file": app_py, "mode": 0, "prompt": ""}))
    assert ask(plugin, {"ID": "GetGlobalCompletion", "file": app_py, "mode": 0, "parent": "count()",
                        "prompt": ""}) == []
    out = stop(project, run)
    assert "evaluated 0" in out


def test_a_wrong_token_gets_no_completion(project, plugin):
    project.write("app.py", APP)
    run = project.start("run", "app.py", env=plugin.env(**TOKENS))
    plugin.accept()
    plugin.send({"ID": "Authenticate", "token": "c3" * 32},
                {"ID": "GetGlobalCompletion", "file": str(project.root / "app.py"), "mode": 0,
                 "parent": "count()", "prompt": ""})
    run.wait_for_output("ready")
    plugin.wait_ended()
    assert "GetGlobalCompletion" not in plugin.ids()
    out = stop(project, run)
    assert "evaluated 0" in out
