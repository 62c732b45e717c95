#include "fast/utils/visitors.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "module_names.hpp"
#include "seams.hpp"

#include <unordered_map>
#include <unordered_set>

namespace quillon::fast::utils::ast_utils {

namespace {

namespace tree = qn::ast_tree;

// Interned names (deliberately immortal), and the bases' own function
// objects (borrowed from their classes).
PyObject *g_generic_visit = nullptr, *g_start_line = nullptr, *g_lineno = nullptr, *g_end_lineno = nullptr;
std::unordered_map<PyObject *, Base> g_defaults; // default visit_<Class> -> its base
qn::record::Override<nb::object(nb::handle, nb::handle)> g_generic_override("generic_visit");
PyObject *g_visitor_class = nullptr; // owned by the module

// "visit_" + class name, interned once per node class. The class is held so
// its address cannot be reused by another class.
std::unordered_map<PyTypeObject *, PyObject *> g_method_names;

PyObject *method_name(PyTypeObject *type) {
    auto it = g_method_names.find(type);
    if (it != g_method_names.end()) return it->second;
    PyObject *name = PyType_GetName(type); // new reference
    if (!name) throw nb::python_error();
    PyObject *full = PyUnicode_FromFormat("visit_%U", name);
    Py_DECREF(name);
    if (!full) throw nb::python_error();
    PyUnicode_InternInPlace(&full);
    Py_INCREF(type);
    g_method_names.emplace(type, full);
    return full;
}

// The class attribute `name` that an attribute lookup on `self` would find,
// borrowed; nullptr when the lookup cannot be predicted without running it
// (custom __getattribute__/__getattr__, or an entry in the instance).
bool predictable(PyObject *self, PyObject *name) {
    return Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr && !qn::compat::instance_has(self, name);
}

nb::object call1(PyObject *fn, PyObject *arg) {
    PyObject *r = PyObject_CallOneArg(fn, arg);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object call_function(PyObject *fn, PyObject *self, PyObject *arg) {
    PyObject *args[] = {self, arg};
    PyObject *r = PyObject_Vectorcall(fn, args, 2, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}


// Whether the parser hands out one shared instance of this node class (the
// load/store/del contexts and the operators: classes without fields or
// positions). Lines written onto those would show in every tree parsed after.
std::unordered_map<PyTypeObject *, bool> g_shared_kinds; // classes held, as above

bool shared_kind(PyTypeObject *type) {
    auto it = g_shared_kinds.find(type);
    if (it != g_shared_kinds.end()) return it->second;
    nb::handle cls(reinterpret_cast<PyObject *>(type));
    nb::object fields = nb::getattr(cls, "_fields", nb::tuple());
    nb::object attributes = nb::getattr(cls, "_attributes", nb::tuple());
    Py_ssize_t nf = PyObject_Length(fields.ptr()), na = PyObject_Length(attributes.ptr());
    if (nf < 0 || na < 0) throw nb::python_error();
    Py_INCREF(type);
    return g_shared_kinds.emplace(type, nf == 0 && na == 0).first->second;
}

} // namespace

void init() {
    if (g_generic_visit) return;
    tree::init();
    g_generic_visit = PyUnicode_InternFromString("generic_visit");
    g_start_line = PyUnicode_InternFromString("start_line");
    g_lineno = PyUnicode_InternFromString("lineno");
    g_end_lineno = PyUnicode_InternFromString("end_lineno");
    if (!g_generic_visit || !g_start_line || !g_lineno || !g_end_lineno) throw nb::python_error();
}

// Borrowed: the classes own their functions, and the module owns the
// classes, so nothing outlives the module's teardown.
void set_visitor_class(nb::handle cls) { g_visitor_class = cls.ptr(); }

nb::handle visitor_class() {
    if (!g_visitor_class) seams::own_module(modules::fast_utils_ast_utils);
    return g_visitor_class;
}

void register_default_visit(nb::handle fn, Base base) { g_defaults[fn.ptr()] = base; }

nb::object call_generic_visit(nb::handle self, nb::handle node) {
    PyObject *s = self.ptr();
    if (predictable(s, g_generic_visit)) {
        // The builder's own generic_visit of the class (visitor, transformer,
        // line setter), called as C++.
        if (auto *own = g_generic_override.direct(self)) return own(self, node);
        PyObject *fn = qn::compat::type_lookup(Py_TYPE(s), g_generic_visit); // borrowed
        if (fn && PyFunction_Check(fn)) return call_function(fn, s, node.ptr());
    }
    return qn::call_method(self, g_generic_visit, node);
}

nb::object visit(nb::handle self, nb::handle node) {
    PyObject *s = self.ptr();
    PyObject *name = method_name(Py_TYPE(node.ptr()));
    if (predictable(s, name)) {
        PyObject *fn = qn::compat::type_lookup(Py_TYPE(s), name); // borrowed
        if (!fn) return call_generic_visit(self, node);
        auto d = g_defaults.find(fn);
        if (d != g_defaults.end()) {
            nb::object result = call_generic_visit(self, node);
            return d->second == Base::Visitor ? nb::none() : result;
        }
        if (PyFunction_Check(fn)) return call_function(fn, s, node.ptr());
    }
    PyObject *method = PyObject_GetAttr(s, name);
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return call_generic_visit(self, node);
    }
    nb::object bound = nb::steal(method);
    return call1(method, node.ptr());
}

namespace {

// For each field of `node` in `_fields` order: `on_list(list)` for a list,
// `on_node(name, node)` for a node; other values are left alone.
template <class OnList, class OnNode>
void for_each_field(nb::handle node, const char *walking, OnList &&on_list, OnNode &&on_node) {
    tree::RecursionGuard guard(walking);
    nb::tuple fields = tree::node_fields(node);
    for (nb::handle name : fields) {
        nb::object value = tree::field_or_empty(node, name);
        if (!value.is_valid()) continue;
        if (PyList_Check(value.ptr())) on_list(value);
        else if (tree::is_node(value.ptr())) on_node(name, value);
    }
}

} // namespace

void visitor_generic_visit(nb::handle self, nb::handle node) {
    for_each_field(
        node, " while visiting a syntax tree",
        [&](nb::handle list) {
            // The length is read at each step: items appended are visited too.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(list.ptr(), i));
                if (tree::is_node(item.ptr())) visit(self, item);
            }
        },
        [&](nb::handle, nb::handle value) { visit(self, value); });
}

nb::object transformer_generic_visit(nb::handle self, nb::handle node) {
    for_each_field(
        node, " while transforming a syntax tree",
        [&](nb::handle old) {
            nb::list rebuilt;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old.ptr()); ++i) {
                nb::object item = nb::borrow(PyList_GET_ITEM(old.ptr(), i));
                if (!tree::is_node(item.ptr())) {
                    rebuilt.append(item);
                    continue;
                }
                nb::object result = visit(self, item);
                if (result.is_none()) continue;
                if (!tree::is_node(result.ptr())) {
                    nb::object it = nb::steal(PyObject_GetIter(result.ptr()));
                    if (!it.is_valid()) throw nb::python_error();
                    while (PyObject *element = PyIter_Next(it.ptr())) rebuilt.append(nb::steal(element));
                    if (PyErr_Occurred()) throw nb::python_error();
                    continue;
                }
                rebuilt.append(result);
            }
            // In place, so the list keeps its identity for other holders.
            if (PyList_SetSlice(old.ptr(), 0, PY_SSIZE_T_MAX, rebuilt.ptr()) < 0) throw nb::python_error();
        },
        [&](nb::handle name, nb::handle old) {
            nb::object result = visit(self, old);
            if (result.is_none()) {
                if (PyObject_DelAttr(node.ptr(), name.ptr()) < 0) throw nb::python_error();
            } else if (PyObject_SetAttr(node.ptr(), name.ptr(), result.ptr()) < 0) {
                throw nb::python_error();
            }
        });
    return nb::borrow(node);
}

nb::object line_setter_generic_visit(nb::handle self, nb::handle node) {
    transformer_generic_visit(self, node);
    PyObject *line = PyObject_GetAttr(self.ptr(), g_start_line);
    if (!line) throw nb::python_error();
    nb::object held = nb::steal(line);
    if (!shared_kind(Py_TYPE(node.ptr()))) set_node_lines(node, held);
    return nb::borrow(node);
}

void require_int(nb::handle value, const char *what) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", what, Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
}

void set_node_lines(nb::handle node, nb::handle start_line) {
    require_int(start_line, "start_line");
    if (PyObject_SetAttr(node.ptr(), g_lineno, start_line.ptr()) < 0 ||
        PyObject_SetAttr(node.ptr(), g_end_lineno, start_line.ptr()) < 0)
        throw nb::python_error();
}

} // namespace quillon::fast::utils::ast_utils
