// The module's state and shared kernels, and the value kinds: variables,
// __all__, dict literals and their entries, imports, lists and tuples. The
// function kinds are in member_objects_functions.cpp.
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/change_detection.hpp"

#include "module_names.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/reload_engine/code_functions.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/utils/ast_utils.hpp"

#include "qn/ast_tree.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/scope.hpp"
#include "qn/values.hpp"
#include "tarvine/public.hpp"

#include <algorithm>
#include <memory>

namespace quillon::tarvine::reload_engine::member_objects {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

namespace mo = module_objects;

namespace {

using qn::is_instance;
using qn::item_or_missing;
using qn::store_item;

qn::ModuleState<Classes> g_classes(modules::tarvine_reload_engine_member_objects);

nb::object node_of(nb::handle symbol) {
    return sm::symbol_node(symbol);
}

nb::object public_kind(const char *name) { return public_kinds::public_class(name); }

nb::object list_of(std::initializer_list<nb::handle> items) {
    nb::list out;
    for (nb::handle i : items)
        if (i.is_valid() && !i.is_none()) out.append(i);
    return out;
}

nb::list keys_of(nb::handle mapping);

// Writes each key of `writes` into the live mapping, recording in `into`
// what each held; the rollback (undo_items) puts a key back only while it
// still holds what was written.
void write_items(nb::handle mapping, std::vector<ro::InstalledKey> writes, ro::NamespaceDelta &into) {
    for (ro::InstalledKey &w : writes) w.old = item_or_missing(mapping, w.key);
    into.keys.clear();
    into.recorded = true;
    for (ro::InstalledKey &w : writes) {
        if (!w.value.is_valid() && !w.old.is_valid()) continue;
        store_item(mapping, w.key, w.value);
        into.keys.push_back(std::move(w));
    }
}

// Puts the keys of `mapping` back in the order of `backup` (the keys, or
// a copy of the mapping, from before the writes), keys the backup lacks
// after them: a key that a rollback stores back would otherwise come last.
void restore_order(nb::handle mapping, nb::handle backup) {
    if (!backup.is_valid() || backup.is_none() || !PyDict_Check(mapping.ptr())) return;
    nb::list order = keys_of(backup);
    nb::object known = nb::steal(PySet_New(order.ptr()));
    if (!known.is_valid()) throw nb::python_error();
    nb::list wanted;
    for (nb::handle key : order)
        if (PyDict_Contains(mapping.ptr(), key.ptr()) == 1) wanted.append(key);
    for (nb::handle key : keys_of(mapping))
        if (PySet_Contains(known.ptr(), key.ptr()) == 0) wanted.append(key);
    int same = PyObject_RichCompareBool(wanted.ptr(), keys_of(mapping).ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (same) return;
    nb::dict items;
    for (nb::handle key : wanted) items[key] = item_or_missing(mapping, key);
    PyDict_Clear(mapping.ptr());
    if (PyDict_Update(mapping.ptr(), items.ptr()) < 0) throw nb::python_error();
}

void undo_items(nb::handle mapping, ro::NamespaceDelta &delta, nb::handle order = nb::handle()) {
    if (!delta.recorded) return;
    auto reorder = qn::on_scope_exit([&] { restore_order(mapping, order); });
    for (auto it = delta.keys.rbegin(); it != delta.keys.rend(); ++it) {
        nb::object now = item_or_missing(mapping, it->key);
        bool still = it->value.is_valid() ? now.is_valid() && now.is(it->value) : !now.is_valid();
        if (!still) continue; // the program wrote it since: its value stands
        if (it->old.is_valid() || now.is_valid()) store_item(mapping, it->key, it->old);
    }
    delta.keys.clear();
    delta.recorded = false;
}

// The container that evaluates an entry's expressions: the nearest one
// that is not a dict literal (the module or a class), so that the dict's
// own keys never stand in for the program's names.
nb::object evaluating_container(nb::handle dictionary) {
    nb::object c = nb::borrow(dictionary);
    while (is_instance(c, classes().Dictionary)) {
        nb::object parent = ro::object_kernel(c).parent;
        if (parent.is_none()) break;
        c = parent;
    }
    return c;
}

// {key_node: value_node}, positioned like `value_node`.
nb::object one_entry_display(nb::handle key_node, nb::handle value_node) {
    nb::list keys, values;
    keys.append(key_node);
    values.append(value_node);
    nb::object display = engine_ast::classes().Dict(nb::arg("keys") = keys, nb::arg("values") = values);
    engine_ast::copy_location(display, value_node);
    return display;
}

// `nodes` as one statement: the node itself, or `if True:` around them,
// which runs them in order.
nb::object nodes_block(const std::vector<nb::object> &nodes) {
    if (nodes.size() == 1) return nodes[0];
    nb::list body;
    for (const nb::object &n : nodes) body.append(n);
    nb::object test = engine_ast::classes().Constant(nb::arg("value") = true);
    engine_ast::copy_location(test, nodes[0]);
    nb::object block = engine_ast::classes().If(nb::arg("test") = test, nb::arg("body") = body, nb::arg("orelse") = nb::list());
    engine_ast::copy_location(block, nodes[0]);
    nb::setattr(block, "end_lineno", nb::getattr(nodes.back(), "end_lineno", nb::none()));
    return block;
}

std::vector<nb::object> own_definition_nodes(nb::handle symbol) {
    std::vector<nb::object> nodes{node_of(symbol)};
    if (defined_again(symbol))
        for (nb::handle later : sm::ordered_children_of(symbol)) nodes.push_back(node_of(later));
    return nodes;
}

// What a fresh run gives the names of `symbol`'s statement by: the
// statement, then the later definitions of each name it binds, in file
// order. Every name of the statement runs the same statements, so one run
// serves them all.
std::vector<nb::object> definition_nodes(nb::handle symbol) {
    std::vector<nb::object> nodes = own_definition_nodes(symbol);
    nb::object parent = sm::parent_of(symbol);
    nb::object children = parent.is_none() ? nb::none() : sm::children_of(parent);
    if (!PyDict_Check(children.ptr())) return nodes;
    bool more = false;
    for (nb::handle sibling : nb::borrow<nb::dict>(children).values()) {
        if (sibling.is(symbol) || !node_of(sibling).is(nodes[0])) continue;
        for (nb::object &later : own_definition_nodes(sibling)) {
            if (std::any_of(nodes.begin(), nodes.end(), [&](const nb::object &n) { return n.is(later); })) continue;
            nodes.push_back(later);
            more = true;
        }
    }
    if (more) {
        auto at = [](const nb::object &n) {
            return std::make_pair(nb::cast<long>(engine_ast::lineno(n)), nb::cast<long>(engine_ast::col_offset(n)));
        };
        std::stable_sort(nodes.begin() + 1, nodes.end(), [&](auto &a, auto &b) { return at(a) < at(b); });
    }
    return nodes;
}

} // namespace

// This reload's run of `new_symbol`'s definitions (the later ones of the
// same name too) in `container`, as an ExecResult: the actions of the other
// names a statement binds take theirs from the same run, so its calls
// happen once. `detached` runs it off the live namespace, where it binds
// only what it returns.
nb::object run_definitions(nb::handle container, nb::handle new_symbol, bool detached) {
    std::vector<nb::object> nodes = definition_nodes(new_symbol);
    nb::object result = ro::statement_run(container, nodes);
    if (result.is_valid()) return result;
    nb::object block = nodes_block(nodes), module_symbol = sm::module_of(new_symbol);
    if (!detached || !rec::kernel<mo::ModuleKernel>(container)) {
        result = ro::exec_node(container, block, module_symbol, !detached);
    } else {
        nb::object before = qn::dict_copy(ro::get_namespace(container));
        nb::object variables = qn::dict_copy(before);
        if (PyDict_Update(variables.ptr(), run_detached(container, block, module_symbol).ptr()) < 0)
            throw nb::python_error();
        result = ro::action_classes().ExecResult(nb::none(), variables);
        rec::kernel_of<ro::ExecResultKernel>(result).before = before;
    }
    ro::remember_statement_run(container, nodes, result);
    return result;
}

namespace {

// The running value that the new source gives `symbol`'s name, by running
// its definitions off the live namespace.
nb::object new_value_of(nb::handle container, nb::handle new_symbol, nb::handle name) {
    nb::object names = nb::getattr(run_definitions(container, new_symbol, true), qn::name<"variables">());
    PyObject *v = PyObject_GetItem(names.ptr(), name.ptr()); // new reference
    if (!v) throw nb::python_error();                      // KeyError: the source no longer binds it
    return nb::steal(v);
}

// Rebinds the object's name in its container to `value`, as a delta the
// rollback undoes (the container's own set_namespace does the write).
} // namespace

void rebind_name(ro::ActionKernel &k, nb::handle value) {
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    nb::object container = o.parent.is_none() ? o.module : o.parent;
    nb::dict variables, before;
    variables[o.key] = value;
    before[o.key] = o.py_obj;
    nb::object result = ro::action_classes().ExecResult(nb::none(), variables);
    rec::kernel_of<ro::ExecResultKernel>(result).before = before;
    k.scope = container;
    ro::install_result(container, result, k.installed);
}

void unbind_name(ro::ActionKernel &k) {
    if (k.scope.is_valid() && !k.scope.is_none()) ro::undo_delta(k.scope, k.installed);
}

namespace {

// The keys of a mapping, snapshotted.
nb::list keys_of(nb::handle mapping) {
    nb::object keys = nb::steal(PySequence_List(mapping.ptr()));
    if (!keys.is_valid()) throw nb::python_error();
    return nb::borrow<nb::list>(keys);
}

ValueUpdateKernel &value_update_kernel(nb::handle action) {
    return rec::kernel_of<ValueUpdateKernel>(action, "value update");
}

// Parent and scope as every update has them, without the copy of the
// whole namespace that a statement's update keeps.
void value_update_init(ro::ActionKernel &k) {
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    k.parent = o.parent;
    k.scope = o.parent.is_none() ? o.module : o.parent;
}

nb::object symbol_name(nb::handle symbol) { return sm::name_of(symbol); }

bool same_nodes(nb::handle a, nb::handle b) { return qn::ast_tree::ast_equal(a, b); }

} // namespace

Classes &mutable_classes() { return g_classes.get(); }
const Classes &classes() { return g_classes.get(); }
void install_classes(nb::handle module, Classes c) { g_classes.install(module, std::make_unique<Classes>(std::move(c))); }

FunctionKernel &function_kernel(nb::handle obj) { return rec::kernel_of<FunctionKernel>(obj, "function kind"); }
FunctionUpdateKernel &function_update_kernel(nb::handle action) {
    return rec::kernel_of<FunctionUpdateKernel>(action, "function update");
}

// ---- running definitions off the live namespace

nb::object run_detached(nb::handle container, nb::handle node, nb::handle module_symbol) {
    mo::ModuleKernel *mk = rec::kernel<mo::ModuleKernel>(container);
    if (!mk) {
        // The container form already runs on a copy of its names.
        nb::object result = ro::exec_node(container, node, module_symbol, false);
        return nb::getattr(result, qn::name<"variables">());
    }
    ro::require_node(node, engine_ast::classes().stmt);
    nb::object run = ro::instrument_node(container, node, module_symbol);
    nb::object live = ro::get_namespace(container);
    nb::object path = sm::path_of_module(mk->symbol);
    bool future = module_symbol.is_none() ? mk->future_annotations : mo::has_future_annotations(module_symbol);
    nb::dict names;
    errors::run_user_code([&] { utils::ast_utils::exec_node(run, path, live, names, future, !run.is(node)); }, path);
    return names;
}

bool defined_again(nb::handle symbol) {
    if (symbol.is_none()) return false;
    PyObject *later = sm::ordered_children_of(symbol).release().ptr(); // new reference
    Py_ssize_t n = PyObject_Length(later);
    Py_DECREF(later);
    if (n < 0) throw nb::python_error();
    return n > 0;
}

nb::object definitions_block(nb::handle symbol) { return nodes_block(own_definition_nodes(symbol)); }

void register_function(nb::handle module, nb::handle function) {
    mo::ModuleKernel &mk = mo::module_kernel(module);
    if (nb::isinstance<code_functions::CodeFunctionMap>(mk.code_functions))
        return nb::inst_ptr<code_functions::CodeFunctionMap>(mk.code_functions)->register_function(function);
    qn::call_method(mk.code_functions, qn::name<"register">(), function);
}

bool is_move(nb::handle action) {
    // Every kind's move class carries the display name "Move".
    PyObject *name = PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(action.ptr())), qn::name<"name">().ptr());
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(name);
    if (!PyUnicode_Check(name)) return false;
    return PyUnicode_Compare(name, qn::name<"Move">().ptr()) == 0;
}

namespace members {

// ---- Variable, All

nb::object variable_get_parent_types(nb::handle) {
    Classes &c = mutable_classes();
    if (!c.class_kind.is_valid()) {
        // The class kinds are built after this module; their kind joins the
        // list once it exists.
        PyObject *package = PyImport_GetModule(nb::str(modules::tarvine_reload_engine).ptr()); // new reference
        if (package) {
            PyObject *found = PyObject_GetAttrString(package, "Class"); // new reference
            Py_DECREF(package);
            if (found && PyType_Check(found)) c.class_kind = nb::steal(found);
            else Py_XDECREF(found);
        }
        PyErr_Clear();
    }
    return list_of({ro::classes().Module, c.List, c.Tuple, c.Dictionary, c.class_kind});
}

bool variable_matches(nb::handle, nb::handle, nb::handle, nb::handle) { return true; }
long long variable_get_priority(nb::handle) { return 5; }
nb::object variable_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Variable"), nb::kwargs()); }

nb::object variable_on_update(nb::handle self, nb::handle change) { return ro::members::object_on_update(self, change); }

// A name defined more than once gets what a fresh run of its definitions
// gives it; otherwise the statement alone runs, as for any object.
void variable_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    ro::install_result(k.scope, run_definitions(k.scope, k.new_symbol, false), k.installed);
}

nb::object all_get_parent_types(nb::handle) { return list_of({ro::classes().Module}); }

bool all_matches(nb::handle, nb::handle symbol, nb::handle, nb::handle) {
    nb::object key = sm::key_of(symbol);
    nb::object data = nb::getattr(key, "data", nb::none());
    return PyUnicode_Check(data.ptr()) && PyUnicode_CompareWithASCIIString(data.ptr(), "__all__") == 0;
}

long long all_get_priority(nb::handle) { return 1000; }
nb::object all_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("All"), nb::kwargs()); }

// ---- Dictionary, DictionaryItem

nb::object dictionary_lookup_child(nb::handle self, nb::handle symbol) {
    nb::object key_node = nb::getattr(sm::key_of(symbol), qn::name<"data">());
    nb::object key = ro::eval_node(evaluating_container(ro::object_kernel(self).parent), key_node, nb::none());
    nb::object value = item_or_missing(ro::get_namespace(self), key);
    return nb::make_tuple(key, value.is_valid() ? value : nb::none());
}

nb::object dictionary_get_parent_types(nb::handle) { return list_of({ro::classes().Container}); }

// A dict that a dict literal made: any other dict (from a call, a
// comprehension, an annotated assignment) has no entries to follow, and
// its name is a Variable, which runs the new statement.
bool dictionary_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle) {
    if (!PyDict_Check(py_obj.ptr())) return false;
    const Classes &c = classes();
    return is_instance(symbol, c.sym_dictionary) || is_instance(symbol, c.sym_dictionary_item);
}

long long dictionary_get_priority(nb::handle) { return 1000; }
nb::object dictionary_get_namespace(nb::handle self) { return ro::object_kernel(self).py_obj; }

void dictionary_set_namespace(nb::handle self, nb::handle new_namespace) {
    nb::object live = ro::get_namespace(self);
    nb::dict wanted;
    if (PyDict_Update(wanted.ptr(), new_namespace.ptr()) < 0) throw nb::python_error();
    nb::list gone;
    for (nb::handle key : keys_of(live))
        if (PyDict_Contains(wanted.ptr(), key.ptr()) == 0) gone.append(key);
    for (nb::handle key : gone) store_item(live, key, nb::handle());
    for (auto [key, value] : wanted) {
        nb::object now = item_or_missing(live, key);
        if (!now.is_valid() || !now.is(value)) store_item(live, key, value);
    }
}

DictionaryKernel &dictionary_kernel(nb::handle obj) { return rec::kernel_of<DictionaryKernel>(obj, "dictionary"); }

// An entry stored back after its delete goes where it stood.
void dictionary_set_child(nb::handle self, nb::handle obj) {
    ro::ObjectKernel &o = ro::object_kernel(obj);
    nb::object live = ro::get_namespace(self);
    bool was_missing = !item_or_missing(live, o.key).is_valid();
    store_item(live, o.key, o.py_obj);
    DictionaryKernel &d = dictionary_kernel(self);
    if (!was_missing || !d.deleted_order.is_valid()) return;
    nb::object order = item_or_missing(d.deleted_order, o.key);
    if (!order.is_valid()) return;
    store_item(d.deleted_order, o.key, nb::handle());
    restore_order(live, order);
}

void dictionary_delete_child(nb::handle self, nb::handle obj) {
    ro::ObjectKernel &o = ro::object_kernel(obj);
    nb::object live = ro::get_namespace(self);
    // An entry the program removed already is gone, as the source says:
    // nothing to do, and nothing for the rollback to bring back.
    if (!item_or_missing(live, o.key).is_valid()) return;
    DictionaryKernel &d = dictionary_kernel(self);
    if (!d.deleted_order.is_valid()) d.deleted_order = nb::dict();
    store_item(d.deleted_order, o.key, keys_of(live));
    store_item(live, o.key, nb::handle());
}

nb::object dictionary_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Dictionary"), nb::kwargs()); }

nb::object dictionary_create(nb::handle cls, nb::handle symbol, nb::handle py_obj, nb::handle parent, nb::handle key) {
    return ro::members::object_create(cls, symbol, py_obj, parent, key);
}

namespace {

// The dict display a dict symbol stands for: an assignment's value, or a
// nested entry's value itself; None when it is no display.
nb::object display_of(nb::handle symbol) {
    nb::object node = node_of(symbol);
    if (!is_instance(node, engine_ast::classes().Dict)) node = nb::getattr(node, "value", nb::none());
    return is_instance(node, engine_ast::classes().Dict) ? node : nb::none();
}

// Whether two entries of the display have the same key, so that the later
// one's value is the dict's: an entry alone cannot say what the key holds.
bool has_duplicate_keys(nb::handle display) {
    if (display.is_none()) return false;
    nb::handle constant = engine_ast::classes().Constant;
    nb::list keys = nb::borrow<nb::list>(nb::getattr(display, qn::name<"keys">()));
    size_t n = nb::len(keys);
    for (size_t i = 0; i < n; ++i) {
        if (keys[i].is_none()) continue;
        for (size_t j = i + 1; j < n; ++j) {
            if (keys[j].is_none()) continue;
            if (same_nodes(keys[i], keys[j])) return true;
            if (is_instance(keys[i], constant) && is_instance(keys[j], constant)) {
                int eq = PyObject_RichCompareBool(nb::getattr(keys[i], qn::name<"value">()).ptr(),
                                                  nb::getattr(keys[j], qn::name<"value">()).ptr(), Py_EQ);
                if (eq < 0) PyErr_Clear();
                if (eq == 1) return true;
            }
        }
    }
    return false;
}

} // namespace

// Entries carry the edits of a literal; the dict itself runs again only
// when no entry can say it: a name defined again later, or a `**` part
// that changed.
nb::object dictionary_on_update(nb::handle self, nb::handle change) {
    nb::list out;
    nb::object symbol = ro::object_kernel(self).symbol;
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    if (!is_instance(symbol, classes().sym_dictionary)) {
        // A nested dict whose entry now holds another value: the entry is
        // evaluated again, as any entry's value.
        if (display_of(new_symbol).is_none())
            out.append(nb::getattr(classes().DictionaryItem, qn::name<"Update">())(nb::arg("obj") = self,
                                                                            nb::arg("new_symbol") = new_symbol));
        return out;
    }
    auto spread = [](nb::handle sym) {
        nb::list parts;
        nb::object node = node_of(sym);
        nb::object value = nb::getattr(node, "value", nb::none());
        if (value.is_none() || !nb::hasattr(value, "keys")) return parts;
        nb::list keys = nb::borrow<nb::list>(engine_ast::keys(value)), values = nb::borrow<nb::list>(engine_ast::values(value));
        for (size_t i = 0; i < nb::len(keys); ++i)
            if (keys[i].is_none()) parts.append(values[i]);
        return parts;
    };
    if (defined_again(symbol) || defined_again(new_symbol) || !same_nodes(spread(symbol), spread(new_symbol)))
        out.append(nb::getattr(self, qn::name<"Update">())(nb::arg("obj") = self, nb::arg("new_symbol") = new_symbol));
    return out;
}

// Dictionary.Add: every new entry is evaluated before the live dict is
// touched; then each is stored under its key (an existing key keeps its
// place), and the rollback takes back only what still holds the new value.
void dictionary_add_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    nb::object live = ro::get_namespace(k.obj);
    k.namespace_backup = nb::steal(PyDict_New());
    if (PyDict_Update(k.namespace_backup.ptr(), live.ptr()) < 0) throw nb::python_error();
    nb::object evaluator = evaluating_container(ro::object_kernel(k.obj).parent);
    nb::object module_symbol = sm::module_of(k.new_symbol);
    nb::dict added;
    for (nb::handle symbol : k.symbols) {
        nb::object key_node = nb::getattr(sm::key_of(symbol), qn::name<"data">());
        nb::object entry = ro::eval_node(evaluator, one_entry_display(key_node, node_of(symbol)), module_symbol);
        if (PyDict_Update(added.ptr(), entry.ptr()) < 0) throw nb::python_error();
    }
    std::vector<ro::InstalledKey> writes;
    for (auto [key, value] : added) writes.push_back({nb::borrow(key), nb::borrow(value), {}});
    write_items(live, std::move(writes), k.installed);
}

void dictionary_add_rollback(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    undo_items(ro::get_namespace(k.obj), k.installed, k.namespace_backup);
}

// Dictionary.Update: the literal (and the later definitions of its name)
// run again; the live dict takes the new entries in place and loses those
// the new source does not give.
void dictionary_update_post_init(nb::handle self) {
    ro::members::action_post_init(self);
    value_update_init(ro::action_kernel(self));
}

void dictionary_update_execute(nb::handle self) {
    ValueUpdateKernel &k = value_update_kernel(self);
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    nb::object container = evaluating_container(o.parent);
    nb::object fresh = new_value_of(container, k.new_symbol, symbol_name(o.symbol));
    nb::object live = ro::get_namespace(k.obj);
    if (!PyDict_Check(fresh.ptr())) {
        // The name no longer holds a dict: it is rebound, as any value.
        rebind_name(k, fresh);
        k.rebound = true;
        return;
    }
    k.namespace_backup = qn::dict_copy(live);
    std::vector<ro::InstalledKey> writes;
    for (nb::handle key : keys_of(live))
        if (PyDict_Contains(fresh.ptr(), key.ptr()) == 0) writes.push_back({nb::borrow(key), {}, {}});
    for (auto [key, value] : nb::borrow<nb::dict>(fresh)) {
        nb::object now = item_or_missing(live, key);
        if (!now.is_valid() || !now.is(value)) writes.push_back({nb::borrow(key), nb::borrow(value), {}});
    }
    write_items(live, std::move(writes), k.installed);
}

void dictionary_update_rollback(nb::handle self) {
    ValueUpdateKernel &k = value_update_kernel(self);
    if (k.rebound) unbind_name(k);
    else undo_items(ro::get_namespace(k.obj), k.installed, k.namespace_backup);
    k.rebound = false;
}

nb::object dictionary_item_get_parent_types(nb::handle) { return list_of({classes().Dictionary}); }
bool dictionary_item_matches(nb::handle, nb::handle, nb::handle, nb::handle) { return true; }
long long dictionary_item_get_priority(nb::handle) { return 500; }

// An entry of a literal whose name is defined again later is the whole
// name's business (Dictionary.Update): what a fresh run leaves is not this
// entry's value.
nb::object dictionary_item_on_update(nb::handle self, nb::handle change) {
    nb::object top = ro::object_kernel(self).parent;
    while (is_instance(ro::object_kernel(top).parent, classes().Dictionary)) top = ro::object_kernel(top).parent;
    if (defined_again(ro::object_kernel(top).symbol)) return nb::list();
    // With a key written twice the whole literal runs again: the later
    // entry's value is the one the dict holds.
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::object literal = sm::parent_of(new_symbol), old_literal = ro::object_kernel(ro::object_kernel(self).parent).symbol;
    if (has_duplicate_keys(display_of(literal)) || has_duplicate_keys(display_of(old_literal))) {
        nb::object top_symbol = literal;
        while (is_instance(top_symbol, classes().sym_dictionary_item)) top_symbol = sm::parent_of(top_symbol);
        nb::list out;
        if (is_instance(top_symbol, classes().sym_dictionary))
            out.append(nb::getattr(top, qn::name<"Update">())(nb::arg("obj") = top, nb::arg("new_symbol") = top_symbol));
        return out;
    }
    return ro::members::object_on_update(self, change);
}

void dictionary_item_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    nb::object live = ro::get_namespace(o.parent);
    k.namespace_backup = nb::steal(PyDict_New());
    if (PyDict_Update(k.namespace_backup.ptr(), live.ptr()) < 0) throw nb::python_error();
    nb::object key_node = nb::getattr(sm::key_of(o.symbol), qn::name<"data">());
    nb::object entry = ro::eval_node(evaluating_container(o.parent), one_entry_display(key_node, node_of(k.new_symbol)),
                                     sm::module_of(k.new_symbol));
    std::vector<ro::InstalledKey> writes;
    for (auto [key, value] : nb::borrow<nb::dict>(entry)) writes.push_back({nb::borrow(key), nb::borrow(value), {}});
    write_items(live, std::move(writes), k.installed);
}

void dictionary_item_update_rollback(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    undo_items(ro::get_namespace(ro::object_kernel(k.obj).parent), k.installed, k.namespace_backup);
}

// ---- Import, Imported

bool import_matches(nb::handle, nb::handle, nb::handle py_obj, nb::handle) { return PyModule_Check(py_obj.ptr()); }
nb::object import_get_parent_types(nb::handle) { return list_of({ro::classes().Module}); }
long long import_get_priority(nb::handle) { return 20000; }
nb::object import_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Import"), nb::kwargs()); }
nb::object import_on_delete(nb::handle, nb::handle) { return nb::list(); }

bool imported_matches(nb::handle, nb::handle symbol, nb::handle, nb::handle) {
    return is_instance(symbol, classes().sym_imported);
}
long long imported_get_priority(nb::handle) { return 30000; }
nb::object imported_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Imported"), nb::kwargs()); }

namespace {

bool is_star_import(nb::handle node) {
    if (!is_instance(node, engine_ast::classes().ImportFrom)) return false;
    nb::object names = nb::getattr(node, qn::name<"names">());
    return nb::len(names) == 1 && nb::str(nb::getattr(names[0], qn::name<"name">())).equal(nb::str("*"));
}

ImportedUpdateKernel &imported_update_kernel(nb::handle action) {
    return rec::kernel_of<ImportedUpdateKernel>(action, "import update");
}

} // namespace

// A star import's names are taken when the update is made, before the
// imported module changes: the names it no longer exports are known then.
void imported_update_post_init(nb::handle self) {
    ImportedUpdateKernel &k = imported_update_kernel(self);
    nb::object node = node_of(k.new_symbol);
    if (!is_star_import(node) || !rec::kernel<mo::ModuleKernel>(k.scope)) return;
    k.exported = run_detached(k.scope, node, sm::module_of(k.new_symbol));
}

// A star import runs again; a name it brought that the module no longer
// exports leaves the importer, unless the importer has rebound it since.
void imported_update_execute(nb::handle self) {
    ImportedUpdateKernel &k = imported_update_kernel(self);
    if (!k.exported.is_valid() || k.exported.is_none()) return variable_update_execute(self);
    nb::object module_symbol = sm::module_of(k.new_symbol);
    nb::object result = ro::exec_node(k.scope, definitions_block(k.new_symbol), module_symbol);
    ro::ExecResultKernel *rk = rec::kernel<ro::ExecResultKernel>(result);
    if (rk && rk->before.is_valid() && !rk->before.is_none()) {
        nb::object now = run_detached(k.scope, node_of(k.new_symbol), module_symbol);
        nb::object live = ro::get_namespace(k.scope);
        for (auto [name, value] : nb::borrow<nb::dict>(k.exported)) {
            if (PyDict_Contains(now.ptr(), name.ptr()) != 0) continue;
            nb::object held = item_or_missing(live, name), left = item_or_missing(rk->variables, name);
            if (held.is(value) && left.is(value)) store_item(rk->variables, name, nb::handle());
        }
    }
    ro::install_result(k.scope, result, k.installed);
}

// A star import says one line per name it changed in the importer (a
// re-run that changed nothing says nothing); other imports say themselves.
void imported_update_post_execute(nb::handle self) {
    ImportedUpdateKernel &k = imported_update_kernel(self);
    if (!k.exported.is_valid() || k.exported.is_none()) return ro::members::action_post_execute(self);
    nb::object info = sm::node_info_of(k.new_symbol);
    std::string start = nb::str(sm::info_start_line(info)).c_str();
    std::string end = nb::str(sm::info_end_line(info)).c_str();
    std::string range = start == end ? "(" + start + ")" : "(" + start + "-" + end + ")";
    std::string verb = nb::str(nb::getattr(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), qn::name<"name">())).c_str();
    for (const ro::InstalledKey &key : k.installed.keys)
        ro::print_if_verbose(nb::str((verb + " Imported: " + nb::str(key.key).c_str() + range).c_str()));
}

// ---- Iterable, List, Tuple

nb::object iterable_get_parent_types(nb::handle cls) {
    variable_get_parent_types(cls); // finds the class kind once it exists
    return list_of({ro::classes().Module, classes().class_kind});
}

nb::object iterable_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Iterable"), nb::kwargs()); }

nb::object iterable_get_namespace(nb::handle self) {
    nb::dict out;
    nb::object items = nb::steal(PySequence_List(ro::object_kernel(self).py_obj.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle item : nb::borrow<nb::list>(items)) out[nb::int_(i++)] = item;
    return out;
}

nb::object iterable_create_child(nb::handle, nb::handle) { return nb::none(); }

nb::object iterable_on_update(nb::handle self, nb::handle change) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"Update">())(nb::arg("obj") = self,
                                                 nb::arg("new_symbol") = cd::change_kernel(change).new_symbol));
    return out;
}

nb::object iterable_on_add(nb::handle, nb::handle) { return nb::list(); }

bool list_matches(nb::handle, nb::handle, nb::handle py_obj, nb::handle) { return PyList_Check(py_obj.ptr()); }
nb::object list_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("List"), nb::kwargs()); }

// The items first, then one slice assignment: an iterable that fails, or
// the list itself, leaves the list as it was.
void list_update(nb::handle self, nb::handle items) {
    nb::object lst = ro::object_kernel(self).py_obj;
    nb::object values = nb::steal(PySequence_List(items.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    if (PyList_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, values.ptr()) < 0) throw nb::python_error();
}

void list_update_post_init(nb::handle self) {
    ro::members::action_post_init(self);
    ro::ActionKernel &k = ro::action_kernel(self);
    value_update_init(k);
    k.namespace_backup = iterable_get_namespace(k.obj);
}

// The statement runs off the live namespace; a list value refills the live
// list, anything else (a string, a tuple, several names bound at once in
// the old statement) is bound to the name as a fresh run binds it.
void list_update_execute(nb::handle self) {
    ValueUpdateKernel &k = value_update_kernel(self);
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    nb::object fresh = new_value_of(k.scope, k.new_symbol, symbol_name(o.symbol));
    if (!PyList_Check(fresh.ptr())) {
        rebind_name(k, fresh);
        k.rebound = true;
        return;
    }
    k.namespace_backup = iterable_get_namespace(k.obj);
    list_update(k.obj, fresh);
    k.refilled = true;
}

void list_update_rollback(nb::handle self) {
    ValueUpdateKernel &k = value_update_kernel(self);
    if (k.rebound) unbind_name(k);
    if (k.refilled) {
        nb::list items;
        for (nb::handle value : nb::borrow<nb::dict>(k.namespace_backup).values()) items.append(value);
        list_update(k.obj, items);
    }
    k.rebound = k.refilled = false;
}

bool tuple_matches(nb::handle, nb::handle, nb::handle py_obj, nb::handle) { return PyTuple_Check(py_obj.ptr()); }

nb::object tuple_on_update(nb::handle self, nb::handle change) {
    nb::list out;
    out.append(nb::getattr(self, qn::name<"DeepUpdate">())(nb::arg("obj") = self,
                                                     nb::arg("new_symbol") = cd::change_kernel(change).new_symbol));
    return out;
}

nb::object tuple_to_public(nb::handle self) { return ro::members::object_to_public_as(self, public_kind("Tuple"), nb::kwargs()); }

// A tuple is rebound in its own container only: equal tuple constants are
// one object across the module (and `()` across the process), so a search
// for holders of the old tuple would rewrite values that only look alike.
// Modules that imported the name follow through their own updates.
void tuple_deep_update_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    ro::ObjectKernel &o = ro::object_kernel(k.obj);
    nb::object container = o.parent.is_none() ? o.module : o.parent;
    rebind_name(k, new_value_of(container, k.new_symbol, symbol_name(o.symbol)));
}

void tuple_deep_update_rollback(nb::handle self) { unbind_name(ro::action_kernel(self)); }

} // namespace members

} // namespace quillon::tarvine::reload_engine::member_objects
