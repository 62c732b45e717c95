"""A program run under `quillon run` that writes engine kinds and actions the
way an extension author does (Python subclasses of the engine's classes,
calling their bases through super()) and prints one JSON report.

Each check runs on its own and records what it saw (or the error it met)."""
import builtins
import dataclasses
import json
import sys
from pathlib import Path

import mod
from quillon.fast.code_model.source import analysed_tree
from quillon.tarvine import public
from quillon.tarvine.code_model import change_detection as cd
from quillon.tarvine.code_model.change_detection import ChangeDetector
from quillon.tarvine.reload_engine import reload_objects as ro
from quillon.tarvine.reload_engine.module_objects import Module
from quillon.tarvine.reload_engine.reload_objects import (Container, NamespaceAction, Object, action_dataclass,
                                                          object_dataclass)
from tests.reload_engine.check_kit import checker

core = builtins.__vd__.__vd_core__
PATH = Path(mod.__file__)
ORIGINAL = PATH.read_text()
report = {}


def engine():
    return core.module_registry.get_by_path(PATH)[0]


def symbol(name):
    return next(s for s in engine().symbol.children.values() if s.name == name)


def tree_of(text):
    """The loader's symbol tree of `text` as the module's new source (the
    file itself is left alone: the watcher must not reload it meanwhile)."""
    return analysed_tree(PATH, text)


def update_of(old, new):
    return next(c for c in ChangeDetector(engine().symbol, tree_of(ORIGINAL.replace(old, new))).collect()
                if isinstance(c, cd.Update))


check = checker(report)


# ---- an extension's kind: module settings (upper-case variables)

made_by_create = []


@dataclasses.dataclass(**object_dataclass)
class Setting(Object):
    type_name = "Setting"

    @dataclasses.dataclass(**action_dataclass)
    class Update(Object.Update):
        # Re-runs the definition and installs what it left, through set_namespace.
        def execute(self):
            result = self.scope.exec_node(self.new_symbol.node_info.node, self.new_symbol.module)
            self.scope.set_namespace(dict(result.variables))

    @classmethod
    def matches(cls, symbol, py_obj, container):
        return symbol.kind == "Variable" and symbol.name.isupper()

    @classmethod
    def create(cls, symbol, py_obj, parent, key):
        made = super().create(symbol=symbol, py_obj=py_obj, parent=parent, key=key)
        made_by_create.append(key)
        return made

    @classmethod
    def get_parent_types(cls):
        return [Module]

    @classmethod
    def get_priority(cls):
        return 1000


core.kind_registry.add_kinds([Setting])


@dataclasses.dataclass(**action_dataclass)
class ExecAgain(Container.Exec):
    def execute(self):
        self.obj.set_namespace(self.obj.exec_node(self.node).variables)


@dataclasses.dataclass(**action_dataclass)
class AddAgain(Container.Add):
    def execute(self):
        self.scope.set_namespace(self.scope.exec_node(self.node, self.new_symbol.module).variables)


@check
def python_executes_roll_back():
    m = engine()
    change = update_of("LIMIT = 1", "LIMIT = 2")
    node = change.new_symbol.node_info.node
    made = {
        "Setting.Update": lambda: m.create_child(symbol("LIMIT")).get_actions(change)[0],
        "Container.Exec": lambda: ExecAgain(m, node=node),
        "Container.Add": lambda: AddAgain(obj=m, old_symbol=m.symbol, new_symbol=change.new_symbol, node=node,
                                          symbols=[change.new_symbol]),
    }
    out = {}
    for name, make in made.items():
        mod.LIMIT = 1
        action = make()
        action.perform()
        during = mod.LIMIT
        action.rollback()
        out[name] = [type(action).__name__, during, mod.LIMIT]
    return out


@check
def none_is_an_argument():
    m = engine()
    out = {"module_matches": Module.matches(None, None, None),
           "module_matches_by_keyword": Module.matches(symbol=None, py_obj=None, container=None)}
    # A definition whose value is None gets its engine object through the
    # kind's create, which calls the engine's.
    made_by_create.clear()
    obj = m.create_child(symbol("NOTHING"))
    out["created"] = [type(obj).__name__, obj.py_obj, obj.key, list(made_by_create)]
    out["holds"] = [obj.holds(None), obj.holds(0)]
    out["find_child_type"] = m.find_child_type(symbol("NOTHING"), None).__name__
    plain = Object.create.__func__(Setting, symbol=symbol("LIMIT"), py_obj=None, parent=m, key=None)
    out["plain_create"] = [plain.py_obj, plain.key]
    return out


@check
def a_setting_held_as_none_is_updated():
    m = engine()
    obj = m.create_child(symbol("NOTHING"))
    (action,) = obj.get_actions(update_of("NOTHING = None", "NOTHING = 3"))
    action.perform()
    after = mod.NOTHING
    action.rollback()
    return [type(action).__qualname__, after, mod.NOTHING]


@dataclasses.dataclass(**object_dataclass)
class Frame(ro.BaseObject):
    type_name = "Frame"


@check
def base_objects_describe_themselves_and_are_acted_on():
    m = engine()
    out = {}
    for cls in (ro.BaseObject, Frame):
        obj = cls(module=m, py_obj=mod.handler, symbol=symbol("handler"))
        pub = obj.to_public()
        action = ro.Action(obj)
        out[cls.__name__] = [repr(obj), str(obj), obj.describe_full(), obj.full_type_name(),
                             [type(pub).__name__, pub.fullname, pub.namespace, pub.name, pub.py_obj is mod.handler],
                             str(action), type(action.to_public().obj).__name__]
    return out


@check
def an_override_of_get_referrers_chooses_the_holders():
    class OnlyTheTable(Object.DeepUpdate):
        asked = []

        def get_referrers(self, obj):
            self.asked.append(obj is old)
            return [sys._getframe(), mod.HANDLERS, mod.HANDLERS]

        def execute(self):
            self.replace_references(mod.handler, mod.other)

    m = engine()
    old = mod.handler
    obj = m.create_child(symbol("handler"))
    action = OnlyTheTable(obj, symbol("handler"))
    action.perform()
    out = [OnlyTheTable.asked, mod.HANDLERS["h"] is mod.other, mod.handler is old, len(action.referrers)]
    action.rollback()
    return out + [mod.HANDLERS["h"] is old]


@check
def the_runtimes_extension_modules_are_not_rewritten():
    class Redirect(Object.DeepUpdate):
        def execute(self):
            self.replace_references(mod.handler, mod.other)

    m = engine()
    old = mod.handler
    # A namespace of the runtime's extension (it has no __file__) that holds
    # the program's function, and a user module that does.
    public.HELD = old
    obj = m.create_child(symbol("handler"))
    action = Redirect(obj, symbol("handler"))
    action.perform()
    out = [getattr(public, "__file__", None), public.HELD is old, mod.handler is mod.other]
    action.rollback()
    del public.HELD
    return out + [mod.handler is old]


@check
def repeated_python_actions_leave_nothing_behind():
    sys.path.insert(0, str(Path(__file__).parent))
    from tests.helpers.leaks import growth

    class OnlyTheTable(Object.DeepUpdate):
        def get_referrers(self, obj):
            return [mod.HANDLERS]

        def execute(self):
            self.replace_references(mod.handler, mod.other)

    m = engine()
    change = update_of("LIMIT = 1", "LIMIT = 2")
    setting = m.create_child(symbol("LIMIT"))
    handler = m.create_child(symbol("handler"))

    def cycle():
        for action in (setting.get_actions(change)[0], ExecAgain(m, node=change.new_symbol.node_info.node),
                       OnlyTheTable(handler, symbol("handler"))):
            action.perform()
            action.rollback()

    per_type, blocks = growth(cycle, repeat=334)
    return {"per_type": per_type, "blocks": blocks, "back": [mod.LIMIT, mod.HANDLERS["h"] is mod.handler]}


print("REPORT " + json.dumps(report, default=repr))
