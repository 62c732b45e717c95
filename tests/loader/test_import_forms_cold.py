"""A program importing a package's modules in each form the import statement
has: once the program has run, what the runtime made of its imports reads
no imported module's tree back from the cache file it waits in (a cold run
stores each tree as its module is imported; a run after an edit of the main
module looks them up), and the import symbols are the ones a tree read back
whole gives."""
from __future__ import annotations

import pytest

from tests.loader.conftest import plain

MODULES = ["pkg", "pkg.a", "pkg.b", "pkg.sub", "pkg.sub.c"]

# Printed at exit, after the runtime has analysed the main module's imports:
# for each module, whether its tree came from the cache and whether its body
# still waits in the cache file; then, with every tree read back, each import
# symbol of the main module against the tree it names.
EXIT_REPORT = """
import atexit as _atexit

def _report():
    import builtins as _b
    _core = getattr(getattr(_b, "__vd__", None), "__vd_core__", None)
    if _core is None:
        return
    _trees = {n: _core.source_modules.get_module_by_name(n) for n in %r}
    for _name, _tree in _trees.items():
        _waiting = "__cached_tree__" in object.__getattribute__(_tree, "__dict__")
        print("WAITING", _name, bool(_tree.from_cache), _waiting)
    _main = _core.source_modules.get_module_by_name("__main__")
    for _symbol in _main.children.values():
        if type(_symbol).__name__ != "Import":
            continue
        _named = next(t for t in _trees.values() if t.original_trace == _symbol.original_trace)
        # Renamed: the symbol's own trace is the main module's.
        print("IMPORT", _symbol.local_name, str(_symbol.original_trace), _symbol.is_renamed(),
              _symbol.original_type is type(_named) is type(_main), _symbol.original_trace == _named.tracing,
              _symbol.original() is _named)

_atexit.register(_report)
""" % (MODULES,)

# Each form with the packages whose trees it reads back: a `from` import
# looks its name up in the package's tree. In the cold run a package whose
# tree gained modules since its last write is still in memory when the main
# module's imports are analysed, and is written (its body then waiting in
# its file) after them; after the edit every tree comes from the cache.
FORMS = {
    "dotted": ("import pkg.a\nimport pkg.b, pkg.sub.c\nimport pkg\n", [], []),
    "dotted, named": ("import pkg.a as first\nimport pkg.sub.c as third, pkg.b\nimport pkg as top\n", [], []),
    "from": ("from pkg import a, b\nfrom pkg.sub import c\nimport pkg\n", ["pkg.sub"], ["pkg", "pkg.sub"]),
}

FILES = {
    "pkg/__init__.py": "VALUE = 1\n",
    "pkg/a.py": "def f():\n    return 'a'\n\nclass A:\n    def m(self):\n        return 1\n",
    "pkg/b.py": "import pkg.a\nB = pkg.a.f() + 'b'\n",
    "pkg/sub/__init__.py": "",
    "pkg/sub/c.py": "import pkg.a\nC = pkg.a.f() + 'c'\n",
}

USE = "import sys\nprint(sorted(m for m in sys.modules if m.startswith('pkg')), sys.modules['pkg.b'].B)\n"


@pytest.mark.parametrize("form", FORMS)
def test_the_imports_of_a_package_read_no_tree_back_cold_and_after_an_edit(project, side_by_side, form):
    for name, text in FILES.items():
        project.write(name, text)
    statements, read_cold, read = FORMS[form]
    project.write("app.py", statements + USE + EXIT_REPORT)

    def rows(done, tag):
        return sorted(l.split()[1:] for l in plain(done.stdout).splitlines() if l.startswith(tag + " "))

    py, cold = side_by_side("app.py")
    assert py.returncode == cold.returncode == 0, cold.stderr
    assert plain(cold.stdout).splitlines()[0] == py.stdout.strip()
    # Each module's tree is stored as it is imported; the main module's
    # imports are analysed after it has run, and leave the bodies on disk.
    assert rows(cold, "WAITING") == [[name, "False", str(name not in read_cold)] for name in MODULES], cold.stdout
    symbols = rows(cold, "IMPORT")
    assert symbols and all(row[-4:] == ["True", "True", "True", "True"] for row in symbols), cold.stdout
    # The main module edited: it is analysed again, its modules come from
    # the cache, and still no tree is read back for its imports.
    project.write("app.py", "# edited\n" + statements + USE + EXIT_REPORT)
    py, edited = side_by_side("app.py")
    assert edited.returncode == 0, edited.stderr
    assert plain(edited.stdout).splitlines()[0] == py.stdout.strip()
    assert rows(edited, "WAITING") == [[name, "True", str(name not in read)] for name in MODULES], edited.stdout
    assert rows(edited, "IMPORT") == symbols
