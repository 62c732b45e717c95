"""The IDE link as a plugin sees it: a real program under `quillon run`
connects to the fake plugin, sends the handshake first and its events as it
runs, and answers the plugin's commands; a plugin that is wrong, silent,
gone or hostile never stops the program."""
from __future__ import annotations

import json
import os
import socket
import time

import pytest

from tests.ide.plugin import HANDSHAKE

# A program that shows value() each time it changes, until the file "stop" appears.
APP = """
import os, time

def value():
    return {value}

last = None
while not os.path.exists("stop"):
    v = value()
    if v != last:
        print("value", v, flush=True)
        last = v
    time.sleep(0.02)
print("end", flush=True)
"""


def app(value="1") -> str:
    return APP.format(value=value)


def start(project, plugin, text=None, env=None, log=True):
    if log:
        from tests.settings.overrides import apply_to
        apply_to(project, log_file=str(project.root / "run.log"))
    project.write("app.py", text or app())
    run = project.start("run", "app.py", env=plugin.env(**(env or {})))
    plugin.accept()
    return run


def stop(project, run, code=0):
    (project.root / "stop").write_text("")
    assert run.wait() == code, run.stderr
    return run


def log_of(project) -> str:
    path = project.root / "run.log"
    return path.read_text() if path.exists() else ""


def test_the_handshake_is_the_first_line_and_every_line_is_one_object_in_wire_form(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    stop(project, run)
    plugin.wait_ended()
    assert plugin.raw[0] == json.dumps(HANDSHAKE).encode()
    # Each line is the JSON text of its object with the wire's separators, ASCII only.
    for line, message in zip(plugin.raw, plugin.messages):
        assert line == json.dumps(message).encode()
        assert next(iter(message)) == "ID"
    assert plugin.ids()[:2] == ["Handshake", "WatchingPaths"]
    assert plugin.ids().count("WatchingConcluded") == 2


def test_a_good_save_clears_the_file_s_errors_then_reports_its_module_update_once(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    mark = plugin.mark()
    project.edit("app.py", app("2"))
    run.wait_for_output("value 2")
    plugin.wait_for("ModuleUpdate")
    time.sleep(0.3)  # nothing more is to follow this save
    saved = [m for m in plugin.since(mark) if m["ID"] in ("ClearErrors", "ModuleUpdate", "UserError")]
    path = str(project.root / "app.py")
    assert saved == [
        {"ID": "ClearErrors", "path": path},
        {"ID": "ModuleUpdate",
         "actions": [{"name": "Update", "obj": "Function", "line_start": 3, "line_end": 4, "blink": True}],
         "path": path},
    ], saved
    stop(project, run)


def test_a_failed_save_reports_its_error_and_the_next_good_save_clears_it(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    mark = plugin.mark()
    project.edit("app.py", app("(1 +"))
    error = plugin.wait_for("UserError")[0]
    path = str(project.root / "app.py")
    assert list(error) == ["ID", "line", "msg", "path"]
    assert error["path"] == path and error["msg"].startswith("SyntaxError: ") and error["line"] >= 4
    assert [m["ID"] for m in plugin.since(mark)][-2:] == ["ClearErrors", "UserError"]
    mark = plugin.mark()
    project.edit("app.py", app("3"))
    run.wait_for_output("value 3")
    plugin.wait_for("ModuleUpdate")
    assert [m["ID"] for m in plugin.since(mark) if m["ID"] != "WatchingPaths"][:2] == ["ClearErrors", "ModuleUpdate"]
    stop(project, run)


def test_reload_file_reloads_the_editor_s_text_and_leaves_the_file_on_disk_alone(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    path = project.root / "app.py"
    on_disk = path.read_text()
    plugin.send({"ID": "ReloadFile", "file": "app.py", "content": app("'from the editor'")})
    assert plugin.wait_for("ReloadFile")[0] == {"ID": "ReloadFile"}
    run.wait_for_output("value from the editor")
    plugin.wait_for("ModuleUpdate")
    assert path.read_text() == on_disk
    stop(project, run)
    # The editor's text never reaches the log; the file name does, sanitised.
    assert "from the editor" not in log_of(project)
    assert 'Received cmd "ReloadFile"' in log_of(project)


@pytest.mark.parametrize("where", ["outside", "dotdot", "link"])
def test_reload_file_refuses_a_file_outside_the_watched_paths(project, plugin, tmp_path_factory, where):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    target = elsewhere / "other.py"
    target.write_text("x = 1\n")
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    if where == "outside":
        file = str(target)
    elif where == "dotdot":
        file = str(project.root / ".." / elsewhere.name / "other.py")
    else:
        (project.root / "link.py").symlink_to(target)
        file = str(project.root / "link.py")
    plugin.send({"ID": "ReloadFile", "file": file, "content": "print('injected')\n"},
                {"ID": "UpdateOpenFiles", "files": []})
    # Commands are answered in order of arrival: the refused one got no reply.
    plugin.wait_for("UpdateOpenFiles")
    assert "ReloadFile" not in plugin.ids()
    stop(project, run)
    assert "injected" not in run.stdout
    assert "file reload refused" in log_of(project)
    assert "Quillon ran into" not in run.stderr


def test_each_command_gets_its_reply_with_its_own_id(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    plugin.send(
        {"ID": "QuickConfig", "content": {"error_handling_mode": "Always", "profiler": "Time",
                                          "frame_scope": "All", "cumulate_type": "Never",
                                          "always_collect_memory": False}},
        {"ID": "UpdateOpenFiles", "files": [str(project.root / "app.py"), str(project.root / "app.py")]},
        {"ID": "RestartFrame", "frame_id": "42"},
        {"ID": "RestartFunctionFrames", "frame_id": 12.9},
    )
    plugin.wait_for("QuickConfig")
    plugin.wait_for("UpdateOpenFiles")
    plugin.send({"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for("UpdateOpenFiles", 2)
    replies = [m for m in plugin.messages if m["ID"] in ("QuickConfig", "UpdateOpenFiles", "RestartFrame",
                                                          "RestartFunctionFrames")]
    # The restarts are accepted and not carried out: no reply.
    assert replies == [{"ID": "QuickConfig"}, {"ID": "UpdateOpenFiles"}, {"ID": "UpdateOpenFiles"}]
    stop(project, run)
    log = log_of(project)
    assert log.count("Active files: ") == 2
    assert "Quillon ran into" not in run.stderr


def test_malformed_lines_are_logged_and_the_next_command_is_served(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    secret = "def f(): return 'source text'"
    plugin.send_raw(b"{not json " + secret.encode() + b"\n")        # not JSON
    plugin.send_raw(b"[1, 2]\n{\"no\": \"id\"}\n")                    # no object, no ID
    plugin.send_raw(b"\xff\xfe\n")                                    # not UTF-8
    plugin.send({"ID": "NoSuchCommand"}, {"ID": "RestartFrame"}, {"ID": "DropFrame", "frame_id": None},
                {"ID": "ReloadFile", "file": 3, "content": "x"}, {"ID": "QuickConfig", "content": {"profiler": 1}})
    # One line over several reads, past 4096 bytes, a character cut in two.
    files = [str(project.root / ("é" * 40 + f"{i}.py")) for i in range(60)]
    plugin.send_split({"ID": "UpdateOpenFiles", "files": files}, 4099)
    plugin.wait_for("UpdateOpenFiles")
    assert [m["ID"] for m in plugin.messages if m["ID"] not in ("WatchingPaths", "WatchingConcluded")] == \
        ["Handshake", "UpdateOpenFiles"]
    assert run.wait_for_output("value 1")
    stop(project, run)
    log = log_of(project)
    assert "Malformed cmd" in log and 'Unknown IDE command "NoSuchCommand"' in log
    assert "source text" not in log
    assert "Quillon ran into" not in run.stderr
    assert log.count("Active files: ") == 1


def test_a_plugin_of_another_version_ends_the_run_with_its_message(project, plugin):
    project.write("app.py", "print('ran')\n")
    run = project.run("run", "app.py", env=plugin.env(VD_IDE_PLUGIN_VERSION="1.5.2"))
    assert run.code == 1
    assert "Your plugin version is not compatible. 1.5.1 version is needed." in run.stderr
    assert "ran" not in run.stdout


@pytest.mark.parametrize("settings", [{"VD_IDE_PLUGIN_VERSION": ""}, {"VD_IDE_PLUGIN_VERSION": "v1.5.1"},
                                      {"VD_IDE_TYPE": "VsCode"}])
def test_a_missing_or_unreadable_plugin_version_leaves_the_program_running_without_the_link(project, plugin, settings):
    project.write("app.py", "print('ran')\n")
    run = project.run("run", "app.py", env=plugin.env(**settings))
    assert run.code == 0 and run.stdout == "ran\n"
    assert "running without the IDE link" in run.stderr


def test_a_plugin_that_vanishes_or_never_reads_does_not_stop_the_program(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    plugin.conn.shutdown(socket.SHUT_RDWR)
    plugin.conn.close()
    project.edit("app.py", app("2"))
    run.wait_for_output("value 2")
    stop(project, run)
    assert "Error when sending" not in log_of(project)


def test_no_port_means_no_link_at_all(project):
    from tests.settings.overrides import apply_to
    apply_to(project, log_file=str(project.root / "run.log"))
    project.write("app.py", "import threading\nprint(sorted(t.name for t in threading.enumerate()))\n")
    run = project.run("run", "app.py")
    assert run.code == 0
    assert "quillon-ide" not in run.stdout
    assert "Connecting to IDE" not in log_of(project)


TOKENS = {"VD_IDE_RUNTIME_TOKEN": "a1" * 32, "VD_IDE_PLUGIN_TOKEN": "b2" * 32}


def test_with_tokens_the_handshake_carries_the_runtime_s_and_a_peer_with_the_plugin_s_may_command(project, plugin):
    run = start(project, plugin, env=TOKENS)
    plugin.wait_for("Handshake")
    assert plugin.messages[0] == {**HANDSHAKE, "token": TOKENS["VD_IDE_RUNTIME_TOKEN"]}
    plugin.send({"ID": "Authenticate", "token": TOKENS["VD_IDE_PLUGIN_TOKEN"]},
                {"ID": "UpdateOpenFiles", "files": []})
    run.wait_for_output("value 1")
    plugin.send({"ID": "UpdateOpenFiles", "files": ["x.py"]})
    plugin.wait_for("UpdateOpenFiles")
    stop(project, run)
    assert TOKENS["VD_IDE_PLUGIN_TOKEN"] not in log_of(project)


@pytest.mark.parametrize("first", [
    {"ID": "Authenticate", "token": "c3" * 32},
    {"ID": "UpdateOpenFiles", "files": ["x.py"]},
    {"ID": "Authenticate"},
])
def test_with_tokens_a_peer_without_the_plugin_s_is_refused_and_the_program_runs_on(project, plugin, first):
    run = start(project, plugin, env=TOKENS)
    plugin.wait_for("Handshake")
    plugin.send(first, {"ID": "UpdateOpenFiles", "files": ["x.py"]})
    plugin.wait_ended()
    assert "UpdateOpenFiles" not in plugin.ids()
    run.wait_for_output("value 1")
    project.edit("app.py", app("2"))
    run.wait_for_output("value 2")
    stop(project, run)
    log = log_of(project)
    assert "Refused the IDE link" in log
    assert "Active files" not in log
    assert "c3" * 32 not in log


def test_without_tokens_the_link_runs_unauthenticated_with_one_warning(project, plugin):
    run = start(project, plugin)
    plugin.send({"ID": "UpdateOpenFiles", "files": ["x.py"]})
    plugin.wait_for("UpdateOpenFiles")
    run.wait_for_output("value 1")
    stop(project, run)
    assert log_of(project).count("The IDE link is not authenticated") == 1


PROBED = APP.replace("    time.sleep(0.02)\n", """    if os.path.exists("probe"):
        import gc, threading
        gc.collect()
        print("probe", len(threading.enumerate()), len(gc.get_objects()), flush=True)
        os.remove("probe")
    time.sleep(0.02)
""")

QUICK = {"ID": "QuickConfig", "content": {"error_handling_mode": "Always", "profiler": "Time",
                                          "frame_scope": "All", "cumulate_type": "Never",
                                          "always_collect_memory": False}}


def test_repeated_commands_leave_no_threads_or_objects_behind(project, plugin):
    run = start(project, plugin, text=PROBED.format(value=1), log=False)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    seen = []

    def burst_then_probe(n):
        before = plugin.mark()
        for i in range(n):
            plugin.send({"ID": "UpdateOpenFiles", "files": [f"f{i % 2}.py"]}, QUICK,
                        {"ID": "RestartFrame", "frame_id": 1}, {"ID": "NoSuchCommand"})
        plugin.wait_until(lambda ms: len([m for m in ms[before:] if m["ID"] == "QuickConfig"]) == n)
        (project.root / "probe").write_text("")
        out = run.wait_for_output(f"probe", timeout=20)
        while out.count("probe ") <= len(seen):
            out = run.wait_for_output("probe")
            time.sleep(0.05)
        line = [l for l in out.splitlines() if l.startswith("probe ")][len(seen)]
        seen.append(tuple(int(x) for x in line.split()[1:]))

    burst_then_probe(50)
    burst_then_probe(400)
    stop(project, run)
    (threads1, objects1), (threads2, objects2) = seen
    # Each command's thread ends with it, and a command leaves nothing behind.
    assert threads2 <= threads1 + 1, seen
    assert objects2 - objects1 < 400, seen


MOVES = """
import os, time

class K:
    def method(self):
        return 2

def value():
    return 1

last = None
while not os.path.exists("stop"):
    v = (value(), K().method())
    if v != last:
        print("value", v, flush=True)
        last = v
    time.sleep(0.02)
"""


@pytest.mark.parametrize("edit, reported", [
    # A module function that only moved is left out; a method that moved is reported.
    (lambda t: t.replace("\ndef value", "\n\n\ndef value"), []),
    (lambda t: t.replace("class K:\n", "class K:\n\n\n"), [("Move", "Method")]),
], ids=["function", "method"])
def test_a_module_update_leaves_out_only_a_module_function_that_moved(project, plugin, edit, reported):
    run = start(project, plugin, text=MOVES)
    run.wait_for_output("value (1, 2)")
    plugin.wait_for("WatchingConcluded")
    project.edit("app.py", edit(MOVES))
    update = plugin.wait_for("ModuleUpdate")[0]
    assert [(a["name"], a["obj"]) for a in update["actions"]] == reported, update
    stop(project, run)


def test_two_reloads_of_one_file_land_in_the_order_they_were_sent(project, plugin):
    run = start(project, plugin)
    run.wait_for_output("value 1")
    plugin.wait_for("WatchingConcluded")
    plugin.send({"ID": "ReloadFile", "file": "app.py", "content": app("'first'")},
                {"ID": "ReloadFile", "file": "app.py", "content": app("'second'")})
    plugin.wait_for("ReloadFile", 2)
    run.wait_for_output("value second")
    time.sleep(0.5)
    stop(project, run)
    assert run.stdout.rstrip().splitlines()[-2:] == ["value second", "end"]


def test_a_plugin_that_never_answers_or_is_not_there_does_not_stop_the_program(project):
    project.write("app.py", "print('ran')\n")
    # Listening, never accepting, never reading: the handshake sits in its queue.
    silent = socket.create_server(("127.0.0.1", 0))
    env = {"VD_IDE_SERVER_PORT": str(silent.getsockname()[1]), "VD_IDE_PLUGIN_VERSION": "1.5.1"}
    run = project.run("run", "app.py", env=env)
    silent.close()
    assert run.code == 0 and run.stdout == "ran\n", run.stderr
    # Nobody on the port: five tries a second apart, then the message, while
    # the program runs on.
    project.write("app.py", "import time\ntime.sleep(6)\nprint('ran')\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        env["VD_IDE_SERVER_PORT"] = str(s.getsockname()[1])
        run = project.run("run", "app.py", env=env)
    assert run.code == 0 and run.stdout.endswith("ran\n")
    assert "Could not connect to IDE after 5 tries." in run.stderr


@pytest.mark.parametrize("docker, linux, host", [
    (False, True, "127.0.0.1"), (False, False, "127.0.0.1"), (True, True, "172.17.0.1"),
    (True, False, "host.docker.internal")])
def test_the_host_is_the_loopback_or_the_container_s_host(docker, linux, host):
    from quillon.tarvine.ide.main_module import connect_host
    assert connect_host(docker, linux) == host


SERVICES = """
import builtins, os, threading, time
core = builtins.__vd__.__vd_core__

from quillon.tarvine.ide import ShowDialog

def heard(config):
    core.ide.send_event(ShowDialog(config["error_handling_mode"], threading.current_thread().name))

core.quick_config.add_listener(heard)

class Live:
    # The live-frames service's interface: frames, their back frames, drops.
    def __init__(self, fid, back):
        self.py_frame_id, self.back = fid, back

    def iter_back_frames(self):
        f = self
        while f is not None:
            yield f
            f = f.back

    def drop(self, mute_suspend):
        print("dropped", self.py_frame_id, mute_suspend, flush=True)

class Frames:
    def get_all_frames(self):
        return {threading.main_thread(): Live(11, Live(22, Live(33, None)))}

core.instrumentation.frames = Frames()
print("ready", flush=True)
while not os.path.exists("stop"):
    time.sleep(0.02)
"""


def test_quick_config_reaches_the_listeners_before_its_reply_and_drop_frame_asks_the_live_frames(
        project, plugin):
    from tests.settings.overrides import apply_to
    apply_to(project, mock_debugger=True)
    run = start(project, plugin, text=SERVICES, log=False)
    run.wait_for_output("ready")
    plugin.send(QUICK)
    plugin.wait_for("QuickConfig")
    # The listener ran on the command's thread, and before the reply went out.
    assert [m for m in plugin.messages if m["ID"] in ("ShowDialog", "QuickConfig")] == [
        {"ID": "ShowDialog", "title": "Always", "message": "quillon-cmd-ingester"}, {"ID": "QuickConfig"}]
    # The frame is in a chain, but its thread is not held in a debugger and
    # no stack was sent: refused, nothing dropped, no reply. (Drops that land
    # are in test_frame_events_debugger_e2e.py.)
    plugin.send({"ID": "DropFrame", "frame_id": "22"}, {"ID": "DropFrame", "frame_id": 44},
                {"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for("UpdateOpenFiles")
    assert plugin.ids().count("DropFrame") == 0
    stop(project, run)
    assert "dropped" not in run.stdout
    assert "Quillon ran into" not in run.stderr


FORKS = """
import os, time
from quillon.tarvine.ide import ShowDialog
import builtins
ide = builtins.__vd__.__vd_core__.ide
child = os.fork()
if child == 0:
    ide.send_event(ShowDialog("from", "the child"))
    os._exit(0)
os.waitpid(child, 0)
ide.send_event(ShowDialog("from", "the parent"))
print("ready", flush=True)
while not os.path.exists("stop"):
    time.sleep(0.02)
"""


def test_a_forked_child_leaves_the_parent_s_link_to_the_parent(project, plugin):
    run = start(project, plugin, text=FORKS)
    run.wait_for_output("ready")
    dialogs = plugin.wait_for("ShowDialog")
    plugin.send({"ID": "UpdateOpenFiles", "files": []})
    plugin.wait_for("UpdateOpenFiles")
    stop(project, run)
    assert [d["message"] for d in dialogs] == ["the parent"]


STALLED = """
import builtins, time
from quillon.tarvine.ide import ShowDialog
ide = builtins.__vd__.__vd_core__.ide
while not ide.is_connected:
    time.sleep(0.01)
big = "x" * 262144
for i in range(60):
    ide.send_event(ShowDialog("big", big))
print("sent", ide.is_connected, flush=True)
"""


def test_a_plugin_that_stops_reading_costs_a_sender_one_time_out_and_then_the_link(project, plugin):
    from tests.settings.overrides import apply_to
    apply_to(project, log_file=str(project.root / "run.log"))
    project.write("app.py", STALLED)
    run = project.start("run", "app.py", env=plugin.env())
    plugin.accept(read=False)
    assert run.wait(30) == 0, run.stderr
    # The half-written line cannot be taken back: the link is closed.
    assert "sent False" in run.stdout
    assert "Error when sending event ShowDialog" in log_of(project)
