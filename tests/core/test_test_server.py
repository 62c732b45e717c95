"""The remote test-execution server that test runs can start in the program."""
import json
import socket

import pytest

from quillon.lib.test_server import LOOPBACK, Server


@pytest.fixture
def server(monkeypatch):
    monkeypatch.setenv("VD_TEST_SERVER_TOKEN", "s3cret")
    srv = Server(project_root=None, port=0, timeout=5)
    srv.start()
    return srv


def talk(server, *messages):
    with socket.create_connection((LOOPBACK, server.port), timeout=5) as conn:
        stream = conn.makefile("rwb")
        replies = []
        for message in messages:
            stream.write(json.dumps(message).encode() + b"\n")
            stream.flush()
            line = stream.readline()
            if not line:
                break
            replies.append(json.loads(line))
            if replies[-1] == {"ok": False, "error": "not authorised"}:
                break  # the server hangs up
        return replies


def test_binds_the_loopback_address_only(server):
    assert server._socket.getsockname()[0] == "127.0.0.1"


@pytest.mark.parametrize("first", [{"token": "wrong"}, {"code": "x = 1"}, {"token": 5}])
def test_a_client_without_the_token_runs_nothing(server, first):
    assert talk(server, first, {"code": "import builtins; builtins.ran = True"}) == [
        {"ok": False, "error": "not authorised"}]
    import builtins
    assert not hasattr(builtins, "ran")


def test_code_runs_in_one_namespace_per_connection_and_errors_are_answered(server):
    replies = talk(server, {"token": "s3cret"}, {"code": "x = 40"}, {"code": "assert x + 2 == 42"},
                   {"code": "raise ValueError('no')"}, {"code": "y = x"})
    assert replies == [{"ok": True}, {"ok": True}, {"ok": True},
                       {"ok": False, "error": "ValueError: no"}, {"ok": True}]


def test_without_a_token_setting_a_fresh_one_is_made(monkeypatch):
    monkeypatch.delenv("VD_TEST_SERVER_TOKEN", raising=False)
    a, b = Server(port=0), Server(port=0)
    assert len(a.token) == 32 and a.token != b.token
    a._socket.close()
    b._socket.close()


def test_a_test_run_asking_for_it_serves_the_running_program(project):
    from tests.settings import overrides
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        port = probe.getsockname()[1]
    overrides.apply_to(project, test_type="e2e", test_settings={
        "start_test_server": True, "test_server_port": port, "test_server_timeout": 10})
    project.write("app.py", """
        import time
        print("ready", flush=True)
        while True:
            time.sleep(0.05)
    """)
    run = project.start("run", "app.py", env={"VD_TEST_SERVER_TOKEN": "t0k"})
    run.wait_for_output("ready")
    srv = type("Endpoint", (), {"port": port})()
    replies = talk(srv, {"token": "t0k"}, {"code": "import __main__; print('served', flush=True)"})
    assert replies == [{"ok": True}, {"ok": True}]
    run.wait_for_output("served")
    run.kill()
