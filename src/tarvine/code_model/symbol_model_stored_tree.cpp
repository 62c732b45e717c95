// The stored form of a module's symbol tree in the module cache: the
// reducers the cache's pickler uses for syntax nodes, keys, traces and
// records, and the one-walk blob of a tree's state that they share.
#include "tarvine/code_model/symbol_model.hpp"

#include "qn/ast_tree.hpp"
#include "qn/compat/ast_nodes.hpp"
#include "qn/compat/attributes.hpp"
#include "qn/compat/instance_dict.hpp"
#include "qn/compat/presized_dict.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/places.hpp"
#include "tarvine/cache.hpp"
#include "fast/code_model/symbol_keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quillon::tarvine::code_model::symbol_model {

// ---- syntax trees in the module cache

namespace {

namespace tree = qn::ast_tree;

// One context of each kind, shared by every tree the cache loads, as a parse
// shares its own among the trees it makes; a context holds nothing else.
// Kept for the process.
struct Contexts {
    PyObject *load_type, *store_type, *del_type;
    PyObject *load, *store, *del;
};
Contexts g_contexts{};

} // namespace

void init_stored_trees() {
    if (g_contexts.load) return;
    nb::module_ ast = qn::import("ast");
    auto context = [&](const char *name, PyObject *&type, PyObject *&instance) {
        type = nb::object(ast.attr(name)).release().ptr();
        instance = PyObject_CallNoArgs(type);
        if (!instance) throw nb::python_error();
    };
    context("Load", g_contexts.load_type, g_contexts.load);
    context("Store", g_contexts.store_type, g_contexts.store);
    context("Del", g_contexts.del_type, g_contexts.del);
}

namespace {

// rebuild_node(cls, names, *values): a node of `cls` (a syntax-tree class)
// whose attribute dictionary maps `names` to `values` in order; the form
// rebuild_node(cls, attributes) of earlier cache files is read too. Called
// once per node while a cache file loads: a measured hot loop, hence the raw
// C API.
PyObject *rebuild_node_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    bool laid_out = nargs >= 2 && PyTuple_CheckExact(args[1]) && PyTuple_GET_SIZE(args[1]) == nargs - 2;
    bool whole = nargs == 2 && PyDict_Check(args[1]);
    if ((!laid_out && !whole) || !PyType_Check(args[0]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(args[0]), reinterpret_cast<PyTypeObject *>(tree::ast_type()))) {
        PyErr_SetString(PyExc_TypeError, "rebuild_node takes a syntax-tree class and its attributes");
        return nullptr;
    }
    PyObject *dict = args[1]; // borrowed
    if (laid_out) {
        Py_ssize_t n = nargs - 2;
        dict = qn::compat::presized_dict(n); // new reference
        if (!dict) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyDict_SetItem(dict, PyTuple_GET_ITEM(args[1], i), args[2 + i]) < 0) {
                Py_DECREF(dict);
                return nullptr;
            }
        }
    } else {
        Py_INCREF(dict);
    }
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(args[0]); // borrowed
    PyObject *node = type->tp_alloc(type, 0);                        // new reference
    int set = node ? PyObject_GenericSetDict(node, dict, nullptr) : -1;
    Py_DECREF(dict);
    if (set < 0) {
        Py_XDECREF(node);
        return nullptr;
    }
    return node;
}

PyMethodDef g_rebuild_def = {"rebuild_node", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&rebuild_node_impl)),
                             METH_FASTCALL, "Rebuilds a syntax-tree node from its class and attributes."};

PyObject *g_rebuild = nullptr; // the function, as long as the process

// The tuple of the attribute names of `dict` in order: one of those kept
// for `type` in `layouts` (a dict of class to list of tuples) when it
// matches, so that a pickle writes each layout once and refers to it after.
// New reference.
PyObject *layout_of(PyObject *layouts, PyTypeObject *type, PyObject *dict) {
    constexpr Py_ssize_t kKept = 8; // layouts kept per class
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    PyObject *key = reinterpret_cast<PyObject *>(type);
    PyObject *kept = PyDict_GetItemWithError(layouts, key); // borrowed
    if (!kept && PyErr_Occurred()) return nullptr;
    for (Py_ssize_t k = 0; kept && k < PyList_GET_SIZE(kept); ++k) {
        PyObject *names = PyList_GET_ITEM(kept, k); // borrowed
        if (PyTuple_GET_SIZE(names) != n) continue;
        Py_ssize_t pos = 0, i = 0;
        PyObject *name, *value;
        bool same = true;
        while (same && PyDict_Next(dict, &pos, &name, &value)) {
            PyObject *have = PyTuple_GET_ITEM(names, i++);
            if (have == name) continue;
            int eq = PyObject_RichCompareBool(have, name, Py_EQ);
            if (eq < 0) return nullptr;
            same = eq == 1;
        }
        if (same) return Py_NewRef(names);
    }
    PyObject *names = PyDict_Keys(dict); // new reference
    if (!names) return nullptr;
    PyObject *tuple = PyList_AsTuple(names); // new reference
    Py_DECREF(names);
    if (!tuple) return nullptr;
    if (!kept) {
        PyObject *list = PyList_New(0);
        if (!list || PyDict_SetItem(layouts, key, list) < 0) {
            Py_XDECREF(list);
            Py_DECREF(tuple);
            return nullptr;
        }
        Py_DECREF(list); // the dict holds it
        kept = list;
    }
    if (PyList_GET_SIZE(kept) < kKept && PyList_Append(kept, tuple) < 0) {
        Py_DECREF(tuple);
        return nullptr;
    }
    return tuple;
}

// ---- a module's syntax tree as one blob
//
// Most of a symbol tree's second part is its module's syntax tree, about a
// thousand nodes per module, which the pickler would save one reduce at a
// time. Inside a part the module node is saved as one blob written and read
// by the walks below instead, and every other reference to a node of that
// tree as (node_at, (module node, the node's place in the walk)), so that
// the symbols' nodes are the very nodes of the loaded tree. A tree holding
// what a blob does not (a value of another kind, a node of a class `ast`
// does not name, a list met twice) keeps the node-by-node form.

namespace blob {

enum Tag : unsigned char {
    kNone, kTrue, kFalse, kEllipsis, kInt, kBigInt, kFloat, kComplex, kStr, kInternedStr, kStrAt,
    kBytes, kTuple, kFrozenset, kList, kNode, kNodeAt, kLoad, kStore, kDel,
    // Only in a symbol tree's state (below).
    kDict, kSet, kObjectAt, kRecord, kKey, kTrace, kType, kTree, kLeft, kEmptyList, kDefaultDict,
    kSmallInt = 0x20 // and up: the ints from 0
};
constexpr unsigned char kVersion = 1;
constexpr unsigned char kStateVersion = 2;
constexpr long long kSmallInts = 256 - kSmallInt;

namespace keys = fast::code_model::symbol_keys;
using qn::Places;

// The reducers of the symbol model's records (symbols, node records), and
// the table that gives them to their classes; set with the table, kept by
// the cache for the process.
PyObject *g_table = nullptr, *g_symbol_reducer = nullptr, *g_info_reducer = nullptr;

// The class `qualname` of module `module` (pickle's lookup of a class by
// its names) when the module is imported; invalid, with no error, when it is
// not there.
nb::object class_named(PyObject *module, PyObject *qualname) {
    nb::object found = nb::steal(PyImport_GetModule(module));
    if (!found.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    nb::object parts = nb::steal(PyUnicode_Split(qualname, qn::name<".">().ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.ptr()); ++i) {
        found = nb::steal(PyObject_GetAttr(found.ptr(), PyList_GET_ITEM(parts.ptr(), i)));
        if (!found.is_valid()) {
            PyErr_Clear();
            return nb::object();
        }
    }
    return found;
}

// collections.defaultdict, as long as the process.
PyObject *default_dict_type() {
    static PyObject *type = nb::object(qn::kept_module("collections").attr("defaultdict")).release().ptr();
    return type;
}

// Whether the unpickler would give a new instance of `type` its state
// through __setstate__ rather than into its attribute dict.
bool has_setstate(PyObject *type) {
    return qn::compat::type_lookup(reinterpret_cast<PyTypeObject *>(type), qn::name<"__setstate__">().ptr()) != nullptr;
}

// Whether instances of `type` keep fields in a kernel: their state is
// written and read as the attribute dict a record without one has, and
// their __setstate__ is the builder's, which takes that dict.
bool kernel_kept(PyObject *type) {
    return PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type), qn::record::detail::kernel_record_type()) &&
           qn::record::default_setstate(reinterpret_cast<PyTypeObject *>(type));
}
// The unpickler's choice, as storing and reading a record follow it.
bool own_setstate(PyObject *type) { return has_setstate(type) && !kernel_kept(type); }

// Bytes written at the end, with room made ahead (never cleared first).
class Out {
  public:
    Out() = default;
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() { std::free(buf_); }

    char *room(size_t n) {
        if (used_ + n > size_) {
            size_t size = std::max(size_ * 2, used_ + n + 4096);
            char *grown = static_cast<char *>(std::realloc(buf_, size));
            if (!grown) throw std::bad_alloc();
            buf_ = grown;
            size_ = size;
        }
        return buf_ + used_;
    }
    void byte(unsigned char b) {
        *room(1) = static_cast<char>(b);
        ++used_;
    }
    void varint(unsigned long long v) {
        char *at = room(10), *start = at;
        while (v >= 0x80) {
            *at++ = static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        *at++ = static_cast<char>(v);
        used_ += static_cast<size_t>(at - start);
    }
    void raw(const void *data, size_t n) {
        if (n == 0) return;
        std::memcpy(room(n), data, n);
        used_ += n;
    }
    void text(const char *data, Py_ssize_t n) {
        varint(static_cast<unsigned long long>(n));
        raw(data, static_cast<size_t>(n));
    }
    // Rewrites two bytes written before, as a little-endian number.
    void patch16(size_t at, unsigned v) {
        buf_[at] = static_cast<char>(v & 0xff);
        buf_[at + 1] = static_cast<char>(v >> 8);
    }
    const char *data() const { return buf_; }
    size_t size() const { return used_; }

  private:
    char *buf_ = nullptr;
    size_t size_ = 0, used_ = 0;
};

// Writes one tree. Raises only what the interpreter raises (a tree too deep).
class Writer {
  public:
    // A writer of one syntax tree; with `tree`, of that symbol tree's state
    // (which may hold anything: what it cannot write itself it leaves to
    // the pickler, in `left`).
    explicit Writer(PyObject *tree = nullptr) : tree_(tree) {
        // A module's tree has about a thousand nodes, and its state as many
        // texts and objects: room for them from the start.
        if (tree) nodes = Places(2048), strings_ = Places(2048), objects_ = Places(2048);
    }

    // False when the tree holds what a blob does not.
    bool write(PyObject *root) { return value(root); }

    // The blob: the layouts, then the walk.
    nb::bytes take() const {
        Out out;
        out.byte(tree_ ? kStateVersion : kVersion);
        out.varint(layouts_.size());
        out.raw(head_.data(), head_.size());
        out.varint(nodes.size());
        out.varint(strings_.size());
        out.raw(body_.data(), body_.size());
        return nb::bytes(out.data(), out.size());
    }

    // Each node's place in the walk. Borrowed: the tree holds them.
    Places nodes;
    // What a symbol tree's state leaves to the pickler, in order. Borrowed.
    std::vector<PyObject *> left;

    // Whether the walk wrote `obj` itself.
    bool holds(PyObject *obj) const { return objects_.find(obj) >= 0 || nodes.find(obj) >= 0; }

  private:
    struct Layout {
        std::vector<PyObject *> names; // borrowed from the first node of the layout, which the tree holds
    };
    struct Kind {
        PyTypeObject *type; // borrowed: the tree's nodes hold it
        bool named;         // the class is the one `ast` names
        long last;          // the layout of the class's last node, or -1
        std::vector<size_t> layouts;
    };

    void tag(unsigned char t) { body_.byte(t); }

    bool value(PyObject *v) {
        PyTypeObject *type = Py_TYPE(v);
        if (type == &PyLong_Type) return integer(v);
        if (type == &PyUnicode_Type) return text(v);
        if (v == Py_None) return tag(kNone), true;
        if (type == &PyList_Type) return sequence(kList, v);
        if (type == &PyBool_Type) return tag(v == Py_True ? kTrue : kFalse), true;
        if (type == &PyTuple_Type) return sequence(kTuple, v);
        if (type == &PyFloat_Type) {
            double d = PyFloat_AS_DOUBLE(v);
            tag(kFloat);
            body_.raw(&d, sizeof d);
            return true;
        }
        if (type == &PyComplex_Type) {
            double parts[2] = {PyComplex_RealAsDouble(v), PyComplex_ImagAsDouble(v)};
            tag(kComplex);
            body_.raw(parts, sizeof parts);
            return true;
        }
        if (type == &PyBytes_Type) {
            tag(kBytes);
            body_.text(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v));
            return true;
        }
        if (type == &PyFrozenSet_Type) return frozenset(v);
        if (v == Py_Ellipsis) return tag(kEllipsis), true;
        if (tree::is_node(v)) return node(v);
        return tree_ && object(v);
    }

    // ---- a symbol tree's state besides its syntax tree
    //
    // Dicts, sets and lists are written once and referred to after, as the
    // records (symbols, node records), keys and traces are; a record is its
    // class and attribute dict (a node record without its lines, as its
    // __getstate__ gives it), a class its module and qualified name.

    bool object(PyObject *v) {
        if (v == tree_) return tag(kTree), true;
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v));
        if (type == reinterpret_cast<PyObject *>(&PyDict_Type)) return dict(v);
        if (type == reinterpret_cast<PyObject *>(&PySet_Type)) return set(v);
        if (type == default_dict_type()) return default_dict(v);
        if (type == classes().SymbolKey.ptr()) return key(v);
        if (type == classes().SymbolTrace.ptr()) return trace(v);
        if (PyType_Check(v)) return class_value(v);
        return record(v);
    }

    bool leave(PyObject *v) {
        bool fresh;
        Py_ssize_t at = left_places_.add(v, fresh);
        if (fresh) left.push_back(v);
        tag(kLeft);
        body_.varint(static_cast<unsigned long long>(at));
        return true;
    }

    bool dict(PyObject *v) {
        if (met_before(objects_, v, kObjectAt)) return true;
        tag(kDict);
        return dict_items(v);
    }

    // Its default factory, then its items as a dict's.
    bool default_dict(PyObject *v) {
        if (met_before(objects_, v, kObjectAt)) return true;
        nb::object factory = nb::steal(PyObject_GetAttr(v, qn::name<"default_factory">().ptr()));
        if (!factory.is_valid()) throw nb::python_error();
        tag(kDefaultDict);
        return value(factory.ptr()) && dict_items(v);
    }

    bool dict_items(PyObject *v) {
        tree::RecursionGuard guard(" while storing a symbol tree");
        body_.varint(static_cast<unsigned long long>(PyDict_GET_SIZE(v)));
        Py_ssize_t pos = 0;
        PyObject *k, *item; // borrowed
        while (PyDict_Next(v, &pos, &k, &item))
            if (!value(k) || !value(item)) return false;
        return true;
    }

    bool set(PyObject *v) {
        if (met_before(objects_, v, kObjectAt)) return true;
        if (PySet_GET_SIZE(v) == 0) {
            tag(kSet);
            body_.byte(0);
            return true;
        }
        nb::object items_in_order = nb::steal(PySequence_Tuple(v));
        if (!items_in_order.is_valid()) throw nb::python_error();
        return items(kSet, items_in_order.ptr());
    }

    bool key(PyObject *v) {
        if (!nb::inst_ready(v)) return leave(v);
        auto *k = nb::inst_ptr<keys::SymbolKey>(v);
        if (!k->data.is_valid() || !k->hashable.is_valid()) return leave(v);
        if (met_before(objects_, v, kObjectAt)) return true;
        tag(kKey);
        if (!value(k->data.ptr())) return false;
        bool same = k->hashable.ptr() == k->data.ptr(); // a name keys by itself
        body_.byte(same ? 0 : 1);
        return same || value(k->hashable.ptr());
    }

    bool trace(PyObject *v) {
        if (!nb::inst_ready(v)) return leave(v);
        auto *t = nb::inst_ptr<keys::SymbolTrace>(v);
        if (!t->keys.is_valid() || !t->data.is_valid() || !PyTuple_CheckExact(t->data.ptr())) return leave(v);
        if (met_before(objects_, v, kObjectAt)) return true;
        tag(kTrace);
        PyObject *list = t->keys.ptr(), *data = t->data.ptr(); // borrowed
        if (!value(list)) return false;
        // Mostly the data is the tuple of the keys, made again from them.
        bool same = PyList_CheckExact(list) && PyList_GET_SIZE(list) == PyTuple_GET_SIZE(data);
        for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(data); ++i)
            same = PyList_GET_ITEM(list, i) == PyTuple_GET_ITEM(data, i);
        body_.byte(same ? 0 : 1);
        return same || value(data);
    }

    bool class_value(PyObject *v) {
        long at = class_place(v);
        if (at < 0) return leave(v);
        tag(kType);
        class_ref(at);
        return true;
    }

    bool record(PyObject *v) {
        size_t k = record_kind(Py_TYPE(v));
        PyObject *dict = qn::compat::instance_dict(v); // borrowed
        if (record_kinds_[k].form == kNotRecord || (dict && !PyDict_CheckExact(dict))) return leave(v);
        if (met_before(objects_, v, kObjectAt)) return true;
        nb::object state; // a kernel record's fields with its dict's
        if (record_kinds_[k].kernel) {
            state = qn::record::state_of(v);
            dict = state.ptr();
        }
        tree::RecursionGuard guard(" while storing a symbol tree");
        bool info = record_kinds_[k].form == kInfoRecord;
        PyObject *lines = nullptr; // borrowed
        if (info && dict && !(lines = PyDict_GetItemWithError(dict, qn::name<"lines">().ptr())) && PyErr_Occurred())
            throw nb::python_error();
        // The attribute names, as the class's last record had them mostly.
        names_.clear();
        Py_ssize_t pos = 0;
        PyObject *name, *item; // borrowed
        while (dict && PyDict_Next(dict, &pos, &name, &item)) names_.push_back(name);
        if (info && !lines) names_.push_back(qn::name<"lines">().ptr());
        tag(kRecord);
        class_ref(record_kinds_[k].place);
        if (!record_layout(k)) return false;
        pos = 0;
        while (dict && PyDict_Next(dict, &pos, &name, &item)) {
            bool is_lines = info && lines && item == lines && PyUnicode_Check(name) &&
                            (name == qn::name<"lines">().ptr() || PyUnicode_Compare(name, qn::name<"lines">().ptr()) == 0);
            if (is_lines) tag(kEmptyList); // a node record is stored without its lines
            else if (!value(item)) return false;
        }
        if (info && !lines) tag(kEmptyList);
        return true;
    }

    // The number of the layout names_ is among the records written, with
    // the names after it where first met.
    bool record_layout(size_t k) {
        RecordKind &kind = record_kinds_[k];
        auto same = [&](long id) { return id >= 0 && record_layouts_[static_cast<size_t>(id)] == names_; };
        long found = same(kind.last) ? kind.last : -1;
        for (size_t i = 0; found < 0 && i < kind.layouts.size(); ++i)
            if (same(kind.layouts[i])) found = kind.layouts[i];
        if (found >= 0) {
            kind.last = found;
            body_.varint(static_cast<unsigned long long>(found));
            return true;
        }
        kind.last = static_cast<long>(record_layouts_.size());
        kind.layouts.push_back(kind.last);
        record_layouts_.push_back(names_);
        body_.varint(static_cast<unsigned long long>(kind.last));
        body_.varint(names_.size());
        for (PyObject *each : names_)
            if (!PyUnicode_CheckExact(each) || !value(each)) return false;
        return true;
    }

    enum Form { kNotRecord, kSymbolRecord, kInfoRecord };
    struct RecordKind {
        Form form;
        long place; // of the class among those written
        long last = -1; // the layout of the class's last record
        std::vector<long> layouts;
        bool kernel = false; // its fields are kept in a kernel
    };

    // Whether instances of `type` are stored as records: the classes the
    // table gives the plain reducers of symbols and node records (whose
    // reduction is the default one) and that set no state of their own.
    size_t record_kind(PyTypeObject *type) {
        bool fresh;
        Py_ssize_t at = record_places_.add(reinterpret_cast<PyObject *>(type), fresh);
        if (fresh) {
            RecordKind kind{kNotRecord, -1, -1, {}};
            PyObject *reducer = g_table ? PyDict_GetItemWithError(g_table, reinterpret_cast<PyObject *>(type)) : nullptr;
            if (!reducer && PyErr_Occurred()) throw nb::python_error();
            Form form = !reducer                      ? kNotRecord
                        : reducer == g_symbol_reducer ? kSymbolRecord
                        : reducer == g_info_reducer   ? kInfoRecord
                                                      : kNotRecord;
            if (form != kNotRecord && !own_setstate(reinterpret_cast<PyObject *>(type))) {
                long place = class_place(reinterpret_cast<PyObject *>(type));
                if (place >= 0) kind = {form, place, -1, {}, kernel_kept(reinterpret_cast<PyObject *>(type))};
            }
            record_kinds_.push_back(std::move(kind));
        }
        return static_cast<size_t>(at);
    }

    // The place of a class in classes_, found again by its names among
    // the modules imported; -1 when it is not.
    long class_place(PyObject *type) {
        bool fresh;
        Py_ssize_t at = class_places_.add(type, fresh);
        if (fresh) {
            ClassName named{nb::steal(PyObject_GetAttr(type, qn::name<"__module__">().ptr())),
                            nb::steal(PyObject_GetAttr(type, qn::name<"__qualname__">().ptr())), -2};
            if (!named.module.is_valid() || !named.qualname.is_valid()) PyErr_Clear();
            bool found = named.module.is_valid() && named.qualname.is_valid() &&
                         PyUnicode_CheckExact(named.module.ptr()) && PyUnicode_CheckExact(named.qualname.ptr()) &&
                         class_named(named.module.ptr(), named.qualname.ptr()).is(type);
            if (!found) named.written = -1;
            classes_.push_back(std::move(named));
        }
        return classes_[static_cast<size_t>(at)].written == -1 ? -1 : static_cast<long>(at);
    }

    // A class as its number among those the blob names, with its names
    // where first met.
    void class_ref(long place) {
        ClassName &named = classes_[static_cast<size_t>(place)];
        if (named.written >= 0) {
            body_.varint(static_cast<unsigned long long>(named.written));
            return;
        }
        named.written = classes_written_++;
        body_.varint(static_cast<unsigned long long>(named.written));
        for (PyObject *text : {named.module.ptr(), named.qualname.ptr()}) {
            Py_ssize_t size;
            const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
            if (!utf8) throw nb::python_error();
            body_.text(utf8, size);
        }
    }

    struct ClassName {
        nb::object module, qualname;
        long written; // its number in the blob; -2 before it is written, -1 when it cannot be
    };

    bool integer(PyObject *v) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) {
            // Hexadecimal: no limit on the digits of a power-of-two base.
            nb::object hex = nb::steal(PyNumber_ToBase(v, 16));
            if (!hex.is_valid()) throw nb::python_error();
            Py_ssize_t size;
            const char *digits = PyUnicode_AsUTF8AndSize(hex.ptr(), &size);
            if (!digits) throw nb::python_error();
            tag(kBigInt);
            body_.text(digits, size);
        } else if (x >= 0 && x < kSmallInts) {
            tag(static_cast<unsigned char>(kSmallInt + x));
        } else {
            tag(kInt);
            body_.varint((static_cast<unsigned long long>(x) << 1) ^ static_cast<unsigned long long>(x >> 63));
        }
        return true;
    }

    // Writes `ref` and the place of `v` when it was met before; else gives
    // it the next place.
    bool met_before(Places &places, PyObject *v, Tag ref) {
        bool fresh;
        Py_ssize_t at = places.add(v, fresh);
        if (fresh) return false;
        tag(ref);
        body_.varint(static_cast<unsigned long long>(at));
        return true;
    }

    // The UTF-8 of a str; null, with no error, for one that has none (a
    // lone surrogate: the pickler writes it its own way).
    static const char *utf8_of(PyObject *text, Py_ssize_t &size) {
        const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
        if (utf8) return utf8;
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        return nullptr;
    }

    bool text(PyObject *v) {
        Py_ssize_t at = strings_.find(v);
        if (at >= 0) {
            tag(kStrAt);
            body_.varint(static_cast<unsigned long long>(at));
            return true;
        }
        Py_ssize_t size;
        const char *utf8 = utf8_of(v, size);
        if (!utf8) return tree_ && leave(v);
        bool fresh;
        strings_.add(v, fresh);
        tag(qn::compat::is_interned(v) ? kInternedStr : kStr);
        body_.text(utf8, size);
        return true;
    }

    bool sequence(Tag kind, PyObject *v) {
        if (kind == kList && tree_) return met_before(objects_, v, kObjectAt) || items(kind, v);
        bool fresh = true;
        // A list met twice would come back as two.
        if (kind == kList) lists_.add(v, fresh);
        return fresh && items(kind, v);
    }

    bool frozenset(PyObject *v) {
        nb::object items_in_order = nb::steal(PySequence_Tuple(v));
        if (!items_in_order.is_valid()) throw nb::python_error();
        return items(kFrozenset, items_in_order.ptr());
    }

    // The items of a list or tuple `seq`, after `kind` and their count.
    bool items(Tag kind, PyObject *seq) {
        tree::RecursionGuard guard(" while storing a syntax tree");
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject **item = PySequence_Fast_ITEMS(seq); // borrowed
        tag(kind);
        body_.varint(static_cast<unsigned long long>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!value(item[i])) return false;
        return true;
    }

    bool node(PyObject *v) {
        if (met_before(nodes, v, kNodeAt)) return true;
        PyObject *dict = qn::compat::instance_dict(v); // borrowed
        if (!dict || (PyDict_CheckExact(dict) && PyDict_GET_SIZE(dict) == 0)) {
            PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(v));
            if (type == g_contexts.load_type) return tag(kLoad), true;
            if (type == g_contexts.store_type) return tag(kStore), true;
            if (type == g_contexts.del_type) return tag(kDel), true;
        }
        if (dict && !PyDict_CheckExact(dict)) return false;
        long k = kind_of(Py_TYPE(v));
        if (k < 0) return false;
        tree::RecursionGuard guard(" while storing a syntax tree");
        tag(kNode);
        // The layout goes here once the names are read: most nodes have the
        // names of the class's last node, checked as the values are written.
        size_t slot = body_.size();
        body_.raw("\0\0", 2);
        long guess = kinds_[static_cast<size_t>(k)].last;
        Py_ssize_t n = dict ? PyDict_GET_SIZE(dict) : 0;
        bool same = guess >= 0 && static_cast<Py_ssize_t>(layouts_[static_cast<size_t>(guess)].names.size()) == n;
        std::vector<PyObject *> names; // borrowed; the names read, once they differ from the guess
        Py_ssize_t pos = 0;
        size_t i = 0;
        PyObject *name, *item; // borrowed
        while (dict && PyDict_Next(dict, &pos, &name, &item)) {
            if (same && layouts_[static_cast<size_t>(guess)].names[i] != name) {
                same = false;
                const auto &known = layouts_[static_cast<size_t>(guess)].names;
                names.assign(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(i));
            }
            if (!same) names.push_back(name);
            ++i;
            if (!value(item)) return false;
        }
        long layout = same ? guess : layout_of(static_cast<size_t>(k), names);
        if (layout < 0 || layout > 0xffff) return false;
        kinds_[static_cast<size_t>(k)].last = layout;
        body_.patch16(slot, static_cast<unsigned>(layout));
        return true;
    }

    // The place in kinds_ of a node class; -1 when it is not the class
    // `ast` names so.
    long kind_of(PyTypeObject *type) {
        bool fresh;
        Py_ssize_t at = kind_places_.add(reinterpret_cast<PyObject *>(type), fresh);
        if (fresh) {
            kinds_.push_back({type, false, -1, {}});
            nb::object name = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), qn::name<"__name__">().ptr()));
            if (!name.is_valid()) throw nb::python_error();
            nb::object named = qn::compat::optional_attr(qn::import("_ast"), name);
            kinds_.back().named = named.is(nb::handle(reinterpret_cast<PyObject *>(type)));
        }
        return kinds_[static_cast<size_t>(at)].named ? static_cast<long>(at) : -1;
    }

    // The layout of the kind `k` with these attribute names, written to the
    // head when first met; -1 when the names cannot be written.
    long layout_of(size_t k, const std::vector<PyObject *> &names) {
        for (size_t id : kinds_[k].layouts)
            if (layouts_[id].names == names) return static_cast<long>(id);
        nb::object class_name =
            nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(kinds_[k].type), qn::name<"__name__">().ptr()));
        if (!class_name.is_valid()) throw nb::python_error();
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(class_name.ptr(), &size);
        if (!utf8) throw nb::python_error();
        Out entry;
        entry.text(utf8, size);
        entry.varint(names.size());
        for (PyObject *name : names) {
            if (!PyUnicode_CheckExact(name) || !(utf8 = utf8_of(name, size))) return -1;
            entry.text(utf8, size);
        }
        head_.append(entry.data(), entry.size());
        layouts_.push_back({names});
        kinds_[k].layouts.push_back(layouts_.size() - 1);
        return static_cast<long>(layouts_.size() - 1);
    }

    Out body_;
    std::string head_;
    std::vector<Layout> layouts_;
    Places kind_places_; // the classes met, to their place in kinds_
    std::vector<Kind> kinds_;
    Places strings_; // borrowed: the tree holds them
    Places lists_;   // borrowed: the tree holds them

    PyObject *tree_; // borrowed from the caller; null for a syntax tree alone
    Places objects_; // dicts, sets, lists, records, keys, traces; borrowed: the tree holds them
    Places left_places_;
    Places record_places_; // classes, to their place in record_kinds_
    std::vector<RecordKind> record_kinds_;
    std::vector<std::vector<PyObject *>> record_layouts_; // names borrowed from the records' dicts
    std::vector<PyObject *> names_;                       // of the record being written
    Places class_places_; // classes, to their place in classes_
    std::vector<ClassName> classes_;
    long classes_written_ = 0;
};

[[noreturn]] void damaged() { qn::raise(PyExc_ValueError, "the cache file's syntax tree is damaged"); }

// Reads one tree back, node by node as a parse makes it.
class Reader {
  public:
    // With `tree`, of that symbol tree's state, `left` the list of what
    // the pickler wrote for it.
    Reader(const char *data, Py_ssize_t size, PyObject *tree = nullptr, PyObject *left = nullptr)
        : at_(reinterpret_cast<const unsigned char *>(data)), end_(at_ + size), tree_(tree), left_(left) {}

    nb::object read() {
        if (byte() != (tree_ ? kStateVersion : kVersion)) damaged();
        size_t count = varint();
        nb::module_ ast = qn::import("_ast");
        for (size_t i = 0; i < count; ++i) {
            Layout l;
            nb::object cls = qn::compat::optional_attr(ast, text(false));
            if (!cls.is_valid() || !PyType_Check(cls.ptr()) ||
                !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()),
                                  reinterpret_cast<PyTypeObject *>(tree::ast_type())))
                damaged();
            l.type = cls;
            size_t names = varint();
            for (size_t k = 0; k < names; ++k) l.names.push_back(text(true));
            layouts_.push_back(std::move(l));
        }
        size_t nodes = varint(), strings = varint();
        if (nodes > static_cast<size_t>(end_ - at_) || strings > static_cast<size_t>(end_ - at_)) damaged();
        strings_.reserve(strings);
        nodes_ = nb::steal<nb::list>(PyList_New(0));
        nb::object root = nb::steal(value());
        if (at_ != end_) damaged();
        return root;
    }

    // Every node, in the order of the walk.
    nb::list nodes_;

  private:
    struct Layout {
        nb::object type;
        std::vector<nb::object> names;
    };

    unsigned char byte() {
        if (at_ == end_) damaged();
        return *at_++;
    }
    size_t varint() {
        unsigned long long v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b = byte();
            v |= static_cast<unsigned long long>(b & 0x7f) << shift;
            if (!(b & 0x80)) return static_cast<size_t>(v);
        }
        damaged();
    }
    const char *span(size_t size) {
        if (size > static_cast<size_t>(end_ - at_)) damaged();
        const char *start = reinterpret_cast<const char *>(at_);
        at_ += size;
        return start;
    }
    nb::object text(bool intern) {
        size_t size = varint();
        const char *start = span(size);
        PyObject *s = PyUnicode_DecodeUTF8(start, static_cast<Py_ssize_t>(size), "strict"); // new reference
        if (!s) throw nb::python_error();
        if (intern) PyUnicode_InternInPlace(&s);
        return nb::steal(s);
    }
    double number() {
        double d;
        std::memcpy(&d, span(sizeof d), sizeof d);
        return d;
    }

    // A new reference; raises on what a blob cannot hold.
    PyObject *value() {
        PyObject *v = value_or_null(); // new reference
        if (!v) throw nb::python_error();
        return v;
    }

    PyObject *value_or_null() {
        unsigned char t = byte();
        if (t >= kSmallInt) return PyLong_FromLong(t - kSmallInt);
        switch (t) {
        case kNone: return Py_NewRef(Py_None);
        case kTrue: return Py_NewRef(Py_True);
        case kFalse: return Py_NewRef(Py_False);
        case kEllipsis: return Py_NewRef(Py_Ellipsis);
        case kInt: {
            unsigned long long z = varint();
            return PyLong_FromLongLong(static_cast<long long>(z >> 1) ^ -static_cast<long long>(z & 1));
        }
        case kBigInt: {
            size_t size = varint();
            std::string digits(span(size), size);
            PyObject *v = PyLong_FromString(digits.c_str(), nullptr, 0); // new reference
            if (!v) throw nb::python_error();
            return v;
        }
        case kFloat: return PyFloat_FromDouble(number());
        case kComplex: {
            double real = number();
            return PyComplex_FromDoubles(real, number());
        }
        case kStr:
        case kInternedStr: {
            nb::object s = text(t == kInternedStr);
            strings_.push_back(s);
            return s.release().ptr();
        }
        case kStrAt: {
            size_t i = varint();
            if (i >= strings_.size()) damaged();
            return Py_NewRef(strings_[i].ptr());
        }
        case kBytes: {
            size_t size = varint();
            const char *start = span(size);
            return PyBytes_FromStringAndSize(start, static_cast<Py_ssize_t>(size));
        }
        case kTuple:
        case kFrozenset:
        case kList: return sequence(t);
        case kNode: return node();
        case kNodeAt: {
            size_t i = varint();
            if (i >= static_cast<size_t>(PyList_GET_SIZE(nodes_.ptr()))) damaged();
            return Py_NewRef(PyList_GET_ITEM(nodes_.ptr(), static_cast<Py_ssize_t>(i)));
        }
        case kLoad: return shared(g_contexts.load);
        case kStore: return shared(g_contexts.store);
        case kDel: return shared(g_contexts.del);
        default: return tree_ ? state_value(t) : (damaged(), nullptr);
        }
    }

    PyObject *state_value(unsigned char t) {
        switch (t) {
        case kDict: {
            size_t n = varint();
            if (n > static_cast<size_t>(end_ - at_)) damaged();
            nb::object d = nb::steal(qn::compat::presized_dict(static_cast<Py_ssize_t>(n)));
            if (!d.is_valid()) throw nb::python_error();
            objects_.push_back(d);
            dict_items(d, n);
            return d.release().ptr();
        }
        case kDefaultDict: {
            size_t slot = reserve();
            nb::object factory = nb::steal(value());
            nb::object d = nb::steal(PyObject_CallOneArg(default_dict_type(), factory.ptr()));
            if (!d.is_valid()) throw nb::python_error();
            objects_[slot] = d;
            size_t n = varint();
            if (n > static_cast<size_t>(end_ - at_)) damaged();
            dict_items(d, n);
            return d.release().ptr();
        }
        case kSet: {
            size_t n = varint();
            if (n > static_cast<size_t>(end_ - at_)) damaged();
            tree::RecursionGuard guard(" while loading a symbol tree");
            nb::object made = nb::steal(PySet_New(nullptr));
            if (!made.is_valid()) throw nb::python_error();
            objects_.push_back(made);
            for (size_t i = 0; i < n; ++i) {
                nb::object item = nb::steal(value());
                if (PySet_Add(made.ptr(), item.ptr()) < 0) throw nb::python_error();
            }
            return made.release().ptr();
        }
        case kObjectAt: {
            size_t i = varint();
            if (i >= objects_.size() || !objects_[i].is_valid()) damaged();
            return Py_NewRef(objects_[i].ptr());
        }
        case kRecord: return record();
        case kKey: {
            size_t slot = reserve();
            nb::object data = nb::steal(value());
            unsigned char same = byte();
            if (same > 1) damaged();
            nb::object hashable = same == 0 ? data : nb::steal(value());
            nb::object key = made_value<keys::SymbolKey>(classes().SymbolKey, [&](keys::SymbolKey &k) {
                k.data = data;
                k.hashable = hashable;
            });
            objects_[slot] = key;
            return key.release().ptr();
        }
        case kTrace: {
            size_t slot = reserve();
            nb::object list = nb::steal(value());
            unsigned char same = byte();
            if (same > 1 || (same == 0 && !PyList_CheckExact(list.ptr()))) damaged();
            nb::object data = nb::steal(same == 0 ? PyList_AsTuple(list.ptr()) : value());
            if (!data.is_valid()) throw nb::python_error();
            if (!PyTuple_CheckExact(data.ptr())) damaged();
            nb::object trace = made_value<keys::SymbolTrace>(classes().SymbolTrace, [&](keys::SymbolTrace &tr) {
                tr.keys = list;
                tr.data = data;
            });
            objects_[slot] = trace;
            return trace.release().ptr();
        }
        case kType: return class_at().release().ptr();
        case kTree: return Py_NewRef(tree_);
        case kLeft: {
            size_t i = varint();
            if (!left_ || i >= static_cast<size_t>(PyList_GET_SIZE(left_))) damaged();
            return Py_NewRef(PyList_GET_ITEM(left_, static_cast<Py_ssize_t>(i)));
        }
        case kEmptyList: return PyList_New(0);
        default: damaged();
        }
    }

    void dict_items(nb::handle d, size_t n) {
        tree::RecursionGuard guard(" while loading a symbol tree");
        for (size_t i = 0; i < n; ++i) {
            nb::object k = nb::steal(value());
            nb::object item = nb::steal(value());
            if (PyDict_SetItem(d.ptr(), k.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
    }

    size_t reserve() {
        objects_.emplace_back();
        return objects_.size() - 1;
    }

    // A key or trace, made as its class's initialiser would and filled by `fill`.
    template <class T, class Fill>
    static nb::object made_value(nb::handle cls, Fill fill) {
        nb::object made = nb::inst_alloc(cls);
        if (!made.is_valid()) throw nb::python_error();
        T *value = new (nb::inst_ptr<T>(made)) T();
        fill(*value);
        nb::inst_mark_ready(made);
        return made;
    }

    // The attribute names of a record, read where first met; interned, as
    // the unpickler leaves the names of the state it sets.
    size_t record_layout() {
        size_t id = varint();
        if (id < record_layouts_.size()) return id;
        if (id != record_layouts_.size()) damaged();
        size_t n = varint();
        if (n > static_cast<size_t>(end_ - at_)) damaged();
        std::vector<nb::object> names;
        for (size_t i = 0; i < n; ++i) {
            PyObject *name = value(); // new reference
            if (!PyUnicode_CheckExact(name)) {
                Py_DECREF(name);
                damaged();
            }
            PyUnicode_InternInPlace(&name);
            names.push_back(nb::steal(name));
        }
        record_layouts_.push_back(std::move(names));
        return id;
    }

    nb::object class_at(size_t *index = nullptr) {
        size_t i = varint();
        if (index) *index = i;
        if (i < classes_.size()) return classes_[i];
        if (i != classes_.size()) damaged();
        nb::object module = text(true), qualname = text(true);
        // Only what the caches write: a blob naming anything else is damaged.
        nb::object cls = cache::stored_global(module, qualname);
        if (!PyType_Check(cls.ptr())) damaged();
        classes_.push_back(cls);
        sets_state_.push_back(own_setstate(cls.ptr()));
        kernel_kept_.push_back(kernel_kept(cls.ptr()));
        return cls;
    }

    // A record: made as the unpickler makes it (the class's __new__, then
    // its attribute dict, or __setstate__ with it when the class has one).
    PyObject *record() {
        size_t class_index = 0;
        nb::object cls = class_at(&class_index);
        if (!classes().NodeInfo.is_valid()) make_node_classes();
        if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), reinterpret_cast<PyTypeObject *>(classes().Symbol.ptr())) &&
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), reinterpret_cast<PyTypeObject *>(classes().NodeInfo.ptr())))
            damaged();
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (!type->tp_new) damaged();
        nb::object none = nb::steal(PyTuple_New(0));
        if (!none.is_valid()) throw nb::python_error();
        nb::object made = nb::steal(type->tp_new(type, none.ptr(), nullptr));
        if (!made.is_valid()) throw nb::python_error();
        objects_.push_back(made);
        tree::RecursionGuard guard(" while loading a symbol tree");
        size_t layout = record_layout(); // by number: reading the values may add layouts
        size_t n = record_layouts_[layout].size();
        nb::object dict = nb::steal(qn::compat::presized_dict(static_cast<Py_ssize_t>(n)));
        if (!dict.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < n; ++i) {
            nb::object name = record_layouts_[layout][i];
            nb::object item = nb::steal(value());
            if (PyDict_SetItem(dict.ptr(), name.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
        if (sets_state_[class_index]) {
            nb::object r = nb::steal(PyObject_CallMethod(made.ptr(), "__setstate__", "O", dict.ptr()));
            if (!r.is_valid()) throw nb::python_error();
            return made.release().ptr();
        }
        if (kernel_kept_[class_index]) {
            nb::dict items = nb::borrow<nb::dict>(dict);
            for (auto [name, item] : items) qn::record::restore_item(made, name, item);
            return made.release().ptr();
        }
        PyObject *own = qn::compat::instance_dict(made.ptr()); // borrowed
        int r = own && PyDict_GET_SIZE(own) ? PyDict_Update(own, dict.ptr())
                                             : PyObject_GenericSetDict(made.ptr(), dict.ptr(), nullptr);
        if (r < 0) throw nb::python_error();
        return made.release().ptr();
    }

    PyObject *shared(PyObject *context) {
        if (PyList_Append(nodes_.ptr(), context) < 0) throw nb::python_error();
        return Py_NewRef(context);
    }

    PyObject *sequence(unsigned char kind) {
        size_t n = varint();
        if (n > static_cast<size_t>(end_ - at_)) damaged();
        tree::RecursionGuard guard(" while loading a syntax tree");
        Py_ssize_t size = static_cast<Py_ssize_t>(n);
        nb::object seq = nb::steal(kind == kList ? PyList_New(size) : PyTuple_New(size));
        if (!seq.is_valid()) throw nb::python_error();
        if (kind == kList && tree_) objects_.push_back(seq);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *item = value(); // new reference, given to the sequence
            if (kind == kList) PyList_SET_ITEM(seq.ptr(), i, item);
            else PyTuple_SET_ITEM(seq.ptr(), i, item);
        }
        if (kind != kFrozenset) return seq.release().ptr();
        PyObject *set = PyFrozenSet_New(seq.ptr()); // new reference
        if (!set) throw nb::python_error();
        return set;
    }

    PyObject *node() {
        size_t id = byte();
        id |= static_cast<size_t>(byte()) << 8;
        if (id >= layouts_.size()) damaged();
        const Layout &l = layouts_[id];
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(l.type.ptr()); // borrowed
        nb::object made = nb::steal(type->tp_alloc(type, 0));
        if (!made.is_valid()) throw nb::python_error();
        if (PyList_Append(nodes_.ptr(), made.ptr()) < 0) throw nb::python_error();
        if (l.names.empty()) return made.release().ptr();
        tree::RecursionGuard guard(" while loading a syntax tree");
        nb::object dict = nb::steal(qn::compat::presized_dict(static_cast<Py_ssize_t>(l.names.size())));
        if (!dict.is_valid()) throw nb::python_error();
        for (const nb::object &name : l.names) {
            nb::object item = nb::steal(value());
            if (PyDict_SetItem(dict.ptr(), name.ptr(), item.ptr()) < 0) throw nb::python_error();
        }
        if (PyObject_GenericSetDict(made.ptr(), dict.ptr(), nullptr) < 0) throw nb::python_error();
        return made.release().ptr();
    }

    const unsigned char *at_, *end_;
    std::vector<Layout> layouts_;
    std::vector<nb::object> strings_;
    PyObject *tree_, *left_;          // borrowed from the caller; null for a syntax tree alone
    std::vector<nb::object> objects_; // in the writer's order; invalid while one is being read
    std::vector<nb::object> classes_;
    std::vector<bool> sets_state_; // of each class, whether it has __setstate__
    std::vector<bool> kernel_kept_; // of each class, whether it keeps fields in a kernel
    std::vector<std::vector<nb::object>> record_layouts_;
};

} // namespace blob

// The reduction (func, (arg, ...)) or (func, (arg, ...), state) a reducer
// returns, built directly (the format parser of Py_BuildValue costs more
// than the tuples on these hot paths). New reference.
PyObject *reduction(PyObject *func, std::initializer_list<PyObject *> args, PyObject *state = nullptr) {
    PyObject *packed = PyTuple_New(static_cast<Py_ssize_t>(args.size())); // new reference
    if (!packed) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject *arg : args) PyTuple_SET_ITEM(packed, i++, Py_NewRef(arg));
    PyObject *r = state ? PyTuple_Pack(3, func, packed, state) : PyTuple_Pack(2, func, packed); // new reference
    Py_DECREF(packed);
    return r;
}

PyObject *g_load_blob = nullptr; // the function, as long as the process
PyObject *g_node_at = nullptr;   // the function, as long as the process

// What one tree's second part shares while it is written: the blob of its
// module's syntax tree and the place of each node in it.
struct StoredTree {
    nb::object module; // the module node; invalid when the tree keeps the node-by-node form
    nb::object blob;
    qn::Places places; // borrowed: the module node holds them
};
const char *const kStoredTree = "quillon.stored_tree";

// The stored tree of the part being written on this thread, made when the
// part's first node is reduced; null outside a part being written.
StoredTree *stored_tree() {
    nb::handle scratch = cache::part_scratch();
    nb::handle tree = cache::part_tree();
    if (!scratch.is_valid() || !tree.is_valid()) return nullptr;
    nb::handle key = qn::name<"syntax tree">();
    PyObject *held = PyDict_GetItemWithError(scratch.ptr(), key.ptr()); // borrowed
    if (held) return static_cast<StoredTree *>(PyCapsule_GetPointer(held, kStoredTree));
    if (PyErr_Occurred()) throw nb::python_error();
    auto made = std::make_unique<StoredTree>();
    nb::object info = qn::compat::optional_attr(tree, qn::name<"raw_node_info">());
    nb::object module = info.is_valid() && !info.is_none() ? qn::compat::optional_attr(info, qn::name<"raw_node">()) : nb::object();
    if (module.is_valid() && tree::is_node(module.ptr())) {
        blob::Writer writer;
        if (writer.write(module.ptr())) {
            made->blob = writer.take();
            made->places = std::move(writer.nodes);
            made->module = module;
        }
    }
    nb::capsule owner(made.get(), kStoredTree, [](void *p) noexcept { delete static_cast<StoredTree *>(p); });
    StoredTree *stored = made.release();
    if (PyDict_SetItem(scratch.ptr(), key.ptr(), owner.ptr()) < 0) throw nb::python_error();
    return stored;
}

// load_blob(data): the syntax tree a blob holds. Its nodes stay at hand for
// node_at while the part that holds it loads.
PyObject *load_blob_impl(PyObject *, PyObject *data) {
    try {
        if (!PyBytes_Check(data)) qn::raise(PyExc_TypeError, "load_blob takes bytes");
        blob::Reader reader(PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data));
        nb::object root = reader.read();
        if (!tree::is_node(root.ptr())) blob::damaged();
        nb::handle scratch = cache::part_scratch();
        if (scratch.is_valid() && PyDict_SetItem(scratch.ptr(), root.ptr(), reader.nodes_.ptr()) < 0)
            throw nb::python_error();
        return root.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

// node_at(module, place): the node at that place in the walk of the module
// node's tree, loaded by load_blob in the same part.
PyObject *node_at_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    nb::handle scratch = cache::part_scratch();
    PyObject *nodes = nargs == 2 && scratch.is_valid() ? PyDict_GetItemWithError(scratch.ptr(), args[0]) : nullptr; // borrowed
    if (!nodes) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "node_at names no syntax tree being loaded");
        return nullptr;
    }
    Py_ssize_t i = PyLong_AsSsize_t(args[1]);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    if (!PyList_CheckExact(nodes) || i < 0 || i >= PyList_GET_SIZE(nodes)) {
        PyErr_SetString(PyExc_ValueError, "the cache file's syntax tree is damaged");
        return nullptr;
    }
    return Py_NewRef(PyList_GET_ITEM(nodes, i));
}

// A symbol tree's state written in one walk with its syntax tree: the
// symbols, their records, keys and traces, and every node, in the blob.
class SymbolState final : public cache::StateForm {
  public:
    bool write(nb::handle tree, nb::handle state) override {
        writer_ = std::make_unique<blob::Writer>(tree.ptr());
        if (!writer_->write(state.ptr())) return false;
        blob_ = writer_->take();
        return true;
    }
    nb::bytes blob() const override { return blob_; }
    nb::list left() const override {
        nb::list out;
        for (PyObject *v : writer_->left) out.append(nb::handle(v));
        return out;
    }
    bool holds(PyObject *obj) const override { return writer_->holds(obj); }

  private:
    std::unique_ptr<blob::Writer> writer_;
    nb::bytes blob_;
};

std::unique_ptr<cache::StateForm> make_symbol_state() { return std::make_unique<SymbolState>(); }

nb::object load_symbol_state(nb::handle tree, nb::handle data, nb::handle left) {
    if (!PyBytes_Check(data.ptr()) || !PyList_CheckExact(left.ptr())) blob::damaged();
    blob::Reader reader(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), tree.ptr(), left.ptr());
    nb::object state = reader.read();
    if (!PyDict_CheckExact(state.ptr())) blob::damaged();
    return state;
}

PyMethodDef g_load_blob_def = {"load_blob", load_blob_impl, METH_O, "A syntax tree stored as one blob."};
PyMethodDef g_node_at_def = {"node_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&node_at_impl)),
                             METH_FASTCALL, "A node of a syntax tree stored as one blob."};

// The reducer of one node: (rebuild_node, (class, names, *values)).
// `layouts` is the reducer's own table of attribute layouts.
PyObject *reduce_node_impl(PyObject *layouts, PyObject *node) {
    try {
        StoredTree *stored = stored_tree();
        if (stored && stored->module.is_valid()) {
            if (node == stored->module.ptr()) return reduction(g_load_blob, {stored->blob.ptr()});
            Py_ssize_t place = stored->places.find(node);
            if (place >= 0) {
                nb::object at = nb::steal(PyLong_FromSsize_t(place));
                if (!at.is_valid()) return nullptr;
                return reduction(g_node_at, {stored->module.ptr(), at.ptr()});
            }
        }
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    PyObject *dict = PyObject_GenericGetDict(node, nullptr); // new reference
    if (!dict) return nullptr;
    PyObject *names = PyDict_CheckExact(dict) ? layout_of(layouts, Py_TYPE(node), dict) : nullptr; // new reference
    PyObject *args = nullptr;                                                                      // new reference
    if (names) {
        Py_ssize_t n = PyTuple_GET_SIZE(names);
        args = PyTuple_New(n + 2);
        if (args) {
            PyTuple_SET_ITEM(args, 0, Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(node))));
            PyTuple_SET_ITEM(args, 1, names);
            names = nullptr;
            Py_ssize_t pos = 0, i = 0;
            PyObject *name, *value;
            while (PyDict_Next(dict, &pos, &name, &value)) PyTuple_SET_ITEM(args, 2 + i++, Py_NewRef(value));
        }
        Py_XDECREF(names);
    } else if (!PyErr_Occurred()) {
        args = PyTuple_Pack(2, reinterpret_cast<PyObject *>(Py_TYPE(node)), dict);
    }
    Py_DECREF(dict);
    if (!args) return nullptr;
    PyObject *r = PyTuple_Pack(2, g_rebuild, args);
    Py_DECREF(args);
    return r;
}

PyMethodDef g_reduce_def = {"reduce_node", reduce_node_impl, METH_O, "Pickles a syntax-tree node."};

// The generic reduction, for a key or trace the short forms below do not fit.
PyObject *reduce_generic(PyObject *obj) { return PyObject_CallMethod(obj, "__reduce_ex__", "i", 4); }

// A key whose value is what it hashes by (a name) is stored as its value
// alone and made again by the class: (SymbolKey, (data,)).
PyObject *reduce_key_impl(PyObject *, PyObject *key) {
    PyObject *data = PyObject_GetAttr(key, qn::name<"data">().ptr()); // new reference
    if (!data) return nullptr;
    PyObject *hashable = PyObject_GetAttr(key, qn::name<"hashable">().ptr()); // new reference
    if (!hashable) {
        Py_DECREF(data);
        return nullptr;
    }
    bool plain = hashable == data && PyUnicode_CheckExact(data) &&
                 reinterpret_cast<PyObject *>(Py_TYPE(key)) == classes().SymbolKey.ptr();
    Py_DECREF(hashable);
    if (!plain) {
        Py_DECREF(data);
        return reduce_generic(key);
    }
    PyObject *r = reduction(classes().SymbolKey.ptr(), {data}); // new reference
    Py_DECREF(data);
    return r;
}

// A trace whose keys are the list of its items is stored as that list:
// (SymbolTrace, (keys,)).
PyObject *reduce_trace_impl(PyObject *, PyObject *trace) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(trace)) != classes().SymbolTrace.ptr()) return reduce_generic(trace);
    PyObject *keys = PyObject_GetAttr(trace, qn::name<"keys">().ptr()); // new reference
    if (!keys) return nullptr;
    PyObject *data = PyObject_GetAttr(trace, qn::name<"data">().ptr()); // new reference
    if (!data) {
        Py_DECREF(keys);
        return nullptr;
    }
    bool plain = PyList_CheckExact(keys) && PyTuple_CheckExact(data) && PyList_GET_SIZE(keys) == PyTuple_GET_SIZE(data);
    for (Py_ssize_t i = 0; plain && i < PyTuple_GET_SIZE(data); ++i)
        plain = PyList_GET_ITEM(keys, i) == PyTuple_GET_ITEM(data, i);
    Py_DECREF(data);
    if (!plain) {
        Py_DECREF(keys);
        return reduce_generic(trace);
    }
    PyObject *r = reduction(classes().SymbolTrace.ptr(), {keys}); // new reference
    Py_DECREF(keys);
    return r;
}

// A symbol or node record, reduced as the default reduction of protocol 2
// and up reduces it, (copyreg.__newobj__, (class,), state), without that
// reduction's look-ups of the class's hooks (a few per record, each through
// a long MRO). `newobj` is copyreg.__newobj__; a symbol's state is its
// attribute dict (None when empty), as object.__getstate__ gives it.
PyObject *reduce_symbol_impl(PyObject *newobj, PyObject *symbol) {
    if (qn::record::detail::kernel_ptr(symbol)) {
        try {
            nb::dict state = qn::record::state_of(symbol); // the kernel's fields, then the dict's
            return reduction(newobj, {reinterpret_cast<PyObject *>(Py_TYPE(symbol))},
                             PyDict_GET_SIZE(state.ptr()) ? state.ptr() : Py_None);
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
    PyObject *dict = qn::compat::instance_dict(symbol); // borrowed
    PyObject *state = dict && PyDict_GET_SIZE(dict) ? dict : Py_None;
    return reduction(newobj, {reinterpret_cast<PyObject *>(Py_TYPE(symbol))}, state);
}

// A node record's state is what its __getstate__ gives (no lines).
PyObject *reduce_info_impl(PyObject *newobj, PyObject *info) {
    try {
        nb::dict state = node_info_getstate(info);
        return reduction(newobj, {reinterpret_cast<PyObject *>(Py_TYPE(info))}, state.ptr());
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef g_reduce_key_def = {"reduce_key", reduce_key_impl, METH_O, "Pickles a symbol key."};
PyMethodDef g_reduce_symbol_def = {"reduce_symbol", reduce_symbol_impl, METH_O, "Pickles a symbol."};
PyMethodDef g_reduce_info_def = {"reduce_info", reduce_info_impl, METH_O, "Pickles a symbol's node record."};
PyMethodDef g_reduce_trace_def = {"reduce_trace", reduce_trace_impl, METH_O, "Pickles a symbol trace."};

// Gives `reducer` to `cls` and its subclasses whose reduction is the
// default one with the state `getstate` names (the short form above would
// miss any hook of their own).
void add_records(nb::dict &table, nb::handle cls, nb::handle getstate, nb::handle reducer) {
    nb::handle object(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    bool plain = nb::getattr(cls, "__reduce_ex__").is(nb::getattr(object, "__reduce_ex__")) &&
                 nb::getattr(cls, "__reduce__").is(nb::getattr(object, "__reduce__")) &&
                 !nb::hasattr(cls, "__getnewargs_ex__") && !nb::hasattr(cls, "__getnewargs__") &&
                 nb::getattr(cls, "__getstate__").is(getstate) &&
                 nb::len(qn::import("copyreg").attr("_slotnames")(cls)) == 0;
    if (plain && !table.contains(cls)) table[cls] = reducer;
    for (nb::handle sub : cls.attr("__subclasses__")()) add_records(table, sub, getstate, reducer);
}

void add_subclasses(nb::dict &table, nb::handle cls, nb::handle reducer) {
    for (nb::handle sub : cls.attr("__subclasses__")()) {
        if (!table.contains(sub)) table[sub] = reducer;
        add_subclasses(table, sub, reducer);
    }
}

} // namespace

namespace {
nb::object made_once(PyObject *&slot, PyMethodDef &def, const char *module_name) {
    if (!slot) {
        nb::str module(module_name);
        slot = PyCFunction_NewEx(&def, nullptr, module.ptr());
        if (!slot) throw nb::python_error();
    }
    return nb::borrow(slot);
}
} // namespace

nb::object make_rebuild_node(const char *module_name) { return made_once(g_rebuild, g_rebuild_def, module_name); }
nb::object make_load_blob(const char *module_name) { return made_once(g_load_blob, g_load_blob_def, module_name); }
nb::object make_node_at(const char *module_name) { return made_once(g_node_at, g_node_at_def, module_name); }

namespace {
// The lines a tree's node record holds (None when it holds none), read
// without loading anything.
nb::object tree_lines(nb::handle tree) {
    SymbolKernel *k = symbol_kernel(tree);
    if (!k || !k->raw_node_info.is_valid()) return nb::none();
    if (NodeInfoKernel *info = node_info_kernel(k->raw_node_info))
        return info->lines.is_valid() ? info->lines : nb::none();
    return nb::getattr(k->raw_node_info, qn::name<"lines">(), nb::none());
}
} // namespace

void set_stored_forms() { cache::set_state_forms({&make_symbol_state, &load_symbol_state, &tree_lines}); }

nb::dict node_pickle_dispatch() {
    make_node_classes();
    nb::object dispatch = qn::import("copyreg").attr("dispatch_table");
    if (!PyDict_Check(dispatch.ptr())) qn::raise<qn::TypeError>("copyreg.dispatch_table must be a dict");
    nb::dict table = nb::steal<nb::dict>(PyDict_Copy(dispatch.ptr()));
    nb::dict layouts;
    nb::object reducer = nb::steal(PyCFunction_NewEx(&g_reduce_def, layouts.ptr(), nullptr));
    if (!reducer.is_valid()) throw nb::python_error();
    add_subclasses(table, nb::handle(tree::ast_type()), reducer);
    // Keys and traces, of which a tree holds several per symbol: made again
    // from their parts rather than through their pickled state.
    nb::object reduce_key = nb::steal(PyCFunction_NewEx(&g_reduce_key_def, nullptr, nullptr));
    nb::object reduce_trace = nb::steal(PyCFunction_NewEx(&g_reduce_trace_def, nullptr, nullptr));
    if (!reduce_key.is_valid() || !reduce_trace.is_valid()) throw nb::python_error();
    table[classes().SymbolKey] = reduce_key;
    table[classes().SymbolTrace] = reduce_trace;
    nb::object newobj = qn::import("copyreg").attr("__newobj__");
    nb::object reduce_symbol = nb::steal(PyCFunction_NewEx(&g_reduce_symbol_def, newobj.ptr(), nullptr));
    nb::object reduce_info = nb::steal(PyCFunction_NewEx(&g_reduce_info_def, newobj.ptr(), nullptr));
    if (!reduce_symbol.is_valid() || !reduce_info.is_valid()) throw nb::python_error();
    nb::handle object(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    add_records(table, classes().Symbol, nb::getattr(classes().Symbol, "__getstate__"), reduce_symbol);
    add_records(table, classes().NodeInfo, nb::getattr(classes().NodeInfo, "__getstate__"), reduce_info);
    // Kept by the cache for the process, as the table is.
    blob::g_table = table.ptr();
    blob::g_symbol_reducer = reduce_symbol.ptr();
    blob::g_info_reducer = reduce_info.ptr();
    return table;
}

} // namespace quillon::tarvine::code_model::symbol_model
