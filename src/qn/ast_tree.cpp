#include "qn/ast_tree.hpp"

#include "qn/compat/instance_dict.hpp"

#include <unordered_map>
#include <vector>

namespace qn::ast_tree {

namespace {

// Interned names and the classes of `ast`, deliberately immortal: they live
// as long as the process and are read on every node.
struct Names {
    PyObject *col_offset, *end_col_offset, *ctx, *parent, *lineno, *end_lineno, *fields, *value;
};
Names N{};
PyObject *g_ast = nullptr;      // ast.AST
PyObject *g_constant = nullptr; // ast.Constant

PyObject *intern(const char *s) {
    PyObject *r = PyUnicode_InternFromString(s);
    if (!r) throw nb::python_error();
    return r;
}

bool same_name(PyObject *key, PyObject *name) {
    if (key == name) return true;
    // Two interned strings are equal only when they are the same object.
    if (!PyUnicode_Check(key) || PyUnicode_CHECK_INTERNED(key)) return false;
    return PyUnicode_Compare(key, name) == 0;
}

bool dropped(PyObject *key, bool keep_lines) {
    if (same_name(key, N.col_offset) || same_name(key, N.end_col_offset) || same_name(key, N.ctx) ||
        same_name(key, N.parent))
        return true;
    return !keep_lines && (same_name(key, N.lineno) || same_name(key, N.end_lineno));
}

// The __name__ of each class met, as long as the process (the classes
// are held so their addresses stay theirs).
PyObject *class_name(PyTypeObject *type) {
    static PyTypeObject *last_type = nullptr;
    static PyObject *last_name = nullptr;
    if (type == last_type) return last_name;
    static std::unordered_map<PyTypeObject *, PyObject *> names; // GIL held
    auto it = names.find(type);
    if (it == names.end()) {
        PyObject *name = PyType_GetName(type); // new reference, kept
        if (!name) throw nb::python_error();
        Py_INCREF(type);
        it = names.emplace(type, name).first;
    }
    last_type = type;
    last_name = it->second;
    return it->second;
}

bool is_number(PyObject *v) {
    return PyLong_Check(v) || PyFloat_Check(v) || PyComplex_Check(v); // bool is an int
}

// A key tuple that holds only untracked values (texts, numbers, None and
// other such tuples) is taken off the collector's list at once, as the
// collector itself would on its next pass: keys of a whole module are
// many tuples, and the passes they would trigger traverse the whole heap.
void untrack_if_atoms(PyObject *tuple) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(tuple); i < n; ++i)
        if (PyObject_GC_IsTracked(PyTuple_GET_ITEM(tuple, i))) return;
    PyObject_GC_UnTrack(tuple);
}

// A constant's value keyed with the type of every number in it: (1, "int"),
// (True, "bool"). Strings, bytes, None and Ellipsis stay as they are, since
// they never equal a value of another type.
nb::object typed_value(PyObject *v) {
    if (is_number(v)) {
        PyObject *pair = PyTuple_Pack(2, v, class_name(Py_TYPE(v))); // new reference
        if (!pair) throw nb::python_error();
        untrack_if_atoms(pair);
        return nb::steal(pair);
    }
    if (PyTuple_Check(v)) {
        Py_ssize_t n = PyTuple_GET_SIZE(v);
        nb::object out = nb::steal(PyTuple_New(n));
        if (!out.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(out.ptr(), i, typed_value(PyTuple_GET_ITEM(v, i)).release().ptr());
        untrack_if_atoms(out.ptr());
        return out;
    }
    if (PyFrozenSet_Check(v)) {
        nb::object items = nb::steal(PyList_New(0));
        nb::object it = nb::steal(PyObject_GetIter(v));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(item);
            if (PyList_Append(items.ptr(), typed_value(item).ptr()) < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        PyObject *fs = PyFrozenSet_New(items.ptr());
        if (!fs) throw nb::python_error();
        return nb::steal(fs);
    }
    return nb::borrow(v);
}

bool not_equal(PyObject *a, PyObject *b) {
    int r = PyObject_RichCompareBool(a, b, Py_NE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Equality of two constant values: same type and equal, element by element.
bool typed_equal(PyObject *a, PyObject *b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyTuple_Check(a)) {
        Py_ssize_t n = PyTuple_GET_SIZE(a);
        if (n != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!typed_equal(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    if (PyFrozenSet_Check(a)) return !not_equal(typed_value(a).ptr(), typed_value(b).ptr());
    return !not_equal(a, b);
}

// What the key walk needs of a node class, looked up once per class met:
// whether it is a Constant class, and its name. Only node classes are kept
// (held, so an address stays its class's); other values' classes are
// tested each time, so no class of a user's program is kept alive. A
// one-entry memo in front of the map: a walk meets long runs of the same
// few classes.
struct NodeClass {
    bool constant;
    PyObject *name; // the class's __name__, kept
};

// The node class of `type`, or nullptr when `type` is no node class.
const NodeClass *node_class(PyTypeObject *type) {
    static PyTypeObject *last_type = nullptr;
    static const NodeClass *last_info = nullptr;
    if (type == last_type) return last_info;
    static std::unordered_map<PyTypeObject *, NodeClass> classes; // GIL held
    auto it = classes.find(type);
    if (it == classes.end()) {
        if (!PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(g_ast))) return nullptr;
        NodeClass info{PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(g_constant)) != 0,
                       class_name(type)};
        it = classes.emplace(type, info).first; // class_name holds the class
    }
    last_type = type;
    last_info = &it->second;
    return last_info;
}

nb::object key_of(PyObject *value, bool keep_lines);

nb::object key_of_list(PyObject *list, bool keep_lines) {
    // Keying runs no Python code, so the list cannot change meanwhile.
    Py_ssize_t n = PyList_GET_SIZE(list);
    nb::object t = nb::steal(PyTuple_New(n));
    if (!t.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t.ptr(), i, key_of(PyList_GET_ITEM(list, i), keep_lines).release().ptr());
    untrack_if_atoms(t.ptr());
    return t;
}

bool is_constant(PyObject *node) {
    return Py_TYPE(node) == reinterpret_cast<PyTypeObject *>(g_constant) ||
           PyObject_TypeCheck(node, reinterpret_cast<PyTypeObject *>(g_constant));
}

nb::object key_of_node(PyObject *node, const NodeClass &info, bool keep_lines) {
    RecursionGuard guard(" while keying a syntax tree");
    // The node's own dict, read in place (keying runs no Python code, so it
    // cannot change meanwhile); made when the node has none yet.
    nb::object made;
    PyObject *dict = compat::instance_dict(node); // borrowed
    if (!dict) {
        made = nb::steal(PyObject_GenericGetDict(node, nullptr));
        if (!made.is_valid()) throw nb::python_error();
        dict = made.ptr();
    }
    // One pass picks the kept entries; a node has a handful of fields.
    constexpr Py_ssize_t kInline = 16;
    PyObject *inline_kept[2 * kInline];
    std::vector<PyObject *> spilled;
    PyObject **kept = inline_kept;
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    if (size > kInline) {
        spilled.resize(2 * size);
        kept = spilled.data();
    }
    Py_ssize_t count = 0, pos = 0;
    PyObject *name, *value; // borrowed from the node's dictionary
    while (PyDict_Next(dict, &pos, &name, &value)) {
        if (dropped(name, keep_lines)) continue;
        kept[2 * count] = name;
        kept[2 * count + 1] = value;
        ++count;
    }
    nb::object t = nb::steal(PyTuple_New(count + 1));
    if (!t.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *field = kept[2 * i], *v = kept[2 * i + 1];
        nb::object key = info.constant && same_name(field, N.value) ? typed_value(v) : key_of(v, keep_lines);
        PyTuple_SET_ITEM(t.ptr(), i, key.release().ptr());
    }
    Py_INCREF(info.name);
    PyTuple_SET_ITEM(t.ptr(), count, info.name);
    untrack_if_atoms(t.ptr());
    return t;
}

nb::object key_of_node(PyObject *node, bool keep_lines) {
    const NodeClass *info = node_class(Py_TYPE(node));
    if (!info) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    return key_of_node(node, *info, keep_lines);
}

nb::object key_of(PyObject *value, bool keep_lines) {
    // The leaves first: names, None and numbers are most of a tree's values.
    if (PyUnicode_CheckExact(value) || value == Py_None || PyLong_CheckExact(value)) return nb::borrow(value);
    if (PyList_CheckExact(value) || PyList_Check(value)) {
        RecursionGuard guard(" while keying a syntax tree"); // a list may hold itself
        return key_of_list(value, keep_lines);
    }
    if (const NodeClass *info = node_class(Py_TYPE(value))) return key_of_node(value, *info, keep_lines);
    return nb::borrow(value);
}

bool skipped_field(PyObject *name) {
    return same_name(name, N.col_offset) || same_name(name, N.end_col_offset) || same_name(name, N.ctx) ||
           same_name(name, N.parent) || same_name(name, N.lineno) || same_name(name, N.end_lineno);
}

struct Field {
    nb::object name, value;
};

std::vector<Field> fields_of(PyObject *node) {
    nb::tuple names = node_fields(nb::handle(node));
    std::vector<Field> out;
    out.reserve(names.size());
    for (nb::handle name : names) {
        if (skipped_field(name.ptr())) continue;
        nb::object v = field_or_empty(nb::handle(node), name);
        if (v.is_valid()) out.push_back({nb::borrow(name), std::move(v)});
    }
    return out;
}

// Node classes whose instances a comparison leaves out of every list.
struct Skipped {
    PyObject *const *types = nullptr;
    size_t count = 0;
    bool drops(PyObject *v) const {
        for (size_t i = 0; i < count; ++i)
            if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject *>(types[i]))) return true;
        return false;
    }
};

bool equal(PyObject *a, PyObject *b, const Skipped &skip);

// The items of a list a comparison looks at.
std::vector<nb::object> kept_items(PyObject *list, const Skipped &skip) {
    std::vector<nb::object> out;
    out.reserve(PyList_GET_SIZE(list));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *v = PyList_GET_ITEM(list, i);
        if (skip.count && is_node(v) && skip.drops(v)) continue;
        out.push_back(nb::borrow(v));
    }
    return out;
}

bool lists_equal(PyObject *a, PyObject *b, const Skipped &skip) {
    if (!skip.count) {
        if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a) && i < PyList_GET_SIZE(b); ++i) {
            nb::object x = nb::borrow(PyList_GET_ITEM(a, i)), y = nb::borrow(PyList_GET_ITEM(b, i));
            if (!equal(x.ptr(), y.ptr(), skip)) return false;
        }
        return PyList_GET_SIZE(a) == PyList_GET_SIZE(b);
    }
    std::vector<nb::object> x = kept_items(a, skip), y = kept_items(b, skip);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i].ptr(), y[i].ptr(), skip)) return false;
    return true;
}

// Two sets of nodes: equal when they hold the same nodes structurally, as
// multisets (nodes hash by identity, so their iteration order says nothing).
bool sets_equal(PyObject *a, PyObject *b) {
    if (PySet_GET_SIZE(a) != PySet_GET_SIZE(b)) return false;
    nb::dict counts;
    auto tally = [&](PyObject *set, long step) {
        nb::object it = nb::steal(PyObject_GetIter(set));
        if (!it.is_valid()) throw nb::python_error();
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(item);
            if (!is_node(item)) {
                PyErr_SetNone(PyExc_AssertionError);
                throw nb::python_error();
            }
            nb::object key = key_of_node(item, false);
            PyObject *now = PyDict_GetItemWithError(counts.ptr(), key.ptr()); // borrowed
            if (!now && PyErr_Occurred()) throw nb::python_error();
            long n = now ? PyLong_AsLong(now) : 0;
            counts[key] = nb::int_(n + step);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    };
    tally(a, 1);
    tally(b, -1);
    for (auto [k, v] : counts)
        if (nb::cast<long>(v) != 0) return false;
    return true;
}

bool equal(PyObject *a, PyObject *b, const Skipped &skip) {
    RecursionGuard guard(" while comparing syntax trees");
    nb::object ha = nb::borrow(a), hb = nb::borrow(b);
    const bool set_a = PySet_Check(a) && !PyFrozenSet_Check(a);
    const bool set_b = PySet_Check(b) && !PyFrozenSet_Check(b);
    if (set_a && set_b) return sets_equal(a, b);
    if (set_a) ha = nb::steal(PySequence_List(a));
    if (set_b) hb = nb::steal(PySequence_List(b));
    if (!ha.is_valid() || !hb.is_valid()) throw nb::python_error();
    a = ha.ptr();
    b = hb.ptr();
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyList_Check(a)) return lists_equal(a, b, skip);
    if (!is_node(a) || !is_node(b)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    std::vector<Field> fa = fields_of(a), fb = fields_of(b);
    if (fa.size() != fb.size()) return false;
    const bool constant = is_constant(a);
    for (size_t i = 0; i < fa.size(); ++i) {
        const Field *other = nullptr;
        if (same_name(fb[i].name.ptr(), fa[i].name.ptr())) {
            other = &fb[i];
        } else {
            for (const Field &f : fb)
                if (same_name(f.name.ptr(), fa[i].name.ptr()) ||
                    PyUnicode_Compare(f.name.ptr(), fa[i].name.ptr()) == 0) {
                    other = &f;
                    break;
                }
        }
        if (!other) return false;
        PyObject *va = fa[i].value.ptr(), *vb = other->value.ptr();
        if (PyList_Check(va) && skip.count) {
            if (!PyList_Check(vb)) return false;
            std::vector<nb::object> xs = kept_items(va, skip), ys = kept_items(vb, skip);
            if (xs.size() != ys.size()) return false;
            for (size_t j = 0; j < xs.size(); ++j) {
                if (is_node(xs[j].ptr())) {
                    if (!equal(xs[j].ptr(), ys[j].ptr(), skip)) return false;
                } else if (not_equal(xs[j].ptr(), ys[j].ptr())) {
                    return false;
                }
            }
        } else if (PyList_Check(va)) {
            if (!PyList_Check(vb) || PyList_GET_SIZE(va) != PyList_GET_SIZE(vb)) return false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(va); ++j) {
                if (j >= PyList_GET_SIZE(vb)) return false;
                nb::object x = nb::borrow(PyList_GET_ITEM(va, j)), y = nb::borrow(PyList_GET_ITEM(vb, j));
                if (is_node(x.ptr())) {
                    if (!equal(x.ptr(), y.ptr(), skip)) return false;
                } else if (not_equal(x.ptr(), y.ptr())) {
                    return false;
                }
            }
        } else if (is_node(va)) {
            if (!equal(va, vb, skip)) return false;
        } else if (constant && same_name(fa[i].name.ptr(), N.value)) {
            if (!typed_equal(va, vb)) return false;
        } else if (not_equal(va, vb)) {
            return false;
        }
    }
    return true;
}

} // namespace

void init() {
    if (g_ast) return;
    N = {intern("col_offset"), intern("end_col_offset"), intern("ctx"),    intern("parent"),
         intern("lineno"),     intern("end_lineno"),     intern("_fields"), intern("value")};
    nb::module_ ast = nb::module_::import_("ast");
    g_constant = nb::object(ast.attr("Constant")).release().ptr();
    g_ast = nb::object(ast.attr("AST")).release().ptr();
}

PyObject *ast_type() { return g_ast; }
PyObject *constant_type() { return g_constant; }

nb::object node_key(nb::handle node, bool keep_lines) { return key_of(node.ptr(), keep_lines); }

bool ast_equal(nb::handle a, nb::handle b) { return equal(a.ptr(), b.ptr(), Skipped{}); }

bool ast_equal_without(nb::handle a, nb::handle b, std::initializer_list<nb::handle> left_out) {
    std::vector<PyObject *> types;
    for (nb::handle t : left_out) types.push_back(t.ptr());
    return equal(a.ptr(), b.ptr(), Skipped{types.data(), types.size()});
}

namespace {

// What the field reads need of a parser node class, found once per class
// (held: the parser's classes live as long as the interpreter).
struct ParserClass {
    bool parser = false;
    PyObject *fields = nullptr; // the class's _fields, checked; kept
    // Per interned name asked: how a read that misses the instance dict
    // goes on (the class's own attribute, or a descriptor in front).
    std::unordered_map<PyObject *, int> behind;
};

enum Behind { kNothing = 0, kClassValue = 1, kDescriptor = 2 };

ParserClass &parser_class(PyTypeObject *type) {
    static PyTypeObject *last_type = nullptr;
    static ParserClass *last = nullptr;
    if (type == last_type) return *last;
    static std::unordered_map<PyTypeObject *, ParserClass> classes; // GIL held
    auto it = classes.find(type);
    if (it == classes.end()) {
        // Only node classes are kept, so that no class of a program's own
        // piles up here; a parser class is held, so its address stays its.
        static ParserClass other;
        if (!g_ast || !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(g_ast))) return other;
        ParserClass info;
        PyObject *module = PyDict_GetItemString(type->tp_dict, "__module__"); // borrowed
        info.parser = module && PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "ast") == 0;
        if (info.parser) Py_INCREF(type);
        it = classes.emplace(type, std::move(info)).first;
    }
    last_type = type;
    last = &it->second;
    return *last;
}

// What stands behind `name` on the class, through its MRO: nothing, a plain
// value, or a descriptor that an instance attribute look-up would ask.
int behind(PyTypeObject *type, ParserClass &info, PyObject *name) {
    auto it = info.behind.find(name);
    if (it != info.behind.end()) return it->second;
    int found = kNothing;
    PyObject *mro = type->tp_mro; // borrowed
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro) && found == kNothing; ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        PyObject *dict = reinterpret_cast<PyTypeObject *>(base)->tp_dict; // borrowed
        PyObject *v = dict ? PyDict_GetItemWithError(dict, name) : nullptr; // borrowed
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) found = Py_TYPE(v)->tp_descr_get || Py_TYPE(v)->tp_descr_set ? kDescriptor : kClassValue;
    }
    Py_INCREF(name); // interned, kept with its entry
    info.behind.emplace(name, found);
    return found;
}

nb::tuple checked_fields(nb::handle node, PyObject *f) {
    if (!PyTuple_Check(f)) {
        PyErr_Format(PyExc_TypeError, "_fields of %s must be a tuple, not %s", Py_TYPE(node.ptr())->tp_name,
                     Py_TYPE(f)->tp_name);
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f); ++i)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(f, i))) {
            PyErr_Format(PyExc_TypeError, "_fields of %s must hold field names, not %s",
                         Py_TYPE(node.ptr())->tp_name, Py_TYPE(PyTuple_GET_ITEM(f, i))->tp_name);
            throw nb::python_error();
        }
    return nb::borrow<nb::tuple>(f);
}

nb::tuple read_fields(nb::handle node) {
    PyObject *f = PyObject_GetAttr(node.ptr(), N.fields);
    if (!f) throw nb::python_error();
    nb::object fields = nb::steal(f);
    return checked_fields(node, f);
}

} // namespace

bool is_parser_node(PyObject *v) { return parser_class(Py_TYPE(v)).parser; }

nb::tuple node_fields(nb::handle node) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    ParserClass &info = parser_class(type);
    // A parser class keeps its _fields in its own dict: checked once while
    // it holds the same tuple, unless a node was given _fields of its own.
    if (!info.parser || compat::instance_has(node.ptr(), N.fields)) return read_fields(node);
    PyObject *own = PyDict_GetItemWithError(type->tp_dict, N.fields); // borrowed
    if (!own) {
        if (PyErr_Occurred()) throw nb::python_error();
        return read_fields(node);
    }
    if (own != info.fields) {
        checked_fields(node, own);
        Py_XDECREF(info.fields);
        info.fields = Py_NewRef(own);
    }
    return nb::borrow<nb::tuple>(info.fields);
}

nb::object field_or_empty(nb::handle node, nb::handle name) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    ParserClass &info = parser_class(type);
    if (info.parser && PyUnicode_CheckExact(name.ptr()) && PyUnicode_CHECK_INTERNED(name.ptr())) {
        int next = behind(type, info, name.ptr());
        if (next != kDescriptor) {
            PyObject *dict = compat::instance_dict(node.ptr()); // borrowed
            PyObject *v = dict ? PyDict_GetItemWithError(dict, name.ptr()) : nullptr; // borrowed
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) throw nb::python_error();
            if (next == kNothing) return nb::object();
        }
    }
    PyObject *v = PyObject_GetAttr(node.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

void set_field(nb::handle node, nb::handle name, nb::handle value) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    ParserClass &info = parser_class(type);
    if (info.parser && PyUnicode_CheckExact(name.ptr()) && PyUnicode_CHECK_INTERNED(name.ptr()) &&
        behind(type, info, name.ptr()) != kDescriptor) {
        PyObject *dict = compat::instance_dict(node.ptr()); // borrowed
        if (dict && PyDict_CheckExact(dict)) {
            if (PyDict_SetItem(dict, name.ptr(), value.ptr()) < 0) throw nb::python_error();
            return;
        }
    }
    if (PyObject_SetAttr(node.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

PyObject *plain_fields_dict(nb::handle node, nb::handle fields, nb::handle attributes) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    ParserClass &info = parser_class(type);
    auto *base = reinterpret_cast<PyTypeObject *>(g_ast);
    if (!info.parser || type->tp_new != base->tp_new || type->tp_init != base->tp_init ||
        !PyTuple_Check(fields.ptr()) || !PyTuple_Check(attributes.ptr()))
        return nullptr;
    PyObject *dict = compat::instance_dict(node.ptr()); // borrowed
    if (!dict || !PyDict_CheckExact(dict)) return nullptr;
    Py_ssize_t counted = PyTuple_GET_SIZE(fields.ptr());
    if (PyDict_GET_SIZE(dict) != counted + PyTuple_GET_SIZE(attributes.ptr())) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value; // borrowed
    while (PyDict_Next(dict, &pos, &key, &value)) {
        PyObject *want = i < counted ? PyTuple_GET_ITEM(fields.ptr(), i) : PyTuple_GET_ITEM(attributes.ptr(), i - counted);
        ++i;
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CHECK_INTERNED(key) || !same_name(key, want)) return nullptr;
        if (behind(type, info, key) == kDescriptor) return nullptr;
    }
    return dict;
}

nb::object new_node_like(nb::handle node) {
    PyTypeObject *type = Py_TYPE(node.ptr());
    auto *base = reinterpret_cast<PyTypeObject *>(g_ast);
    // The parser's classes make a node with no field by allocating it (their
    // initialiser sets fields from arguments only); others are called.
    if (parser_class(type).parser && type->tp_new == base->tp_new && type->tp_init == base->tp_init) {
        PyObject *made = type->tp_alloc(type, 0); // new reference
        if (!made) throw nb::python_error();
        return nb::steal(made);
    }
    PyObject *made = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)); // new reference
    if (!made) throw nb::python_error();
    return nb::steal(made);
}

} // namespace qn::ast_tree
