"""Programs under `quillon run` reporting to a local usage service: the
registration, every kind of event, the hand-over of what came before it,
the adopted user id, and a service that fails, lies or says nothing."""
import getpass
import hashlib
import json
import platform
import re
import sys
import time

import pytest

from tests.patcher.live import ANSI, Live
from tests.settings import overrides

RUN_KEYS = ["start", "cmd", "uuid", "parent_uuid", "debug", "fast_debug", "packages", "release", "working_dir",
            "config", "python_major", "python_minor", "python_patch", "python_architecture", "ide_type", "ide_name",
            "ide_version", "ide_plugin_version", "machine", "verbose", "quillonpath", "cache", "print_logo",
            "quick_config"]
MACHINE_KEYS = ["is_docker", "is_remote", "mac_address", "operating_system_type", "version", "release",
                "architecture", "username"]
LOG_KEYS = ["datetime", "level", "name", "tags", "msg", "file", "data", "markdown", "line"]
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
WHEN = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00$")

# Evaluated in a live module: an extension object used twice.
EXTENSION_USE = ("[__import__('quillon.tarvine.core_access', fromlist=['x']).state.core.user.run.send_event("
                 "__import__('quillon.tarvine.telemetry', fromlist=['x']).ExtensionUse(type('E', (), {'NAME': 'ext'})))"
                 " for _ in range(2)]")


def reporting(project, tmp_path, service, **settings):
    live = Live(project, tmp_path)
    live.home = tmp_path / "home"
    live.home.mkdir(exist_ok=True)
    overrides.apply_to(project, log_file=str(live.log), sanitize=False, home_override=str(live.home),
                       test_settings=service.settings(**settings.pop("test_settings", {})), **settings)
    return live


def stored_id(live):
    return json.loads((live.home / ".quillon" / "config.json").read_text())["user"]["uuid"]


def with_tail(tail):
    return lambda requests: any(r.path.endswith(tail) for r in requests)


def test_a_run_reports_its_registration_and_every_event_once(project, tmp_path, service):
    service.release.clear()  # the registration's reply waits for the test
    service.msg = "\x1b[31mHello\x1b]0;owned\x07 from the service\x07\x1b[2J"
    live = reporting(project, tmp_path, service)
    live.write("mod.py", "value = 1\n")
    live.start()
    [registration] = service.wait_for(with_tail("/run/"))
    old_id = stored_id(live)
    # Before the reply: events wait in the offline run.
    assert live.ask("mod", "value") == "1"
    live.save_and_wait("mod.py", "value = 2\n")
    live.ask("mod", EXTENSION_USE)
    service.release.set()
    service.wait_for(lambda rs: with_tail("/reload/")(rs) and with_tail("/extension_use/")(rs))
    # After: straight to the registered run.
    live.save_and_fail("mod.py", "value = (\n")
    service.wait_for(with_tail("/user_error/"))
    service.wait_for(with_tail("/log/"))
    live.wait_log("User id changed, using mallow one")
    out, err = live.stop()

    run = registration.json
    assert registration.path == f"/api/public/user/{old_id}/run/"
    assert list(run) == RUN_KEYS and list(run["machine"]) == MACHINE_KEYS
    assert UUID.match(run["uuid"]) and WHEN.match(run["start"]) and run["parent_uuid"] is None
    assert (run["python_major"], run["python_minor"], run["python_patch"]) == tuple(sys.version_info[:3])
    assert run["config"] == {"ignored_paths": [], "watched_paths": []}
    assert re.fullmatch(r"[0-9a-f]{32}", run["machine"]["username"]) and run["machine"]["operating_system_type"] == "Linux"
    machine = run["machine"]
    assert machine["username"] == hashlib.md5(getpass.getuser().encode("utf-8")).hexdigest()
    assert (machine["version"], machine["release"]) == (platform.version(), platform.release())
    assert all(re.fullmatch(r"[a-z0-9.\-]+==\S+", p) for p in run["packages"])
    below = f"/api/public/user/{old_id}/run/{run['uuid']}/"
    reports = [r for r in service.requests if r is not registration]
    assert all(r.path.startswith(below) for r in reports), [r.path for r in reports]
    [reload] = service.ending("/reload/")
    assert list(reload.json) == ["datetime", "actions", "path", "module"] and WHEN.match(reload.json["datetime"])
    assert (reload.json["path"], reload.json["module"]) == (str(live.path("mod.py")), "mod")
    [use] = service.ending("/extension_use/")
    assert use.json == {"run": run["uuid"], "name": "ext"}
    [error] = service.ending("/user_error/")
    assert list(error.json) == ["datetime", "path", "module", "line"] and error.json["module"] == "mod"
    entries = [e for r in service.ending("/log/") for e in r.json]
    assert entries and all(list(e) == LOG_KEYS for e in entries)
    assert any(e["msg"] == "Creating Internet Run" for e in entries)
    # Nothing reached the service twice (empty log batches are alike).
    bodies = [(r.path, r.body) for r in service.requests if r.body != b"[]"]
    assert len(bodies) == len(set(bodies))
    # The service's id is adopted for later runs; its message is plain text.
    assert stored_id(live) == service.user_uuid
    assert "Hello from the service" in out
    assert "owned" not in out and "\x07" not in out and "\x1b[31m" not in live.run.stdout
    assert "\x1b[2J" not in live.run.stdout


@pytest.mark.parametrize("answer, registrations", [
    (lambda r: (500, {}, b"{}") if r.path.endswith("/run/") else None, 3),
    (lambda r: (404, {}, b"{}") if r.path.endswith("/run/") else None, 1),
    (lambda r: (302, {"location": "/api/elsewhere/"}, b"") if r.path.endswith("/run/") else None, 1),
    (lambda r: (200, {}, b"[" * (3 << 20)) if r.path.endswith("/run/") else None, 1),
    (lambda r: (200, {}, b'{"user_uuid": "5d1e5a8e-0f7a-4c39-9b8a-3f1f6a2c4b10"}') if r.path.endswith("/run/") else None, 1),
    (lambda r: "silent", 1),
], ids=["5xx", "4xx", "redirect", "oversized", "no-msg", "silent"])
def test_a_registration_that_fails_costs_the_program_nothing(project, tmp_path, service, answer, registrations):
    service.answer = answer
    live = reporting(project, tmp_path, service, debug=True, test_settings={"usage_service_timeout": 1.0})
    live.write("mod.py", "value = 1\n")
    before = stored_id(live) if (live.home / ".quillon" / "config.json").exists() else None
    live.start()
    assert live.ask("mod", "value") == "1"
    # With the debug setting the failure shows its traceback, once.
    deadline = time.monotonic() + 30
    while "Traceback" not in live.run.stderr:
        assert time.monotonic() < deadline, live.run.stderr
        time.sleep(0.05)
    live.save_and_wait("mod.py", "value = 2\n")
    assert live.ask("mod", "value") == "2"
    out, err = live.stop()
    # Never registered: nothing but the registration reached the service,
    # and the user record is the one made at the start.
    assert service.paths() == [f"/api/public/user/{stored_id(live)}/run/"] * registrations
    assert err.count("Traceback (most recent call last)") == 1
    assert before in (None, stored_id(live))


@pytest.mark.parametrize("user_uuid", ["../../../etc", "5D1E5A8E-0F7A-4C39-9B8A-3F1F6A2C4B10", None, 7])
def test_a_user_id_that_is_not_a_uuid_is_not_adopted(project, tmp_path, service, user_uuid):
    service.user_uuid = user_uuid
    live = reporting(project, tmp_path, service)
    live.write("mod.py", "value = 1\n")
    live.start()
    service.wait_for(with_tail("/run/"))
    old_id = stored_id(live)
    live.ask("mod", EXTENSION_USE)
    [use] = service.wait_for(with_tail("/extension_use/"))[-1:]
    # The registration is over once its thread is.
    deadline = time.monotonic() + 30
    while live.ask("mod", "any(t.name == 'quillon-usage' for t in __import__('threading').enumerate())") != "False":
        assert time.monotonic() < deadline
    user = "__import__('quillon.tarvine.core_access', fromlist=['x']).state.core.user"
    assert live.ask("mod", f"({user}.uuid, {user}.user_db.data.user.uuid)") == repr((old_id, old_id))
    live.stop()
    assert use.path.startswith(f"/api/public/user/{old_id}/run/")
    assert stored_id(live) == old_id and "User id changed" not in live.log_text()


def test_with_the_placeholder_address_nothing_starts(project, tmp_path):
    live = Live(project, tmp_path)
    overrides.apply_to(project, log_file=str(live.log), sanitize=False, home_override=str(tmp_path))
    live.start()
    live.write("probe.py", "import threading, sys\n"
                           "names = sorted(t.name for t in threading.enumerate())\n"
                           "ssl_loaded = 'ssl' in sys.modules\n")
    names = eval(live.ask("probe", "names"))
    assert not any(n in ("quillon-usage", "quillon-session") for n in names), names
    assert live.ask("probe", "ssl_loaded") == "False"
    assert "Creating Internet Run" not in live.log_text()
    live.stop()
