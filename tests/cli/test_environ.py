"""The environment-settings object of the outside package."""
from __future__ import annotations

import os

from quillon.lib.environ import Environ


def test_values_come_from_the_environment():
    env = Environ.from_environ({"VD_VERBOSE": "false", "VD_DEBUG": "1", "VD_SUB_PROCESS": "yes",
                                "VD_IDE_SERVER_PORT": "5123", "VD_MERGE_EVENTS_PERIOD": "0.8",
                                "VD_PRINT_LOGO": "not-a-bool"})
    assert env.verbose is False and env.debug is True and env.sub_process == 1
    assert env.ide.server_port == 5123 and env.merge_events_period == 0.8
    # A malformed value keeps the default instead of stopping the program.
    assert env.print_logo is True


def test_defaults():
    env = Environ.from_environ({})
    assert env.verbose is None and env.debug is False and env.print_logo is True
    assert env.sub_process == 0 and env.ide.server_port is None and env.quick_config == ""


def test_sub_process_is_a_count_of_levels():
    # A grandchild must be told from a child: only the first level registers a run.
    levels = [Environ.from_environ({"VD_SUB_PROCESS": text}).sub_process for text in ("0", "1", "2", "no", "-1")]
    assert levels == [0, 1, 2, 0, 0]


def test_save_to_os_environ_round_trips(monkeypatch):
    for key in list(os.environ):
        if key.startswith("VD_"):
            monkeypatch.delenv(key)
    env = Environ.from_environ({})
    env.verbose = False
    env.print_logo = False
    env.ide.server_port = 7000
    monkeypatch.setattr(os, "environ", dict(os.environ))
    env.save_to_os_environ()
    again = Environ.from_environ(os.environ)
    assert (again.verbose, again.print_logo, again.ide.server_port) == (False, False, 7000)
    names = env.get_env_vars()
    assert {"QUILLONPATH", "QUILLONIGNORE", "VD_EXTRAWATCHEDFILES", "VD_VERBOSE"} <= set(names)
    assert names["VD_VERBOSE"] == "0"
