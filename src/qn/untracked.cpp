#include "qn/untracked.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/instance_dict.hpp"

#include <vector>

namespace qn::untracked {

namespace {

// Deeper than a parsed file nests: what lies below stays tracked.
constexpr int kMaxDepth = 400;

std::vector<PyObject *> g_types; // borrowed: the classes their modules keep

bool walkable(PyObject *obj) {
    for (PyObject *t : g_types)
        if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(t))) return true;
    return false;
}

// Of a walked type itself (no subclass): told before the node test, which
// would walk its class's bases.
bool walked_exactly(PyObject *obj) {
    for (PyObject *t : g_types)
        if (reinterpret_cast<PyObject *>(Py_TYPE(obj)) == t) return true;
    return false;
}

bool settle(PyObject *obj, int depth, bool in_node);

// Whether `obj` needs no walk: texts, numbers and None, most of what a tree
// holds, are never tracked. Tested before the call.
inline bool settled_already(PyObject *obj) {
    return !PyType_IS_GC(Py_TYPE(obj)) || !PyObject_GC_IsTracked(obj);
}

inline bool settle_one(PyObject *obj, int depth, bool in_node) {
    return settled_already(obj) || settle(obj, depth, in_node);
}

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
        if (!settle_one(items[i], depth, in_node)) return false;
    return true;
}

bool settle(PyObject *obj, int depth, bool in_node) {
    if (settled_already(obj)) return true;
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
            ok = settle_one(key, depth + 1, in_node) && settle_one(value, depth + 1, in_node);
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
    } else if (!walked_exactly(obj) && ast_tree::is_parser_node(obj)) {
        // What the node's traverse would visit besides its class: its
        // dict, whose lists and sets are filled once, as the node is made.
        PyObject *dict = compat::instance_dict(obj); // borrowed
        ok = !dict || settle_one(dict, depth + 1, true);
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

bool untrack_acyclic_with_dict(PyObject *obj) {
    // Only a walk done now vouches for the values; an object untracked before
    // may have had its dict made and filled since.
    bool walked = !settled_already(obj);
    if (!settle(obj, 0, false)) return false;
    if (!walked) return true;
    PyObject *dict = compat::instance_dict(obj); // borrowed; made now if the values were inline
    if (dict && PyObject_GC_IsTracked(dict)) PyObject_GC_UnTrack(dict);
    return true;
}

void walk_type(PyObject *type) {
    for (PyObject *t : g_types)
        if (t == type) return;
    g_types.push_back(type);
}

void retrack(PyObject *obj) {
    if (PyObject_IS_GC(obj) && !PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
}

} // namespace qn::untracked
