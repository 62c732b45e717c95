"""Change detection: the ordered changes between two versions of a module."""
from __future__ import annotations

import ast
import os
import re
import sysconfig
import textwrap

import pytest

from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.code_model.change_detection import ChangeDetector
from quillon.tarvine.code_model.options import split_source_lines
from tests.code_model.trees import module_symbol


def child(container, name):
    (found,) = [c for c in container.children.values() if c.name == name]
    return found


def module(source, dedent=True):
    if dedent:
        source = textwrap.dedent(source).lstrip("\n")
    return module_symbol(source)


def changes(old, new, dedent=False):
    return [str(c) for c in ChangeDetector(module(old, dedent), module(new, dedent)).collect()]


EDITS = [
    ("body edit",
     "def f():\n    return 1\n",
     "def f():\n    return 2\n",
     ["Update app.f: FunctionDef[1-2]"]),
    ("decorator change",
     "@a\ndef f():\n    pass\n",
     "@b\ndef f():\n    pass\n",
     ["Update app.f: FunctionDef[2-3]"]),
    ("rename",
     "x = 0\ndef f():\n    pass\n",
     "x = 0\ndef g():\n    pass\n",
     ["Delete app.f: ", "Add (app.g)->app: FunctionDef[2-3]"]),
    ("move",
     "def f():\n    pass\n",
     "\n\n# moved\ndef f():\n    pass\n",
     ["Move app.f: "]),
    ("add",
     "def f():\n    pass\n",
     "def f():\n    pass\n\ndef g():\n    return 1\n",
     ["Add (app.g)->app: FunctionDef[4-5]"]),
    ("delete",
     "def f():\n    pass\ndef g():\n    pass\n",
     "def f():\n    pass\n",
     ["Delete app.g: "]),
    ("variable to class",
     "x = 1\n",
     "class x:\n    pass\n",
     ["HardUpdate app.x: ClassDef[1-2]"]),
    ("a name defined twice",
     "def handler():\n    pass\nhandler = wrap(handler)\n",
     "def handler():\n    pass\nhandler = wrap(handler, 2)\n",
     ["Update app.handler: FunctionDef[1-2]"]),
    ("one name to two",
     "A = 1\n",
     "A, B = 2, 3\n",
     ["Add (app.B)->app: Assign[1]"]),
    ("constant of another type",
     "FLAG = 1\n",
     "FLAG = True\n",
     ["Update app.FLAG: Assign[1]"]),
    ("method body",
     "class C:\n    def m(self):\n        return 1\n",
     "class C:\n    def m(self):\n        return 2\n",
     ["Update app.C: ClassDef[1-3]", "Update app.C.m: FunctionDef[2-3]"]),
    ("comment in a method",
     "class C:\n    def m(self):\n        return 1\n",
     "class C:\n    def m(self):\n        # why\n        return 1\n",
     ["Update app.C.m: FunctionDef[2-4]"]),
    ("moved and changed",
     "def f():\n    return 1\n",
     "\n\ndef f():\n    return 2\n",
     ["Update app.f: FunctionDef[3-4]"]),
    ("nested function moves with its parent",
     "class C:\n    def m(self):\n        pass\n",
     "\nclass C:\n    def m(self):\n        pass\n",
     ["Move app.C: ", "Move app.C.m: "]),
    ("no_reload in the new source",
     "x = 1  # quillon: no_reload\nclass C:  # quillon: no_reload\n    a = 1\n",
     "x = 2  # quillon: no_reload\nclass C:  # quillon: no_reload\n    a = 2\n    def n(self): pass\n",
     []),
    ("new and removed no_reload children",
     "old = 1  # quillon: no_reload\n",
     "new = 1  # quillon: no_reload\n",
     []),
    ("function to class",
     "def f():\n    pass\n",
     "class f:\n    def g(self): pass\n",
     ["HardUpdate app.f: ClassDef[1-2]"]),
    ("deletes come first",
     "a = 1\nb = 2\nc = 3\n",
     "c = 4\nd = 5\n",
     ["Delete app.a: ", "Delete app.b: ", "Update app.c: Assign[1]", "Add (app.d)->app: Assign[2]"]),
    ("last line after form feeds",
     "x = 1\x0c\x0c\ndef f():\n\x0c    a = 1\n    return 1\n",
     "x = 1\x0c\x0c\ndef f():\n\x0c    a = 1\n    return 2\n",
     ["Update app.f: FunctionDef[2-4]"]),
    ("last line, CR LF", "def f():\r\n    pass\r\n    return 1\r\n", "def f():\r\n    pass\r\n    return 2\r\n",
     ["Update app.f: FunctionDef[1-3]"]),
    ("last line, CR", "def f():\r    pass\r    return 1\r", "def f():\r    pass\r    return 2\r",
     ["Update app.f: FunctionDef[1-3]"]),
    ("dictionary items by key",
     'D = {\n    K: 1,\n    "a": 2,\n}\n',
     '\nD = {\n    K: 3,\n    "a": 2,\n}\n',
     ["Update app.D: Assign[2-5]", "Update app.D.K: Constant[3]", "Move app.D.a: "]),
    # Blocks of the module's body hold no symbols: a function they define
    # is compared as a module-level one; any other edit there is told.
    ("function in an if block",
     "if A:\n    def f():\n        return 1\nelse:\n    def f():\n        return 2\n",
     "if A:\n    def f():\n        return 1\nelse:\n    def f():\n        return 3\n",
     ["Update app.f: FunctionDef[5-6]"]),
    ("functions in try and with blocks move",
     "try:\n    def f():\n        pass\nexcept E:\n    pass\nwith c:\n    def g(): pass\n",
     "\ntry:\n    def f():\n        pass\nexcept E:\n    pass\nwith c:\n    def g(): pass\n",
     ["Move app.f: ", "Move app.g: "]),
    ("statement in an if block",
     "if __name__ == '__main__':\n    main()\n",
     "if __name__ == '__main__':\n    main(1)\n",
     ["NotReloaded app: If[1-2] (the `if` block changed outside the bodies of the functions it defines; the "
      "module's own code runs only when the module is imported, so restart the program to run it)"]),
    ("function in a loop",
     "for i in x:\n    def f():\n        return i\n",
     "for i in x:\n    def f():\n        return i + 1\n",
     ["NotReloaded app: For[1-3] (the `for` loop changed; the module's own code runs only when the module is "
      "imported, so restart the program to run it)"]),
    ("new and removed blocks",
     "if A:\n    pass\nx = 1\n",
     "x = 1\nwhile B:\n    pass\n",
     ["Move app.x: ",
      "NotReloaded app: If[1-2] (the `if` block at these lines of the old text was removed; what it did when the "
      "module was imported stays until the program restarts)",
      "NotReloaded app: While[2-3] (the new `while` loop is the module's own code, which runs only when the "
      "module is imported, so restart the program to run it)"]),
    ("imports in blocks are left to their symbols",
     "try:\n    import a\nexcept ImportError:\n    a = None\n",
     "try:\n    import b as a\nexcept ImportError:\n    a = None\n",
     []),
    ("except star body",
     "try:\n    pass\nexcept* ValueError:\n    pass\ndef f():\n    return 1\n",
     "try:\n    pass\nexcept* ValueError:\n    pass\ndef f():\n    return 3\n",
     ["Update app.f: FunctionDef[5-6]"]),
]


@pytest.mark.parametrize("name, old, new, expected", EDITS, ids=[e[0] for e in EDITS])
def test_ordered_changes(name, old, new, expected):
    assert changes(old, new) == expected


def test_deletes_come_first_in_long_files():
    def source(a, b, gone):
        lines = ["\n"] * 12000
        lines[1998], lines[2000] = f"a = {a}\n", f"b = {b}\n"
        if gone:
            lines[11999] = "gone = 1\n"
        return "".join(lines)

    assert changes(source(1, 1, True), source(2, 2, False)) == [
        "Delete app.gone: ", "Update app.a: Assign[1999]", "Update app.b: Assign[2001]"]


def test_only_layout_changes_give_moves_only():
    old = "import os\n\nX = 1\n\n\ndef f(a):\n    return a\n\n\nclass C:\n    def m(self):\n        return 1\n"
    new = ("# a comment\nimport os   \n\n\nX = 1  # set\n\n\n\ndef f(a):\n    return a\n\n\n"
           "# the class\nclass C:\n    def m(self):\n        return 1\n")
    got = changes(old, new)
    assert got and all(c.startswith("Move ") for c in got)
    assert changes(old, old) == []


def test_change_records():
    old, new = module("def f():\n    return 1\n"), module("def f():\n    return 2\n")
    (update,) = ChangeDetector(old, new).collect()
    assert type(update) is cd.Update and update.symbol is child(old, "f") and update.new_symbol is child(new, "f")
    assert update.node is child(new, "f").node_info.node
    hard = cd.HardUpdate(update.symbol, update.new_symbol, update.node)
    assert isinstance(hard, cd.Update) and hard != update and update == cd.Update(*[update.symbol, update.new_symbol, update.node])
    assert str(hard) == repr(hard) == "HardUpdate app.f: FunctionDef[1-2]"
    with pytest.raises(TypeError):
        hash(update)
    with pytest.raises(TypeError):
        cd.Change(update.symbol)
    assert (cd.Update.kind, cd.HardUpdate.kind, cd.Change.kind) == ("Update", "HardUpdate", "Change")
    assert cd.Change.node_label(old.node_info.node) == "Module"
    node = ast.parse("x = 1").body[0]
    assert cd.Change.node_range(node) == "[1]" and cd.Change.node_label(node) == "Assign[1]"
    del node.end_lineno
    assert cd.Change.node_range(node) == "[1]"
    assert cd.normalize_key("name") == "name"
    a, b = ast.parse("f(x)").body[0].value, ast.parse("\n\n(  f(x))").body[0].value
    a.stale = True
    assert cd.normalize_key(a) == cd.normalize_key(b) != cd.normalize_key(ast.parse("f(y)").body[0].value)
    assert a.stale is True


def test_sanitised_descriptions_hide_user_names(settings, monkeypatch):
    # Aliases come from a word list in the order names are first met; a fresh
    # mapping keeps them from depending on the tests run before in this process.
    from quillon.tarvine.sanitizing import sanitizer
    monkeypatch.setattr(sanitizer, "mapping", {})
    old = module("class Secret:\n    api_key = 1\ndef gone():\n    pass\n")
    new = module("\nclass Secret:\n    api_key = 2\n")
    found = ChangeDetector(old, new).collect()
    plain = [c.describe() for c in found]
    assert any("gone" in d for d in plain) and any(d.startswith("Move") for d in plain) is False
    settings(sanitize=False)
    assert [c.describe(sanitized=True) for c in found] == plain
    settings(sanitize=True)
    for c in found:
        text = c.describe(sanitized=True)
        assert "Secret" not in text and "gone" not in text and "api_key" not in text and "app" not in text
    move = cd.Move(child(old, "Secret"), child(new, "Secret"))
    assert "Secret" in move.describe() and "Secret" not in move.describe(sanitized=True)


def test_log_records(records, settings):
    settings(sanitize=False)
    old, new = module("def f():\n    return 1\n"), module("def f():\n    return 2\n")
    ChangeDetector(old, new).collect()
    mine = [r for r in records if r.name == "CP"]
    assert [r.msg for r in mine] == ["Creating", "Collecting changes", "Postprocessing changes", "Processed changes"]
    assert mine[-1].data == {"FunctionDef[1-2]": "Update app.f: FunctionDef[1-2]"}


# ---- changes for given nodes -----------------------------------------------------

FOR_NODES = """
import os
x = compute(os.sep)
print(x)
class C:
    y = helper(x)
    register(y)
    def m(self, a=default(x)) -> T:
        return x
@deco(x)
def f(p: A = g(x)):
    return x
skip(x)  # quillon: no_reload
"""


def _find(tree, pred):
    return [n for n in ast.walk(tree) if pred(n)]


@pytest.mark.parametrize("select, expected", [
    (lambda t: _find(t, lambda n: isinstance(n, ast.Expr) and n.lineno == 3), ["Exec app: Expr[3]"]),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "x" and n.lineno == 3), ["Exec app: Expr[3]"]),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "os" and n.lineno == 2),
     ["Update app.x: Assign[2]"]),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "y" and n.lineno == 6), ["Exec app.C: Expr[6]"]),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "x" and n.lineno == 5),
     ["Update app.C.y: Assign[5]"]),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "x" and n.lineno in (7, 8, 9, 10, 11)), []),
    (lambda t: _find(t, lambda n: isinstance(n, ast.FunctionDef)), []),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.lineno == 12), []),
    (lambda t: _find(t, lambda n: isinstance(n, ast.Name) and n.id == "print") * 2, ["Exec app: Expr[3]"]),
    (lambda t: [], []),
])
def test_collect_for_nodes(select, expected):
    mod = module(FOR_NODES)
    found = ChangeDetector(mod, mod).collect_for_nodes(select(mod.node_info.node))
    assert [str(c) for c in found] == expected
    for c in found:
        assert c.symbol is mod.lookup(c.symbol.local_trace)


def test_node_maps():
    mod = module(FOR_NODES)
    d = ChangeDetector(mod, mod)
    tree = mod.node_info.node
    f_def = tree.body[4]
    f = child(mod, "f")
    assert d.node_symbols[f_def] is f and d.node_symbols[f_def.args] is f
    assert d.node_symbols[f_def.decorator_list[0]] is f
    assert f_def.body[0] not in d.node_symbols and f_def not in d.node_parents
    assert tree in d.node_symbols and tree not in d.node_parents
    method = tree.body[3].body[2]
    assert d.node_symbols[method] is child(child(mod, "C"), "m")
    assert d.node_parents[tree.body[3].body[1]] is tree.body[3]


# ---- real history -------------------------------------------------------------------

def _library(name):
    with open(os.path.join(sysconfig.get_paths()["stdlib"], name), encoding="utf-8") as f:
        return f.read()


def _edit_version(text):
    """One top-level function edited, one removed, one added."""
    tree = ast.parse(text)
    functions = [n for n in tree.body if isinstance(n, ast.FunctionDef)]
    edited, removed = functions[0], functions[-1]
    lines = split_source_lines(text)
    first = removed.decorator_list[0].lineno if removed.decorator_list else removed.lineno
    del lines[first - 1:removed.end_lineno]  # after the edited one: its lines stay put
    body_line = edited.body[-1].lineno - 1
    indent = re.match(r"\s*", lines[body_line]).group(0)
    lines.insert(body_line, f"{indent}None\n")
    lines.append("\n\ndef _added_in_this_version():\n    return 42\n")
    return "".join(lines), edited.name, removed.name


@pytest.mark.parametrize("name", ["textwrap.py", "shlex.py", "json/decoder.py", "email/header.py", "fnmatch.py"])
def test_real_history(name):
    old_text = _library(name)
    new_text, edited, removed = _edit_version(old_text)
    found = ChangeDetector(module(old_text, False), module(new_text, False)).collect()
    named = [(type(c).__name__, str(getattr(c, "new_symbol", c.symbol)) if not isinstance(c, cd.Add)
              else ",".join(str(s) for s in c.symbols)) for c in found if not isinstance(c, cd.Move)]
    assert sorted(named) == sorted([("Update", f"app.{edited}"), ("Delete", f"app.{removed}"),
                                    ("Add", "app._added_in_this_version")])
    # Definitions after the edit moved, and nothing else changed for them.
    moved = [c for c in found if isinstance(c, cd.Move)]
    assert all(c.symbol.node_info.node.lineno != c.new_symbol.node_info.node.lineno for c in moved)


def test_detection_does_not_leak(no_leak, monkeypatch):
    from quillon.tarvine import log_manager
    # The log buffer fills up to its bound with the detector's records.
    monkeypatch.setattr(log_manager.log_manager, "level", 30)
    old = module("class C:\n    def m(self):\n        return 1\nx = 1\n")
    new = module("class C:\n    def m(self):\n        return 2\ny = 1\n")
    # Caches of the record classes fill over the first few hundred runs.
    no_leak(lambda: ChangeDetector(old, new).collect(), warmup=1000)
    no_leak(lambda: ChangeDetector(new, new).collect_for_nodes([new.node_info.node.body[1]]), warmup=1000)
