"""Constants, stages and home paths."""
from __future__ import annotations

import os
import stat
import subprocess
import sys
from enum import Enum
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from quillon.tarvine import consts


def test_module_layout():
    assert consts.__all__ == [
        "supported_python_versions", "usage_service_url", "user_msg", "user_config_path",
        "config_json_path", "CacheName", "IdeType", "home_dir", "cache_root", "stage", "Stage"]
    assert consts.__QUILLON__ is True
    names = list(vars(consts))
    order = ["IdeType", "MinPluginVersion", "supported_python_versions", "usage_service_url",
             "product_name", "Messages", "user_msg", "home_dir", "cache_root",
             "config_json_path", "user_config_path", "many_watched_threshold", "HANDLER_LINE_OFFSET",
             "source_encoding", "CacheName"]
    assert [n for n in names if n in order] == order
    # The enums are made on first read, then bound like the rest.
    for name in ("Stage", "stage", "ReloadReason"):
        assert getattr(consts, name) is vars(consts)[name]
    assert consts.supported_python_versions == ["3.8", "3.9", "3.10", "3.11"]
    assert (consts.product_name, consts.many_watched_threshold, consts.HANDLER_LINE_OFFSET,
            consts.source_encoding) == ("quillon", 500, 10000, "iso-8859-1")


def test_types_and_their_equalities():
    assert consts.IdeType.PYCHARM == "PyCharm" and consts.IdeType.VSCODE == "VsCode"
    assert not isinstance(consts.IdeType, type(Enum))
    assert consts.MinPluginVersion.PYCHARM == "1.5.1"
    assert (consts.CacheName.sources, consts.CacheName.debug, consts.CacheName.run) == ("sources", "debug", "run")
    assert [(m.name, m.value) for m in consts.Stage] == [
        ("LOCAL", "local"), ("CI", "ci"), ("STAGE", "stage"), ("PROD", "prod")]
    assert consts.stage is consts.Stage.PROD
    assert consts.Stage.PROD != "prod" and consts.Stage.PROD.value == "prod"
    assert consts.ReloadReason.__mro__[1:3] == (str, Enum)
    assert consts.ReloadReason.DESYNC == "Desync"


def test_reload_reason_formats_as_its_value():
    reason = consts.ReloadReason.DESYNC
    assert f"{reason}" == "Desync" and "{}".format(reason) == "Desync" and f"[{reason:>8}]" == "[  Desync]"
    assert str(reason) == "ReloadReason.DESYNC"


def test_usage_service_url_is_our_placeholder():
    url = urlsplit(consts.usage_service_url)
    assert url.scheme == "https" and url.path == "/api"
    assert url.hostname.endswith(".invalid")


def test_home_paths(settings, tmp_path):
    home = Path.home() / ".quillon"
    assert (consts.home_dir(), consts.cache_root(), consts.config_json_path()) == (
        home, home / "cache", home / "config.json")
    settings(home_override=tmp_path)
    base = tmp_path / ".quillon"
    assert (consts.home_dir(), consts.cache_root(), consts.config_json_path()) == (
        base, base / "cache", base / "config.json")
    assert not base.exists()  # the path functions create nothing


@pytest.mark.parametrize("stage, folder", [("LOCAL", "cache_local"), ("CI", "cache_ci"),
                                           ("STAGE", "cache_stage"), ("PROD", "cache")])
def test_cache_root_follows_the_stage_at_use(monkeypatch, stage, folder):
    monkeypatch.setattr(consts, "stage", consts.Stage[stage])
    assert consts.cache_root().name == folder


def test_a_run_makes_no_stage_and_caches_where_the_made_stage_says(tmp_path, python_env):
    # A program's first line finds the enums not made; the cache the run
    # wrote is in the folder the default stage names once it is made.
    (tmp_path / "proj").mkdir()
    (tmp_path / "proj" / "app.py").write_text(
        "from quillon.tarvine import consts\n"
        "print('MADE', sorted(n for n in ('Stage', 'stage', 'ReloadReason') if n in vars(consts)))\n"
        "print('ROOT', consts.cache_root().name, consts.stage.name, consts.cache_root().name)\n")
    (tmp_path / "home").mkdir()
    env = {**python_env, "HOME": str(tmp_path / "home")}
    out = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=tmp_path / "proj", env=env,
                         capture_output=True, text=True, timeout=60)
    lines = [l for l in out.stdout.splitlines() if l.startswith(("MADE", "ROOT"))]
    assert lines == ["MADE []", "ROOT cache PROD cache"], out.stdout + out.stderr
    assert [p.name for p in (tmp_path / "home" / ".quillon").iterdir() if p.name.startswith("cache")] == ["cache"]


def test_user_config_path_is_fixed_at_import(tmp_path, python_env):
    code = ("import os; from quillon.tarvine import consts; p = consts.user_config_path; "
            "os.chdir('/'); print(p.is_absolute(), p == consts.user_config_path, p)")
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=python_env,
                         capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["True", "True", str(tmp_path / "quillon_config.py")], out.stderr


def test_make_private_dir(tmp_path):
    old = os.umask(0)
    try:
        target = consts.make_private_dir(tmp_path / "home" / ".quillon" / "cache" / "proj")
        again = consts.make_private_dir(str(target))
    finally:
        os.umask(old)
    assert target == again and target.is_dir()
    for folder in (tmp_path / "home", tmp_path / "home" / ".quillon", target.parent, target):
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700, folder
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        consts.make_private_dir(tmp_path / "file")
