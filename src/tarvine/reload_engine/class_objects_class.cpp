// The class kind: a class statement's updates and children in the live
// class, and the changes a live class cannot take (new bases, a new
// instance layout, members a decorator generated coming out otherwise).
#include "tarvine/reload_engine/class_objects.hpp"
#include "tarvine/reload_engine/engine_ast.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/change_detection.hpp"
#include "tarvine/reload_engine/class_objects_shared.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quillon::tarvine::reload_engine::class_objects {

namespace sm = code_model::symbol_model;

namespace cd = code_model::change_detection;

using namespace detail;

namespace {

using qn::equal;
using qn::is_instance;

} // namespace

// ---- what a live class cannot take

namespace {

std::string full_name_text(nb::handle obj) {
    return nb::str(sm::full_name(ro::object_kernel(obj).symbol)).c_str();
}

bool is_name(nb::handle node, const char *id) {
    return is_instance(node, engine_ast::classes().Name) && PyUnicode_CompareWithASCIIString(engine_ast::id(node).ptr(), id) == 0;
}

// The names a target binds (a name, or the names of a tuple or list).
void target_names(nb::handle target, std::vector<nb::object> &out) {
    if (is_instance(target, engine_ast::classes().Name)) out.push_back(engine_ast::id(target));
    else if (is_instance(target, engine_ast::classes().Tuple) || is_instance(target, engine_ast::classes().List))
        for (nb::handle t : nb::borrow<nb::list>(engine_ast::elts(target))) target_names(t, out);
}

// The names the statements of a class body bind directly.
std::vector<nb::object> body_names(nb::handle class_node) {
    std::vector<nb::object> out;
    for (nb::handle stmt : nb::borrow<nb::list>(engine_ast::body(class_node))) {
        if (is_instance(stmt, engine_ast::classes().FunctionDef) || is_instance(stmt, engine_ast::classes().AsyncFunctionDef) ||
            is_instance(stmt, engine_ast::classes().ClassDef))
            out.push_back(engine_ast::name(stmt));
        else if (is_instance(stmt, engine_ast::classes().Assign))
            for (nb::handle t : nb::borrow<nb::list>(engine_ast::targets(stmt))) target_names(t, out);
        else if (is_instance(stmt, engine_ast::classes().AnnAssign) || is_instance(stmt, engine_ast::classes().AugAssign))
            target_names(engine_ast::target(stmt), out);
    }
    return out;
}

// What decides the instance layout of the class a class statement makes:
// its `__slots__` statements, the `slots=` argument of its decorators and,
// where that argument is given (a dataclass made with slots), the names of
// its fields, which become the slots.
nb::list layout_of(nb::handle class_node) {
    nb::list slots, keywords, fields;
    bool slotted = false;
    for (nb::handle stmt : nb::borrow<nb::list>(engine_ast::body(class_node))) {
        if (is_instance(stmt, engine_ast::classes().Assign)) {
            for (nb::handle t : nb::borrow<nb::list>(engine_ast::targets(stmt)))
                if (is_name(t, "__slots__")) slots.append(engine_ast::value(stmt));
        } else if (is_instance(stmt, engine_ast::classes().AnnAssign) || is_instance(stmt, engine_ast::classes().AugAssign)) {
            nb::object t = engine_ast::target(stmt);
            if (is_name(t, "__slots__")) slots.append(nb::getattr(stmt, "value", nb::none()));
            else if (is_instance(stmt, engine_ast::classes().AnnAssign) && is_instance(t, engine_ast::classes().Name)) {
                // Class variables and init-only values take no slot.
                std::string annotation = engine_ast::unparse(engine_ast::annotation(stmt)).c_str();
                if (annotation.find("ClassVar") == std::string::npos && annotation.find("InitVar") == std::string::npos)
                    fields.append(engine_ast::id(t));
            }
        }
    }
    for (nb::handle decorator : nb::borrow<nb::list>(engine_ast::decorator_list(class_node))) {
        if (!is_instance(decorator, engine_ast::classes().Call)) continue;
        for (nb::handle kw : nb::borrow<nb::list>(engine_ast::keywords(decorator))) {
            nb::object arg = engine_ast::arg(kw);
            if (arg.is_none() || PyUnicode_CompareWithASCIIString(arg.ptr(), "slots") != 0) continue;
            nb::object value = engine_ast::value(kw);
            keywords.append(value);
            // `slots=False` lays out no slots: its fields are free to change.
            if (!is_instance(value, engine_ast::classes().Constant) || qn::truthy(engine_ast::value(value))) slotted = true;
        }
    }
    nb::list out;
    out.append(slots);
    out.append(keywords);
    out.append(slotted ? nb::object(fields) : nb::object(nb::list()));
    return out;
}

// The functions of the live class `cls` that its class body did not make:
// members a class decorator generated (their code is not in the module's
// file, or the body binds no such name). Name -> the member.
std::vector<std::pair<nb::object, nb::object>> generated_members(nb::handle cls, nb::handle class_node,
                                                                 nb::handle path) {
    std::vector<std::pair<nb::object, nb::object>> out;
    std::string class_name = nb::str(engine_ast::name(class_node)).c_str();
    std::vector<std::string> bound;
    for (const nb::object &n : body_names(class_node)) bound.push_back(mangled(nb::str(n).c_str(), class_name));
    for (auto [name, value] : nb::borrow<nb::dict>(qn::dict_copy(qn::own_dict(cls)))) {
        if (!PyUnicode_Check(name.ptr())) continue;
        std::vector<nb::object> functions = functions_in(value, 1);
        if (functions.empty()) continue;
        nb::handle code = PyFunction_GET_CODE(functions.front().ptr());
        bool from_body = std::find(bound.begin(), bound.end(), std::string(nb::str(name).c_str())) != bound.end();
        bool from_file = equal(qn::compat::code_filename(code), path);
        if (from_body && from_file) continue;
        out.emplace_back(nb::borrow(name), nb::borrow(value));
    }
    return out;
}

// Whether two generated members run the same code with the same defaults.
bool same_member(nb::handle a, nb::handle b) {
    std::vector<nb::object> fa = functions_in(a, 1), fb = functions_in(b, 1);
    if (fa.empty() || fb.empty()) return false;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    PyObject *f = fa.front().ptr(), *g = fb.front().ptr();
    auto same = [](PyObject *x, PyObject *y) {
        if (x == y) return true;
        if (!x || !y) return false;
        int r = PyObject_RichCompareBool(x, y, Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    };
    return same(PyFunction_GET_CODE(f), PyFunction_GET_CODE(g)) &&
           same(PyFunction_GET_DEFAULTS(f), PyFunction_GET_DEFAULTS(g)) &&
           same(PyFunction_GET_KW_DEFAULTS(f), PyFunction_GET_KW_DEFAULTS(g));
}

} // namespace

void refuse_untakeable_changes(nb::handle self, nb::handle change) {
    nb::object old_symbol = ro::object_kernel(self).symbol;
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::object old_node = node_of(old_symbol), new_node = node_of(new_symbol);
    if (!qn::ast_tree::ast_equal(engine_ast::bases(old_node), engine_ast::bases(new_node))) {
        nb::object text = seams::consts_value("user_msg").attr("change_msgs").attr("base_changed")(
            sm::full_name(old_symbol));
        errors::raise_message_error(nb::str(text));
    }
    // Instances are laid out when they are made: a live class keeps the
    // layout its instances have, whatever is assigned to it.
    if (!qn::ast_tree::ast_equal(layout_of(old_node), layout_of(new_node)))
        errors::raise_message_error(nb::str(("Changed instance layout of class \"" + full_name_text(self) +
                                             "\": its instances cannot take new __slots__; restart the program "
                                             "to use them")
                                                .c_str()));
}

void refuse_changed_generated_members(nb::handle self, nb::handle change) {
    ro::ObjectKernel &o = ro::object_kernel(self);
    nb::object new_symbol = cd::change_kernel(change).new_symbol;
    nb::object old_node = node_of(o.symbol), new_node = node_of(new_symbol);
    if (PyObject_Length(engine_ast::decorator_list(old_node).ptr()) == 0 &&
        PyObject_Length(engine_ast::decorator_list(new_node).ptr()) == 0)
        return;
    nb::object path = nb::str(module_path(o.module));
    auto live = generated_members(o.py_obj, old_node, path);
    if (live.empty()) return;
    // What the decorators make of the new text, built aside: the members
    // they generated must come out as they are, since only the class
    // body's own definitions are reloaded.
    nb::object made = temporary_class(self, new_node, sm::module_of(new_symbol));
    if (!PyType_Check(made.ptr())) return;
    auto fresh = generated_members(made, new_node, path);
    std::vector<std::string> changed;
    for (auto &[name, value] : live) {
        nb::object now = qn::item_or_missing(qn::own_dict(made), name);
        if (!now.is_valid() || !same_member(value, now)) changed.push_back(nb::str(name).c_str());
    }
    for (auto &[name, value] : fresh) {
        bool known = std::any_of(live.begin(), live.end(), [&](auto &e) { return equal(e.first, name); });
        if (!known) changed.push_back(nb::str(name).c_str());
    }
    if (changed.empty()) return;
    std::string names;
    for (const std::string &n : changed) names += (names.empty() ? "" : ", ") + n;
    errors::raise_message_error(nb::str(("Changed members generated by a decorator of class \"" + full_name_text(self) +
                                         "\": " + names + " would change; restart the program to use them")
                                            .c_str()));
}

// ---- members

namespace members {

// Class

bool class_matches(nb::handle, nb::handle symbol, nb::handle py_obj, nb::handle) {
    if (!PyType_Check(py_obj.ptr())) return false;
    nb::object key = sm::key_of(symbol);
    return equal(nb::str(key), nb::getattr(py_obj, "__name__"));
}

long long class_get_priority(nb::handle) { return 30; }

nb::object class_get_parent_types(nb::handle) {
    nb::list out;
    out.append(classes().Class);
    out.append(reload_objects::classes().Module);
    return out;
}

nb::object class_on_update(nb::handle self, nb::handle change) {
    refuse_untakeable_changes(self, change);
    // An enum's own machinery makes its members; the enum kinds graft them.
    if (!is_instance(self, classes().Enum)) refuse_changed_generated_members(self, change);
    return ro::members::container_on_update(self, change);
}

void class_set_namespace(nb::handle self, nb::handle new_namespace) {
    write_class_namespace(live_of(self), new_namespace);
}

namespace {
[[noreturn]] void raise_child_lookup_error(nb::handle self, nb::handle key) {
    nb::object error = ro::action_classes().ChildLookupError(key, nb::arg("parent") = self);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}
} // namespace

nb::object class_lookup_child(nb::handle self, nb::handle symbol) {
    if (sm::is_property_method(symbol)) {
        nb::object name = class_key(self, sm::name_of(symbol));
        nb::object ns = ro::get_namespace(self);
        PyObject *prop = PyObject_GetItem(ns.ptr(), name.ptr()); // new reference
        if (!prop) throw nb::python_error();
        nb::object held = nb::steal(prop);
        std::string accessor = "f" + qn::str_utf8(sm::accessor_type_of(symbol));
        PyObject *function = PyObject_GetAttrString(held.ptr(), accessor.c_str()); // new reference
        if (function) return nb::make_tuple(name, nb::steal(function));
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // A later statement of the body bound the name to something else (a
        // value): the accessor is in no live property, so no child.
        raise_child_lookup_error(self, name);
    }
    nb::object key = class_key(self, sm::key_of(symbol).attr(qn::name<"hashable">()));
    nb::object ns = ro::get_namespace(self);
    PyObject *value = PyObject_GetItem(ns.ptr(), key.ptr()); // new reference
    if (value) return nb::make_tuple(key, nb::steal(value));
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    raise_child_lookup_error(self, key);
}

namespace {
// The child's name in the live class: its key as looked up (mangled).
nb::object child_name(nb::handle self, nb::handle obj) {
    ro::ObjectKernel &k = ro::object_kernel(obj);
    if (k.key.is_valid() && PyUnicode_Check(k.key.ptr())) return k.key;
    nb::object data = sm::key_of(k.symbol).attr(qn::name<"data">());
    return class_key(self, nb::str(data));
}
} // namespace

void class_set_child(nb::handle self, nb::handle obj) {
    if (PyObject_SetAttr(live_of(self).ptr(), child_name(self, obj).ptr(), live_of(obj).ptr()) < 0)
        throw nb::python_error();
}

void class_delete_child(nb::handle self, nb::handle obj) {
    if (PyObject_DelAttr(live_of(self).ptr(), child_name(self, obj).ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // Sanitised names only: warnings are sent on to the usage service.
    nb::dict fields;
    fields["fullname"] = sanitizing::full_name_of(sm::full_name(ro::object_kernel(self).symbol));
    fields["obj"] = sanitizing::full_name_of(sm::full_name(ro::object_kernel(obj).symbol));
    fields["error"] = nb::str("AttributeError");
    logger().warning(nb::str("Could not delete attr"), {.fields = fields});
}

nb::object class_exec_node(nb::handle self, nb::handle node, nb::handle module_symbol, bool push) {
    return exec_in_class(self, node, module_symbol, push);
}

nb::object class_to_public(nb::handle self) {
    return ro::members::object_to_public_as(self, public_kind("Class"), nb::kwargs());
}

// Class.Add

void class_add_execute(nb::handle self) {
    ro::ActionKernel &k = ro::action_kernel(self);
    nb::object obj = k.obj;
    nb::object module = ro::object_kernel(obj).module;
    k.namespace_backup = qn::dict_copy(ro::get_namespace(obj));
    nb::object before = qn::dict_copy(k.namespace_backup);
    nb::object working = qn::dict_copy(before);
    // Each statement once, all against the class as it was before the
    // action; the class is written once, at the end.
    std::vector<PyObject *> done;
    for (nb::handle symbol : nb::borrow<nb::list>(nb::steal(PySequence_List(k.symbols.ptr())))) {
        nb::object node = node_of(symbol);
        if (std::find(done.begin(), done.end(), node.ptr()) != done.end()) continue;
        done.push_back(node.ptr());
        nb::object result = ro::exec_node(obj, node, sm::module_of(symbol), false);
        nb::object variables = nb::getattr(result, "variables");
        nb::object ran_from = before;
        if (auto *rk = rec::kernel<ro::ExecResultKernel>(result); rk && rk->before.is_valid() && !rk->before.is_none())
            ran_from = rk->before;
        register_functions(module, nb::getattr(result, "code"), variables, ran_from);
        for (auto [key, value] : nb::borrow<nb::dict>(variables)) {
            nb::object was = qn::item_or_missing(ran_from, key);
            if (!was.is_valid() || !was.is(value)) dict_set(working, key, value);
        }
    }
    nb::object merged = make_result(nb::none(), working, before);
    ro::install_result(obj, merged, k.installed);
}

nb::object class_update_get_end_line(nb::handle self) {
    nb::object new_symbol = ro::action_kernel(self).new_symbol;
    nb::object found;
    nb::object children = sm::children_of(new_symbol);
    nb::object values = nb::steal(PyMapping_Values(children.ptr()));
    if (!values.is_valid()) throw nb::python_error();
    for (nb::handle child : nb::borrow<nb::list>(values)) {
        if (sm::is_function(child)) break;
        nb::object line = sm::start_line_of(child);
        if (!found.is_valid() || nb::cast<long long>(line) > nb::cast<long long>(found)) found = line;
    }
    if (found.is_valid() && qn::truthy(found)) return found;
    return sm::end_line_of(new_symbol);
}

} // namespace members

} // namespace quillon::tarvine::reload_engine::class_objects
