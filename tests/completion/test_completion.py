"""Completions from the live program: the table of prompts and what they
offer, the filter and sort rules, value descriptions, hostile objects, the
frames searched, and import completions."""
from __future__ import annotations

import sys
import textwrap
import threading

import pytest

from quillon.tarvine import runtime_config
from quillon.tarvine.ide.commands import completion as c
from quillon.tarvine.utils.thread import RuntimeThread

from tests.completion.conftest import APP_PATH

APP = textwrap.dedent('''
    import os, json
    class Base:
        def f(self): pass
    class Child(Base):
        """A child."""
        def f(self): pass
        def g(self):
            """Gee."""
    obj = Child(); obj.x = 1
    lst = [10, 20, 30]
    i = 1; n = 5; b = True; k = -7; s = "a"; neg = -3
    d = {"a": 1, 2: "x", 'q"k': 3, "_u": 4}
    _private = 1
    __dunder = 2
    __vd_secret = 3
    def area(w: float, h: float) -> float:
        """Compute the area.

        Uses w and h."""
    class Point:
        """A point in the plane."""
        def __init__(self, x: int, y: int) -> None: pass
    empty = None
    text = "abc"
''')

APP_NAMES = ["Base", "Child", "Point", "area", "b", "d", "empty", "i", "json", "k", "lst", "n", "neg", "obj",
             "os", "s", "text"]
KEYS = ['"a"', '"q\\"k"', '"_u"', "2"]


@pytest.fixture
def app(space):
    space.module(APP)
    return space


@pytest.fixture
def no_builtins():
    with runtime_config.override(completion={"builtin_hooks": False, "show_dunder_names": True}):
        yield


G = c.GetGlobalCompletion


@pytest.mark.parametrize("fields, expected", [
    pytest.param({"prompt": ""}, APP_NAMES, id="names"),
    pytest.param({"prompt": "zz"}, APP_NAMES, id="prompt-narrows-nothing"),
    pytest.param({"prompt": "_"}, sorted(APP_NAMES + ["_private"], key=lambda n: n.replace("_", "z" * 10)),
                 id="one-underscore"),
    pytest.param({"prompt": "__"}, [n for n in APP_NAMES] + ["_private", "__builtins__", "__dunder"],
                 id="dunder-prompt"),
    pytest.param({"prompt": "", "parent": None}, APP_NAMES, id="null-parent"),
    pytest.param({"prompt": "", "parent": ""}, APP_NAMES, id="empty-parent"),
    pytest.param({"parent": "lst", "mode": 1}, ["0", "1", "2", "b", "i", "neg"], id="indexes"),
    pytest.param({"parent": "[]", "mode": 1}, [], id="empty-list"),
    pytest.param({"parent": "d", "mode": 1, "prompt": '"'}, KEYS, id="keys-only"),
    pytest.param({"parent": "d", "mode": 1}, KEYS[:3] + ["2"] + APP_NAMES, id="keys-and-names"),
    pytest.param({"parent": "text", "mode": 1}, [], id="items-of-text"),
    pytest.param({"parent": "{1, 2}", "mode": 1}, [], id="items-of-set"),
    pytest.param({"parent": "1/0"}, [], id="raises"),
    pytest.param({"parent": "no_such_name"}, [], id="undefined"),
    pytest.param({"parent": "obj."}, [], id="syntax-error"),
    pytest.param({"parent": "empty"}, [], id="none-value"),
    pytest.param({"parent": "__import__('sys').exit(3)"}, [], id="exit-request"),
    pytest.param({"parent": " \tobj\t "}, ["f", "g", "x"], id="spaces-around"),
    pytest.param({"parent": "obj"}, ["f", "g", "x"], id="attributes"),
])
def test_prompts_offer(app, no_builtins, fields, expected):
    fields = {"file": APP_PATH, "mode": 0, **fields}
    names = app.names(G, **fields)
    if fields.get("prompt") == "__":
        assert set(names) >= set(expected) and "__doc__" in names
        assert "__vd_secret" not in names and "__debug__" not in names
    elif fields.get("parent") == "d" and fields.get("prompt") != '"':
        assert names[:len(KEYS)] == KEYS and set(names[len(KEYS):]) == set(APP_NAMES)
    else:
        assert names == expected


def test_reply_carries_the_requests_id_and_each_suggestion_four_keys(app, no_builtins):
    reply = app.ask(G, file=APP_PATH, mode=0, prompt="")
    wire = reply.to_wire()
    assert list(wire) == ["ID", "suggestions"]
    assert list(wire["suggestions"][0]) == ["name", "py_type", "type_text", "tail_text"]
    assert reply.log_fields() == {"suggestions_n": len(APP_NAMES)}
    empty = app.ask(c.GetImportCompletion, parent="no_such_package_at_all", prompt="")
    assert empty.suggestions == [] and empty.log_fields() == {"suggestions_n": 0}


@pytest.mark.parametrize("parent, name, type_text", [
    ("obj", "f", "method Base"),
    ("obj", "g", "method Child"),
    ("obj", "x", "int Child"),
    ("Child", "g", "function type"),
    ("os", "getcwd", "builtin_fun"),
])
def test_attribute_type_texts(app, parent, name, type_text):
    table = app.table(G, file=APP_PATH, mode=0, parent=parent, prompt="")
    assert table[name][1] == type_text
    if parent == "obj":
        assert app.table(G, file=APP_PATH, mode=0, parent=parent, prompt="__")["__init__"][1].endswith(" object")


@pytest.mark.parametrize("name, py_type, tail", [
    ("area", "function", "(w: float, h: float) -> float; Compute the area.     Uses w and h."),
    ("Point", "type", "(x: int, y: int); A point in the plane."),
    ("Base", "type", " "),
    ("Child", "type", " A child."),
    ("s", "str", "='a'"),
    ("i", "int", "=1"),
    ("empty", "NoneType", "=None"),
    ("os", "module", None),  # checked below: a space and the docstring
])
def test_namespace_descriptions(app, no_builtins, name, py_type, tail):
    got = app.table(G, file=APP_PATH, mode=0, prompt="")[name]
    assert got[0] == py_type and got[1] == py_type
    if tail is None:
        assert got[2].startswith(" ")
    else:
        assert got[2] == tail


def test_builtins_lie_under_the_module_globals(space):
    space.module("len = 'mine'\n")
    table = space.table(G, file=APP_PATH, mode=0, prompt="")
    assert table["len"][2] == "='mine'"
    assert table["print"][0] == "builtin_fun" and table["print"][2].startswith(" ") or table["print"][2].startswith("(")
    with runtime_config.override(completion={"builtin_hooks": False, "show_dunder_names": True}):
        assert "print" not in space.names(G, file=APP_PATH, mode=0, prompt="")


def test_a_relative_or_unknown_file_has_no_namespace(app):
    assert app.names(G, file="app.py", mode=0, prompt="") == []
    assert app.names(G, file="/elsewhere.py", mode=0, parent="1", prompt="") == []


def test_a_bad_mode_or_missing_key_fails_construction(app):
    for fields in ({"file": APP_PATH, "mode": 2}, {"file": APP_PATH, "mode": "0"}, {"file": APP_PATH},
                   {"mode": 0}):
        with pytest.raises((ValueError, KeyError)):
            app.command(G, **fields)
    for mode in (0, 0.0, False, 1, 1.0, True):
        app.command(G, file=APP_PATH, mode=mode)


def test_evaluation_never_rebinds_the_live_module(app):
    module = app.registry.modules[APP_PATH][0].py_obj
    app.ask(G, file=APP_PATH, mode=0, parent="globals().update(i=99) or obj", prompt="")
    assert module.i == 1 and "__builtins__" in vars(module)


def test_a_parent_is_evaluated_once_per_request(app):
    module = app.registry.modules[APP_PATH][0].py_obj
    module.calls = []
    module.touch = lambda: module.calls.append(1) or module.obj
    app.ask(G, file=APP_PATH, mode=0, parent="touch()", prompt="")
    app.ask(G, file=APP_PATH, mode=0, parent="touch()", prompt="")
    assert module.calls == [1, 1]


def test_an_unauthenticated_plugin_gets_names_but_no_evaluation(app, no_builtins):
    module = app.registry.modules[APP_PATH][0].py_obj
    module.calls = []
    module.touch = lambda: module.calls.append(1) or module.obj
    app.ide.authenticated = False
    assert app.names(G, file=APP_PATH, mode=0, parent="touch()", prompt="") == []
    assert module.calls == []
    assert "obj" in app.names(G, file=APP_PATH, mode=0, prompt="")


# ---- the filter and the order

@pytest.mark.parametrize("name, prompt, show_dunder, shown", [
    ("x", "", True, True),
    ("x", "x", True, True),
    ("_x", "", True, False),
    ("__x", "", True, False),
    ("__init__", "x", True, False),
    ("_x", "_", True, True),
    ("__x", "_", True, False),
    ("__init__", "_", True, False),
    ("_x", "__", True, True),
    ("__x", "__", True, True),
    ("__init__", "__", True, True),
    ("__init__", "__", False, False),
    ("__x", "__", False, True),
    ("__debug__", "__", True, False),
    ("__vd_core__", "__vd_", True, False),
    ("xy", "ab", True, True),
])
def test_filter_rules(space, name, prompt, show_dunder, shown):
    space.module("")
    command = space.command(G, file=APP_PATH, mode=0, prompt=prompt)
    with runtime_config.override(completion={"builtin_hooks": True, "show_dunder_names": show_dunder}):
        kept = command.filter_suggestions({c.Suggestion(name, "int")})
    assert bool(kept) is shown


def test_sort_order_puts_underscores_after_letters(space):
    space.module("".join(f"{n} = 1\n" for n in ["b", "_a", "a_b", "ab", "A"]))
    with runtime_config.override(completion={"builtin_hooks": False, "show_dunder_names": True}):
        assert space.names(G, file=APP_PATH, mode=0, prompt="_") == ["A", "ab", "a_b", "b", "_a"]


def test_suggestions_are_one_per_name():
    a = c.Suggestion("x", "int")
    assert (a.type_text, a.tail_text) == ("int", None)
    assert a.message_body() == {"name": "x", "py_type": "int", "type_text": "int", "tail_text": None}
    assert list(a.message_body()) == ["name", "py_type", "type_text", "tail_text"]
    assert c.Suggestion("x", "int", "") .type_text == ""
    assert a == c.Suggestion("x", "str", "t", "=1") and hash(a) == hash("x")
    assert (a == "x") is False and a != "x"
    assert len({a, c.Suggestion("x", "str")}) == 1


# ---- value descriptions

@pytest.fixture
def cmd(space):
    space.module("")
    return space.command(G, file=APP_PATH, mode=0, prompt="")


class _Loud:
    @property
    def noisy(self):
        sys.stderr.write("LOUD\n")
        import warnings
        warnings.warn("careful")
        return 5

    @property
    def broken(self):
        raise ValueError("no")

    @property
    def leaves(self):
        raise SystemExit(1)


def test_safe_getattr_is_silent_and_total(cmd, capfd, recwarn):
    before = sys.stderr
    assert cmd.safe_getattr(_Loud(), "noisy") == 5
    for attr in ("broken", "leaves", "missing"):
        assert isinstance(cmd.safe_getattr(_Loud(), attr), c.NoValue)
    assert cmd.safe_getattr(type("N", (), {"v": None})(), "v") is None
    assert sys.stderr is before
    assert "LOUD" not in capfd.readouterr().err and not recwarn.list


def _builtin_with_doc(doc):
    import types
    return types.SimpleNamespace  # stand-in type, not used


class _Weird:
    @property
    def __class__(self):
        raise RuntimeError("no class")

    def __repr__(self):
        raise RuntimeError("no repr")


def test_value_descriptions(cmd):
    def f(a, b):
        pass

    def g(a, b):
        """Adds."""

    def none_returning(x) -> None:
        pass

    def star(*args, **kwargs):
        pass

    class K:
        @classmethod
        def make(cls, x):
            pass

        def m(self, y):
            pass

    rows = [
        (42, "=42"), ("ab", "='ab'"), (f, "(a, b)"), (g, "(a, b); Adds."), (none_returning, "(x)"),
        (star, "()"), (lambda x: x, "(x)"), (K.make, "(cls, x)"), (K().m, "(y)"),
        (len, "()"), ([].append, "()"), ((1).__add__, "()"),
        ("x" * 127, "='" + "x" * 126 + "..."), (_Weird(), None),
    ]
    for value, tail in rows:
        assert cmd.describe_value(value) == tail, value
    assert cmd.describe_value("x" * 125) == "='" + "x" * 125 + "'"  # exactly 128: uncut
    assert cmd.describe_value("é" * 125) == "='" + "é" * 125 + "'"
    assert cmd.describe_value(42, "self") is None and cmd.describe_value(42, "") == "=42"
    assert cmd.display_type_name(_Weird()) == "" and cmd.display_type_name(len) == "builtin_fun"
    assert cmd.display_type_name((1).__add__) == "method-wrapper"


class _Target:
    """What a proxy stands for."""


@pytest.mark.parametrize("value, name", [
    (_Target(), "_Target"), (1, "int"), ("s", "str"), (None, "NoneType"), (print, "builtin_fun"),
    (int, "type"),
])
def test_type_names_of_values_and_of_what_a_proxy_stands_for(cmd, value, name):
    import weakref
    assert cmd.display_type_name(value) == name
    if isinstance(value, _Target):
        assert cmd.display_type_name(weakref.proxy(value)) == name


def test_a_builtins_description_is_the_same_when_asked_again(cmd):
    # C functions and static types are described once, then from memory
    first = [cmd.describe_value(v) for v in (len, print, int, ValueError, [].append)]
    assert [cmd.describe_value(v) for v in (len, print, int, ValueError, [].append)] == first
    assert first[0] == cmd.describe_value(len) and first[2].startswith(" ")


def test_docstrings_flatten_to_one_line(cmd):
    class D:
        pass
    D.__doc__ = "Compute the area.\n\n    Uses w and h."
    assert cmd.doc_summary(D) == "Compute the area.     Uses w and h."
    D.__doc__ = "Return the sum\nof a and b"
    assert cmd.doc_summary(D) == "Return the sum; of a and b"
    D.__doc__ = 7
    assert cmd.doc_summary(D) == "" and cmd.doc_signature(D) == "()"


@pytest.mark.parametrize("name, doc, expected", [
    ("scale", "scale(x,  factor=2)\n\nScale x by factor.", "(x, factor=2); Scale x by factor."),
    ("size", "mod.size(obj)\nReturn the size.", "(obj); Return the size."),
    ("count", "Return the number of items.", "()"),
    ("thing", "Create a new thing (see below).", " Create a new thing (see below)."),
    ("a.b", "a.b(x)", "(x)"),  # the name is matched as text, not as a pattern
])
def test_signatures_from_docstrings(cmd, name, doc, expected):
    class Builtin:
        pass
    Builtin.__name__ = name
    Builtin.__doc__ = doc
    assert cmd.doc_signature(Builtin) == expected


def test_test_mode_masks_addresses(cmd):
    pair = [object(), object()]
    text = cmd.describe_value(pair)
    assert text.count("object at 0x") == 2
    with runtime_config.override(test_type="unit"):
        masked = cmd.describe_value(pair)
    assert masked.count("object at HASH>") == 2


# ---- hostile objects

HOSTILE = textwrap.dedent('''
    import threading
    gate = threading.Event()
    class Hostile:
        fine = 1
        def __getattr__(self, name):
            raise RuntimeError("no " + name)
        def __repr__(self):
            raise RuntimeError("no repr")
        @property
        def broken(self):
            raise ValueError("broken")
        @property
        def slow(self):
            gate.wait(60)
            return 2
    class NoDir:
        def __dir__(self):
            raise RuntimeError("no dir")
    class BadItems(dict):
        def items(self):
            raise RuntimeError("no items")
    class DocMeta(type):
        @property
        def __doc__(cls):
            raise RuntimeError("no doc")
    class BadDoc(metaclass=DocMeta):
        pass
    hostile = Hostile()
    nodir = NoDir()
    baditems = BadItems(a=1)
    baddoc = BadDoc
    huge = list(range(5_000_000))
    long_repr = type("L", (), {"__repr__": lambda self: "r" * 1_000_000})()
''')


def test_hostile_objects_give_fewer_suggestions(space, no_builtins):
    space.module(HOSTILE)
    module = space.registry.modules[APP_PATH][0].py_obj
    try:
        names = space.names(G, file=APP_PATH, mode=0, parent="hostile", prompt="")
        assert "fine" in names and "broken" not in names and "slow" not in names
    finally:
        module.gate.set()
    assert space.names(G, file=APP_PATH, mode=0, parent="nodir", prompt="") == []
    assert space.names(G, file=APP_PATH, mode=1, parent="baditems", prompt='"') == []
    table = space.table(G, file=APP_PATH, mode=0, prompt="")
    assert table["hostile"] == ("Hostile", "Hostile", None)
    assert table["baddoc"][2] is None  # its docstring raises: only its text is lost
    assert len(table["huge"][2]) == 131 and len(table["long_repr"][2]) == 131
    assert len(space.names(G, file=APP_PATH, mode=1, parent="huge", prompt="")) <= 10_000 + len(table)


# ---- local and frame completions

FRAMES = textwrap.dedent('''
    import threading
    shared = "global"
    i = "global i"
    def job(ready, go, value):
        i = value
        mine = value
        ready.set()
        go.wait(30)

    def deep(ready, go, value, depth):
        if depth:
            return deep(ready, go, value, depth - 1)
        here = value
        ready.set()
        go.wait(30)
''')


@pytest.fixture
def frames(space):
    module = space.module(FRAMES)
    started = []
    go = threading.Event()

    def start(fn, *args, runtime=False):
        ready = threading.Event()
        cls = RuntimeThread if runtime else threading.Thread
        t = cls(target=getattr(module, fn), args=(ready, go) + args, name="worker")
        t.start()
        assert ready.wait(10)
        started.append(t)
        return t

    yield space, start
    go.set()
    for t in started:
        t.join(10)


L = c.GetLocalCompletion
JOB_LINE = 9  # go.wait in job


def _frame_of(thread, name):
    f = sys._current_frames()[thread.ident]
    while f is not None and f.f_code.co_name != name:
        f = f.f_back
    return f


def test_local_completion_takes_a_running_frames_locals(frames):
    space, start = frames
    start("job", "one")
    table = space.table(L, file=APP_PATH, mode=0, prompt="", frame_name="job", prompt_line=JOB_LINE)
    assert table["mine"][2] == "='one'" and table["i"][2] == "='one'"  # a local hides the global
    assert table["shared"][2] == "='global'"


def test_local_completion_without_a_frame_name_is_global(frames):
    space, start = frames
    start("job", "one")
    for name in (None, ""):
        fields = {"file": APP_PATH, "mode": 0, "prompt": "", "prompt_line": JOB_LINE, "thread_id": "t"}
        if name is not None:
            fields["frame_name"] = name
        assert "mine" not in space.names(L, **fields)


def test_the_nearest_frame_wins_and_ties_go_to_the_first(frames):
    space, start = frames
    start("deep", "outer", 1)
    table = space.table(L, file=APP_PATH, mode=0, prompt="", frame_name="deep", prompt_line=16)
    assert table["here"][2] == "='outer'"  # the frame at its wait, not the caller at its return
    table = space.table(L, file=APP_PATH, mode=0, prompt="", frame_name="deep", prompt_line=13)
    assert "here" not in table  # the caller's frame is nearer line 13


def test_a_thread_id_nobody_carries_finds_no_frame(frames):
    space, start = frames
    start("job", "one")
    names = space.names(L, file=APP_PATH, mode=0, prompt="", frame_name="job", prompt_line=JOB_LINE,
                          thread_id="pid_1_id_2")
    assert "mine" not in names


def test_frame_completion_names_a_frame_by_its_id(frames):
    space, start = frames
    t = start("job", "two")
    frame = _frame_of(t, "job")
    table = space.table(c.GetFrameCompletion, file=APP_PATH, mode=0, prompt="", frame_id=id(frame))
    assert table["mine"][2] == "='two'"
    assert "mine" not in space.names(c.GetFrameCompletion, file=APP_PATH, mode=0, prompt="", frame_id=1)


def test_the_runtimes_own_threads_are_never_searched(frames):
    space, start = frames
    t = start("job", "secret", runtime=True)
    assert "mine" not in space.names(L, file=APP_PATH, mode=0, prompt="", frame_name="job",
                                       prompt_line=JOB_LINE)
    frame = _frame_of(t, "job")
    assert "mine" not in space.names(c.GetFrameCompletion, file=APP_PATH, mode=0, prompt="",
                                       frame_id=id(frame))


def test_the_class_order_of_the_frame_completion():
    names = [k.__name__ for k in c.GetFrameCompletion.__mro__]
    assert names[:6] == ["GetFrameCompletion", "GetGlobalCompletion", "ExpressionCompletion", "CompletionCommand",
                         "FrameCommand", "Command"]


# ---- import completions

I = c.GetImportCompletion
F = c.GetFromImportCompletion


def test_top_level_modules_are_listed_with_their_kind(space):
    table = space.table(I, prompt="")
    assert table["json"][0] == "package" and table["os"][0] == "module" and table["sys"][0] == "module"
    # a loaded module is offered under its own name, even when its key differs
    assert "collections.abc" in table and "json.decoder" not in table


def test_a_loaded_package_lists_its_submodules(space):
    import json.decoder  # noqa: F401
    table = space.table(I, parent="json", prompt="")
    assert table["decoder"][0] == "json" and table["json.decoder"][0] == "module"
    assert space.names(I, parent="os", prompt="") == []


@pytest.fixture
def packages(tmp_path, monkeypatch):
    (tmp_path / "freshpkg").mkdir()
    (tmp_path / "freshpkg" / "__init__.py").write_text("import builtins\nbuiltins.FRESH_RAN = getattr(builtins, 'FRESH_RAN', 0) + 1\n")
    (tmp_path / "freshpkg" / "part.py").write_text("")
    (tmp_path / "exits.py").write_text("raise SystemExit(4)\n")
    (tmp_path / "exported.py").write_text("__all__ = ['a', 'missing']\na = 1\nb = 2\n")
    (tmp_path / "plain.py").write_text("a = 1\n_b = 2\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield
    import builtins
    for name in ("freshpkg", "freshpkg.part", "exits", "exported", "plain"):
        sys.modules.pop(name, None)
    if hasattr(builtins, "FRESH_RAN"):
        del builtins.FRESH_RAN


def test_an_unloaded_package_is_imported_once_for_the_trusted_plugin(space, packages):
    import builtins
    space.ide.authenticated = False
    assert space.names(I, parent="freshpkg", prompt="") == []
    assert "freshpkg" not in sys.modules
    space.ide.authenticated = True
    assert space.names(I, parent="freshpkg", prompt="") == ["part"]
    assert space.names(I, parent="freshpkg", prompt="") == ["part"]
    assert builtins.FRESH_RAN == 1


def test_a_module_that_exits_on_import_gives_nothing(space, packages):
    assert space.names(I, parent="exits", prompt="") == []
    assert space.names(F, from_module="exits", prompt="") == []


def test_from_import_follows_all(space, packages):
    assert space.names(F, from_module="exported", prompt="") == ["a"]
    assert space.names(F, from_module="plain", prompt="") == ["a"]
    assert space.names(F, from_module="plain", prompt="_") == ["a", "_b"]
    with pytest.raises(KeyError):
        space.command(F, prompt="")


def test_log_fields_sanitise_what_the_user_typed(app):
    cmd = app.command(c.GetLocalCompletion, file=APP_PATH, mode=0, prompt="pr", parent="a.b",
                      frame_name="job", prompt_line=3)
    fields = cmd.log_fields()
    assert set(fields) == {"ID", "file", "mode", "prompt", "parent", "frame_name", "prompt_line"}
    with runtime_config.override(sanitize=True):
        hidden = cmd.log_fields()
    assert hidden["prompt"] != "pr" and hidden["parent"] != "a.b" and hidden["prompt_line"] == 3


def test_repeated_completions_leave_nothing_behind(app, no_leak):
    no_leak(lambda: app.ask(G, file=APP_PATH, mode=0, parent="obj", prompt=""), warmup=20, repeat=30)
