#include "tarvine/cache_stored_tree.hpp"

#include "module_names.hpp"
#include "qn/compat/attributes.hpp"
#include "qn/paths.hpp"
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
nb::dict (*g_make_dispatch)() = nullptr; // makes g_dispatch on its first use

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

std::string text_of(nb::handle path) { return nb::cast<std::string>(nb::str(qn::fs_path(path))); }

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

// ---- what a cache file may name
//
// Unpickling a file makes and calls whatever the file names, so a file that
// names anything else (`os.system`, a user's class) is damaged: it is a miss
// and is written again. What the caches write names only these: the
// functions the stored forms are rebuilt by, the keys and traces, a few
// builtin containers and constants, and the classes of the families below.

struct Named {
    const char *module, *name;
};
const Named kNamed[] = {
    {modules::tarvine_cache, "load_lazily"},
    {modules::tarvine_cache, "rebuild_path"},
    {modules::tarvine_code_model_symbol_model, "rebuild_node"},
    {modules::tarvine_code_model_symbol_model, "load_blob"},
    {modules::tarvine_code_model_symbol_model, "node_at"},
    {modules::fast_code_model_symbol_keys, "SymbolKey"},
    {modules::fast_code_model_symbol_keys, "SymbolTrace"},
    {"collections", "defaultdict"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "dict"},
    {"builtins", "list"},
    {"builtins", "tuple"},
    {"builtins", "bytes"},
    {"builtins", "bytearray"},
    {"builtins", "str"},
    {"builtins", "int"},
    {"builtins", "float"},
    {"builtins", "complex"},
    {"builtins", "bool"},
    {"builtins", "NotImplemented"},
    {"builtins", "Ellipsis"},
};

// The classes of `module` that derive from `base` of `base_module`.
struct Family {
    const char *module, *base_module, *base;
};
const Family kFamilies[] = {
    {"ast", "ast", "AST"},
    {"_ast", "ast", "AST"},
    {"pathlib", "pathlib", "PurePath"},
    {modules::tarvine_cache, modules::tarvine_cache, "Cacheable"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_cache, "Cacheable"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_code_model_symbol_model, "Symbol"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_code_model_symbol_model, "NodeInfo"},
    {modules::tarvine_options, modules::tarvine_options, "Option"},
    {modules::tarvine_options, modules::tarvine_options, "NodeOptions"},
};

bool is_text(nb::handle text, const char *ascii) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// pathlib as the runtime has it; every other module as the interpreter has it.
nb::object module_named(const char *name) {
    return std::strcmp(name, "pathlib") == 0 ? nb::object(qn::kept_module(name)) : nb::object(qn::import(name));
}

// find_class of the caches' unpickler (a method: `self` is the unpickler).
nb::object find_stored_class(nb::handle, nb::handle module, nb::handle name) { return stored_global(module, name); }

nb::handle g_unpickler; // the unpickler class, held by this module

nb::handle unpickler_type() {
    if (g_unpickler.is_valid()) return g_unpickler;
    nb::module_ module = qn::import(modules::tarvine_cache);
    nb::dict ns;
    ns["__module__"] = nb::str(modules::tarvine_cache);
    ns["__qualname__"] = nb::str("StoredUnpickler");
    ns["__slots__"] = nb::tuple();
    ns["find_class"] = nb::cpp_function(&find_stored_class, nb::is_method(), nb::arg("module"), nb::arg("name"));
    nb::object base = pickler_module().attr(qn::name<"Unpickler">());
    nb::object made = qn::builtin("type")("StoredUnpickler", nb::make_tuple(base), ns);
    if (!g_unpickler.is_valid()) g_unpickler = qn::keep(module, made);
    return g_unpickler;
}

// ---- paths in cache files
//
// A cache file names its source file by the path's text. Loaded by a lookup,
// the entry's path is the very path object looked up when the texts agree,
// so loading an entry makes no path object (pathlib builds them in Python).

thread_local PyObject *t_lookup_path = nullptr; // borrowed from the lookup's caller

// rebuild_path(text): the path with that text, as a lookup left it.
PyObject *rebuild_path_impl(PyObject *, PyObject *text) {
    if (!PyUnicode_Check(text)) {
        PyErr_SetString(PyExc_TypeError, "rebuild_path takes the text of a path");
        return nullptr;
    }
    PyObject *type = qn::posix_path_type().ptr();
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

} // namespace

nb::handle pickle_dispatch() {
    if (!g_dispatch.is_valid() && g_make_dispatch) {
        nb::dict table = g_make_dispatch();
        add_path_reducer(table);
        // Another thread may have made it meanwhile: the first one made stays.
        if (!g_dispatch.is_valid()) g_dispatch = table.release();
    }
    return g_dispatch;
}

void add_path_reducer(nb::handle table) {
    if (!g_rebuild_path.is_valid()) return;
    static PyObject *reducer = PyCFunction_NewEx(&g_reduce_path_def, nullptr, nullptr); // kept for the process
    if (!reducer) throw nb::python_error();
    if (PyDict_SetItem(table.ptr(), qn::posix_path_type().ptr(), reducer) < 0) throw nb::python_error();
}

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

void set_pickle_dispatch(nb::dict (*make)()) { g_make_dispatch = make; }

namespace {

// What the rule below allows, or an invalid object.
nb::object resolve_stored(nb::handle module, nb::handle name) {
    for (const Named &named : kNamed) {
        if (!is_text(module, named.module) || !is_text(name, named.name)) continue;
        return module_named(named.module).attr(name);
    }
    for (const Family &family : kFamilies) {
        if (!is_text(module, family.module)) continue;
        nb::object found = qn::compat::optional_attr(module_named(family.module), name);
        nb::object base = module_named(family.base_module).attr(family.base);
        if (found.is_valid() && PyType_Check(found.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(found.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr())))
            return found;
    }
    return nb::object();
}

// What each (module, name) a cache file named resolved to, so that a later
// file naming it again finds it by one look-up: resolving goes through the
// import statement's function, which the runtime's loader hooks. Held by
// this module; only what the rule allowed goes in.
nb::handle g_resolved;

} // namespace

nb::object stored_global(nb::handle module, nb::handle name) {
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
        if (!g_resolved.is_valid()) g_resolved = qn::keep(qn::import(modules::tarvine_cache), nb::dict());
        nb::object key = nb::steal(PyTuple_Pack(2, module.ptr(), name.ptr())); // new reference
        if (!key.is_valid()) throw nb::python_error();
        PyObject *known = PyDict_GetItemWithError(g_resolved.ptr(), key.ptr()); // borrowed
        if (known) return nb::borrow(known);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object found = resolve_stored(module, name);
        if (found.is_valid()) {
            if (PyDict_SetItem(g_resolved.ptr(), key.ptr(), found.ptr()) < 0) throw nb::python_error();
            return found;
        }
    }
    qn::raise(pickler_module().attr(qn::name<"UnpicklingError">()), "a cache file may not name {!r} of {!r}", name,
              module);
}

nb::object stored_unpickler(nb::handle stream) { return unpickler_type()(stream); }

nb::object unpickled(nb::handle data) {
    nb::object stream = qn::kept_module("io").attr(qn::name<"BytesIO">())(data);
    return stored_unpickler(stream).attr(qn::name<"load">())();
}

void init_paths(nb::module_ &m) {
    nb::object rebuild = nb::steal(PyCFunction_NewEx(&g_rebuild_path_def, nullptr, nb::str(m.attr("__name__")).ptr()));
    if (!rebuild.is_valid()) throw nb::python_error();
    m.attr(qn::name<"rebuild_path">()) = rebuild;
    g_rebuild_path = rebuild;
}

nb::object deserialize(nb::handle data) {
    prepare_trees();
    return unpickled(data);
}

namespace {

// Writes `item` to its file; `always` also when it came from the cache and
// is still current; `rest`: its body then waits in the file. A failure is a warning.
void write_entry(nb::handle self, nb::handle item, bool always, bool rest) {
    if (!seams::cache_switch()) return;
    nb::object exc;
    nb::object path = item.attr(qn::name<"path">());
    try {
        nb::object from_cache = item.attr(qn::name<"from_cache">());
        if (!always && PyObject_IsTrue(from_cache.ptr()) == 1 && !outdated(item)) return;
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
        // The tree's body is on disk now: a run that never changes the
        // file keeps no copy of it in memory, as after a lookup. (A tree
        // written again as it is loaded stays loaded.)
        if (rest) rest_in_file(item, file, self);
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

// A failed lookup's warning, and the error raised again in the unit test mode.
void lookup_failed(nb::handle self, nb::python_error &e) {
    nb::object exc;
    log_failure(self, log_manager::WARNING, e, nb::str("Couldn't load {}").format(cache_name(self)), exc);
    nb::object test_type = runtime_config::test_type();
    if (!test_type.is_none() && nb::str(test_type.attr(qn::name<"value">())).equal(nb::str("unit"))) qn::rethrow(exc);
}

} // namespace

void store(nb::handle self, nb::handle item) { write_entry(self, item, false, true); }

void store_changed(nb::handle self, nb::handle item) { write_entry(self, item, true, true); }

void store_again(nb::handle cache, nb::handle item) {
    if (!cache.is_none()) write_entry(cache, item, true, false);
}

void part_failed(nb::handle cache, nb::python_error &e) { lookup_failed(cache, e); }

// What a lookup reads of a cache file first: a code record or a tree's first
// part, whole for most files.
constexpr size_t kFirstRead = 16384;

namespace {
// The cache key of a path, remembered for the last path asked about: a
// module's tree lookup and its code lookup name the one path object. Kept
// by identity, so only for exact str and PosixPath (immutable).
nb::object path_key(nb::handle path) {
    static PyObject *last_path = nullptr; // owned, kept to the end of the process
    static PyObject *last_key = nullptr;  // owned, kept to the end of the process
    if (last_path && path.ptr() == last_path) return nb::borrow(last_key);
    nb::object key = utils::hashing::md5_hex(nb::str(path));
    if (PyUnicode_CheckExact(path.ptr()) || Py_TYPE(path.ptr()) == reinterpret_cast<PyTypeObject *>(qn::posix_path_type().ptr())) {
        Py_XSETREF(last_path, Py_NewRef(path.ptr()));
        Py_XSETREF(last_key, Py_NewRef(key.ptr()));
    }
    return key;
}
} // namespace

nb::object core_lookup(nb::handle self, nb::handle path, nb::handle text) {
    nb::object key = path_key(path);
    if (!seams::cache_switch()) return nb::none();
    const auto &logger = logger_of(self);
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
            Reading reading{file, size, head, self};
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
        lookup_failed(self, e);
        return nb::none();
    }
}

void set_cacheable_type(nb::handle type) { g_cacheable = type; }

} // namespace quillon::tarvine::cache
