"""A program run under `quillon run` that drives the class kinds on a module
the runtime's loader loaded (shop.py), and prints one JSON report.

Each check runs on its own and records what it saw (or the error it met),
so that one fault fails one test. New symbol trees come from the loader's
analysis of the new text (the file is not written); the engine objects of the changed symbols are made the way a reload makes
them, from the module down through each container's create_child."""
import builtins
import gc
import json
import pickle
import sys
import threading
from pathlib import Path

import shop
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.code_model.change_detection import ChangeDetector
from quillon.tarvine.reload_engine import reload_objects as ro
from tests.reload_engine.check_kit import checker

core = builtins.__vd__.__vd_core__
registry = core.module_registry
PATH = Path(shop.__file__)
ORIGINAL = PATH.read_text()
report = {"instrumented": bool(core.instrumentation)}


def engine():
    return registry.get_by_path(PATH)[0]


def tree_of(text):
    """The loader's symbol tree of `text` as the module's new source (the
    file itself is left alone: the watcher must not reload it meanwhile)."""
    return analysed_tree(PATH, text)


def changes_to(text):
    return ChangeDetector(engine().symbol, tree_of(text)).collect()


def object_of(symbol):
    """The engine object of `symbol`, made from the module down."""
    chain = []
    while symbol.parent is not None:
        chain.append(symbol)
        symbol = symbol.parent
    obj = engine()
    for s in reversed(chain):
        obj = obj.create_child(s)
        if obj is None:
            return None
    return obj


def actions_for(text, kinds=None, moves=False):
    """The actions of every change of `text`, in the order a reload runs them
    (the moves of the definitions below an edit only when asked for)."""
    out = []
    for change in changes_to(text):
        obj = object_of(change.symbol)
        if obj is not None and (kinds is None or isinstance(change, kinds)):
            out.extend(a for a in obj.get_actions(change) if moves or a.name != "Move")
    return sorted(out, key=lambda a: a.get_order())


def perform(actions):
    for a in actions:
        a.perform()


def rollback(actions):
    for a in reversed(actions):
        a.rollback()


def snapshot(cls):
    """What identity-exact comparisons need: name -> id of the value."""
    return {k: id(v) for k, v in vars(cls).items()}


def child(parent_symbol, name):
    return next(s for s in parent_symbol.children.values() if s.name == name)


check = checker(report)


def error_of(call):
    try:
        call()
        return None
    except BaseException as e:
        return [type(e).__name__, getattr(e, "error_text", None) or str(e)]


def growth_of_cycles(changes):
    """Per type and in allocated blocks, what 100 rounds of performing and
    rolling back the actions of `changes` leave behind (tests/helpers/leaks)."""
    sys.path.insert(0, str(Path(__file__).parent))
    from tests.helpers.leaks import growth
    from quillon.tarvine.core import log_manager
    objs = [(object_of(c.symbol), c) for c in changes]

    def cycle():
        actions = [a for o, c in objs for a in o.get_actions(c)]
        perform(actions)
        rollback(actions)

    # Every perform logs "Executing action ..." at INFO, and an ordinary run
    # keeps those records in its usage buffer until a timed flush: records
    # the runtime holds, not the kinds. Logged above INFO for the count.
    level, log_manager.level = log_manager.level, 30
    try:
        per_type, blocks = growth(cycle, repeat=100)
    finally:
        log_manager.level = level
    return {"per_type": per_type, "blocks": blocks}


@check
def kinds_of_the_module_and_its_classes():
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    kinds = {}
    for name in ("Shop", "Child", "Color", "Perm", "Point", "Counted", "Both"):
        kinds[name] = type(m.create_child(child(m.symbol, name))).__name__
    members = {}
    color = m.create_child(child(m.symbol, "Color"))
    for name in ("RED", "CRIMSON"):
        members[name] = type(color.create_child(child(color.symbol, name))).__name__
    inner = shop_obj.create_child(child(shop_obj.symbol, "Inner"))
    # A module-level alias of a class is not that class's statement.
    alias_symbol = child(m.symbol, "OldShop")
    from quillon.tarvine.reload_engine import Class, Enum
    return {"kinds": kinds, "members": members, "inner": [type(inner).__name__, inner.parent is shop_obj],
            "alias": [Class.matches(alias_symbol, shop.OldShop, m), Enum.matches(alias_symbol, shop.OldColor, m)],
            "module_children": [k.__name__ for k in core.kind_registry.kinds_by_parent[type(m)]],
            "class_children": [k.__name__ for k in core.kind_registry.kinds_by_parent[type(shop_obj)]],
            "enum_children": [k.__name__ for k in core.kind_registry.kinds_by_parent[type(color)]],
            "public": [type(o.to_public()).__name__ for o in (shop_obj, color, m.create_child(child(m.symbol, "Point")))]}


@check
def class_add_runs_in_the_class_and_rolls_back_by_identity():
    text = ORIGINAL.replace("    LIMIT = 3\n", "    LIMIT = 3\n    DOUBLE = LIMIT * 2\n"
                            "    NAMES = [n for n in ('a', 'b')]\n\n"
                            "    def extra(self):\n        return super().hello() + '/' + self.__secret()\n\n"
                            "    class Extra:\n        pass\n")
    item = shop.Shop()
    before = snapshot(shop.Shop)
    actions = actions_for(text, cd.Add)
    out = {"describe": [str(a) for a in actions], "kinds": [type(a).__qualname__ for a in actions]}
    perform(actions)
    out["after"] = [shop.Shop.DOUBLE, shop.Shop.NAMES, item.extra(), shop.Shop.Extra.__qualname__,
                    pickle.loads(pickle.dumps(shop.Shop.Extra())).__class__ is shop.Shop.Extra,
                    shop.Shop.extra.__qualname__, shop.Child().extra()]
    # The new function knows the live class, not a class made to compile it.
    cells = [c.cell_contents for c in shop.Shop.extra.__closure__ or ()]
    out["cell"] = [c is shop.Shop for c in cells]
    out["registered"] = engine().code_functions.function_at_line(shop.Shop.extra.__code__.co_firstlineno) is shop.Shop.extra
    rollback(actions)
    after = snapshot(shop.Shop)
    out["restored"] = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    return out


@check
def an_add_with_a_failing_statement_leaves_the_class_alone():
    text = ORIGINAL.replace("    LIMIT = 3\n", "    LIMIT = 3\n    A, B = 1, 1 // 0\n")
    before = snapshot(shop.Shop)
    actions = actions_for(text, cd.Add)
    err = error_of(lambda: perform(actions))
    return {"error": err, "unchanged": snapshot(shop.Shop) == before}


@check
def changed_bases_are_refused():
    out = {}
    for label, new in (("swap", "class Child(Base, Shop):"), ("add", "class Child(Shop, object):"),
                       ("dotted", "class Child(shop_alias.Shop):")):
        text = ORIGINAL.replace("class Child(Shop):", new)
        out[label] = error_of(lambda: actions_for(text))
    # A dataclass cannot take new bases either.
    out["dataclass"] = error_of(lambda: actions_for(ORIGINAL.replace("class Point:", "class Point(Base):")))
    # Only the bases are compared: a keyword or a decorator gives no action of the class.
    text = ORIGINAL.replace("class Child(Shop):", "class Child(Shop, metaclass=type):")
    out["keyword"] = [str(a) for a in actions_for(text)]
    return out


@check
def class_namespace_writes_go_through_the_type_and_only_for_changed_names():
    m = engine()
    counted = m.create_child(child(m.symbol, "Counted"))
    ns = dict(vars(shop.Counted))
    shop.Counting.writes.clear()
    counted.set_namespace(ns)
    unchanged = list(shop.Counting.writes)
    new_ns = dict(ns, ADDED=5)
    new_ns.pop("GONE")
    counted.set_namespace(new_ns)
    changed = list(shop.Counting.writes)
    out = {"unchanged": unchanged, "changed": changed, "gone": hasattr(shop.Counted, "GONE"),
           "added": shop.Counted.ADDED}
    ns.pop("ADDED", None)
    counted.set_namespace(ns)
    out["back"] = [hasattr(shop.Counted, "ADDED"), shop.Counted.GONE]
    # A method replaced through the namespace is what the next call runs
    # (the type's method cache follows the write).
    warm = [shop.Counted().ping() for _ in range(50)]
    counted.set_namespace(dict(ns, ping=lambda self: "new"))
    out["cache"] = [warm[-1], shop.Counted().ping()]
    counted.set_namespace(ns)
    return out


@check
def class_statements_run_in_the_class_context():
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    import ast
    node = ast.parse("def probe(self):\n    return __class__, self.__secret()\nGOT = LIMIT\n").body
    results = [shop_obj.exec_node(n, push=False) for n in node]
    probe = results[0].variables["probe"]
    out = {"probe": [probe(shop.Shop())[0] is shop.Shop, probe(shop.Shop())[1]],
           "got": results[1].variables["GOT"], "untouched": not hasattr(shop.Shop, "probe"),
           "globals": "LIMIT" not in vars(shop) and "probe" not in vars(shop),
           "no_helpers": sorted(k for k in results[0].variables if k not in vars(shop.Shop))}
    # A failing statement leaves as the user's error.
    bad = ast.parse("X = missing_name").body[0]
    out["error"] = error_of(lambda: shop_obj.exec_node(bad))
    return out


@check
def lookups_of_accessors_and_private_names():
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    found = {}
    for key in ("size__get__", "size__set__", "size__del__"):
        symbol = next(s for s in shop_obj.symbol.children.values() if str(s.key) == key)
        name, value = shop_obj.lookup_child(symbol)
        found[key] = [name, value is getattr(vars(shop.Shop)["size"], "f" + key[6:9])]
    secret = child(shop_obj.symbol, "__secret")
    name, value = shop_obj.lookup_child(secret)
    found["secret"] = [name, value is vars(shop.Shop)["_Shop__secret"]]
    return found


@check
def class_update_ends_before_the_first_function():
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    only = m.create_child(child(m.symbol, "OnlyMethods"))
    from quillon.tarvine.reload_engine import Class
    new = tree_of(ORIGINAL)
    first_line = child(child(new, "Shop"), "LIMIT").node_info.start_line
    update = Class.Update(shop_obj, child(new, "Shop"))
    only_functions = Class.Update(only, child(new, "OnlyMethods"))
    return {"shop": [update.start_line, update.end_line, first_line + 1],
            "functions_first": [only_functions.end_line, child(new, "OnlyMethods").node_info.end_line]}


# ---- methods

def code_lines(f):
    return f.__code__.co_firstlineno


@check
def method_bodies_change_in_the_live_functions():
    S = shop.Shop
    item, child = S(), shop.Child()
    held = item.hello
    funcs = {n: vars(S)[n] for n in ("hello", "_Shop__secret", "reveal", "tag", "make")}
    codes = {n: (f.__func__ if hasattr(f, "__func__") else f).__code__ for n, f in funcs.items()}
    text = (ORIGINAL.replace('return "shop+" + super().hello()', 'return "shop2+" + super().hello()')
            .replace('        return "secret"\n', '        return "secret2"\n')
            .replace("        return self.__secret()\n", "        return self.__secret() + '!'\n")
            .replace('        return "tag"\n', '        return "tag2"\n')
            .replace("        return cls()\n", "        return [cls()]\n"))
    actions = actions_for(text)
    out = {"kinds": sorted(type(a).__qualname__ for a in actions), "describe": sorted(str(a) for a in actions)}
    perform(actions)
    out["after"] = [item.hello(), child.hello(), held(), item.reveal(), S.tag(), type(S.make()[0]).__name__,
                    type(shop.Child.make()[0]).__name__]
    out["same"] = [vars(S)[n] is f for n, f in funcs.items()]
    out["cells"] = [[c.cell_contents is S for c in (vars(S)["hello"].__closure__ or ())]]
    out["registered"] = engine().code_functions.function_at_line(code_lines(vars(S)["hello"])) is vars(S)["hello"]
    rollback(actions)
    out["back"] = [item.hello(), item.reveal(), S.tag(), type(S.make()).__name__]
    out["codes_back"] = [(f.__func__ if hasattr(f, "__func__") else f).__code__ is codes[n] for n, f in funcs.items()]
    return out


@check
def defaults_and_docstrings_follow_the_new_definition():
    S = shop.Shop
    greet = vars(S)["greet"]
    out = {}
    # The body alone: the live defaults stay.
    actions = actions_for(ORIGINAL.replace('return "hi " + name', 'return "hello " + name'))
    perform(actions)
    out["body"] = [S().greet(), greet.__doc__, greet.__defaults__]
    rollback(actions)
    # New default values and a new docstring.
    actions = actions_for(ORIGINAL.replace('name="you"', 'name="all"').replace('"""Says hello."""', '"""Says hi."""'))
    perform(actions)
    out["defaults"] = [S().greet(), greet.__doc__, greet.__defaults__, vars(S)["greet"] is greet]
    rollback(actions)
    out["back"] = [S().greet(), greet.__doc__, greet.__defaults__]
    return out


@check
def the_method_kinds_of_a_class():
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    out = {}
    for s in shop_obj.symbol.children.values():
        obj = shop_obj.create_child(s)
        out[str(s.key)] = None if obj is None else [type(obj).__name__, type(obj.to_public()).__name__,
                                                    obj.get_owner_class is shop_obj if hasattr(obj, "get_owner_class") else None]
    sub = m.create_child(child(m.symbol, "Sub"))
    out["Sub.__init__"] = type(sub.create_child(child(sub.symbol, "__init__"))).__name__
    return out


@check
def compile_method_gives_the_function_and_what_the_body_binds():
    from quillon.tarvine.reload_engine import Method
    m = engine()
    shop_obj = m.create_child(child(m.symbol, "Shop"))
    new = tree_of(ORIGINAL.replace('        return "tag"\n', '        return "tag3"\n'))
    out = {}
    for name in ("hello", "tag", "make", "__secret"):
        function, attribute = Method.compile_method(shop_obj, child(child(new, "Shop"), name))
        out[name] = [type(attribute).__name__, function.__name__, function.__qualname__,
                     [c.cell_contents is shop.Shop for c in function.__closure__ or ()]]
    out["tag_runs"] = Method.compile_method(shop_obj, child(child(new, "Shop"), "tag"))[1].__func__()
    out["untouched"] = shop.Shop.tag()
    return out


@check
def a_decorator_change_makes_the_method_again_in_the_class():
    S = shop.Shop
    before = snapshot(S)
    text = ORIGINAL.replace("    def hello(self):\n        return \"shop+\"",
                            "    @passthrough\n    def hello(self):\n        return \"shop+\"")
    actions = actions_for(text)
    out = {"kinds": [type(a).__qualname__ for a in actions]}
    perform(actions)
    out["after"] = [S().hello(), shop.Child().hello(), vars(S)["hello"] is not None]
    rollback(actions)
    out["restored"] = snapshot(S) == before
    # A private one with a new decorator, too.
    before_secret = vars(S)["_Shop__secret"]
    text = ORIGINAL.replace("    def __secret(self):", "    @passthrough\n    def __secret(self):")
    actions = actions_for(text)
    perform(actions)
    out["private"] = [S().reveal(), vars(S)["_Shop__secret"] is not before_secret]
    rollback(actions)
    out["private_restored"] = snapshot(S) == before
    return out


@check
def a_method_defined_twice_with_new_decorators():
    T = shop.Twice
    held = vars(T)["again"]
    text = ORIGINAL.replace('    def again(self):\n        return "second"',
                            '    @passthrough\n    def again(self):\n        return "second"')
    actions = actions_for(text)
    out = {"kinds": [type(a).__qualname__ for a in actions]}
    perform(actions)
    out["after"] = [T().again(), vars(T)["again"] is not held]
    rollback(actions)
    out["back"] = [T().again(), vars(T)["again"] is held]
    return out


@check
def a_moved_method_moves_its_code_and_moves_back():
    S = shop.Shop
    hello = vars(S)["hello"]
    line = code_lines(hello)
    text = ORIGINAL.replace('    def hello(self):\n        return "shop+"', '\n\n    def hello(self):\n        return "shop+"')
    actions = [a for a in actions_for(text, moves=True) if a.obj.symbol.name == "hello"]
    out = {"kinds": [type(a).__qualname__ for a in actions], "describe": [a.name for a in actions]}
    perform(actions)
    out["moved"] = [code_lines(hello) - line, S().hello(), vars(S)["hello"] is hello]
    rollback(actions)
    out["back"] = code_lines(hello) - line
    return out


@check
def an_edited_initialiser_runs_again_once_on_each_live_instance():
    S = shop.Shop
    items = [S(), S(), shop.Child()]
    sub = shop.Sub()
    plain = shop.Base()
    shop.INIT_CALLS.clear()
    text = ORIGINAL.replace("        self.opened = True\n", "        self.opened = 'again'\n")
    out = {"registry": type(vars(S)["__vd_objs__"]).__name__}
    runs = []
    for _ in range(3):
        actions = actions_for(text)
        perform(actions)
        runs.append([shop.INIT_CALLS.count(id(i)) for i in items + [sub]])
        out["opened"] = [i.opened for i in items + [sub]]
        rollback(actions)
    out["kinds"] = [type(a).__qualname__ for a in actions]
    out["order"] = [a.get_order() for a in actions]
    out["runs"] = runs
    out["base_untouched"] = not hasattr(plain, "opened")
    out["new_instances"] = S().opened
    # A subclass's initialiser runs on the subclass's instances only, though
    # they share its base's registry.
    shop.INIT_CALLS.clear()
    text = ORIGINAL.replace("        self.sub = True\n", "        self.sub = 'again'\n")
    actions = actions_for(text)
    perform(actions)
    out["sub"] = [sub.sub, [shop.INIT_CALLS.count(id(i)) for i in items + [sub]]]
    rollback(actions)
    return out


@check
def unit_tests_rerun_initialisers_on_threads_of_their_own():
    import time
    from quillon.tarvine import runtime_config
    S = shop.Shop
    items = [S(), S()]
    text = ORIGINAL.replace("        self.opened = True\n",
                            "        import threading\n        t = threading.current_thread()\n"
                            "        self.opened = [t.name, t.daemon, t is not threading.main_thread()]\n")
    actions = actions_for(text)
    token = runtime_config.override(test_type="unit")
    try:
        perform(actions)
    finally:
        token.restore()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not all(isinstance(i.opened, list) for i in items):
        time.sleep(0.01)
    out = [i.opened for i in items]
    rollback(actions)
    return out


@check
def a_failing_initialiser_fails_the_action_and_takes_its_code_back():
    S = shop.Shop
    keep = [S(), S()]
    init = vars(S)["__init__"]
    code = init.__code__
    text = ORIGINAL.replace("        self.opened = True\n", "        self.opened = 1 // 0\n")
    actions = actions_for(text)
    err = error_of(lambda: perform(actions))
    return {"error": err, "code_back": init.__code__ is code, "kept": [k.opened for k in keep], "new": S().opened}


@check
def a_class_level_lambda_changes_in_place():
    S = shop.Shop
    double, shout = vars(S)["double"], vars(S)["shout"]
    text = ORIGINAL.replace("x * 2", "x * 3").replace("self.__secret().upper()", "self.__secret().title()")
    actions = actions_for(text)
    out = {"kinds": sorted(type(a).__qualname__ for a in actions)}
    perform(actions)
    out["after"] = [S().double(2), S().shout(), vars(S)["double"] is double, vars(S)["shout"] is shout]
    rollback(actions)
    out["back"] = [S().double(2), S().shout()]
    return out


# ---- properties

@check
def an_edited_accessor_changes_in_the_live_property():
    S = shop.Shop
    prop = vars(S)["size"]
    getter = prop.fget
    item = S()
    text = ORIGINAL.replace("        return self.LIMIT\n", "        return self.LIMIT * 10\n").replace(
        "        self.set_to = value\n", "        self.set_to = -value\n")
    actions = actions_for(text)
    out = {"kinds": sorted(type(a).__qualname__ for a in actions)}
    perform(actions)
    item.size = 4
    out["after"] = [item.size, item.set_to, vars(S)["size"] is prop, prop.fget is getter]
    rollback(actions)
    item.size = 4
    out["back"] = [item.size, item.set_to]
    return out


@check
def removed_accessors_leave_the_property_and_come_back():
    S = shop.Shop
    prop = vars(S)["size"]
    item = S()
    out = {}
    # The setter.
    text = ORIGINAL.replace("    @size.setter\n    def size(self, value):\n        self.set_to = value\n\n", "")
    actions = actions_for(text)
    out["setter_kinds"] = [type(a).__qualname__ for a in actions]
    perform(actions)
    now = vars(S)["size"]
    out["setter"] = [now is not prop, now.fget is prop.fget, now.fdel is prop.fdel, now.fset,
                     error_of(lambda: setattr(item, "size", 1))[0]]
    rollback(actions)
    out["setter_back"] = vars(S)["size"] is prop
    # The setter and the deleter in one save.
    text = ORIGINAL.replace("    @size.setter\n    def size(self, value):\n        self.set_to = value\n\n", "").replace(
        "    @size.deleter\n    def size(self):\n        self.deleted = True\n\n", "")
    actions = actions_for(text)
    perform(actions)
    now = vars(S)["size"]
    out["both"] = [len(actions), now.fset, now.fdel, now.fget is prop.fget]
    rollback(actions)
    out["both_back"] = vars(S)["size"] is prop
    # The whole property in one save.
    text = ORIGINAL.replace("    @property\n    def size(self):\n        return self.LIMIT\n\n", "").replace(
        "    @size.setter\n    def size(self, value):\n        self.set_to = value\n\n", "").replace(
        "    @size.deleter\n    def size(self):\n        self.deleted = True\n\n", "")
    actions = actions_for(text)
    out["whole_kinds"] = [type(a).__qualname__ for a in actions]
    out["whole_error"] = error_of(lambda: perform(actions))
    out["whole"] = "size" in vars(S)
    rollback(actions)
    out["whole_back"] = vars(S)["size"] is prop
    return out


@check
def an_accessor_with_new_decorators_gives_the_class_a_rebuilt_property():
    S = shop.Shop
    prop = vars(S)["size"]
    text = ORIGINAL.replace("    @property\n    def size(self):", "    @property\n    @passthrough\n    def size(self):")
    actions = actions_for(text)
    out = {"kinds": [type(a).__qualname__ for a in actions]}
    perform(actions)
    now = vars(S)["size"]
    item = S()
    item.size = 5
    out["after"] = [now is not prop, item.size, item.set_to, now.fset is prop.fset, now.fdel is prop.fdel]
    rollback(actions)
    out["back"] = vars(S)["size"] is prop
    return out


@check
def repeated_method_update_and_rollback_leave_nothing_behind():
    text = ORIGINAL.replace('return "shop+" + super().hello()', 'return "shop3+" + super().hello()')
    out = growth_of_cycles(changes_to(text))
    gc.collect()
    out["classes"] = sum(isinstance(c, type) and c.__name__ == "Shop" for c in gc.get_objects())
    return out


# ---- enums

@check
def enum_members_added_keep_identity_and_roll_back():
    red, green = shop.Color.RED, shop.Color.GREEN
    text = ORIGINAL.replace("    RED = 1\n", "    YELLOW = 7\n    RED = 1\n").replace(
        "    BLUE = 3\n", "    BLUE = 3\n    SCARLET = 1\n    ORANGE, PINK = 8, 9\n")
    before = {k: (list(v) if isinstance(v, list) else dict(v)) for k, v in
              ((n, getattr(shop.Color, n)) for n in ("_member_names_", "_member_map_", "_value2member_map_"))}
    actions = actions_for(text)
    perform(actions)
    c = shop.Color
    out = {"order": [m.name for m in c], "members": list(c.__members__),
           "lookups": [c(7) is c.YELLOW is c["YELLOW"], c.YELLOW.__class__ is c, isinstance(c.ORANGE, c)],
           "alias": [c.SCARLET is red, c(1) is red], "kept": [c.RED is red, c(2) is green],
           "values": [c.ORANGE.value, c.PINK.value]}
    rollback(actions)
    after = {n: getattr(shop.Color, n) for n in ("_member_names_", "_member_map_", "_value2member_map_")}
    out["restored"] = [after["_member_names_"] == before["_member_names_"],
                       after["_member_map_"] == before["_member_map_"],
                       after["_value2member_map_"] == before["_value2member_map_"],
                       [hasattr(c, n) for n in ("YELLOW", "SCARLET", "ORANGE")]]
    # The enum built to make the new members is gone with its action.
    del actions
    gc.collect()
    out["classes"] = sum(isinstance(o, type) and o.__name__ == "Color" for o in gc.get_objects())
    return out


@check
def enum_additions_that_cannot_be_members_are_refused():
    red = shop.Color.RED
    # In the new text NEW is a member of its own, with the value the live RED has.
    collision = ORIGINAL.replace("    BLUE = 3\n", "    BLUE = 3\n    NEW = 1\n").replace(
        "    RED = 1\n", "    RED = 4\n").replace("    CRIMSON = 1\n", "")
    before = list(shop.Color)
    actions = actions_for(collision, cd.Add)
    err = error_of(lambda: perform(actions))
    return {"error": err, "unchanged": list(shop.Color) == before and shop.Color(1) is red,
            "no_new": hasattr(shop.Color, "NEW")}


@check
def enum_values_change_in_place():
    red = shop.Color.RED
    held = [red]
    text = ORIGINAL.replace("    RED = 1\n", "    RED = 10\n")
    actions = actions_for(text)
    perform(actions)
    c = shop.Color
    out = {"kinds": [type(a).__qualname__ for a in actions], "value": [held[0].value, held[0].name],
           "lookup": [c(10) is red, error_of(lambda: c(1))], "alias": c.CRIMSON is red}
    rollback(actions)
    out["back"] = [red.value, c(1) is red, error_of(lambda: c(10))]
    # A mixed-in enum's member is its value: such a change is refused.
    low = shop.Level.LOW
    actions = actions_for(ORIGINAL.replace("    LOW = 1\n", "    LOW = 5\n"))
    out["mixed"] = [error_of(lambda: perform(actions)), int(low), low.value]
    return out


@check
def enum_members_deleted_and_put_back():
    red, green, blue = shop.Color.RED, shop.Color.GREEN, shop.Color.BLUE
    text = ORIGINAL.replace("    GREEN = 2\n", "").replace("    BLUE = 3\n", "").replace("    CRIMSON = 1\n", "")
    actions = actions_for(text)
    perform(actions)
    c = shop.Color
    out = {"kinds": [type(a).__qualname__ for a in actions], "left": [m.name for m in c],
           "gone": [hasattr(c, "GREEN"), error_of(lambda: c(2)), "GREEN" in c.__members__, hasattr(c, "CRIMSON")],
           "red": c(1) is red}
    rollback(actions)
    out["back"] = [[m.name for m in c], c.GREEN is green, c(3) is blue, c["BLUE"] is blue, c.CRIMSON is red]
    return out


@check
def flags_count_their_grafted_members():
    text = ORIGINAL.replace("    W = 2\n", "    W = 2\n    X = 4\n")
    actions = actions_for(text)
    perform(actions)
    p = shop.Perm
    out = {"or": str(p.R | p.X), "invert": str(~p.R), "all": str(p(7))}
    rollback(actions)
    out["back"] = [str(~p.R), error_of(lambda: p(4))]
    return out


@check
def an_enum_gains_a_method():
    text = ORIGINAL.replace("    BLUE = 3\n", "    BLUE = 3\n\n    def describe(self):\n        return self.name.lower()\n")
    red = shop.Color.RED
    actions = actions_for(text)
    perform(actions)
    out = [str(a) for a in actions], shop.Color.RED.describe(), shop.Color.RED is red
    rollback(actions)
    return [*out, hasattr(shop.Color, "describe")]


# ---- dataclasses

@check
def dataclass_fields_and_defaults_follow_the_text():
    old = shop.Point()
    fields_before = shop.Point.__dataclass_fields__
    init_before = shop.Point.__init__
    text = ORIGINAL.replace("    y: int = 2\n", "    y: int = 5\n    z: int = 7\n")
    actions = actions_for(text)
    perform(actions)
    P = shop.Point
    out = {"kinds": [type(a).__qualname__ for a in actions], "new": repr(P()), "old": [old.y, repr(old)],
           "eq": [P(1, 2, 3) == P(1, 2, 4), P(1, 2, 3) == P(1, 2, 3)], "match_args": list(P.__match_args__),
           "init": P.__init__.__qualname__, "fields": list(P.__dataclass_fields__), "norm": P().norm()}
    rollback(actions)
    out["back"] = [repr(P()), P.__dataclass_fields__ is fields_before, P.__init__ is init_before,
                   list(P.__match_args__), "z" in vars(P), P(1, 2) == P(1, 2)]
    return out


@check
def dataclass_arguments_regenerate_their_members():
    text = ORIGINAL.replace("@dataclass\nclass Point:", "@dataclass(frozen=True, order=True)\nclass Point:")
    actions = actions_for(text)
    perform(actions)
    P = shop.Point
    out = {"frozen": error_of(lambda: setattr(P(), "x", 3)), "order": P(1) < P(2), "hash": hash(P(1)) == hash(P(1))}
    rollback(actions)
    p = P()
    p.x = 3
    out["back"] = [p.x, "__lt__" in vars(P), "__setattr__" in vars(P), P.__hash__ is None]
    return out


@check
def a_dataclass_keeps_its_nested_classes_and_custom_init():
    inner = shop.Holder.Inner
    actions = actions_for(ORIGINAL.replace("    count: int = 0\n", "    count: int = 4\n"))
    perform(actions)
    H = shop.Holder
    h = H()
    out = {"inner": [H.Inner is inner, type(h.inner) is inner, H.Inner.__qualname__], "count": h.count}
    rollback(actions)
    out["holder_back"] = H().count
    actions = actions_for(ORIGINAL.replace('    tag: str = "t"\n', '    tag: str = "u"\n'))
    perform(actions)
    C = shop.Custom
    c = C()
    out["custom"] = [c.tag, c.made_by, [x.cell_contents is C for x in C.__init__.__closure__ or ()],
                     C.__init__.__qualname__]
    rollback(actions)
    out["custom_back"] = C().tag
    gc.collect()
    out["classes"] = sorted(c.__qualname__ for c in gc.get_objects()
                            if isinstance(c, type) and c.__name__ in ("Holder", "Point", "Custom", "Inner"))
    return out


@check
def a_dataclass_with_a_failing_body_is_left_alone():
    text = ORIGINAL.replace("    y: int = 2\n", "    y: int\n")
    before = snapshot(shop.Point)
    module_before = {k: id(v) for k, v in vars(shop).items()}
    actions = actions_for(text)
    err = error_of(lambda: perform(actions))
    return {"error": err[0] if err else None, "class": snapshot(shop.Point) == before,
            "module": {k: id(v) for k, v in vars(shop).items()} == module_before}


@check
def repeated_class_add_and_rollback_leave_nothing_behind():
    text = ORIGINAL.replace("    LIMIT = 3\n", "    LIMIT = 3\n\n    def extra(self):\n        return super().hello()\n")
    return growth_of_cycles([c for c in changes_to(text) if isinstance(c, cd.Add)])


print("REPORT " + json.dumps(report, default=repr))
