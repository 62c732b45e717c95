"""Test types and the test harness."""
import copy
import subprocess
import sys
from pathlib import Path

import pytest

import importlib

from quillon.tarvine.dummy_value import Dummy

# The package binds the harness object under the module's own name.
th = importlib.import_module("quillon.tarvine.test_harness")

runtime_config = pytest.importorskip("quillon.tarvine.runtime_config")


@pytest.fixture
def pauses(monkeypatch):
    import quillon.tarvine.utils.common as common
    seen = []
    monkeypatch.setattr(common, "pause", seen.append)
    return seen


@pytest.fixture
def harness():
    with runtime_config.override(test_type="unit"):
        yield th.TestHarness()


def test_test_type_is_a_str_enum():
    assert [m.value for m in th.TestType] == ["unit", "integr", "e2e", "cluster"]
    assert th.TestType.INTEGRATION == "integr" and isinstance(th.TestType.E2E, str)
    assert th.__all__ == ["TestType", "test_harness"]


def test_ordinary_run_gets_an_absorbing_harness(python_env):
    code = (
        "import importlib; test_harness = importlib.import_module('quillon.tarvine.test_harness').test_harness\n"
        "from quillon.tarvine.dummy_value import Dummy\n"
        "import time\n"
        "assert type(test_harness) is Dummy\n"
        "t = time.monotonic()\n"
        "test_harness.delay_exit(); test_harness.on_module_imported(); test_harness.on_startup_error()\n"
        "test_harness.launch(); test_harness.record_message({'ID': 'X'})\n"
        "assert time.monotonic() - t < 1\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=python_env, timeout=60)


def test_test_run_gets_a_harness(python_env):
    code = (
        "import sys, types\n"
        "m = types.ModuleType('quillon_test_settings'); m.OVERRIDES = {'test_type': 'e2e'}\n"
        "sys.modules['quillon_test_settings'] = m\n"
        "import importlib; th = importlib.import_module('quillon.tarvine.test_harness')\n"
        "assert type(th.test_harness) is th.TestHarness, type(th.test_harness)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=python_env, timeout=60)


def test_id_registries_number_in_order_of_first_sight(harness):
    frames, threads = harness.frame_ids, harness.thread_ids
    assert [frames.lookup(x) for x in (900, 17, 900, "k")] == [0, 1, 0, 2]
    assert threads.lookup(17) == 0


def test_record_message_renumbers_a_copy_and_skips_handshakes(harness):
    stack = {"ID": "StackUpdate", "frame_id": 555,
             "content": {"t-a": [{"frame_id": 555}, {"frame_id": 777}], "t-b": [{"frame_id": 777}]}}
    original = copy.deepcopy(stack)
    harness.record_message({"ID": "UpdateDebugger"})
    harness.record_message({"ID": "Handshake", "frame_id": 1})  # numbered, then not kept
    harness.record_message({"ID": "FrameDropped", "frame_id": 777})
    harness.record_message(stack)
    harness.record_message({"ID": "LineProfile", "thread_id": "t-b"})
    harness.record_message({"ID": "LineProfile"})
    assert stack == original
    assert harness.recorded_messages == [
        {"ID": "FrameDropped", "frame_id": 1},
        {"ID": "StackUpdate", "frame_id": 2,
         "content": {0: [{"frame_id": 2}, {"frame_id": 1}], 1: [{"frame_id": 1}]}},
        {"ID": "LineProfile", "thread_id": 1},
        {"ID": "LineProfile"},
    ]


def test_on_reload_counts_keeps_the_list_and_runs_callbacks(harness):
    calls = []
    harness.reload_callbacks.append(lambda: calls.append(1))
    actions = ["a"]
    harness.on_reload(actions)
    assert harness.executed_actions is actions and harness.reload_count == 1 and calls == [1]
    with runtime_config.override(test_settings={"fail_reload": True}):
        second = []
        with pytest.raises(RuntimeError, match="^Reload error$"):
            harness.on_reload(second)
    assert harness.executed_actions is second and harness.reload_count == 2 and calls == [1]


def test_record_file_and_count_event(harness):
    harness.record_file("sources", Path("a.py"))
    harness.record_file("sources", Path("b.py"))
    harness.count_event()
    assert harness.recorded_files["sources"] == [Path("a.py"), Path("b.py")]
    assert harness.event_count == 1


def test_delays_and_injected_failures(harness, pauses):
    harness.delay_exit()
    assert pauses == []
    with runtime_config.override(test_settings={"exit_delay": 0}):
        harness.delay_exit()
    assert pauses == [0]
    with pytest.raises(RuntimeError, match="^Injection Error$"):
        harness.raise_error("Injection Error")
    assert pauses == [0, 3]
    with runtime_config.override(test_settings={"raise_error": True}):
        with pytest.raises(RuntimeError, match="^Startup error$"):
            harness.on_startup_error()
    with runtime_config.override(test_settings={"fail_module_lookup": True}):
        with pytest.raises(ModuleNotFoundError, match="^Quillon module not found$"):
            harness.on_module_imported()


def test_unreachable_usage_service_rewrites_the_url(monkeypatch):
    consts = pytest.importorskip("quillon.tarvine.consts")
    monkeypatch.setattr(consts, "usage_service_url", consts.usage_service_url)
    with runtime_config.override(test_type="unit", test_settings={"unreachable_usage_service": True}):
        th.TestHarness()
    assert ".invalid/" in consts.usage_service_url


@pytest.mark.parametrize("test_type, mocked", [("unit", True), ("cluster", False)])
def test_launch_mocks_the_usage_service_except_in_cluster_runs(python_env, test_type, mocked):
    code = (
        "import sys, types\n"
        "m = types.ModuleType('quillon_test_settings')\n"
        f"m.OVERRIDES = {{'test_type': {test_type!r}}}\n"
        "sys.modules['quillon_test_settings'] = m\n"
        "import importlib; th = importlib.import_module('quillon.tarvine.test_harness')\n"
        "h = th.test_harness; h.launch()\n"
        "from quillon.tarvine.web_services.usage_api import PublicEndpoint\n"
        "root = PublicEndpoint(base_url='https://x.invalid/api')\n"
        f"if {mocked}:\n"
        "    assert root is h.public_endpoint and h.run_id is not None\n"
        "    assert root.user('u').run('r') is h.run_endpoint\n"
        "else:\n"
        "    assert isinstance(root, PublicEndpoint) and h.public_endpoint is None and h.run_id is None\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=python_env, timeout=60)


def test_connect_debugger_needs_a_port(harness):
    with runtime_config.override(test_settings={"connect_debugger": True}):
        with pytest.raises(AssertionError):
            harness.launch()


def test_test_type_formats_as_its_value_and_fixed_time_is_kept():
    assert f"{th.TestType.E2E}" == "e2e" and format(th.TestType.INTEGRATION, ">7") == " integr"
    assert th.fixed_time is th.fixed_time and str(th.fixed_time) == "2025-01-01 12:00:00"
    assert th.fixed_time.tzinfo is None
    with pytest.raises(AttributeError):
        th.no_such_name
