// DiskCache: a project's cache folder, and the store and lookup of its files.
#include "tarvine/cache_internal.hpp"

#include "qn/paths.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/utils/hashing.hpp"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace quillon::tarvine::cache {

namespace {

namespace log_manager = tarvine::log_manager;
using tarvine::sanitizing::path_of;

std::string text_of(nb::handle path) { return nb::cast<std::string>(nb::str(qn::fs_path(path))); }

nb::object attr_or_empty(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// A member the post-init sets, read as its attribute would be: missing
// until set.
nb::handle set_member(nb::handle self, const nb::object &member, const char *name) {
    if (!member.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name, name);
        throw nb::python_error();
    }
    return member;
}

nb::handle cache_dir_of(nb::handle self) { return set_member(self, disk_kernel(self).cache_dir, "cache_dir"); }

const log_manager::ModuleLogger &logger_of(nb::handle self) {
    return nb::cast<const log_manager::ModuleLogger &>(set_member(self, disk_kernel(self).cache_logger, "cache_logger"));
}

// Logs `message` with the traceback of `e` attached; leaves the exception
// in `exc` for a caller that raises it again.
void log_failure(nb::handle self, int level, nb::python_error &e, nb::handle message, nb::object &exc) {
    exc = qn::take_exception(e);
    qn::HandlingScope handling(exc);
    logger_of(self).log(level, message, {.exc_info = true}, log_manager::Method::WithFlags);
}

nb::str cache_name(nb::handle self) { return nb::str(set_member(self, disk_kernel(self).name, "name")); }

std::string cache_dir_text(nb::handle self) { return text_of(cache_dir_of(self)); }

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

} // namespace

// ---- DiskCache

DiskCacheKernel &disk_kernel(nb::handle self) { return qn::record::kernel_of<DiskCacheKernel>(self, "DiskCache"); }

void disk_post_init(nb::handle self) {
    DiskCacheKernel &k = disk_kernel(self);
    nb::object root = tarvine::consts::cache_root();
    nb::object digest = utils::hashing::md5_hex(nb::str(set_member(self, k.project_root, "project_root")));
    k.cache_dir = root.attr(qn::name<"joinpath">())(digest, set_member(self, k.name, "name"));
    nb::str name = cache_name(self);
    nb::object title = name.attr(qn::name<"capitalize">())();
    nb::str logger_name = nb::str("{}Cache").format(title);
    k.cache_logger = log_manager::create(logger_name.c_str());
    self.attr(qn::name<"refresh">())();
}

void refresh(nb::handle self) {
    if (!seams::cache_switch()) return;
    nb::object info_path = cache_dir_of(self).attr(qn::name<"joinpath">())("info.json");
    disk_kernel(self).info_path = info_path;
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
            disk_kernel(self).info = expected.info;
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
        disk_kernel(self).info = info;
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
    DiskCacheKernel &k = disk_kernel(self);
    k.info = record.info;
    nb::object info_path = cache_dir_of(self).attr(qn::name<"joinpath">())("info.json");
    k.info_path = info_path;
    write_atomic(text_of(info_path), record.text.c_str());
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
        if (cacheable_type() && !nb::isinstance(obj, cacheable_type()))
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
                                 .format(path_of(cache_dir_of(self).attr(qn::name<"joinpath">())(nb::str(key) + nb::str(".pkl")))));
            return nb::none();
        }
        nb::setattr(obj, qn::name<"from_cache">(), nb::handle(Py_True));
        if (!runtime_config::test_type().is_none()) seams::record_cache_load(set_member(self, disk_kernel(self).name, "name"), path);
        if (runtime_config::log_debug()) logger.debug(nb::str("Loaded for file {}").format(path_of(path)));
        return obj;
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        lookup_failed(self, e);
        return nb::none();
    }
}

} // namespace quillon::tarvine::cache
