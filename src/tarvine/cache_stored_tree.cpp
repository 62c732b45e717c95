// The stored form of symbol trees in a cache file: a tree's small fields
// in the pickle a lookup reads, the rest read from the file when first used.
#include "tarvine/cache_internal.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/places.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "tarvine/code_model/options.hpp"
#include "qn/record.hpp"
#include "tarvine/code_model/symbol_model.hpp"

#include <cstring>
#include <vector>

namespace quillon::tarvine::cache {

namespace {

// ---- symbol trees, read from their file when first used
//
// A module's symbol tree is most of what a cache file holds, and a run that
// changes nothing never reads most trees. So a tree is stored in two parts:
// its small fields, loaded with the lookup, and the pickle of its whole
// state, loaded into the same object when a field of the second part is
// first read. Until then the object is of a subclass of the tree's class
// whose `__getattr__` does that; afterwards it is of the tree's class again.

// The fields a run that changes nothing reads of a cached tree, loaded with
// the lookup: what names and dates the file. Every other field waits in the
// second part; the subclass of trees not loaded yet reads the second part
// for those the tree's class gives a default (below), so that reading one
// never finds the class's default instead.
const char *const kEarlyFields[] = {"path", "path_hash", "content_hash", "from_cache"};

// The fields with a class default that the subclass of trees not loaded yet
// reads from the second part.
const char *const kLoadedOnRead[] = {"tracing", "parent", "exports_from_all"};

template <size_t N>
bool named_in(nb::handle key, const char *const (&names)[N]) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char *name : names)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    return false;
}

struct Trees {
    nb::handle tree;  // the module symbol's class (its module holds it)
    nb::handle lazy;  // the subclass of not yet loaded trees (this module holds it)
    nb::handle table; // reducers for what the caches pickle, trees included (this module holds it)
    nb::handle load;  // load_lazily, by which a stored tree is pickled (this module holds it)
};
Trees g_trees;

// ---- where a stored tree's second part lies
//
// In a cache file the second part follows the pickle of the first, rather
// than lying inside it: a lookup reads the first part alone, and a run that
// changes nothing holds no copy of the rest. When the tree is first used the
// part is read from the file, only while the file still holds the tree of
// the same text for the same path; otherwise (another run stored a newer
// tree, or removed the cache) the tree is analysed again from the text it
// was looked up for.

// A store's second part of the tree it writes (the first tree met).
struct Writing {
    nb::object part;
};
thread_local Writing *t_writing = nullptr;

// What the last serialize on this thread wrote of a tree whose second part
// follows its first: the tree (only compared), the two parts' sizes.
struct Split {
    PyObject *item = nullptr;
    size_t head = 0, part = 0;
};
thread_local Split t_split;

} // namespace

thread_local const Reading *t_reading = nullptr;

// The length of the pickle `data` starts with when it is one frame, as the
// pickler writes a small object (the frame holds everything to its stop
// code); 0 otherwise.
size_t framed_pickle_length(nb::handle data) {
    const auto *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data.ptr()));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
    constexpr size_t kFrameStart = 11; // PROTO n, FRAME and its 8-byte length
    if (n < kFrameStart || p[0] != 0x80 || p[2] != 0x95) return 0;
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | p[3 + i];
    return length > SIZE_MAX - kFrameStart ? 0 : kFrameStart + static_cast<size_t>(length);
}

namespace {

// Where the second part of a tree being looked up lies: (file, offset,
// size), given its size.
nb::object part_in_file(PyObject *size) {
    if (!t_reading)
        qn::raise(PyExc_TypeError, "a tree whose second part is in its cache file is loaded by the cache's lookup");
    size_t part = PyLong_AsSize_t(size);
    if (part == static_cast<size_t>(-1) && PyErr_Occurred()) throw nb::python_error();
    const Reading &r = *t_reading;
    if (r.head == 0 || r.head > r.size || r.size - r.head != part)
        qn::raise(PyExc_ValueError, "the cache file's tree is cut short or followed by more");
    return nb::make_tuple(nb::str(r.file.c_str(), r.file.size()), r.head, part);
}

nb::handle pending_name() { return qn::name<"__cached_tree__">(); }

nb::handle empty_args() {
    static PyObject *empty = PyTuple_New(0); // kept to the end of the process
    if (!empty) throw nb::python_error();
    return empty;
}

StateForms g_forms{}; // set by the symbol model's init

bool is_lazy(nb::handle obj) {
    return g_trees.lazy.is_valid() && reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == g_trees.lazy.ptr();
}

nb::object dict_of(nb::handle obj) {
    nb::object d = nb::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return d;
}

// The part being written or read on this thread (the innermost).
struct Part {
    nb::handle tree; // borrowed from the caller
    nb::dict scratch;
};
thread_local Part *t_part = nullptr;

// persistent_load of the one reference a tree's second part makes to the
// tree itself (its children's parent): the object being filled.
PyObject *the_tree_impl(PyObject *self, PyObject *) { return Py_NewRef(self); }
PyMethodDef g_the_tree_def = {"the_tree", the_tree_impl, METH_O, "The tree being loaded."};

// The second part, loaded, with `tree` standing for the stored tree: a
// one-opcode pickle puts it first in the unpickler's memo, where the
// pickler found it when the part was written.
nb::object load_second_part(nb::handle tree, nb::handle data) {
    static const char kFirst[] = "P0\n\x94.";
    nb::object pickled = nb::bytes(kFirst, sizeof kFirst - 1) + nb::borrow<nb::bytes>(data);
    nb::object stream = qn::io::bytes_io(pickled);
    nb::object unpickler = stored_unpickler(stream);
    nb::object first = nb::steal(PyCFunction_New(&g_the_tree_def, tree.ptr()));
    if (!first.is_valid()) throw nb::python_error();
    nb::setattr(unpickler, qn::name<"persistent_load">(), first);
    unpickler.attr(qn::name<"load">())();
    qn::GcPause paused;
    Part reading{nb::handle(), nb::dict()};
    qn::SetForScope in(t_part, &reading);
    nb::object state = unpickler.attr(qn::name<"load">())();
    // The state form's part: its blob and the values the pickler wrote for it.
    if (PyTuple_CheckExact(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2 && g_forms.load)
        return g_forms.load(tree, PyTuple_GET_ITEM(state.ptr(), 0), PyTuple_GET_ITEM(state.ptr(), 1));
    return state;
}

nb::object reduce_tree(nb::handle tree);

// The text of a tree's path, from its own fields (read without loading it).
nb::object path_field(nb::handle tree) {
    PyObject *path = PyDict_GetItemWithError(dict_of(tree).ptr(), qn::name<"path">().ptr()); // borrowed
    if (!path) {
        if (PyErr_Occurred()) throw nb::python_error();
        qn::raise(PyExc_TypeError, "a stored tree without its path");
    }
    return nb::borrow(path);
}

// The second part of `tree` from its cache file (`where`: file, offset,
// size, as the lookup found them), when the file still holds the tree of
// the same text for the same path; none otherwise.
std::optional<nb::bytes> stored_part(nb::handle tree, nb::handle where) {
    std::string file = nb::cast<std::string>(nb::str(where[0]));
    try {
        size_t size = 0;
        std::optional<nb::bytes> data = read_private_bytes(file, SIZE_MAX, &size);
        if (!data || static_cast<size_t>(PyBytes_GET_SIZE(data->ptr())) != size) return std::nullopt;
        Reading reading{file, size, framed_pickle_length(*data), nb::handle()};
        nb::object now;
        {
            qn::SetForScope<const Reading *> in(t_reading, &reading);
            now = unpickled(*data);
        }
        if (!is_lazy(now)) return std::nullopt;
        nb::object mine = dict_of(tree), theirs = dict_of(now);
        nb::handle hash = qn::name<"content_hash">();
        PyObject *a = PyDict_GetItemWithError(mine.ptr(), hash.ptr());   // borrowed
        PyObject *b = a ? PyDict_GetItemWithError(theirs.ptr(), hash.ptr()) : nullptr; // borrowed
        if (!a || !b) {
            if (PyErr_Occurred()) throw nb::python_error();
            return std::nullopt;
        }
        if (!nb::handle(a).equal(nb::handle(b)) || !nb::str(path_field(tree)).equal(nb::str(path_field(now))))
            return std::nullopt;
        nb::handle found = PyDict_GetItemWithError(theirs.ptr(), pending_name().ptr()); // borrowed
        if (!found.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return std::nullopt;
        }
        nb::handle at = PyTuple_GET_ITEM(found.ptr(), 0);
        size_t offset = nb::cast<size_t>(at[1]), length = nb::cast<size_t>(at[2]);
        return nb::bytes(PyBytes_AS_STRING(data->ptr()) + offset, length);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        return std::nullopt; // unreadable now: analysed again instead
    }
}

// The second part of `tree` analysed again from the text it was looked up
// for (`kept`, when the lookup's caller gave it; else the source cache's).
nb::object analysed_part(nb::handle tree, nb::handle kept) {
    nb::object path = path_field(tree);
    nb::object text = PyUnicode_Check(kept.ptr()) ? nb::borrow(kept) : seams::source_text(path);
    nb::object fresh = seams::analysed_tree(path, text);
    if (reinterpret_cast<PyObject *>(Py_TYPE(fresh.ptr())) != g_trees.tree.ptr())
        qn::raise(PyExc_TypeError, "the analysed tree is no module symbol");
    qn::SetForScope<Writing *> inline_part(t_writing, nullptr);
    nb::object reduced = reduce_tree(fresh);
    return nb::borrow(nb::handle(PyTuple_GET_ITEM(PyTuple_GET_ITEM(reduced.ptr(), 1), 2)));
}

} // namespace

// Fills a tree that is not loaded yet. Fields set on it since its lookup
// keep their values. Two threads may both load the part; the first to finish
// fills the tree, the other's copy is dropped.
bool tree_waiting(nb::handle tree) { return is_lazy(tree); }

void load_tree(nb::handle tree) {
    if (!is_lazy(tree)) return;
    nb::object d = dict_of(tree);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), pending_name().ptr()); // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    // (second part or where it lies, lines or None, the cache it was looked up in or None)
    nb::object pending = nb::borrow(found);
    nb::handle kept = PyTuple_GET_ITEM(pending.ptr(), 1), cache = PyTuple_GET_ITEM(pending.ptr(), 2);
    nb::object part = nb::borrow(PyTuple_GET_ITEM(pending.ptr(), 0));
    bool analysed = false;
    if (!PyBytes_Check(part.ptr())) {
        std::optional<nb::bytes> stored = stored_part(tree, part);
        analysed = !stored;
        part = stored ? nb::object(*stored) : analysed_part(tree, kept);
    }
    nb::object state;
    bool damaged = false;
    try {
        state = load_second_part(tree, part);
        if (!PyDict_Check(state.ptr())) qn::raise(PyExc_TypeError, "the cache file holds no symbol tree");
    } catch (nb::python_error &e) {
        // Outside a lookup (no cache) there is nothing to fall back on.
        if (!qn::is_exception(e) || analysed || cache.is_none()) throw;
        // A part that does not load (cut, altered, or naming what the caches
        // never write) is a miss: the body is analysed again from the text,
        // and the file is written again once the tree is whole.
        part_failed(cache, e);
        damaged = true;
        state = load_second_part(tree, analysed_part(tree, kept));
    }
    if (!is_lazy(tree) || PyDict_GetItemWithError(d.ptr(), pending_name().ptr()) != pending.ptr()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value; // borrowed
    while (PyDict_Next(state.ptr(), &pos, &key, &value))
        if (!qn::record::has_item(tree, key)) qn::record::restore_item(tree, key, value);
    // What the second part did not hold reads as on a new tree.
    qn::record::fill_kernel_defaults(tree);
    if (PyDict_DelItem(d.ptr(), pending_name().ptr()) < 0) throw nb::python_error();
    if (PyObject_SetAttrString(tree.ptr(), "__class__", g_trees.tree.ptr()) < 0) throw nb::python_error();
    nb::object lines = nb::borrow(PyTuple_GET_ITEM(pending.ptr(), 1));
    // The file's text, kept by source_lines_of: its lines as a parse gives them.
    if (PyUnicode_Check(lines.ptr()))
        lines = code_model::options::split_source_lines(code_model::options::rewrite_group_markers(lines));
    // The tree's class is Module now, whose source_lines is the container's.
    if (!lines.is_none()) code_model::symbol_model::container_source_lines(tree, lines);
    if (damaged) store_again(cache, tree);
}

namespace {

// load_lazily(cls, fields, second_part): a stored tree, loaded up to its
// small fields; second_part is the part's bytes, or its size when it follows
// the pickle in the cache file being read. Called once per tree a cache file
// holds.
PyObject *load_lazily_impl(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    try {
        prepare_trees();
        if (nargs != 3 || args[0] != g_trees.tree.ptr() || !PyDict_Check(args[1]) ||
            !(PyBytes_Check(args[2]) || PyLong_CheckExact(args[2]))) {
            PyErr_SetString(PyExc_TypeError,
                            "load_lazily takes the module symbol class, its fields and bytes or their size");
            return nullptr;
        }
        nb::object part = PyBytes_Check(args[2]) ? nb::borrow(args[2]) : part_in_file(args[2]);
        PyTypeObject *type = reinterpret_cast<PyTypeObject *>(g_trees.lazy.ptr());
        nb::object tree = nb::steal(type->tp_new(type, empty_args().ptr(), nullptr));
        if (!tree.is_valid()) throw nb::python_error();
        // Every kernel field waits in the second part: unset, a read of one
        // loads the part (the class's __getattr__).
        qn::record::clear_kernel(tree);
        nb::object fields = nb::steal(PyDict_Copy(args[1]));
        if (!fields.is_valid()) throw nb::python_error();
        nb::handle cache = t_reading && t_reading->cache.is_valid() ? t_reading->cache : nb::none();
        nb::object pending = nb::make_tuple(part, nb::none(), cache);
        if (PyDict_SetItem(fields.ptr(), pending_name().ptr(), pending.ptr()) < 0) throw nb::python_error();
        if (PyObject_GenericSetDict(tree.ptr(), fields.ptr(), nullptr) < 0) throw nb::python_error();
        return tree.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}
PyMethodDef g_load_lazily_def = {"load_lazily",
                                 reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&load_lazily_impl)),
                                 METH_FASTCALL, "A stored symbol tree, loaded up to its small fields."};

// A pickler of the caches' protocol, writing to a new `buffer`.
nb::object new_pickler(nb::object &buffer) {
    buffer = qn::io::bytes_io();
    return pickler_module().attr(qn::name<"Pickler">())(buffer, kHighestProtocol);
}

// The part's pickler, which holds `tree` first in its memo, writing to `buffer`.
nb::object part_pickler(nb::handle tree, nb::object &buffer) {
    nb::object pickler = new_pickler(buffer);
    if (pickle_dispatch().is_valid()) nb::setattr(pickler, qn::name<"dispatch_table">(), pickle_dispatch());
    nb::dict memo;
    memo[nb::int_(reinterpret_cast<intptr_t>(tree.ptr()))] = nb::make_tuple(0, tree);
    nb::setattr(pickler, qn::name<"memo">(), memo);
    return pickler;
}

nb::object pickled_part(nb::handle tree, nb::handle state) {
    nb::object buffer;
    part_pickler(tree, buffer).attr(qn::name<"dump">())(state);
    return qn::io::getvalue(buffer);
}

// The part in the state form: the pickle of (blob, values left to the
// pickler). Invalid when the form does not hold the state, or when the
// pickler met what the walk wrote (the loaded tree would hold two copies).
nb::object form_part(nb::handle tree, nb::handle state) {
    if (!g_forms.make) return nb::object();
    std::unique_ptr<StateForm> form = g_forms.make();
    if (!form->write(tree, state)) return nb::object();
    nb::object buffer;
    nb::object pickler = part_pickler(tree, buffer);
    pickler.attr(qn::name<"dump">())(nb::make_tuple(form->blob(), form->left()));
    nb::object memo = pickler.attr(qn::name<"memo">()).attr(qn::name<"copy">())();
    Py_ssize_t pos = 0;
    PyObject *id, *entry; // borrowed
    while (PyDict_Next(memo.ptr(), &pos, &id, &entry)) {
        PyObject *obj = PyTuple_GET_ITEM(entry, 1); // borrowed
        if (obj != tree.ptr() && form->holds(obj)) return nb::object();
    }
    return qn::io::getvalue(buffer);
}

// hasattr(tree class, key). Most fields have no default on the class: a
// plain class's look-up answers those without the AttributeError a miss
// makes; anything a look-up could run code for is asked the usual way.
bool has_class_value(nb::handle key) {
    auto *cls = reinterpret_cast<PyTypeObject *>(g_trees.tree.ptr());
    PyObject *name = key.ptr();
    if (!PyUnicode_CheckExact(name) || Py_TYPE(cls)->tp_getattro != PyType_Type.tp_getattro ||
        qn::compat::type_lookup(Py_TYPE(cls), name))
        return PyObject_HasAttr(g_trees.tree.ptr(), name);
    PyObject *found = qn::compat::type_lookup(cls, name); // borrowed
    if (!found || qn::record::is_kernel_field(found)) return false; // a kernel field's default is the instance's
    return !Py_TYPE(found)->tp_descr_get || PyObject_HasAttr(g_trees.tree.ptr(), name);
}

// The reducer of a tree in a cache file: (load_lazily, (cls, small fields,
// pickle of the whole state)), or the size of that pickle in its place when
// a store writes it after the tree's own. The whole state refers to the tree
// itself through the pickler's first memo entry.
// Whether the field `key` of a tree's state waits in the second part. A
// field the class gives a default and the subclass does not read the second
// part for would be read from the class before the part is loaded: it stays
// with the small fields.
bool waits_in_second_part(nb::handle key) {
    return !named_in(key, kEarlyFields) && (!has_class_value(key) || named_in(key, kLoadedOnRead));
}

nb::object reduce_tree(nb::handle tree) {
    load_tree(tree);
    nb::object state = tree.attr(qn::name<"__getstate__">())();
    if (!PyDict_Check(state.ptr())) qn::raise(PyExc_TypeError, "a symbol tree's state must be a dict");
    nb::dict fields;
    for (auto [key, value] : nb::borrow<nb::dict>(state))
        if (!waits_in_second_part(key)) fields[key] = value;
    nb::object part;
    {
        Part writing{tree, nb::dict()};
        qn::SetForScope in(t_part, &writing);
        part = form_part(tree, state);
        if (!part.is_valid()) part = pickled_part(tree, state);
    }
    if (t_writing && !t_writing->part.is_valid()) {
        t_writing->part = part;
        return nb::make_tuple(g_trees.load, nb::make_tuple(g_trees.tree, fields, PyBytes_GET_SIZE(part.ptr())));
    }
    return nb::make_tuple(g_trees.load, nb::make_tuple(g_trees.tree, fields, part));
}

nb::object lazy_getattr(nb::handle self, nb::handle name) {
    if (!is_lazy(self)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name, name.ptr());
        throw nb::python_error();
    }
    load_tree(self);
    if (is_lazy(self)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name, name.ptr());
        throw nb::python_error();
    }
    PyObject *found = PyObject_GetAttr(self.ptr(), name.ptr()); // new reference
    if (!found) throw nb::python_error();
    return nb::steal(found);
}

// A field of the second part that the tree's class gives a default: read,
// set or deleted once the tree is loaded.
nb::object loaded_field(nb::handle self, nb::handle name) {
    load_tree(self);
    if (!is_lazy(self)) {
        PyObject *value = PyObject_GetAttr(self.ptr(), name.ptr()); // new reference
        if (!value) throw nb::python_error();
        return nb::steal(value);
    }
    // Not loadable (its part is gone): what the tree holds, else the default.
    qn::record::fill_kernel_defaults(self);
    nb::dict held = qn::record::state_of(self);
    PyObject *found = PyDict_GetItemWithError(held.ptr(), name.ptr()); // borrowed
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return g_trees.tree.attr(name);
}

void set_loaded_field(nb::handle self, nb::handle name, nb::handle value) {
    load_tree(self);
    if (!is_lazy(self)) {
        int r = value.is_valid() ? PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr())
                                 : PyObject_DelAttr(self.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        return;
    }
    if (value.is_valid()) return qn::record::restore_item(self, name, value);
    if (!qn::record::take_item(self, name).is_valid()) {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw nb::python_error();
    }
}

// Keeps `lines` (a list, or the file's text) with the part of a tree still
// to load, for it once loaded; false when the tree is loaded already.
bool keep_with_pending(nb::handle self, nb::handle lines) {
    if (!is_lazy(self)) return false;
    nb::object d = dict_of(self);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), pending_name().ptr()); // borrowed
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (!found) return false;
    nb::object pending = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(found, 0)), lines, nb::handle(PyTuple_GET_ITEM(found, 2)));
    if (PyDict_SetItem(d.ptr(), pending_name().ptr(), pending.ptr()) < 0) throw nb::python_error();
    return true;
}

// The cached tree's lines arrive before the tree is read: they are kept
// with the part still to load, and given to it once loaded.
void lazy_source_lines(nb::handle self, nb::handle lines) {
    if (!keep_with_pending(self, lines)) code_model::symbol_model::container_source_lines(self, lines);
}

// The lines of the file's text `text` (as a parse of it gives them) for the
// tree: split only once the tree's body is read, which a run that changes
// nothing never does.
void lazy_source_lines_of(nb::handle self, nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) qn::raise(PyExc_TypeError, "source_lines_of takes the file's text");
    if (keep_with_pending(self, text)) return;
    code_model::symbol_model::container_source_lines(
        self, code_model::options::split_source_lines(code_model::options::rewrite_group_markers(text)));
}

nb::object lazy_reduce_ex(nb::handle self, nb::handle protocol) {
    load_tree(self);
    return self.attr(qn::name<"__reduce_ex__">())(protocol);
}

} // namespace

void prepare_trees() {
    if (g_trees.lazy.is_valid()) return;
    nb::module_ module = seams::own_module(modules::tarvine_cache);
    nb::object tree = nb::borrow(code_model::symbol_model::loaded_classes().Module);
    nb::dict ns;
    ns["__module__"] = tree.attr(qn::name<"__module__">());
    ns["__qualname__"] = qn::checked_new(PyType_GetQualName(reinterpret_cast<PyTypeObject *>(tree.ptr())));
    ns["__slots__"] = nb::tuple();
    ns["__doc__"] = tree.attr(qn::name<"__doc__">());
    ns["__getattr__"] = nb::cpp_function(&lazy_getattr, nb::is_method(), nb::arg("name"));
    ns["source_lines"] = nb::cpp_function(&lazy_source_lines, nb::is_method(), nb::arg("lines"));
    ns["source_lines_of"] = nb::cpp_function(&lazy_source_lines_of, nb::is_method(), nb::arg("text"));
    ns["__reduce_ex__"] = nb::cpp_function(&lazy_reduce_ex, nb::is_method(), nb::arg("protocol"));
    nb::object property = qn::builtin("property");
    for (const char *name : kLoadedOnRead) {
        nb::str field(name);
        ns[field] = property(nb::cpp_function([field](nb::handle self) { return loaded_field(self, field); }),
                             nb::cpp_function([field](nb::handle self, nb::handle value) {
                                 set_loaded_field(self, field, value);
                             }),
                             nb::cpp_function([field](nb::handle self) { set_loaded_field(self, field, nb::handle()); }));
    }
    nb::object lazy = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(tree.ptr())))(qn::checked_new(PyType_GetName(reinterpret_cast<PyTypeObject *>(tree.ptr()))),
                                                                                      nb::make_tuple(tree), ns);
    nb::object load = nb::steal(PyCFunction_NewEx(&g_load_lazily_def, nullptr, nb::str(modules::tarvine_cache).ptr()));
    if (!load.is_valid()) throw nb::python_error();
    qn::add_constant(module, "load_lazily", load);
    g_trees.tree = qn::keep(module, tree);
    g_trees.load = qn::keep(module, load);
    g_trees.lazy = qn::keep(module, lazy);
}

namespace {
// The reducers a cache file is written with, trees included: made on the
// first write (reading needs none of them).
nb::handle tree_table() {
    prepare_trees();
    if (g_trees.table.is_valid()) return g_trees.table;
    nb::dict table;
    if (pickle_dispatch().is_valid())
        for (auto [key, value] : nb::borrow<nb::dict>(pickle_dispatch())) table[key] = value;
    add_path_reducer(table);
    nb::object reducer = nb::cpp_function(&reduce_tree);
    table[g_trees.tree] = reducer;
    table[g_trees.lazy] = reducer;
    g_trees.table = qn::keep(seams::own_module(modules::tarvine_cache), table);
    return g_trees.table;
}

nb::bytes pickled(nb::handle item) {
    nb::object buffer;
    nb::object pickler = new_pickler(buffer);
    nb::setattr(pickler, qn::name<"dispatch_table">(), tree_table());
    pickler.attr(qn::name<"dump">())(item);
    return qn::io::getvalue(buffer);
}
} // namespace

// The pickle of `item`, followed by the second part of the tree it holds,
// if any.
nb::bytes serialize(nb::handle item) {
    prepare_trees();
    t_split = Split{};
    Writing writing;
    nb::bytes head;
    {
        qn::SetForScope collecting(t_writing, &writing);
        head = pickled(item);
    }
    if (!writing.part.is_valid()) return head;
    size_t head_size = static_cast<size_t>(PyBytes_GET_SIZE(head.ptr()));
    // A first part too big for one frame: the part stays inside the pickle.
    if (framed_pickle_length(head) != head_size) {
        qn::SetForScope<Writing *> inline_part(t_writing, nullptr);
        return pickled(item);
    }
    Py_ssize_t part_size = PyBytes_GET_SIZE(writing.part.ptr());
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head_size) + part_size); // new reference
    if (!out) throw nb::python_error();
    std::memcpy(PyBytes_AS_STRING(out), PyBytes_AS_STRING(head.ptr()), head_size);
    std::memcpy(PyBytes_AS_STRING(out) + head_size, PyBytes_AS_STRING(writing.part.ptr()), static_cast<size_t>(part_size));
    t_split = Split{item.ptr(), head_size, static_cast<size_t>(part_size)};
    return nb::steal<nb::bytes>(out);
}

namespace {

// ---- what a tree leaves to its file, freed at once
//
// The symbols a tree drops hold cycles of their own (a class's symbols, its
// methods' links back to it), which only a full collection would free, long
// after the import, so a cold run's trees would pile up meanwhile. What
// nothing outside them refers to is garbage as soon as they are dropped:
// found as the collector finds it, over the dropped symbols and the plain
// containers between them (a reference from anything else keeps what it
// reaches), and its symbols' fields cleared so that reference counts free
// it. Past a bound on the objects walked, the collector is left to it.

constexpr size_t kMostWalked = 1 << 18;

struct Dropped {
    PyTypeObject *symbol;
    qn::Places places;             // candidate -> its place in order and refs
    std::vector<PyObject *> order; // borrowed: the caller's values hold them
    std::vector<Py_ssize_t> refs;  // references from outside, by place
    bool too_many = false;

    explicit Dropped(PyTypeObject *symbol_type) : symbol(symbol_type), places(1024) {}

    bool candidate(PyObject *o) const {
        if (!PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o)) return false;
        return PyObject_TypeCheck(o, symbol) || PyDict_CheckExact(o) || PyList_CheckExact(o) ||
               PyTuple_CheckExact(o) || PyAnySet_CheckExact(o);
    }
    // The place of a candidate met for the first time or again, or -1.
    Py_ssize_t add(PyObject *o) {
        if (too_many || !candidate(o)) return -1;
        bool fresh;
        Py_ssize_t at = places.add(o, fresh); // a new one's place is order's next
        if (!fresh) return at;
        if (order.size() >= kMostWalked) {
            too_many = true;
            return -1;
        }
        order.push_back(o);
        refs.push_back(Py_REFCNT(o));
        return at;
    }
    // The count of a candidate, or null.
    Py_ssize_t *refs_of(PyObject *o) {
        Py_ssize_t at = places.find(o);
        return at < 0 ? nullptr : &refs[static_cast<size_t>(at)];
    }
};

// A reference from a candidate: the object referred to is a candidate too
// (if of a kind that may be), and the reference is one from inside. Each
// candidate is walked once, so its count ends as its references from
// outside, as a second walk over the known candidates would leave it.
int add_visit(PyObject *o, void *arg) {
    auto *d = static_cast<Dropped *>(arg);
    Py_ssize_t at = d->add(o);
    if (at >= 0) --d->refs[static_cast<size_t>(at)];
    return 0;
}

struct Reach {
    Dropped *d;
    std::vector<PyObject *> todo;
};

int reach_visit(PyObject *o, void *arg) {
    auto *r = static_cast<Reach *>(arg);
    Py_ssize_t *n = r->d->refs_of(o);
    if (n && *n == 0) {
        *n = 1;
        r->todo.push_back(o);
    }
    return 0;
}

void traverse(PyObject *o, visitproc visit, void *arg) {
    traverseproc t = Py_TYPE(o)->tp_traverse;
    if (t) t(o, visit, arg);
}

// `held`: the values the tree dropped, each held once by the caller alone.
void free_dropped(const std::vector<nb::object> &held) {
    nb::object base = nb::borrow(code_model::symbol_model::loaded_classes().Symbol);
    Dropped d{reinterpret_cast<PyTypeObject *>(base.ptr())};
    for (const nb::object &v : held) {
        Py_ssize_t at = d.add(v.ptr());
        if (at >= 0) --d.refs[static_cast<size_t>(at)]; // the caller's own reference
    }
    for (size_t i = 0; i < d.order.size() && !d.too_many; ++i) traverse(d.order[i], add_visit, &d);
    if (d.too_many) return;
    // Referred to from outside: kept, with all it reaches.
    Reach r{&d, {}};
    for (size_t i = 0; i < d.order.size(); ++i)
        if (d.refs[i] > 0) r.todo.push_back(d.order[i]);
    for (PyObject *o : r.todo) *d.refs_of(o) = 1;
    while (!r.todo.empty()) {
        PyObject *o = r.todo.back();
        r.todo.pop_back();
        traverse(o, reach_visit, &r);
    }
    std::vector<nb::object> garbage;
    for (size_t i = 0; i < d.order.size(); ++i)
        if (d.refs[i] == 0 && PyObject_TypeCheck(d.order[i], d.symbol)) garbage.push_back(nb::borrow(d.order[i]));
    for (const nb::object &symbol : garbage) qn::record::clear_state(symbol);
}

} // namespace

bool rest_in_file(nb::handle item, const std::string &file, nb::handle cache) {
    Split split = t_split;
    t_split = Split{};
    if (split.item != item.ptr() || !g_trees.tree.is_valid() ||
        reinterpret_cast<PyObject *>(Py_TYPE(item.ptr())) != g_trees.tree.ptr())
        return false;
    nb::object state = item.attr(qn::name<"__getstate__">())();
    if (!PyDict_Check(state.ptr())) return false;
    nb::object d = dict_of(item);
    // What the file holds goes; what the tree holds besides (the registry
    // it was filed with) stays, as on a tree looked up and then given it.
    nb::list gone;
    for (auto [key, value] : nb::borrow<nb::dict>(state))
        if (waits_in_second_part(key) && qn::record::has_item(item, key)) gone.append(key);
    state = nb::object(); // a copy of the fields: it would hold what goes
    // The lines are not in the file: they wait with the part, as the lines
    // given to a looked-up tree do.
    nb::object lines = g_forms.lines ? g_forms.lines(item) : nb::none();
    nb::object where = nb::make_tuple(nb::str(file.c_str(), file.size()), split.head, split.part);
    nb::object pending = nb::make_tuple(where, lines, cache);
    if (PyDict_SetItem(d.ptr(), pending_name().ptr(), pending.ptr()) < 0) throw nb::python_error();
    if (PyObject_SetAttrString(item.ptr(), "__class__", g_trees.lazy.ptr()) < 0) {
        PyDict_DelItem(d.ptr(), pending_name().ptr());
        throw nb::python_error();
    }
    // Dropped last: the subtree may be freed now.
    std::vector<nb::object> held;
    for (nb::handle key : gone)
        if (nb::object taken = qn::record::take_item(item, key); taken.is_valid()) held.push_back(std::move(taken));
    free_dropped(held);
    return true;
}

nb::handle part_scratch() { return t_part ? nb::handle(t_part->scratch) : nb::handle(); }
nb::handle part_tree() { return t_part ? t_part->tree : nb::handle(); }

void set_state_forms(StateForms forms) { g_forms = forms; }

} // namespace quillon::tarvine::cache
