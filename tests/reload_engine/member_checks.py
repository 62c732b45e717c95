"""A program run under `quillon run` that drives the function and value kinds
of the reload engine on modules the runtime's loader loaded, and prints one
JSON report.

Each check edits the text of `mod.py` (never the file: the new tree comes
from the runtime's own analysis of the new text), asks the change detector
for the changes, finds the engine objects of each change as the update
pipeline does (from the module down through `create_child`), performs the
actions, looks at the live program, rolls them back in reverse and looks
again. Each records what it saw (or the error it met), so that one fault
fails one test."""
import builtins
import gc
import json
import sys
import threading
import time
from pathlib import Path

import mod
import user
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model.change_detection import ChangeDetector
from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.reload_engine import member_objects as mo
from quillon.tarvine.reload_engine import reload_objects as ro
from tests.reload_engine.check_kit import checker

core = builtins.__vd__.__vd_core__
registry = core.module_registry
PATH = Path(mod.__file__)
ORIGINAL = PATH.read_text()
report = {"instrumented": bool(core.instrumentation)}


def engine():
    return registry.get_by_path(PATH)[0]


def edited(*pairs):
    text = ORIGINAL
    for old, new in pairs:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    return text


def changes_of(text):
    return ChangeDetector(engine().symbol, analysed_tree(PATH, text)).collect()


def objects_of(symbol):
    """The engine objects of a symbol, as the update pipeline finds them."""
    if symbol.parent is None:
        return [engine()]
    found = []
    for parent in objects_of(symbol.parent):
        if hasattr(parent, "create_child"):
            child = parent.create_child(symbol)
            if child is not None:
                found.append(child)
    return found


def actions_of(text):
    actions = []
    for change in changes_of(text):
        for obj in objects_of(change.symbol):
            actions += obj.get_actions(change)
    return actions


class Applied:
    """The actions of one edit, performed in order; `back()` rolls back what
    ran, in reverse."""

    def __init__(self, *pairs, text=None):
        self.actions = actions_of(text if text is not None else edited(*pairs))
        self.done = []
        self.error = None
        try:
            for a in self.actions:
                a.perform()
                self.done.append(a)
        except BaseException as e:  # recorded: some checks expect a refusal
            self.error = f"{type(e).__name__}: {getattr(e, 'error_text', None) or e}"

    def names(self):
        return [f"{type(a).__qualname__}: {a.describe()}" for a in self.actions]

    def back(self):
        for a in reversed(self.done):
            a.rollback()


def snapshot(value):
    """A deep copy as JSON (a shallow copy would show the rolled-back
    contents of a nested dict)."""
    return json.loads(json.dumps(value))


check = checker(report)


# ---- functions --------------------------------------------------------------------------


@check
def function_body_edit_reaches_every_reference():
    handler = mod.handler
    code = handler.__code__
    bound = mod.BOUND
    seen = {"stop": False, "last": None}

    def loop():
        while not seen["stop"]:
            seen["last"] = mod.handler(1)
            time.sleep(0.001)

    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    time.sleep(0.02)

    def calls():
        return [mod.handler(1), user.handler(1), bound(1), mod.CALLBACKS[0](1), mod.decorated(1), mod.ADD3(1),
                mod.Holder().run(1)]

    before = calls()
    a = Applied(("return x + 1", "return x + 100"), ("return x * 2", "return x * 200"),
                ("return x + n", "return x + n * 100"))
    time.sleep(0.02)
    after, in_thread = calls(), seen["last"]
    same = mod.handler is handler and user.handler is handler and mod.CALLBACKS[0] is handler
    a.back()
    time.sleep(0.02)
    seen["stop"] = True
    thread.join()
    return {"before": before, "after": after, "thread": in_thread, "same": same, "error": a.error,
            "actions": a.names(), "back": calls(), "code_back": mod.handler.__code__ is code,
            "thread_back": seen["last"]}


@check
def registering_decorator_runs_once():
    registered = list(mod.REGISTRY)
    a = Applied(("return 'plugin'", "return 'plugin v2'"))
    after = [f() for f in mod.REGISTRY]
    count = len(mod.REGISTRY)
    a.back()
    return {"after": after, "count": count, "same": mod.REGISTRY == registered, "error": a.error,
            "back": [f() for f in mod.REGISTRY]}


@check
def cached_results_are_forgotten():
    first = mod.cached(2)
    a = Applied(("return x * 10", "return x * 1000"))
    after = mod.cached(2)
    a.back()
    return {"first": first, "after": after, "back": mod.cached(2), "error": a.error}


@check
def defaults_stay_unless_changed():
    memo = mod.memo.__defaults__[0]
    memo["kept"] = 1
    a = Applied(("return len(cache)", "return len(cache) + 100"))
    kept = mod.memo.__defaults__[0] is memo and mod.memo() == 101
    a.back()
    b = Applied(("def scaled(x, factor=2):", "def scaled(x, factor=3):"))
    changed = (mod.scaled(1), mod.scaled.__defaults__)
    b.back()
    return {"kept": kept, "changed": changed, "back": (mod.scaled(1), mod.memo() == 1),
            "errors": [a.error, b.error]}


@check
def kinds_of_function():
    gen = mod.gen
    coro_before = mod.run_coroutine(mod.fetch)
    a = Applied(("return 'fetched'", "return 'fetched v2'"))
    coro_after = mod.run_coroutine(mod.fetch)
    a.back()
    # A generator turned into a plain function cannot take the code in place:
    # the definition runs again and takes the name's place.
    b = Applied(("    yield 1\n", "    return 1\n"))
    plain = (mod.gen(), mod.gen is gen, mod.GENS[0] is mod.gen, b.names())
    b.back()
    return {"coroutine": [coro_before, coro_after, mod.run_coroutine(mod.fetch)], "plain": plain,
            "back": [list(mod.gen()), mod.gen is gen, mod.GENS[0] is gen], "errors": [a.error, b.error]}


@check
def closures_made_before_the_edit():
    add = mod.ADD3
    a = Applied(("return x + n", "return x - n"))
    after = (mod.ADD3(10), mod.ADD3 is add, mod.make_adder(1)(10))
    a.back()
    # Capturing another variable of the enclosing function cannot be put in
    # place: the save is refused and nothing changes.
    code = add.__code__
    b = Applied(("return x + n", "return x + n + k"))
    refused = (b.error, add.__code__ is code, mod.ADD3(10), [x.describe() for x in b.done])
    b.back()
    c = Applied(("def add(x, step=1):", "def add(x, step=n):"))
    defaults = (c.error, mod.ADD3.__defaults__)
    c.back()
    return {"after": after, "back": mod.ADD3(10), "refused": refused, "defaults": defaults}


@check
def lambdas_in_place():
    square = mod.SQUARE
    a = Applied(("lambda x: x * x", "lambda x: x * x * x"))
    after = (mod.SQUARE(3), mod.SQUARE is square, a.names())
    a.back()
    b = Applied(("        v + 1,", "        v + 2,"))
    multi = (mod.SPREAD(1), b.names(), b.error)
    b.back()
    return {"after": after, "back": mod.SQUARE(3), "multi": multi, "multi_back": mod.SPREAD(1)}


@check
def moved_functions_keep_identity():
    handler = mod.handler
    line = handler.__code__.co_firstlineno
    a = Applied(text="\n\n\n" + ORIGINAL)
    moved = (mod.handler.__code__.co_firstlineno - line, mod.handler is handler, mod.handler(1),
             mod.ADD3.__code__.co_firstlineno - mod.make_adder.__code__.co_firstlineno)
    kinds = sorted({type(x).__qualname__ for x in a.actions})
    a.back()
    return {"moved": moved, "kinds": kinds, "back": mod.handler.__code__.co_firstlineno - line, "error": a.error}


@check
def a_name_defined_twice():
    first = mod.FIRST_TWICE
    a = Applied(("return 'second'", "return 'second v2'"))
    second_edit = (mod.twice(), mod.FIRST_TWICE(), mod.FIRST_TWICE is first, a.names())
    a.back()
    b = Applied(("return 'first'", "return 'first v2'"))
    first_edit = (mod.twice(), mod.FIRST_TWICE(), b.names())
    b.back()
    return {"second_edit": second_edit, "first_edit": first_edit, "back": (mod.twice(), mod.FIRST_TWICE()),
            "errors": [a.error, b.error]}


@check
def definitions_in_module_blocks():
    in_block = mod.in_block
    a = Applied(("return 'in block'", "return 'in block v2'"))
    edited_def = (mod.in_block(), mod.in_block is in_block, a.names())
    a.back()
    b = Applied(("return 'not taken'", "return 'not taken v2'"))
    other_branch = (mod.in_block(), b.names(), b.error)
    b.back()
    ran = list(mod.RAN)
    c = Applied(("RAN.append('block')", "RAN.append('block again')"))
    statement = (c.names(), list(mod.RAN) == ran, c.error)
    c.back()
    return {"edited_def": edited_def, "back": mod.in_block(), "other_branch": other_branch, "statement": statement}


@check
def new_code_looks_like_the_loaded_code():
    """The runtime's rewrites at load (the object tracker, the debugger's
    templates) are applied to new code as they were: an unchanged definition
    compiles to code equal to the live one's."""
    sym = analysed_tree(PATH, ORIGINAL)
    out = {}
    for name in ("handler", "memo", "fetch", "plugin", "guarded", "gen"):
        new_symbol = sym.children[next(k for k in sym.children if str(k) == name)]
        (obj,) = objects_of(engine().symbol.children[next(k for k in engine().symbol.children if str(k) == name)])
        live = obj.function
        made = obj.compile_function(new_symbol, engine(), live)
        out[name] = made.__code__ == live.__code__
    return out


@check
def function_kind_table():
    """What the class-kinds helper derives from: the kinds, their parents and
    their actions."""
    out = {}
    for name in ("FunctionBase", "Function", "NestedFunction", "CodeContainer", "Lambda", "Variable", "All",
                 "Dictionary", "DictionaryItem", "Import", "Imported", "Iterable", "List", "Tuple"):
        cls = getattr(mo, name)
        out[name] = {"mro": [c.__qualname__ for c in cls.__mro__ if c.__module__.startswith("quillon")],
                     "actions": sorted(k for k, v in vars(cls).items() if isinstance(v, type)),
                     "priority": cls.get_priority() if not getattr(cls, "__abstractmethods__", None) else None,
                     "parents": [t.__qualname__ for t in cls.get_parent_types()]}
    return out


# ---- values -----------------------------------------------------------------------------


@check
def variables_and_all():
    a = Applied(("TIMEOUT = 5", "TIMEOUT = 7"), ('__all__ = ["handler"]', '__all__ = ["handler", "memo"]'))
    after = (mod.TIMEOUT, mod.__all__, a.names())
    exported = mod.__all__
    a.back()
    return {"after": after, "back": (mod.TIMEOUT, mod.__all__), "error": a.error}


@check
def dictionaries_in_place():
    config = mod.CONFIG
    inner = mod.CONFIG["nested"]
    a = Applied(('"a": 1,', '"a": 10,\n    "new": TIMEOUT,'), ('"c": 2', '"c": 20, "d": 4'), ('"gone": 0,', ''))
    after = (snapshot(mod.CONFIG), mod.CONFIG is config, mod.CONFIG["nested"] is inner, a.names())
    a.back()
    return {"after": after, "back": (snapshot(mod.CONFIG), mod.CONFIG is config, mod.CONFIG["nested"] is inner),
            "error": a.error}


@check
def imports():
    a = Applied(("from json import dumps", "from json import loads as dumps"))
    swapped = mod.dumps.__name__
    a.back()
    b = Applied(("import os\n", ""))
    kept = hasattr(mod, "os")
    b.back()
    c = Applied(("from json import dumps\n", ""))
    removed = hasattr(mod, "dumps")
    c.back()
    return {"swapped": swapped, "import_removed_keeps": kept, "from_removed": removed,
            "back": (mod.dumps.__name__, hasattr(mod, "os")), "errors": [a.error, b.error, c.error]}


@check
def lists_and_tuples():
    items = mod.ITEMS
    a = Applied(("ITEMS = [1, 2]", "ITEMS = [1, 2, 3]"))
    refilled = (list(mod.ITEMS), mod.ITEMS is items, user.ITEMS is items)
    a.back()
    back = (list(mod.ITEMS), mod.ITEMS is items)
    b = Applied(("ITEMS = [1, 2]", "ITEMS = 'text'"))
    rebound = mod.ITEMS
    b.back()
    # A tuple constant is shared with other code: the edit rebinds the name
    # and leaves the constant (and everything else holding it) alone.
    pair, other = mod.PAIR, mod.OTHER
    consts = mod.pair_const.__code__.co_consts
    c = Applied(("PAIR = (1, 2)", "PAIR = (1, 3)"))
    tuple_edit = (mod.PAIR, mod.OTHER, mod.OTHER is other, mod.pair_const(), mod.pair_const.__code__.co_consts == consts)
    c.back()
    return {"refilled": refilled, "back": back, "rebound": rebound, "after_rebound": mod.ITEMS is items,
            "tuple": tuple_edit, "tuple_back": mod.PAIR is pair, "errors": [a.error, b.error, c.error]}


@check
def faults_stay_mended():
    items = mod.ITEMS
    a = Applied(("ITEMS = [1, 2]", "ITEMS = [1, 2, 1 / 0]"))
    failing = (list(mod.ITEMS), mod.ITEMS is items, a.error)
    a.back()
    b = Applied(("ITEMS = [1, 2]", "ITEMS = ITEMS"))
    itself = list(mod.ITEMS)
    b.back()
    second = mod.SECOND
    c = Applied(("FIRST, SECOND = [1], [2]", "FIRST, SECOND = [1], [3]"))
    targets = snapshot([mod.FIRST, mod.SECOND]) + [mod.SECOND is second, c.names()]
    c.back()
    d = Applied(('SHADOW = {"dumps": 1}', 'SHADOW = {"dumps": dumps("x")}'))
    shadow = mod.SHADOW["dumps"]
    d.back()
    e = Applied(("TWO = lambda: 2", "TWO = lambda: 20"))
    lambdas = [mod.ONE(), mod.TWO()]
    e.back()
    keyed = mod.KEYED
    f = Applied(("return prefix + str(key(x))", "return prefix + '!' + str(key(x))"))
    keyed_after = [mod.KEYED(1), mod.KEYED.__defaults__[0](5) == 5]
    f.back()
    return {"failing_list": failing, "itself": itself, "targets": targets, "targets_back": [mod.FIRST, mod.SECOND],
            "shadow": shadow, "shadow_back": mod.SHADOW["dumps"], "lambdas": lambdas,
            "lambdas_back": [mod.ONE(), mod.TWO()], "keyed": keyed_after, "keyed_back": mod.KEYED(1),
            "errors": [b.error, c.error, d.error, e.error, f.error]}


# Edits whose live result must be what a fresh run of the new text gives:
# (name, edits, expressions over `mod`). The test runs python3 on each text.
FRESH = [
    ("function body", [("return x + 1", "return x + 100")],
     ["mod.handler(1)", "mod.CALLBACKS[0](1)", "mod.Holder().run(1)", "mod.BOUND(1)", "mod.Holder.cb(1)"]),
    ("decorated body", [("return x * 2", "return x * 200")], ["mod.decorated(1)"]),
    ("closure body", [("return x + n", "return x - n")], ["mod.ADD3(10)", "mod.make_adder(1)(10)"]),
    ("registered body", [("return 'plugin'", "return 'plugin v2'")], ["[f() for f in mod.REGISTRY]"]),
    ("cached body", [("return x * 10", "return x * 1000")], ["mod.cached(2)"]),
    ("default", [("def scaled(x, factor=2):", "def scaled(x, factor=3):")], ["mod.scaled(1)", "mod.scaled.__defaults__"]),
    ("coroutine body", [("return 'fetched'", "return 'fetched v2'")], ["mod.run_coroutine(mod.fetch)"]),
    ("generator made plain", [("    yield 1\n", "    return 1\n")], ["mod.gen()"]),
    ("plain made a generator", [("    return (1, 2)\n", "    yield (1, 2)\n")], ["list(mod.pair_const())"]),
    ("lambdas", [("lambda x: x * x", "lambda x: x * x * x"), ("        v + 1,", "        v + 2,"),
                 ("TWO = lambda: 2", "TWO = lambda: 20")], ["mod.SQUARE(3)", "mod.SPREAD(1)", "mod.ONE()", "mod.TWO()"]),
    ("second definition", [("return 'second'", "return 'second v2'")], ["mod.twice()", "mod.FIRST_TWICE()"]),
    ("first definition", [("return 'first'", "return 'first v2'")], ["mod.twice()", "mod.FIRST_TWICE()"]),
    ("definition in a block", [("return 'in block'", "return 'in block v2'")], ["mod.in_block()"]),
    ("variables", [("TIMEOUT = 5", "TIMEOUT = 7"), ('__all__ = ["handler"]', '__all__ = ["handler", "memo"]')],
     ["mod.TIMEOUT", "mod.__all__"]),
    ("dictionary", [('"a": 1,', '"a": 10,\n    "new": TIMEOUT,'), ('"c": 2', '"c": 20, "d": 4'), ('"gone": 0,', ''),
                    ('SHADOW = {"dumps": 1}', 'SHADOW = {"dumps": dumps("x")}')], ["mod.CONFIG", "mod.SHADOW"]),
    ("import", [("from json import dumps", "from json import loads as dumps")], ["mod.dumps.__name__"]),
    ("lists and tuples", [("ITEMS = [1, 2]", "ITEMS = [1, 2, 3]"), ("PAIR = (1, 2)", "PAIR = (1, 3)"),
                          ("FIRST, SECOND = [1], [2]", "FIRST, SECOND = [1], [3]")],
     ["mod.ITEMS", "mod.PAIR", "mod.OTHER", "mod.pair_const()", "[mod.FIRST, mod.SECOND]"]),
    ("nested def with a lambda default", [("return prefix + str(key(x))", "return prefix + '!' + str(key(x))")],
     ["mod.KEYED(1)"]),
    ("lines moved", [("import asyncio\n", "import asyncio\n\n\n\n")],
     ["mod.handler.__code__.co_firstlineno", "mod.ADD3.__code__.co_firstlineno", "mod.twice.__code__.co_firstlineno",
      "mod.FIRST_TWICE.__code__.co_firstlineno", "mod.in_block.__code__.co_firstlineno", "mod.handler(1)"]),
]


@check
def same_as_a_fresh_run():
    out = []
    for name, pairs, probes in FRESH:
        text = edited(*pairs)
        a = Applied(text=text)
        values = [snapshot(eval(p, {"mod": mod})) for p in probes]
        a.back()
        out.append({"name": name, "text": text, "probes": probes, "values": values, "error": a.error})
    return out


# ---- leaks ------------------------------------------------------------------------------


@check
def repeated_function_update_and_rollback_do_not_leak():
    sys.path.insert(0, str(Path(__file__).parent))
    from tests.helpers.leaks import growth
    text = edited(("return x + 1", "return x + 100"))
    (change,) = [c for c in changes_of(text) if isinstance(c, cd.Update)]
    (obj,) = objects_of(change.symbol)

    def cycle():
        (u,) = obj.get_actions(change)
        u.perform()
        u.rollback()

    per_type, blocks = growth(cycle, repeat=334)  # three rounds: a thousand cycles
    return {"per_type": per_type, "blocks": blocks, "back": mod.handler(1)}


@check
def repeated_block_closure_update_and_rollback_do_not_leak():
    from tests.helpers.leaks import growth
    text = edited(("return n + 1", "return n + 20"))
    (change,) = [c for c in changes_of(text) if isinstance(c, cd.Update)]
    (obj,) = objects_of(change.symbol)
    (u,) = obj.get_actions(change)
    u.perform()
    applied = [mod.IN_BLOCK(), mod.make_in_block(1)()]
    u.rollback()

    def cycle():
        (u,) = obj.get_actions(change)
        u.perform()
        u.rollback()

    per_type, blocks = growth(cycle, repeat=334)
    return {"applied": applied, "per_type": per_type, "blocks": blocks, "back": mod.IN_BLOCK()}


print("REPORT " + json.dumps(report, default=repr))
