"""A program run under `quillon run` that drives the engine objects and
actions on a module the runtime's loader loaded, and prints one JSON report.

Each check runs on its own and records what it saw (or the error it met),
so that one fault fails one test. New symbol trees come from the loader's
analysis of the new text."""
import builtins
import dataclasses
import gc
import json
import sys
import threading
from pathlib import Path

import mod
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine.code_model.change_detection import ChangeDetector
from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.reload_engine import reload_objects as ro
from quillon.tarvine.reload_engine.reload_objects import (Action, ChildLookupError, Container, Object,
                                                          object_dataclass)
from quillon.tarvine import public
from tests.reload_engine.check_kit import checker

core = builtins.__vd__.__vd_core__
registry = core.module_registry
PATH = Path(mod.__file__)
ORIGINAL = PATH.read_text()
report = {}


def engine():
    return registry.get_by_path(PATH)[0]


def tree_of(text):
    """The loader's symbol tree of `text` as the module's new source (the
    file itself is left alone: the watcher must not reload it meanwhile)."""
    return analysed_tree(PATH, text)


def changes_to(text):
    return ChangeDetector(engine().symbol, tree_of(text)).collect()


def snapshot(ns):
    """What identity-exact comparisons need: key -> id of the value."""
    return {k: id(v) for k, v in ns.items()}


check = checker(report)


# A kind of our own, as an extension adds one: module variables.
@dataclasses.dataclass(**object_dataclass)
class Var(Object):
    type_name = "Var"
    seen_matches = 0

    @classmethod
    def matches(cls, symbol, py_obj, container):
        cls.seen_matches += 1
        return symbol.kind == "Variable"

    @classmethod
    def get_parent_types(cls):
        return [type(engine())]

    @classmethod
    def get_priority(cls):
        return 7


core.kind_registry.add_kinds([Var])


def var(name):
    module = engine()
    symbol = next(s for s in module.symbol.children.values() if s.name == name)
    return module.create_child(symbol)


@check
def registry_and_module():
    m = engine()
    by_str = registry.get_by_path(str(PATH))
    dotted = registry.get_by_path(str(PATH.parent / "sub" / ".." / PATH.name))
    doubled = registry.get_by_path(str(PATH.parent) + "//" + PATH.name + "/")
    # A folder linked to the module's: the watcher names files so.
    link = PATH.parent.parent / (PATH.parent.name + "-linked")
    if not link.exists():
        link.symlink_to(PATH.parent, target_is_directory=True)
    linked = registry.get_by_path(str(link / PATH.name))
    return {
        "same": by_str[0] is m and dotted[0] is m and doubled[0] is m and registry.lookup(PATH, "mod") is m,
        "linked": linked[0] is m and registry.lookup(link / PATH.name, "mod") is m,
        "module_is_self": m.module is m and m.parent is None and m.key == "mod",
        "full_name": m.full_name, "path": str(m.path) == str(PATH),
        "code_weak": m.code() is not None and m.code().co_filename == str(PATH),
        "main_shared": registry.get_main() is registry.get_by_path(Path(sys.modules["__main__"].__file__))[0],
        "eq_hash": m == m and hash(m) == hash("mod") and (m == 1) is False,
        "missing": repr(registry.get_by_path("/nowhere.py")),
        "describe": repr(m), "public": type(m.to_public()).__name__, "public_path": str(m.to_public().path),
        "module_kinds": [k.__name__ for k in core.kind_registry.kinds_by_parent[type(m)]],
    }


@check
def lookup_errors():
    out = {}
    try:
        registry.lookup(PATH, "nope")
    except RuntimeError as e:
        out["lookup"] = str(e)
    try:
        engine().lookup_child(next(iter(tree_of(ORIGINAL + "ZZZ = 1\n").children.values().__reversed__())))
    except ChildLookupError as e:
        out["child"] = [e.key, e.parent is engine(), e.args]
    return out


@check
def exec_keeps_globals_written_by_the_statement():
    # The statement calls a function that writes a module global itself.
    change = next(c for c in changes_to(ORIGINAL.replace("TABLE = build()", "TABLE = build() + [0]"))
                  if isinstance(c, cd.Update))
    m = engine()
    calls = mod.CALLS
    action = m.Exec(m, node=change.new_symbol.node_info.node)
    action.perform()
    after = (mod.CALLS - calls, mod.TABLE)
    mod.LATER = "made by the program"
    mod.CALLS += 10  # the program rebinds a name the statement bound
    action.rollback()
    out = {"calls": after[0], "table": after[1], "back": mod.TABLE == [1, 2], "calls_kept": mod.CALLS - calls,
           "later_kept": getattr(mod, "LATER", None)}
    del mod.LATER
    return out


@check
def add_and_rollback_restore_by_identity():
    text = ORIGINAL + "\nNEWER = [i * FACTOR for i in range(3)]\nF2, S2 = 10, [x * FACTOR for x in range(3)]\n"
    m = engine()
    before = snapshot(vars(mod))
    out = {}
    actions = [a for c in changes_to(text) for a in m.get_actions(c) if isinstance(a, Container.Add)]
    for a in actions:
        a.perform()
    out["added"] = [getattr(mod, "NEWER", None), getattr(mod, "S2", None)]
    out["describe"] = [a.describe() for a in actions]
    out["public"] = [type(a.to_public()).__name__ for a in actions]
    for a in reversed(actions):
        a.rollback()
    out["restored"] = snapshot(vars(mod)) == before
    return out


@check
def object_update_delete_and_replace():
    m = engine()
    out = {}
    timeout = var("TIMEOUT")
    out["kind"] = [type(timeout).__name__, timeout.key, timeout.parent is m, timeout.module is m]
    before = snapshot(vars(mod))
    change = next(c for c in changes_to(ORIGINAL.replace("TIMEOUT = 5", "TIMEOUT = 7")) if isinstance(c, cd.Update))
    (update,) = timeout.get_actions(change)
    out["update"] = [type(update).__qualname__, update.scope is m, update.parent is m, str(update),
                     update.describe(sanitize=True), type(update.to_public()).__name__]
    update.perform()
    out["after_update"] = mod.TIMEOUT
    update.rollback()
    out["update_restored"] = snapshot(vars(mod)) == before

    delete = Object.Delete(obj=timeout)
    out["delete_describe"] = str(delete)
    delete.perform()
    out["deleted"] = hasattr(mod, "TIMEOUT")
    delete.rollback()
    out["delete_restored"] = snapshot(vars(mod)) == before

    # A name the program deleted itself is not brought back by a rollback.
    del mod.TIMEOUT
    again = Object.Delete(obj=timeout)
    again.perform()
    again.rollback()
    out["not_recreated"] = hasattr(mod, "TIMEOUT")
    mod.TIMEOUT = 5

    hard = next(c for c in changes_to(ORIGINAL.replace("TIMEOUT = 5", "def TIMEOUT():\n    return 5"))
                if isinstance(c, cd.HardUpdate))
    pair = timeout.get_actions(hard)
    out["replace"] = [type(a).__qualname__ for a in pair]
    for a in pair:
        a.perform()
    out["replaced_callable"] = callable(mod.TIMEOUT)
    for a in reversed(pair):
        a.rollback()
    out["replace_restored"] = snapshot(vars(mod)) == before
    return out


@check
def deep_update_redirects_and_puts_back():
    class Redirect(Object.DeepUpdate):
        def execute(self):
            self.replace_references(mod.handler, mod.other)

    m = engine()
    target = next(s for s in m.symbol.children.values() if s.name == "handler")
    obj = Var(module=m, py_obj=mod.handler, symbol=target, parent=m, key="handler")
    holder = mod.Holder()
    holder.cb = mod.handler
    old = mod.handler
    action = Redirect(obj, target)
    action.perform()
    out = {"module": mod.handler is mod.other, "class_dict": mod.Holder.cb is mod.other,
           "instance": holder.cb is mod.other, "in_dict": mod.HANDLERS["h"] is mod.other,
           "class_call": mod.Holder().cb_name(), "records": len(action.referrers),
           "referrer": type(action.referrers[0]).__qualname__ if action.referrers else None,
           "public": type(action.to_public()).__name__}
    action.rollback()
    out["back"] = [mod.handler is old, mod.Holder.cb is old, holder.cb is old, mod.HANDLERS["h"] is old,
                   mod.Holder().cb_name()]

    # A holder that cannot take its value back is reported, after the others
    # have theirs.
    class Stuck(Object.DeepUpdate.Referrer):
        def perform(self):
            raise RuntimeError("stuck")

    again = Redirect(obj, target)
    again.perform()
    again.referrers.insert(0, Stuck(py_obj={}, mapping={}, key="k", value=None, manager=again))
    try:
        again.rollback()
        out["stuck"] = "no error"
    except RuntimeError as e:
        out["stuck"] = [str(e), mod.handler is old, mod.Holder.cb is old, mod.HANDLERS["h"] is old]
    return out


@check
def statements_need_their_node_kind():
    m = engine()
    import ast
    out = []
    for call in (lambda: m.exec_node(ast.parse("1").body[0].value), lambda: m.eval_node(ast.parse("x = 1").body[0])):
        try:
            call()
            out.append("no error")
        except AssertionError as e:
            out.append(f"AssertionError{e.args}")
    return out


@check
def exec_of_a_raising_statement_leaves_the_module_as_it_was():
    m = engine()
    before = snapshot(vars(mod))
    import ast
    node = ast.parse("Y = 1\nZ = boom()").body
    stmt = ast.If(test=ast.Constant(True), body=node, orelse=[])
    ast.fix_missing_locations(ast.Module(body=[stmt], type_ignores=[]))
    try:
        m.exec_node(stmt)
        return "no error"
    except BaseException as e:
        return [type(e).__name__, type(e.exception).__name__, snapshot(vars(mod)) == before]


@check
def actions_compare_before_they_run():
    m = engine()
    import ast
    node = ast.parse("X = 1").body[0]
    a = Container.Add(obj=m, old_symbol=m.symbol, new_symbol=m.symbol, node=node, symbols=[])
    b = Container.Add(obj=m, old_symbol=m.symbol, new_symbol=m.symbol, node=node, symbols=[])
    hashable = True
    try:
        hash(a)
    except TypeError:
        hashable = False
    return [a == b, a in [b], hashable, a.enabled, a.namespace_backup, a.scope is m]


@check
def overrides_from_python_are_reached():
    seen = []
    original = Container.set_namespace

    def spy(self, new_namespace):
        seen.append(len(new_namespace))
        return original(self, new_namespace)

    Container.set_namespace = spy
    try:
        m = engine()
        change = next(c for c in changes_to(ORIGINAL.replace("TABLE = build()", "TABLE = [9]"))
                      if isinstance(c, cd.Update))
        action = m.Exec(m, node=change.new_symbol.node_info.node)
        action.perform()
        action.rollback()
    finally:
        Container.set_namespace = original
    return {"set_namespace_calls": len(seen), "matches_asked": Var.seen_matches > 0}


@check
def repeated_update_and_rollback_do_not_leak():
    sys.path.insert(0, str(Path(__file__).parent))
    from tests.helpers.leaks import growth
    m = engine()
    change = next(c for c in changes_to(ORIGINAL.replace("TIMEOUT = 5", "TIMEOUT = 7")) if isinstance(c, cd.Update))
    timeout = var("TIMEOUT")

    def cycle():
        (u,) = timeout.get_actions(change)
        u.perform()
        u.rollback()
        e = m.Exec(m, node=change.new_symbol.node_info.node)
        e.perform()
        e.rollback()
        # The records the actions logged leave the log buffer each cycle, as
        # a reload's flush does: the buffer's own fill would otherwise grow
        # between the rounds by whatever the cycles log beyond whole batches.
        log_manager.flush()

    from quillon.tarvine.log_manager import log_manager
    per_type, blocks = growth(cycle, repeat=334)  # three rounds: a thousand cycles
    return {"per_type": per_type, "blocks": blocks}


print("REPORT " + json.dumps(report, default=repr))
