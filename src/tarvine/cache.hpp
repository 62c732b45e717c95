// quillon.tarvine.cache: the per-project on-disk cache of objects derived
// from user source files (pickled symbol trees, marshalled module code).
//
// The cache is only an optimisation: every failure of a read or a write is
// a miss with a log record, never an error of the user's import. Folders are
// private to the user (0700), files too (0600) and written atomically; a
// folder or file another user could have written is never loaded, because
// what is loaded here ends up running as the user's code.
//
// Cacheable, DiskCache and NullCache are Python records (the symbol model
// subclasses them); their operations are the functions below, over `self`.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

#include "qn/record.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::tarvine::cache {

namespace nb = nanobind;

// ---- files and folders

// Whether `dir` may hold cache files: absent, or a real folder (no symlink)
// owned by this user that no one else can write. `why` says what is wrong.
bool folder_is_private(const std::string &dir, std::string &why);

// Creates `dir` and its missing parents, each new folder 0700.
void make_private_dirs(const std::string &dir);

// The bytes of a cache file; none when it does not exist. Raises OSError
// (PermissionError) for a file that is not a regular file of this user, or
// that others can write.
std::optional<std::string> read_private_file(const std::string &path);
// The same, as a bytes object: its first `limit` bytes at most, and the
// file's whole size in `size` when given.
std::optional<nb::bytes> read_private_bytes(const std::string &path, size_t limit = SIZE_MAX, size_t *size = nullptr);

// Writes `bytes` to `path` through a temporary file (0600) in the same
// folder and a rename, so readers see the old file or the new one, never a
// part. Raises OSError; the temporary file is removed on every failure.
void write_atomic(const std::string &path, std::string_view bytes);

// Moves `dir` aside under a fresh name and deletes it: another process that
// recreates the same folder at the same moment never loses its new folder.
void remove_folder(const std::string &dir);

// ---- the version record

// The version record for this runtime and this interpreter: the record as
// json.loads gives it back, and its text as json.dumps writes it.
struct VersionRecord {
    nb::dict info;
    nb::str text;
};
VersionRecord version_record();
// The text of the version record for this runtime and this interpreter.
nb::str version_record_text();
// Whether a decoded record is the one this runtime and interpreter write.
bool version_record_matches(nb::handle info);

// ---- Cacheable

// Post-initialisation: the path hash, then the content hash, from `text`
// when given (the very text parsed or compiled), else from the source cache.
void cacheable_post_init(nb::handle self, nb::handle text = nb::handle());

// While one is alive, Cacheable records made on this thread take their
// content hash from `text` (the text the caller already holds) instead of
// reading the file again. `text` is borrowed and must outlive the guard.
class InitialText {
  public:
    explicit InitialText(nb::handle text);
    ~InitialText();
    InitialText(const InitialText &) = delete;
    InitialText &operator=(const InitialText &) = delete;
    // The text the innermost live guard holds, or an invalid handle.
    static nb::handle current();

  private:
    nb::handle previous_;
};
void update_path_hash(nb::handle self);
void update_content_hash(nb::handle self, nb::handle text = nb::handle());
bool outdated(nb::handle self);
nb::dict cacheable_getstate(nb::handle self);
void cacheable_setstate(nb::handle self, nb::handle state);

// The source text of `path` as the source cache holds it now.
nb::object current_source(nb::handle path);

// ---- DiskCache

// A DiskCache's fields (its subclasses' too): the project and the cache's
// name it is made with, then its folder, version file and record, and the
// logger its post-init makes. Unset members read as missing attributes.
struct DiskCacheKernel : qn::record::Kernel {
    nb::object project_root, name, cache_dir, info_path, info, cache_logger;
    QN_KERNEL_MEMBERS(qn::record::Kernel, project_root, name, cache_dir, info_path, info, cache_logger)
};
// The kernel of a DiskCache; TypeError for anything else.
DiskCacheKernel &disk_kernel(nb::handle self);

void disk_post_init(nb::handle self);
void refresh(nb::handle self);
void recreate(nb::handle self);
nb::bytes serialize(nb::handle item);
nb::object deserialize(nb::handle data);
void store(nb::handle self, nb::handle item);
// Writes `item` even when it came from the cache and its file is unchanged:
// the item itself changed since (a package's tree that gained a module).
void store_changed(nb::handle self, nb::handle item);
// With `text`, the entry is checked against that text of the file (the one
// the caller goes on to use) instead of a fresh read.
nb::object core_lookup(nb::handle self, nb::handle path, nb::handle text = nb::handle());
// Whether `tree` is a looked-up symbol tree whose body still waits in its
// cache file (reading most of its fields reads the file).
bool tree_waiting(nb::handle tree);

// Reducers the caches pickle with besides copyreg's (a dispatch table):
// how syntax trees are written so that they load back quickly. Made by
// `make` when the first cache file is written: a run that only reads its
// caches never needs them.
void set_pickle_dispatch(nb::dict (*make)());

// A symbol tree's state in one walk of its own, which the symbol model
// writes and reads: the values it does not hold itself it leaves to the
// part's pickler, as a list written after it, and gives back by place.
class StateForm {
  public:
    virtual ~StateForm() = default;
    // Writes `state` (the tree's __getstate__); false when the form cannot
    // hold it (then the tree keeps the pickler's form).
    virtual bool write(nb::handle tree, nb::handle state) = 0;
    virtual nb::bytes blob() const = 0;
    // The values left to the pickler, in order.
    virtual nb::list left() const = 0;
    // Whether the walk wrote `obj` itself (an object the pickler meeting it
    // too would make twice).
    virtual bool holds(PyObject *obj) const = 0;
};
struct StateForms {
    std::unique_ptr<StateForm> (*make)();
    // The state dict again, from the blob and the values left to the pickler.
    nb::object (*load)(nb::handle tree, nb::handle blob, nb::handle left);
    // The source lines a tree's node record holds, or None.
    nb::object (*lines)(nb::handle tree);
};
void set_state_forms(StateForms forms);

// While a symbol tree's second part is pickled or unpickled on this thread:
// a dict the reducers and constructors of that one part keep what they
// share in (a syntax tree's nodes by position), dropped with the part; and
// the tree whose part is written (invalid while one is read). Both are
// invalid handles outside a part.
nb::handle part_scratch();
nb::handle part_tree();

// What a cache file names by `module` and `name` (texts), when it is one of
// the functions, constants and classes the caches write; anything else is
// an UnpicklingError, so that a file naming it is damaged.
nb::object stored_global(nb::handle module, nb::handle name);

// Binds the function that cache files rebuild their paths with (the module init).
void init_paths(nb::module_ &m);

// The base record every cached object derives from (set by the module init).
void set_cacheable_type(nb::handle type);

} // namespace quillon::tarvine::cache
