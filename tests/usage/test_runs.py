"""The reporting user and its runs in one process, against the local
service: what goes out before and after the registration, and what never
goes out."""
import logging
import os
import threading
import time

import pytest

import quillon.tarvine
from quillon.tarvine import runtime_config, telemetry
from quillon.tarvine.user_db import UserDb
from quillon.tarvine.web_services.usage_api import api


class Config:
    watched_paths = ["/w/a"]
    ignored_paths = ["/i/b", "/i/c"]


class Core:
    config = Config
    debugger = type("D", (), {"is_debugging": False})()
    fast_debug = type("F", (), {"is_debugging": True})()


@pytest.fixture
def settings(tmp_path, service):
    token = runtime_config.override(home_override=str(tmp_path), sanitize=False,
                                    test_settings=service.settings())
    yield
    token.restore()


def user_for(service):
    return telemetry.User(usage_endpoint=api.PublicEndpoint(base_url=service.url), user_db=UserDb(), core=Core())


def wait(test, what):
    deadline = time.monotonic() + 30
    while not test():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def log_record(**values):
    return logging.makeLogRecord({"tags": [], "data": {}, "markdown": [], "msg": "m", **values})


def test_events_from_before_the_registration_are_handed_over_once(settings, service):
    service.release.clear()
    user = user_for(service)
    old_id = user.uuid
    events = [telemetry.ReloadEvent("a.py", "a", ["Update a"]), telemetry.FileEvent("x.py", "x"),
              telemetry.UserError("b.py", "b", 3), telemetry.LogEvent([]),
              telemetry.ExtensionUse(type("E", (), {"NAME": "ext"}))]
    for event in events:
        user.run.send_event(event)
    assert not user.run and user.run.queued_events == events  # the offline run takes any kind
    service.release.set()
    wait(lambda: bool(user.run), "registered")
    after = telemetry.FrameErrorEvent("c.py", "c", 7, "c.f")
    user.run.send_event(after)
    tails = ["/reload/", "/user_error/", "/log/", "/extension_use/", "/frame_error/"]
    service.wait_for(lambda rs: all(any(r.path.endswith(t) for r in rs) for t in tails))
    wait(lambda: user.user_db.data.user.uuid == service.user_uuid, "the service's id adopted")
    # One post each; the refused kind cost only itself.
    assert sorted(p.rsplit("/", 2)[-2] for p in service.paths()) == \
        sorted(["run", "reload", "user_error", "log", "extension_use", "frame_error"])
    assert all(f"/public/user/{old_id}/" in p for p in service.paths())
    [frame] = service.ending("/frame_error/")
    assert list(frame.json) == ["datetime", "path", "module", "line", "fullname"] and frame.json["fullname"] == "c.f"
    [run] = service.ending("/run/")
    assert run.json["config"] == {"ignored_paths": ["/i/b", "/i/c"], "watched_paths": ["/w/a"]}
    assert (run.json["debug"], run.json["fast_debug"]) == (False, True)
    # Nothing stays behind in the offline run; what reaches it later goes on.
    assert user.no_internet_run.queued_events == []
    user.no_internet_run.send_event(telemetry.UserError("late.py", "late", 1))
    service.wait_for(lambda rs: len([r for r in rs if r.path.endswith("/user_error/")]) == 2)


def test_events_sent_while_the_run_switches_arrive_exactly_once(settings, service):
    service.release.clear()
    user = user_for(service)
    sent = 40

    def sender():
        for n in range(sent):
            user.run.send_event(telemetry.UserError(f"f{n}.py", "m", n))
            if n == sent // 2:
                service.release.set()
            time.sleep(0.002)

    thread = threading.Thread(target=sender)
    thread.start()
    thread.join()
    service.wait_for(lambda rs: len([r for r in rs if r.path.endswith("/user_error/")]) >= sent)
    time.sleep(0.2)  # a duplicate would come now
    lines = sorted(r.json["line"] for r in service.ending("/user_error/"))
    assert lines == list(range(sent))


@pytest.mark.parametrize("event", [
    telemetry.TelemetryEvent(), telemetry.FileEvent("p", "m"), telemetry.FileError("p", "m", 1),
    type("MyReload", (telemetry.ReloadEvent,), {})("p", "m", []), object(),
], ids=lambda e: type(e).__name__)
def test_a_registered_run_refuses_other_kinds_in_the_caller_s_thread(settings, service, event):
    user = user_for(service)
    wait(lambda: bool(user.run), "registered")
    # No report thread starts for it (the registration's own thread may
    # still be ending, so threads are compared, not counted).
    before = set(threading.enumerate())
    with pytest.raises(ValueError, match="^Unknown event type <class "):
        user.run.send_event(event)
    assert not set(threading.enumerate()) - before


def test_a_log_batch_names_files_from_the_package_and_sanitises_tracebacks(settings, service):
    user = user_for(service)
    wait(lambda: bool(user.run), "registered")
    folder = os.path.dirname(quillon.tarvine.__file__)
    traceback = ('Traceback (most recent call last):\n  File "/home/someone/secret/app.py", line 3, in main\n'
                 '    password = "hunter2"\nValueError: the secret text\n')
    records = [log_record(pathname=os.path.join(folder, "core.py"), lineno=5, created=1700000000.0),
               log_record(pathname="/x", levelno=30, data={"traceback": traceback, "n": 1}, created=1700000000.25)]
    user.run.send_event(telemetry.LogEvent(records))
    user.run.send_event(telemetry.LogEvent([]))
    batches = service.wait_for(lambda rs: len([r for r in rs if r.path.endswith("/log/")]) >= 2)
    batches = sorted((r.json for r in batches if r.path.endswith("/log/")), key=len)
    assert batches[0] == []
    first, second = batches[1]
    assert (first["file"], first["datetime"], first["line"]) == ("core.py", "2023-11-14 22:13:20+00:00", 5)
    assert (second["file"], second["datetime"]) == ("/x", "2023-11-14 22:13:20.250000+00:00")
    # Where, never what: the frame line stays, the code and the message go.
    assert second["data"]["n"] == 1
    assert "secret text" not in second["data"]["traceback"] and "hunter2" not in second["data"]["traceback"]
    assert "line 3, in main" in second["data"]["traceback"]
    assert records[1].data["traceback"] == traceback  # the record itself is the other handlers' too


def test_send_empty_reload_posts_an_empty_object(tmp_path, service):
    token = runtime_config.override(home_override=str(tmp_path),
                                    test_settings=service.settings(send_empty_reload=True, send_empty_run=True))
    try:
        user = user_for(service)
        wait(lambda: bool(user.run), "registered")
        user.run.send_event(telemetry.ReloadEvent("a.py", "a", []))
        user.run.send_event(telemetry.UserError("a.py", "a", -1))
        service.wait_for(lambda rs: any(r.path.endswith("/user_error/") for r in rs))
        service.wait_for(lambda rs: any(r.path.endswith("/reload/") for r in rs))
    finally:
        token.restore()
    assert [r.json for r in service.ending("/reload/")] == [{}]
    assert [r.json for r in service.ending("/run/")] == [{}]
    assert service.ending("/user_error/")[0].json["line"] == -1


def test_a_child_of_a_child_never_registers_and_keeps_a_bounded_queue(settings, service, monkeypatch):
    monkeypatch.setattr(telemetry.User, "sub_process", 2)
    user = user_for(service)
    for n in range(200):
        user.run.send_event(telemetry.UserError("a.py", "a", n))
    time.sleep(0.1)
    assert service.requests == [] and not user.run
    assert [e.line for e in user.run.queued_events] == list(range(150, 200))


def test_an_event_is_stamped_in_utc_when_made():
    import datetime
    before = datetime.datetime.now(datetime.timezone.utc)
    event = telemetry.FrameErrorEvent("p", "m", 3, "m.f")
    after = datetime.datetime.now(datetime.timezone.utc)
    assert before <= event.timestamp <= after and event.timestamp.utcoffset() == datetime.timedelta(0)
    assert (event.path, event.target_module, event.line, event.full_name) == ("p", "m", 3, "m.f")
    with pytest.raises(NotImplementedError):
        telemetry.Run(usage_endpoint=None, uuid="u", user_msg=None, user=None).send_event(event)


def test_a_failed_registration_drops_the_queue_and_keeps_nothing_after(tmp_path, service, monkeypatch):
    from quillon.tarvine.utils import common
    monkeypatch.setattr(common, "pause", lambda seconds: None)
    token = runtime_config.override(home_override=str(tmp_path), test_settings=service.settings())
    try:
        service.release.clear()
        service.answer = lambda r: (404, {}, b"{}")
        user = user_for(service)
        for n in range(3):
            user.run.send_event(telemetry.UserError("a.py", "a", n))
        service.release.set()
        wait(lambda: user.run.queued_events == [], "the queue dropped")
        user.run.send_event(telemetry.UserError("a.py", "a", 9))
    finally:
        token.restore()
    assert user.run.queued_events == [] and not user.run
    assert [p.rsplit("/", 2)[-2] for p in service.paths()] == ["run"]


def test_what_leaves_about_the_machine_and_the_project_is_sanitised(tmp_path, service):
    # sanitize is on by default.
    token = runtime_config.override(home_override=str(tmp_path), test_settings=service.settings())
    try:
        user = user_for(service)
        wait(lambda: bool(user.run), "registered")
    finally:
        token.restore()
    [run] = service.ending("/run/")
    body = run.body.decode()
    import getpass
    for raw in ("/i/b", "/w/a", os.getcwd(), '"' + getpass.getuser() + '"'):
        assert raw not in body, raw
    assert len(run.json["config"]["ignored_paths"]) == 2


def test_reports_repeated_through_a_registered_run_do_not_leak(no_leak, tmp_path):
    """Each reload, error and log flush of a live program builds a record;
    nothing of it stays behind."""
    sent = []

    class RunApi:
        def __getattr__(self, name):
            return lambda payload: sent.append(payload) or sent.clear()

    class Root:
        def user(self, uuid):
            return type("U", (), {"run": lambda self, run: RunApi()})()

    token = runtime_config.override(home_override=str(tmp_path))
    try:
        user = telemetry.User(usage_endpoint=None, user_db=UserDb(), core=None)
        run = telemetry.InternetRun(usage_endpoint=Root(), uuid=user.run_id, user_msg=None, user=user)
        records = [log_record(pathname="/x", created=1.5), log_record(pathname="/y", data={"traceback": "  File 'a', line 1, in f\n"})]

        def report():
            run.send_reload(telemetry.ReloadEvent("a.py", "a", ["Update a"]))
            run.send_user_error(telemetry.UserError("a.py", "a", 1))
            run.send_frame_error(telemetry.FrameErrorEvent("a.py", "a", 1, "a.f"))
            run.send_logs(telemetry.LogEvent(records))
            user.no_internet_run.send_event(telemetry.UserError("a.py", "a", 2))

        no_leak(report, repeat=1000, rounds=3)
    finally:
        token.restore()
