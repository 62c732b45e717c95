"""The sanitizer: stable word aliases for names and paths, placeholders for folders."""
from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest

import quillon
from quillon.tarvine import sanitizing, words
from quillon.tarvine.sanitizing import Sanitizer


@pytest.fixture
def s(settings):
    settings(test_type=None, sanitize=True)
    return Sanitizer()


def test_word_lists():
    assert words.SHORT_WORDS[:3] == ["cakeshop", "cake", "crepe"] and words.SHORT_WORDS[-1] == "gin"
    assert len(words.SHORT_WORDS) == 20 and len(words.words) == 2020
    assert words.words[20:23] == ["censoriously", "headdress", "schnapps"]
    assert all(w.isascii() and w.isalpha() and w.islower() and 1 <= len(w) <= 18 for w in words.words)
    assert all(not any(p.fullmatch(w) for p in Sanitizer.kept_patterns) for w in words.words)


def test_a_run_makes_no_word_list_nor_pattern_and_aliases_from_the_same_words(tmp_path, python_env):
    # The word lists and the compiled kept patterns are made on first read;
    # the aliases and kept names given before that are the same all the
    # same, and threads that read the patterns at once get the one list.
    import subprocess
    import sys

    (tmp_path / "app.py").write_text(
        "import sys, threading\n"
        "from quillon.tarvine import words\n"
        "from quillon.tarvine.sanitizing import Sanitizer\n"
        "made = sorted(n for n in ('SHORT_WORDS', 'words') if n in vars(words))\n"
        "unread = not isinstance(vars(Sanitizer)['kept_patterns'], list)\n"
        "s = Sanitizer()\n"
        "aliases = [s.name('n%d' % i) for i in range(25)]\n"
        "kept = [s.name(n) for n in ('pydevd', '<lambda>', 'py', 'pyx')]\n"
        "kept = kept == ['pydevd', '<lambda>', 'py', words.words[25]]\n"
        "print('WORDS', made, aliases == words.words[:25], words.SHORT_WORDS == words.words[:20])\n"
        "print('KEPT', unread, not isinstance(vars(Sanitizer)['kept_patterns'], list), kept)\n"
        "got = []\n"
        "sys.setswitchinterval(1e-6)  # threads take turns inside the compiling\n"
        "readers = [threading.Thread(target=lambda: got.append(Sanitizer.kept_patterns)) for _ in range(4)]\n"
        "for t in readers: t.start()\n"
        "for t in readers: t.join()\n"
        "print('READ', len({id(g) for g in got}), vars(Sanitizer)['kept_patterns'] is got[0],\n"
        "      [p.pattern for p in got[0]],\n"
        "      [s.name(n) for n in ('pydevd', 'pyx', 'pyy')] == ['pydevd', words.words[25], words.words[26]])\n")
    out = subprocess.run([sys.executable, "-m", "quillon", "run", "app.py"], cwd=tmp_path, env=python_env,
                         capture_output=True, text=True, timeout=60)
    lines = out.stdout.splitlines()
    assert "WORDS [] True True" in lines, out.stdout + out.stderr
    assert "KEPT True True True" in lines, out.stdout + out.stderr
    assert "READ 1 True ['\\\\*+', '~', 'quillon', 'py', '.*pydev.*', '<.*>'] True" in lines, \
        out.stdout + out.stderr


def test_path_then_dotted_name(s):
    assert s.path("/home/user/project/app.py") == "/cakeshop/cake/crepe/matcha.py"
    assert s.full_name("project.app.main") == "crepe.matcha.coffee"
    assert s.full_name("pkg.__init__.run") == "meringue.__init__.chocolate"


@pytest.mark.parametrize("name", ["__init__", "__", "*", "**", "~", "py", "quillon", "pydevd", "_pydevd_bundle",
                                  "<module>", "<lambda>"])
def test_kept_names(s, name):
    assert s.name(name) == name and s.mapping == {}


@pytest.mark.parametrize("name", ["Quillon", "PY", "pyx", "a<b>", "<a\nb>"])
def test_aliased_names(s, name):
    assert s.name(name) == "cakeshop"


def test_aliases_are_stable_and_numbered(s):
    assert [s.name("a"), s.name("b"), s.name("a")] == ["cakeshop", "cake", "cakeshop"]
    for i in range(2, 2020):
        s.name(f"n{i}")
    assert s.name("n2020") == "cakeshop1" and s.name("n2021") == "cake1"
    for i in range(2022, 4040):
        s.name(f"n{i}")
    assert s.name("n4040") == "cakeshop2"
    mapping = s.mapping
    s.reset()
    assert s.mapping is mapping and mapping == {} and s.name("z") == "cakeshop"


def test_same_name_same_alias_across_threads(s):
    names = [f"name{i}" for i in range(300)]
    results = []
    barrier = threading.Barrier(4)

    def work():
        barrier.wait()
        results.append([s.name(n) for n in names])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == results[0] for r in results) and len(set(s.mapping.values())) == 300


@pytest.mark.parametrize("given, expected", [
    ("a..b", "cakeshop.cake.crepe"),  # the empty middle part is a name of its own
    ("", "cakeshop"),
])
def test_full_name_parts(s, given, expected):
    assert s.full_name(given) == expected


@pytest.mark.parametrize("given, expected", [
    ("relative/mod.py", "/cakeshop.py"),
    ("<string>", "/"),
    ("/", "/"),
    ("", "/"),
    ("/srv/archive.tar.gz", "/cakeshop/cake.gz"),
    (Path("/srv/__init__.py"), "/cakeshop/__init__.py"),
])
def test_paths(s, given, expected):
    assert s.path(given) == expected


def test_sanitize_off_returns_arguments(settings):
    settings(sanitize=False)
    s = Sanitizer()
    obj = "some.name"
    assert s.name(obj) is obj and s.full_name(obj) is obj and s.text(obj) is obj
    assert s.path(Path("/a/b")) == "/a/b" and s.name(None) is None
    assert s.mapping == {}


def test_text_placeholders(s, monkeypatch, tmp_path):
    home = tmp_path / "home"
    cwd = home / "work"
    cwd.mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)
    package = Path(quillon.__file__).parent
    text = (f'File "{package}/tarvine/x.py"\nFile "{cwd}/app.py"\nFile "{home}/other.py"\n'
            f'File "{home}x/not_mine.py"')
    assert s.text(text) == ('File ".../quillon/tarvine/x.py"\nFile "<cwd>/app.py"\nFile "<home>/other.py"\n'
                            f'File "{home}x/not_mine.py"')


@pytest.mark.parametrize("given, expected", [
    ("{cwd}shop/a.py then {cwd}/b.py", "{cwd}shop/a.py then <cwd>/b.py"),
    ("{cwd}/a.py then {cwd}shop/b.py and {cwd}", "<cwd>/a.py then {cwd}shop/b.py and <cwd>"),
    ("{cwd}_x {cwd}.y {cwd}. {cwd}", "{cwd}_x {cwd}.y <cwd>. <cwd>"),
    ("nothing here", "nothing here"),
])
def test_text_replaces_the_folder_only_where_it_stands_whole(s, monkeypatch, tmp_path, given, expected):
    cwd = tmp_path / "work"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    assert s.text(given.format(cwd=cwd)) == expected.format(cwd=cwd)


def test_text_leaves_root_folders_alone(s, monkeypatch):
    monkeypatch.chdir("/")
    monkeypatch.setenv("HOME", "/")
    assert s.text("/usr/lib/x.py") == "/usr/lib/x.py"


class Described:
    def __init__(self, text):
        self.text = text

    def describe(self, sanitize=False):
        if self.text is None:
            raise RuntimeError("cannot describe")
        return f"{self.text}:{sanitize}"


def test_descriptions(s, records):
    assert s.subject(Described("Function: a")) == "Function: a:True"
    assert s.actions([Described("x"), Described(None), Described("y")]) == ["x:True", "<sanitize_fail>", "y:True"]
    assert s.actions(None) == "<sanitize_fail>"
    assert [r.msg for r in records] == ["Could not sanitize", "Could not sanitize"]


def test_failure_gives_fail_text_and_one_warning(s, records):
    assert s.name(None) == "<sanitize_fail>"
    (rec,) = records
    assert (rec.msg, rec.levelname, rec.name) == ("Could not sanitize", "WARNING", "sanitizing")
    assert "TypeError" in rec.data["traceback"]


def test_failure_propagates_in_test_runs(settings):
    settings(test_type="unit")
    with pytest.raises(TypeError):
        Sanitizer().name(None)


def test_failing_text_does_not_recurse(s, records, monkeypatch):
    def gone():
        raise FileNotFoundError("cwd removed")

    monkeypatch.setattr(os, "getcwd", gone)
    assert s.text("x") == "<sanitize_fail>"
    (rec,) = records
    assert rec.data["traceback"] == "<sanitize_fail>"


def test_guard_context(s, records):
    with s.guard():
        raise ValueError("x")
    with pytest.raises(KeyboardInterrupt):
        with s.guard():
            raise KeyboardInterrupt
    assert [r.msg for r in records] == ["Could not sanitize"]


def test_module_instance():
    assert isinstance(sanitizing.sanitizer, Sanitizer)
    assert Sanitizer.fail_text == "<sanitize_fail>" and len(Sanitizer.kept_patterns) == 6


def test_kept_patterns_are_read_at_each_call(s, monkeypatch):
    import re

    assert s.name("keep_me") == "cakeshop"
    monkeypatch.setattr(Sanitizer, "kept_patterns", Sanitizer.kept_patterns + [re.compile("keep_.*")])
    assert (s.name("keep_this"), s.name("other")) == ("keep_this", "cake")
    # Dropping a rule gives its names aliases; the dunder rule is not a pattern.
    monkeypatch.setattr(Sanitizer, "kept_patterns", [p for p in Sanitizer.kept_patterns if p.pattern != "py"])
    assert (s.name("py"), s.name("__init__")) == ("crepe", "__init__")


def test_a_pattern_added_to_the_list_in_place_counts(s):
    import re

    Sanitizer.kept_patterns.append(re.compile(r"secret\d"))
    try:
        assert s.name("secret1") == "secret1"
    finally:
        Sanitizer.kept_patterns.pop()
    assert s.name("secret2") == "cakeshop"
