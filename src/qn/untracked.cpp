#include "qn/untracked.hpp"

#include "qn/ast_tree.hpp"

#include <unordered_map>
#include <vector>

namespace qn::untracked {

namespace {

// Deeper than a parsed file nests: what lies below stays tracked.
constexpr int kMaxDepth = 400;

std::vector<PyObject *> g_types; // borrowed: the classes their modules keep

// Whether `obj` is a node of the parser's own classes: a subclass written
// elsewhere may hold anything. Known per class (the parser's live as long
// as the interpreter).
bool is_parser_node(PyObject *obj) {
    static std::unordered_map<PyTypeObject *, bool> known;
    PyTypeObject *type = Py_TYPE(obj);
    auto found = known.find(type);
    if (found != known.end()) return found->second;
    bool ours = false;
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(ast_tree::ast_type()))) {
        PyObject *module = PyDict_GetItemString(type->tp_dict, "__module__"); // borrowed
        ours = module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "ast") == 0;
    }
    known.emplace(type, ours);
    return ours;
}

bool walkable(PyObject *obj) {
    if (is_parser_node(obj)) return true;
    for (PyObject *t : g_types)
        if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(t))) return true;
    return false;
}

bool settle(PyObject *obj, int depth, bool in_node);

struct Visit {
    PyObject *self;
    int depth;
    bool in_node;
    bool ok = true;
};

int visit_referent(PyObject *referent, void *arg) {
    auto *v = static_cast<Visit *>(arg);
    if (referent == reinterpret_cast<PyObject *>(Py_TYPE(v->self))) return 0;
    if (settle(referent, v->depth, v->in_node)) return 0;
    v->ok = false;
    return 1; // stops the walk
}

bool settle_items(PyObject *const *items, Py_ssize_t n, int depth, bool in_node) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!settle(items[i], depth, in_node)) return false;
    return true;
}

bool settle(PyObject *obj, int depth, bool in_node) {
    if (!PyObject_IS_GC(obj) || !PyObject_GC_IsTracked(obj)) return true;
    if (depth > kMaxDepth) return false;
    bool ok;
    if (PyTuple_CheckExact(obj)) {
        ok = settle_items(&PyTuple_GET_ITEM(obj, 0), PyTuple_GET_SIZE(obj), depth + 1, in_node);
    } else if (PyList_CheckExact(obj)) {
        ok = (in_node || PyList_GET_SIZE(obj) > 0) &&
             settle_items(&PyList_GET_ITEM(obj, 0), PyList_GET_SIZE(obj), depth + 1, in_node);
    } else if (PyDict_CheckExact(obj)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value; // borrowed
        ok = true;
        while (ok && PyDict_Next(obj, &pos, &key, &value))
            ok = settle(key, depth + 1, in_node) && settle(value, depth + 1, in_node);
    } else if (PyAnySet_CheckExact(obj)) {
        ok = in_node || PySet_GET_SIZE(obj) > 0;
        PyObject *it = ok ? PyObject_GetIter(obj) : nullptr; // new reference
        if (ok && !it) {
            PyErr_Clear();
            ok = false;
        }
        while (ok) {
            PyObject *item = PyIter_Next(it); // new reference
            if (!item) break;
            ok = settle(item, depth + 1, in_node);
            Py_DECREF(item);
        }
        Py_XDECREF(it);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            ok = false;
        }
    } else if (walkable(obj)) {
        traverseproc traverse = Py_TYPE(obj)->tp_traverse;
        // A node's, or a value's own lists and sets are filled once, as it is made.
        Visit v{obj, depth + 1, true};
        ok = traverse && traverse(obj, visit_referent, &v) == 0 && v.ok;
    } else {
        return false;
    }
    if (ok) PyObject_GC_UnTrack(obj);
    return ok;
}

} // namespace

bool untrack_acyclic(PyObject *obj) { return settle(obj, 0, false); }

void walk_type(PyObject *type) {
    for (PyObject *t : g_types)
        if (t == type) return;
    g_types.push_back(type);
}

void retrack(PyObject *obj) {
    if (PyObject_IS_GC(obj) && !PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
}

} // namespace qn::untracked
