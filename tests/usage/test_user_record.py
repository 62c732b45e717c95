"""The local user record: made once, kept across runs, and never the reason
a program under `quillon run` fails to start, whatever config.json holds."""
import json
import os
import re
import subprocess
import sys

import pytest

from quillon.tarvine import runtime_config
from quillon.tarvine.user_db import UserDb
from tests.settings import overrides

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
KEPT = "9b2f0c51-3a9d-4e6f-8c1b-2d7e5f4a6b30"
APP = "print('program ran')\n"


@pytest.fixture
def home(tmp_path):
    token = runtime_config.override(home_override=str(tmp_path))
    yield tmp_path / ".quillon"
    token.restore()


def record(home):
    return json.loads((home / "config.json").read_text())


@pytest.mark.parametrize("content, kept", [
    (json.dumps({"user": {"uuid": KEPT}}), True),
    (json.dumps({"user": {"uuid": KEPT}, "other": [1, 2.5e-3, {"a": None}], "x": "\\u00e9"}), True),
    (json.dumps({"user": {"uuid": KEPT}}, indent=2), True),
    ("", False), ("{", False), ("not json", False), (b"\xff\xfe\x00".decode("latin-1"), False),
    ("{}", False), ("[]", False), ("null", False), ('"text"', False), ('{"user": 1}', False),
    ('{"user": {}}', False), ('{"user": {"uuid": 7}}', False), ('{"user": {"uuid": ""}}', False),
    ('{"user": {"uuid": "../../etc"}}', False), (json.dumps({"user": {"uuid": KEPT.upper()}}), False),
    (json.dumps({"user": {"uuid": KEPT}}) + " trailing", False), ("[" * 100000, False),
], ids=lambda v: repr(v)[:40] if isinstance(v, str) else str(v))
def test_whatever_the_file_holds_the_store_ends_with_a_good_record(home, content, kept):
    home.mkdir()
    (home / "config.json").write_text(content, encoding="latin-1" if "\xff" in content else "utf-8")
    db = UserDb()
    uuid = db.data.user.uuid
    assert UUID.match(uuid) and (uuid == KEPT) == kept
    # The file holds the record the store holds, and a later start reads it.
    assert record(home)["user"] == {"uuid": uuid} and UserDb().data.user.uuid == uuid


def test_a_new_record_is_made_once_and_stored_in_place(home):
    first = UserDb()
    assert (home / "config.json").read_text() == json.dumps({"user": {"uuid": first.data.user.uuid}})
    assert UserDb().data.user.uuid == first.data.user.uuid
    first.data.user.uuid = KEPT
    first.store()
    assert (home / "config.json").read_text() == json.dumps({"user": {"uuid": KEPT}}, indent=2)
    # No temporary file is left beside it.
    assert sorted(p.name for p in home.iterdir()) == ["config.json"]
    (home / "config.json").unlink()
    first.store()  # a file that went away is written again
    assert record(home)["user"]["uuid"] == KEPT


@pytest.mark.parametrize("from_env, taken", [(KEPT, True), ("not-a-uuid", False), ("", False)])
def test_the_id_from_the_environment_only_when_it_is_a_uuid(home, monkeypatch, from_env, taken):
    from quillon.lib.environ import env
    monkeypatch.setattr(env, "user_id", from_env)
    assert (UserDb().data.user.uuid == KEPT) == taken


def test_a_home_that_cannot_hold_the_record_keeps_it_in_memory(tmp_path):
    (tmp_path / "file").write_text("")
    token = runtime_config.override(home_override=str(tmp_path / "file" / "home"))
    try:
        db = UserDb()
        db.store()  # nothing to write to; the run goes on
    finally:
        token.restore()
    assert UUID.match(db.data.user.uuid)


def test_an_id_that_is_not_a_uuid_is_never_saved(home):
    db = UserDb()
    db.data.user.uuid = "../x"
    with pytest.raises(ValueError):
        db.store()
    assert UUID.match(record(home)["user"]["uuid"])


@pytest.mark.parametrize("content", ["", "{}", '{"user": {"uuid": "x"}}', None])
def test_quillon_run_starts_whatever_the_record(project, tmp_path, content):
    home = tmp_path / "home"
    home.mkdir()
    if content is not None:
        (home / ".quillon").mkdir(parents=True)
        (home / ".quillon" / "config.json").write_text(content)
    overrides.apply_to(project, home_override=str(home))
    project.write("app.py", APP)
    done = project.run("run", "app.py")
    assert (done.code, done.stdout) == (0, "program ran\n"), done.stderr
    assert UUID.match(record(home / ".quillon")["user"]["uuid"])


def test_an_unusable_home_costs_the_record_not_the_program(project, tmp_path):
    (tmp_path / "file").write_text("")
    overrides.apply_to(project, home_override=str(tmp_path / "file" / "home"))
    project.write("app.py", APP)
    done = project.run("run", "app.py")
    assert (done.code, done.stdout) == (0, "program ran\n"), done.stderr


RACE = """
import sys, os, time
from quillon.tarvine import runtime_config
runtime_config.override(home_override=sys.argv[1])
while not os.path.exists(sys.argv[2]):
    pass
from quillon.tarvine.user_db import UserDb
print(UserDb().data.user.uuid)
"""


def test_processes_starting_at_once_share_one_record(tmp_path, python_env):
    go = tmp_path / "go"
    script = tmp_path / "race.py"
    script.write_text(RACE)
    procs = [subprocess.Popen([sys.executable, str(script), str(tmp_path), str(go)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=python_env) for _ in range(6)]
    go.write_text("")
    ids = set()
    for p in procs:
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0, err
        ids.add(out.strip())
    # One record, which every process read; nothing half-written was seen.
    assert ids == {record(tmp_path / ".quillon")["user"]["uuid"]}
    assert "Corrupted" not in err
    assert sorted(p.name for p in (tmp_path / ".quillon").iterdir()) == ["config.json"]
