#include "tarvine/cache.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/source_cache.hpp"
#include "tarvine/code_model/options.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/utils/hashing.hpp"
#include "tarvine/utils/path.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::tarvine::cache {

namespace {

namespace log_manager = tarvine::log_manager;
using tarvine::sanitizing::path_of;

nb::handle g_cacheable; // the Cacheable class, borrowed from the module that holds it
nb::handle g_dispatch;  // extra reducers for what the caches pickle, as long as the process

[[noreturn]] void raise_errno(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    nb::object exc = nb::steal(PyObject_CallFunction(PyExc_PermissionError, "iss", EACCES,
                                                     ("refused: " + why).c_str(), path.c_str()));
    if (!exc.is_valid()) throw nb::python_error();
    qn::raise_object(exc);
}

bool private_stat(const struct stat &st, bool want_dir, std::string &why) {
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = want_dir ? "not a folder" : "not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by other users";
        return false;
    }
    return true;
}

std::string text_of(nb::handle path) {
    nb::object fs = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fs.is_valid()) throw nb::python_error();
    return nb::cast<std::string>(nb::str(fs));
}

nb::object attr_or_empty(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

const log_manager::ModuleLogger &logger_of(nb::handle self) {
    return nb::cast<const log_manager::ModuleLogger &>(nb::object(self.attr(qn::name<"cache_logger">())));
}

// Logs `message` with the traceback of `e` attached; leaves the exception
// in `exc` for a caller that raises it again.
void log_failure(nb::handle self, int level, nb::python_error &e, nb::handle message, nb::object &exc) {
    exc = qn::take_exception(e);
    qn::HandlingScope handling(exc);
    logger_of(self).log(level, message, {.exc_info = true}, log_manager::Method::WithFlags);
}

nb::str cache_name(nb::handle self) { return nb::str(self.attr(qn::name<"name">())); }

std::string cache_dir_text(nb::handle self) { return text_of(self.attr(qn::name<"cache_dir">())); }

// The cache's folder and the two above it (the project's folder, the cache
// root) must all be private before anything in them is read or written.
bool usable(const std::string &dir, std::string &why, bool &all_there) {
    std::string d = dir;
    all_there = true;
    for (int level = 0; level < 3; ++level) {
        struct stat st;
        if (lstat(d.c_str(), &st) != 0) all_there = false;
        if (!folder_is_private(d, why)) {
            why = d + ": " + why;
            return false;
        }
        size_t slash = d.find_last_of('/');
        if (slash == std::string::npos) break;
        d = slash == 0 ? std::string("/") : d.substr(0, slash);
    }
    return true;
}

bool usable(const std::string &dir, std::string &why) {
    bool all_there;
    return usable(dir, why, all_there);
}

// Once all three exist and are private, no other user can change what is
// in them, so this cache's later lookups and stores of the run skip the
// checks (a folder it moves aside is checked again).
bool usable_checked(nb::handle self, const std::string &dir, std::string &why) {
    nb::handle key = qn::name<"_private_dir">();
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    PyObject *seen = PyDict_GetItemWithError(d.ptr(), key.ptr()); // borrowed
    if (!seen && PyErr_Occurred()) throw nb::python_error();
    if (seen && PyUnicode_Check(seen)) {
        const char *text = PyUnicode_AsUTF8(seen);
        if (!text) throw nb::python_error();
        if (dir == text) return true;
    }
    bool all_there;
    if (!usable(dir, why, all_there)) return false;
    if (all_there && PyDict_SetItem(d.ptr(), key.ptr(), nb::str(dir.c_str(), dir.size()).ptr()) < 0)
        throw nb::python_error();
    return true;
}

void forget_checked(nb::handle self) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    if (PyDict_DelItem(d.ptr(), qn::name<"_private_dir">().ptr()) < 0) PyErr_Clear();
}

bool usable(nb::handle self, std::string &why) { return usable(cache_dir_text(self), why); }

nb::object json() { return qn::import("json"); }

// The interpreter's pickler and unpickler, which the pickle module only
// re-exports; its own module body (the pure-Python fallbacks) is not needed
// to read a cache. Protocol -1 is the highest.
nb::object pickler_module() { return qn::kept_module("_pickle"); }
constexpr int kHighestProtocol = -1;

// ---- paths in cache files
//
// A cache file names its source file by the path's text. Loaded by a lookup,
// the entry's path is the very path object looked up when the texts agree,
// so loading an entry makes no path object (pathlib builds them in Python).

thread_local PyObject *t_lookup_path = nullptr; // borrowed from the lookup's caller

nb::handle posix_path_type() {
    static PyObject *type = nullptr; // the kept pathlib's, held by that module
    if (!type) type = qn::kept_module("pathlib").attr(qn::name<"PosixPath">()).ptr();
    return type;
}

// rebuild_path(text): the path with that text, as a lookup left it.
PyObject *rebuild_path_impl(PyObject *, PyObject *text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "rebuild_path takes the text of a path");
        return nullptr;
    }
    PyObject *type = posix_path_type().ptr();
    PyObject *given = t_lookup_path;
    if (given && reinterpret_cast<PyObject *>(Py_TYPE(given)) == type) {
        PyObject *own = PyObject_Str(given); // new reference
        if (!own) return nullptr;
        int same = PyUnicode_Compare(own, text);
        Py_DECREF(own);
        if (same == 0) return Py_NewRef(given);
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_CallOneArg(type, text);
}
PyMethodDef g_rebuild_path_def = {"rebuild_path", rebuild_path_impl, METH_O, "A path stored in a cache file."};
nb::handle g_rebuild_path; // held by this module

// The reducer of a path in a cache file: (rebuild_path, (its text,)).
PyObject *reduce_path_impl(PyObject *, PyObject *path) {
    PyObject *text = PyObject_Str(path); // new reference
    if (!text) return nullptr;
    PyObject *r = Py_BuildValue("(O(N))", g_rebuild_path.ptr(), text);
    return r;
}
PyMethodDef g_reduce_path_def = {"reduce_path", reduce_path_impl, METH_O, "Pickles a path of a cache file."};

void add_path_reducer(nb::handle table) {
    if (!g_rebuild_path.is_valid()) return;
    static PyObject *reducer = PyCFunction_NewEx(&g_reduce_path_def, nullptr, nullptr); // kept for the process
    if (!reducer) throw nb::python_error();
    if (PyDict_SetItem(table.ptr(), posix_path_type().ptr(), reducer) < 0) throw nb::python_error();
}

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

void prepare_trees();

// ---- where a stored tree's second part lies
//
// In a cache file the second part follows the pickle of the first, rather
// than lying inside it: a lookup reads the first part alone, and a run that
// changes nothing holds no copy of the rest. When the tree is first used the
// part is read from the file, only while the file still holds the tree of
// the same text for the same path; otherwise (another run stored a newer
// tree, or removed the cache) the tree is analysed again from the text it
// was looked up for.

// The cache file a lookup is reading: its path, its size, and the length of
// the pickle it starts with (0 when that is not one framed pickle).
struct Reading {
    const std::string &file;
    size_t size;
    size_t head;
};
thread_local const Reading *t_reading = nullptr;

// A store's second part of the tree it writes (the first tree met).
struct Writing {
    nb::object part;
};
thread_local Writing *t_writing = nullptr;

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
    nb::object stream = qn::kept_module("io").attr(qn::name<"BytesIO">())(pickled);
    nb::object unpickler = pickler_module().attr(qn::name<"Unpickler">())(stream);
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
        Reading reading{file, size, framed_pickle_length(*data)};
        nb::object now;
        {
            qn::SetForScope<const Reading *> in(t_reading, &reading);
            now = pickler_module().attr(qn::name<"loads">())(*data);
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

// Fills a tree that is not loaded yet. Fields set on it since its lookup
// keep their values. Two threads may both load the part; the first to finish
// fills the tree, the other's copy is dropped.
void load_tree(nb::handle tree) {
    if (!is_lazy(tree)) return;
    nb::object d = dict_of(tree);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), pending_name().ptr()); // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    nb::object pending = nb::borrow(found); // (second part or where it lies, lines or None)
    nb::object part = nb::borrow(PyTuple_GET_ITEM(pending.ptr(), 0));
    if (!PyBytes_Check(part.ptr())) {
        std::optional<nb::bytes> stored = stored_part(tree, part);
        part = stored ? nb::object(*stored) : analysed_part(tree, nb::handle(PyTuple_GET_ITEM(pending.ptr(), 1)));
    }
    nb::object state = load_second_part(tree, part);
    if (!PyDict_Check(state.ptr())) qn::raise(PyExc_TypeError, "the cache file holds no symbol tree");
    if (!is_lazy(tree) || PyDict_GetItemWithError(d.ptr(), pending_name().ptr()) != pending.ptr()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value; // borrowed
    while (PyDict_Next(state.ptr(), &pos, &key, &value)) {
        int has = PyDict_Contains(d.ptr(), key);
        if (has < 0) throw nb::python_error();
        if (!has && PyDict_SetItem(d.ptr(), key, value) < 0) throw nb::python_error();
    }
    if (PyDict_DelItem(d.ptr(), pending_name().ptr()) < 0) throw nb::python_error();
    if (PyObject_SetAttrString(tree.ptr(), "__class__", g_trees.tree.ptr()) < 0) throw nb::python_error();
    nb::object lines = nb::borrow(PyTuple_GET_ITEM(pending.ptr(), 1));
    // The file's text, kept by source_lines_of: its lines as a parse gives them.
    if (PyUnicode_Check(lines.ptr()))
        lines = code_model::options::split_source_lines(code_model::options::rewrite_group_markers(lines));
    if (!lines.is_none()) tree.attr(qn::name<"source_lines">())(lines);
}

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
        nb::object tree = nb::steal(type->tp_alloc(type, 0));
        if (!tree.is_valid()) throw nb::python_error();
        nb::object fields = nb::steal(PyDict_Copy(args[1]));
        if (!fields.is_valid()) throw nb::python_error();
        nb::object pending = nb::make_tuple(part, nb::none());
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

// The part's pickler, which holds `tree` first in its memo, writing to `buffer`.
nb::object part_pickler(nb::handle tree, nb::object &buffer) {
    buffer = qn::kept_module("io").attr(qn::name<"BytesIO">())();
    nb::object pickler = pickler_module().attr(qn::name<"Pickler">())(buffer, kHighestProtocol);
    if (g_dispatch.is_valid()) nb::setattr(pickler, qn::name<"dispatch_table">(), g_dispatch);
    nb::dict memo;
    memo[nb::int_(reinterpret_cast<intptr_t>(tree.ptr()))] = nb::make_tuple(0, tree);
    nb::setattr(pickler, qn::name<"memo">(), memo);
    return pickler;
}

nb::object pickled_part(nb::handle tree, nb::handle state) {
    nb::object buffer;
    part_pickler(tree, buffer).attr(qn::name<"dump">())(state);
    return buffer.attr(qn::name<"getvalue">())();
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
    return buffer.attr(qn::name<"getvalue">())();
}

// The reducer of a tree in a cache file: (load_lazily, (cls, small fields,
// pickle of the whole state)), or the size of that pickle in its place when
// a store writes it after the tree's own. The whole state refers to the tree
// itself through the pickler's first memo entry.
nb::object reduce_tree(nb::handle tree) {
    load_tree(tree);
    nb::object state = tree.attr(qn::name<"__getstate__">())();
    if (!PyDict_Check(state.ptr())) qn::raise(PyExc_TypeError, "a symbol tree's state must be a dict");
    nb::dict fields;
    for (auto [key, value] : nb::borrow<nb::dict>(state)) {
        // A field the class gives a default and the subclass does not read
        // the second part for would be read from the class before the part
        // is loaded: it stays with the small fields.
        int has_default = PyObject_HasAttr(g_trees.tree.ptr(), key.ptr());
        bool waits = !named_in(key, kEarlyFields) && (!has_default || named_in(key, kLoadedOnRead));
        if (!waits) fields[key] = value;
    }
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
    nb::object d = dict_of(self);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), name.ptr()); // borrowed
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
    nb::object d = dict_of(self);
    int r = value.is_valid() ? PyDict_SetItem(d.ptr(), name.ptr(), value.ptr()) : PyDict_DelItem(d.ptr(), name.ptr());
    if (r < 0) throw nb::python_error();
}

// Keeps `lines` (a list, or the file's text) with the part of a tree still
// to load, for it once loaded; false when the tree is loaded already.
bool keep_with_pending(nb::handle self, nb::handle lines) {
    if (!is_lazy(self)) return false;
    nb::object d = dict_of(self);
    PyObject *found = PyDict_GetItemWithError(d.ptr(), pending_name().ptr()); // borrowed
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (!found) return false;
    nb::object pending = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(found, 0)), lines);
    if (PyDict_SetItem(d.ptr(), pending_name().ptr(), pending.ptr()) < 0) throw nb::python_error();
    return true;
}

// The cached tree's lines arrive before the tree is read: they are kept
// with the part still to load, and given to it once loaded.
void lazy_source_lines(nb::handle self, nb::handle lines) {
    if (!keep_with_pending(self, lines)) g_trees.tree.attr(qn::name<"source_lines">())(self, lines);
}

// The lines of the file's text `text` (as a parse of it gives them) for the
// tree: split only once the tree's body is read, which a run that changes
// nothing never does.
void lazy_source_lines_of(nb::handle self, nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) qn::raise(PyExc_TypeError, "source_lines_of takes the file's text");
    if (keep_with_pending(self, text)) return;
    g_trees.tree.attr(qn::name<"source_lines">())(
        self, code_model::options::split_source_lines(code_model::options::rewrite_group_markers(text)));
}

nb::object lazy_reduce_ex(nb::handle self, nb::handle protocol) {
    load_tree(self);
    return self.attr(qn::name<"__reduce_ex__">())(protocol);
}

void prepare_trees() {
    if (g_trees.lazy.is_valid()) return;
    nb::module_ module = qn::import(modules::tarvine_cache);
    nb::object tree = qn::import(modules::tarvine_code_model_symbol_model).attr(qn::name<"Module">());
    nb::dict ns;
    ns["__module__"] = tree.attr(qn::name<"__module__">());
    ns["__qualname__"] = tree.attr(qn::name<"__qualname__">());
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
    nb::object lazy = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(tree.ptr())))(tree.attr(qn::name<"__name__">()),
                                                                                      nb::make_tuple(tree), ns);
    nb::object load = nb::steal(PyCFunction_NewEx(&g_load_lazily_def, nullptr, nb::str(modules::tarvine_cache).ptr()));
    if (!load.is_valid()) throw nb::python_error();
    module.attr(qn::name<"load_lazily">()) = load;
    nb::dict table;
    if (g_dispatch.is_valid())
        for (auto [key, value] : nb::borrow<nb::dict>(g_dispatch)) table[key] = value;
    add_path_reducer(table);
    nb::object reducer = nb::cpp_function(&reduce_tree);
    table[tree] = reducer;
    table[lazy] = reducer;
    g_trees.tree = qn::keep(module, tree);
    g_trees.load = qn::keep(module, load);
    g_trees.table = qn::keep(module, table);
    g_trees.lazy = qn::keep(module, lazy);
}

} // namespace

// ---- files and folders

bool folder_is_private(const std::string &dir, std::string &why) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    return private_stat(st, true, why);
}

void make_private_dirs(const std::string &dir) {
    if (dir.empty()) return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            raise_errno(dir);
        }
        return;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_private_dirs(dir.substr(0, slash));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_errno(dir);
}

namespace {

// An open cache file of this user's that no one else can write, or none
// when it does not exist; `size` is its size when opened.
std::optional<int> open_private(const std::string &path, size_t &size) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) refuse(path, "a symbolic link");
        raise_errno(path);
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        raise_errno(path);
    }
    if (!private_stat(st, false, why)) {
        close(fd);
        refuse(path, why);
    }
    size = static_cast<size_t>(st.st_size);
    return fd;
}

// Reads up to `size` bytes into `into`; the count read (a failed read ends
// it short, and the entry then fails to load). Closes `fd`.
size_t read_and_close(int fd, char *into, size_t size) {
    int error = 0;
    size_t done = utils::path::read_up_to(fd, into, size, error);
    close(fd);
    return done;
}

} // namespace

std::optional<std::string> read_private_file(const std::string &path) {
    size_t size = 0;
    std::optional<int> fd = open_private(path, size);
    if (!fd) return std::nullopt;
    std::string bytes;
    bytes.resize(size);
    bytes.resize(read_and_close(*fd, bytes.data(), size));
    return bytes;
}

std::optional<nb::bytes> read_private_bytes(const std::string &path, size_t limit, size_t *whole) {
    size_t size = 0;
    std::optional<int> fd = open_private(path, size);
    if (!fd) return std::nullopt;
    if (whole) *whole = size;
    size = std::min(size, limit);
    // Read straight into the bytes object the unpickler takes.
    PyObject *data = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)); // new reference
    if (!data) {
        close(*fd);
        throw nb::python_error();
    }
    nb::bytes owned = nb::steal<nb::bytes>(data);
    size_t done = read_and_close(*fd, PyBytes_AS_STRING(data), size);
    // Cut short (a file being replaced is never written in place, so only
    // by another writer): what was read, which will fail to load.
    if (done != size) return nb::bytes(PyBytes_AS_STRING(data), done);
    return owned;
}

void write_atomic(const std::string &path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(getpid()),
                      static_cast<unsigned long long>(rng()));
        tmp = path + suffix;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) raise_errno(tmp);
    }
    if (fd < 0) raise_errno(tmp);
    int error = 0;
    {
        nb::gil_scoped_release nogil;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // No fsync: what a crash leaves cut short or empty fails to load and
        // is a miss, as a .pyc the interpreter wrote is; the rename alone
        // keeps readers from ever seeing a part.
        if (close(fd) != 0 && !error) error = errno;
        if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
        if (error) unlink(tmp.c_str());
    }
    if (error) {
        errno = error;
        raise_errno(path);
    }
}

void remove_folder(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        raise_errno(dir);
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link or a file where the folder should be: remove only it.
        if (unlink(dir.c_str()) != 0 && errno != ENOENT) raise_errno(dir);
        return;
    }
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".old.%d.%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(rng()));
    std::string aside = dir + suffix;
    if (rename(dir.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return; // someone else moved it first
        raise_errno(dir);
    }
    qn::import("shutil").attr(qn::name<"rmtree">())(nb::str(aside.c_str()), nb::arg("ignore_errors") = true);
}

// ---- the version record

namespace {

// `text` as json.dumps writes a str (ASCII only, its default), appended to `out`.
void append_json_text(std::string &out, nb::handle text) {
    static const char kHex[] = "0123456789abcdef";
    auto unit = [&](Py_UCS4 c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
    };
    PyObject *s = text.ptr(); // borrowed
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out += '"';
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= ' ' && c <= '~') {
                out += static_cast<char>(c);
            } else if (c >= 0x10000) {
                c -= 0x10000;
                unit(0xd800 | (c >> 10));
                unit(0xdc00 | (c & 0x3ff));
            } else {
                unit(c);
            }
        }
    }
    out += '"';
}

} // namespace

// The layout of cache files; a cache of another layout is recreated.
// 2: symbol trees stored in two parts, the second read when used.
// 3: paths stored as their text.
// 4: a tree's first part holds only its path and hashes.
// 5: a module's syntax tree stored as one blob.
// 6: a tree's second part follows the pickle of its first.
// 7: a tree's symbols, keys and records written with its syntax tree in one blob.
constexpr int kFormat = 7;

// Written and compared on every start of every cache: the record of texts
// and numbers is made here, without the json package; a version that is
// not a plain text goes through json, as it is written and read back.
VersionRecord version_record() {
    nb::object version = seams::runtime_version();
    nb::str python_version(Py_GetVersion());
    long magic = PyImport_GetMagicNumber();
    nb::dict info;
    info["version"] = version;
    info["python_version"] = python_version;
    info["bytecode_magic"] = nb::int_(magic);
    info["format"] = nb::int_(kFormat);
    if (!PyUnicode_CheckExact(version.ptr())) {
        nb::str dumped = nb::borrow<nb::str>(json().attr(qn::name<"dumps">())(info));
        return {nb::borrow<nb::dict>(json().attr(qn::name<"loads">())(dumped)), dumped};
    }
    std::string text = "{\"version\": ";
    append_json_text(text, version);
    text += ", \"python_version\": ";
    append_json_text(text, python_version);
    text += ", \"bytecode_magic\": " + std::to_string(magic) + ", \"format\": " + std::to_string(kFormat) + "}";
    return {info, nb::str(text.c_str(), text.size())};
}

nb::str version_record_text() { return version_record().text; }

namespace {

bool record_matches(nb::handle info, const nb::dict &expected) {
    if (!PyDict_Check(info.ptr())) return false;
    for (auto [key, value] : expected) {
        PyObject *have = PyDict_GetItemWithError(info.ptr(), key.ptr()); // borrowed
        if (!have) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (!nb::handle(have).equal(value)) return false;
    }
    return true;
}

} // namespace

bool version_record_matches(nb::handle info) { return record_matches(info, version_record().info); }

// ---- Cacheable

nb::object current_source(nb::handle path) { return source_cache::instance().lookup(path); }

void update_path_hash(nb::handle self) {
    nb::setattr(self, qn::name<"path_hash">(), utils::hashing::md5_hex(nb::str(nb::handle(self.attr(qn::name<"path">())))));
}

// The digest of a text, remembered for the last text hashed: a module's
// tree lookup and its code lookup (or code store) hash the one text its
// load read. Kept by identity, so only for exact str and bytes (immutable).
namespace {
nb::object text_digest(nb::handle text) {
    static PyObject *last_text = nullptr;   // owned, kept to the end of the process
    static PyObject *last_digest = nullptr; // owned, kept to the end of the process
    if (last_text && text.ptr() == last_text) return nb::borrow(last_digest);
    nb::object digest = utils::hashing::md5_hex(text);
    if (PyUnicode_CheckExact(text.ptr()) || PyBytes_CheckExact(text.ptr())) {
        Py_XSETREF(last_text, Py_NewRef(text.ptr()));
        Py_XSETREF(last_digest, Py_NewRef(digest.ptr()));
    }
    return digest;
}
} // namespace

void update_content_hash(nb::handle self, nb::handle text) {
    nb::object source =
        text.is_valid() && !text.is_none() ? nb::borrow(text) : current_source(self.attr(qn::name<"path">()));
    nb::setattr(self, qn::name<"content_hash">(), text_digest(source));
}

namespace {
thread_local nb::handle t_initial_text; // borrowed from the live InitialText's caller
} // namespace

InitialText::InitialText(nb::handle text) : previous_(t_initial_text) { t_initial_text = text; }
InitialText::~InitialText() { t_initial_text = previous_; }
nb::handle InitialText::current() { return t_initial_text; }

void cacheable_post_init(nb::handle self, nb::handle text) {
    update_path_hash(self);
    update_content_hash(self, text);
}

bool outdated(nb::handle self) {
    nb::object now = utils::hashing::md5_hex(current_source(self.attr(qn::name<"path">())));
    return !now.equal(self.attr(qn::name<"content_hash">()));
}

nb::dict cacheable_getstate(nb::handle self) {
    load_tree(self);
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    return nb::borrow<nb::dict>(nb::steal(PyDict_Copy(d.ptr())));
}

void cacheable_setstate(nb::handle self, nb::handle state) {
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    PyDict_Clear(d.ptr());
    if (PyDict_Update(d.ptr(), state.ptr()) < 0) throw nb::python_error();
}

// ---- DiskCache

void disk_post_init(nb::handle self) {
    nb::object root = tarvine::consts::cache_root();
    nb::object digest = utils::hashing::md5_hex(nb::str(nb::handle(self.attr(qn::name<"project_root">()))));
    nb::setattr(self, qn::name<"cache_dir">(), root.attr(qn::name<"joinpath">())(digest, self.attr(qn::name<"name">())));
    nb::str name = cache_name(self);
    nb::object title = name.attr(qn::name<"capitalize">())();
    nb::str logger_name = nb::str("{}Cache").format(title);
    nb::setattr(self, qn::name<"cache_logger">(), log_manager::create(logger_name.c_str()));
    self.attr(qn::name<"refresh">())();
}

void refresh(nb::handle self) {
    if (!seams::cache_switch()) return;
    nb::object info_path = self.attr(qn::name<"cache_dir">()).attr(qn::name<"joinpath">())("info.json");
    nb::setattr(self, qn::name<"info_path">(), info_path);
    const auto &logger = logger_of(self);
    std::string why;
    if (!usable(self, why)) {
        // Someone else's folder is neither loaded nor deleted.
        logger.warning(nb::str(("Cache folder is not private, not using it: " + why).c_str()));
        return;
    }
    nb::object exc;
    try {
        std::optional<std::string> text = read_private_file(text_of(info_path));
        if (!text) {
            self.attr(qn::name<"recreate">())();
            return;
        }
        VersionRecord expected = version_record();
        // The record this run would write, to the byte: nothing to decode.
        if (std::string_view(*text) == std::string_view(expected.text.c_str())) {
            nb::setattr(self, qn::name<"info">(), expected.info);
            return;
        }
        nb::object info;
        try {
            nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()),
                                                                "strict"));
            if (!decoded.is_valid()) throw nb::python_error();
            info = json().attr(qn::name<"loads">())(decoded);
            if (!PyDict_Check(info.ptr())) qn::raise(PyExc_ValueError, "the version record is not an object");
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            log_failure(self, log_manager::ERROR, e, nb::str("Error during decoding cache info file"), exc);
            self.attr(qn::name<"recreate">())();
            return;
        }
        nb::setattr(self, qn::name<"info">(), info);
        if (!record_matches(info, expected.info)) {
            logger.info(nb::str("Incompatible cache. Deleting."));
            self.attr(qn::name<"recreate">())();
        }
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        // A folder that cannot be read or made: this run goes without it.
        log_failure(self, log_manager::WARNING, e, nb::str("Couldn't prepare cache {}").format(cache_name(self)),
                    exc);
    }
}

void recreate(nb::handle self) {
    forget_checked(self);
    std::string dir = cache_dir_text(self);
    remove_folder(dir);
    make_private_dirs(dir);
    self.attr(qn::name<"on_reset">())();
    VersionRecord record = version_record();
    nb::setattr(self, qn::name<"info">(), record.info);
    nb::object info_path = self.attr(qn::name<"cache_dir">()).attr(qn::name<"joinpath">())("info.json");
    nb::setattr(self, qn::name<"info_path">(), info_path);
    write_atomic(text_of(info_path), record.text.c_str());
}

namespace {
nb::bytes pickled(nb::handle item) {
    nb::object buffer = qn::kept_module("io").attr(qn::name<"BytesIO">())();
    nb::object pickler = pickler_module().attr(qn::name<"Pickler">())(buffer, kHighestProtocol);
    nb::setattr(pickler, qn::name<"dispatch_table">(), g_trees.table);
    pickler.attr(qn::name<"dump">())(item);
    return nb::borrow<nb::bytes>(buffer.attr(qn::name<"getvalue">())());
}
} // namespace

// The pickle of `item`, followed by the second part of the tree it holds,
// if any.
nb::bytes serialize(nb::handle item) {
    prepare_trees();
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
    return nb::steal<nb::bytes>(out);
}

nb::handle part_scratch() { return t_part ? nb::handle(t_part->scratch) : nb::handle(); }
nb::handle part_tree() { return t_part ? t_part->tree : nb::handle(); }

void set_state_forms(StateForms forms) { g_forms = forms; }

void set_pickle_dispatch(nb::handle table) {
    add_path_reducer(table);
    g_dispatch = table.inc_ref();
}

void init_paths(nb::module_ &m) {
    nb::object rebuild = nb::steal(PyCFunction_NewEx(&g_rebuild_path_def, nullptr, nb::str(m.attr("__name__")).ptr()));
    if (!rebuild.is_valid()) throw nb::python_error();
    m.attr(qn::name<"rebuild_path">()) = rebuild;
    g_rebuild_path = rebuild;
}

nb::object deserialize(nb::handle data) {
    prepare_trees();
    return pickler_module().attr(qn::name<"loads">())(data);
}

void store(nb::handle self, nb::handle item) {
    if (!seams::cache_switch()) return;
    nb::object exc;
    nb::object path = item.attr(qn::name<"path">());
    try {
        nb::object from_cache = item.attr(qn::name<"from_cache">());
        if (PyObject_IsTrue(from_cache.ptr()) == 1 && !outdated(item)) return;
        std::string why, dir = cache_dir_text(self);
        if (!usable_checked(self, dir, why)) return;
        nb::object data;
        {
            qn::GcPause paused;
            data = self.attr(qn::name<"serialize">())(item);
        }
        if (!PyBytes_Check(data.ptr())) qn::raise(PyExc_TypeError, "serialize must return bytes");
        std::string file = dir + "/" + nb::cast<std::string>(nb::str(item.attr(qn::name<"path_hash">()))) + ".pkl";
        write_atomic(file, std::string_view(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr())));
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        // A full disk, a folder removed by another run, a tree too deep to
        // pickle: the object is simply not cached.
        log_failure(self, log_manager::WARNING, e, nb::str("Couldn't save for {}").format(cache_name(self)), exc);
        return;
    }
    if (runtime_config::log_debug())
        logger_of(self).debug(nb::str("Saved for file \"{}\"").format(path_of(path)));
}

// What a lookup reads of a cache file first: a code record or a tree's first
// part, whole for most files.
constexpr size_t kFirstRead = 16384;

nb::object core_lookup(nb::handle self, nb::handle path, nb::handle text) {
    nb::object key = utils::hashing::md5_hex(nb::str(path));
    if (!seams::cache_switch()) return nb::none();
    const auto &logger = logger_of(self);
    nb::object exc;
    try {
        std::string why, dir = cache_dir_text(self);
        if (!usable_checked(self, dir, why)) return nb::none();
        std::string file = dir + "/" + nb::cast<std::string>(key) + ".pkl";
        // The start of the file holds all of most records, or a tree's first
        // part. A record whose first frame goes on past it is read whole at
        // once; one whose start still does not load (a large value written
        // outside the frames), whole after that.
        size_t size = 0;
        std::optional<nb::bytes> bytes = read_private_bytes(file, kFirstRead, &size);
        if (!bytes) return nb::none();
        size_t head = framed_pickle_length(*bytes);
        if (static_cast<size_t>(PyBytes_GET_SIZE(bytes->ptr())) < size && (head == 0 || head > kFirstRead)) {
            bytes = read_private_bytes(file, SIZE_MAX, &size);
            if (!bytes) return nb::none();
            head = framed_pickle_length(*bytes);
        }
        nb::object obj;
        {
            qn::GcPause paused;
            qn::SetForScope<PyObject *> looking(t_lookup_path, path.ptr());
            Reading reading{file, size, head};
            qn::SetForScope<const Reading *> in(t_reading, &reading);
            try {
                obj = self.attr(qn::name<"deserialize">())(*bytes);
            } catch (nb::python_error &e) {
                if (!qn::is_exception(e) || static_cast<size_t>(PyBytes_GET_SIZE(bytes->ptr())) >= size) throw;
                bytes = read_private_bytes(file, SIZE_MAX, &size);
                if (!bytes) return nb::none();
                reading.size = size;
                reading.head = framed_pickle_length(*bytes);
                obj = self.attr(qn::name<"deserialize">())(*bytes);
            }
        }
        // A foreign object, or one stored for another path, is not ours to use.
        if (g_cacheable && !nb::isinstance(obj, g_cacheable))
            qn::raise(PyExc_TypeError, "the cache file holds no cached object");
        nb::object stored_path = attr_or_empty(obj, "path");
        if (!stored_path.is_valid() ||
            (!stored_path.is(path) && !nb::str(nb::handle(stored_path)).equal(nb::str(path))))
            qn::raise(PyExc_ValueError, "the cache file was stored for another path");
        bool stale = text.is_valid() && !text.is_none()
                         ? !text_digest(text).equal(obj.attr(qn::name<"content_hash">()))
                         : outdated(obj);
        if (stale) {
            if (runtime_config::log_debug())
                logger.debug(nb::str("Stale cache {}, not loading")
                                 .format(path_of(self.attr("cache_dir").attr("joinpath")(nb::str(key) + nb::str(".pkl")))));
            return nb::none();
        }
        nb::setattr(obj, qn::name<"from_cache">(), nb::handle(Py_True));
        if (!runtime_config::test_type().is_none()) seams::record_cache_load(self.attr(qn::name<"name">()), path);
        if (runtime_config::log_debug()) logger.debug(nb::str("Loaded for file {}").format(path_of(path)));
        return obj;
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        log_failure(self, log_manager::WARNING, e, nb::str("Couldn't load {}").format(cache_name(self)), exc);
        nb::object test_type = runtime_config::test_type();
        if (!test_type.is_none() && nb::str(test_type.attr(qn::name<"value">())).equal(nb::str("unit"))) qn::rethrow(exc);
        return nb::none();
    }
}

void set_cacheable_type(nb::handle type) { g_cacheable = type; }

} // namespace quillon::tarvine::cache
