// What the cache's own files share (the disk cache in cache.cpp, the
// others in cache_<what>.cpp); no other module uses it.
#pragma once

#include "tarvine/cache.hpp"

#include "qn/module.hpp"

#include <cstddef>
#include <string>

namespace quillon::tarvine::cache {

// ---- cache_version.cpp

// Whether the decoded record `info` holds every entry of `expected`.
bool record_matches(nb::handle info, const nb::dict &expected);

inline nb::object json() { return qn::import("json"); }

// ---- cache_cacheable.cpp

// The digest of a text, as a Cacheable's content hash holds it.
nb::object text_digest(nb::handle text);

// The Cacheable class (set_cacheable_type); invalid before it is given.
nb::handle cacheable_type();

// ---- cache_names.cpp

// The interpreter's pickler and unpickler, which the pickle module only
// re-exports; its own module body (the pure-Python fallbacks) is not needed
// to read a cache. Protocol -1 is the highest.
inline nb::object pickler_module() { return qn::kept_module("_pickle"); }
constexpr int kHighestProtocol = -1;

// The unpickler of cache files, over `stream`: it resolves only what the
// caches write (stored_global), and anything else is an UnpicklingError.
nb::object stored_unpickler(nb::handle stream);
// The object the pickle `data` holds, read by that unpickler.
nb::object unpickled(nb::handle data);

// ---- cache_paths.cpp

// The reducers set_pickle_dispatch's function makes (on the first call);
// invalid before it is given.
nb::handle pickle_dispatch();

// Gives paths in `table` the reducer that stores them as their text.
void add_path_reducer(nb::handle table);

// The path the lookup on this thread was asked for (borrowed from its
// caller), which a stored path of the same text comes back as; null outside.
extern thread_local PyObject *t_lookup_path;

// ---- cache.cpp

// A cached tree's second part failed to load (`e`) after `cache` looked it
// up: the warning of a failed lookup, and `e` raised again in the unit test
// mode.
void part_failed(nb::handle cache, nb::python_error &e);
// Writes `item` to its file in `cache` (or None: nothing) again, as a store
// of a new object does.
void store_again(nb::handle cache, nb::handle item);

// ---- cache_stored_tree.cpp

// Makes the class of trees not loaded yet and the table the caches pickle
// with; once.
void prepare_trees();

// Fills a tree that is not loaded yet; nothing for any other object.
void load_tree(nb::handle tree);

// After a store wrote `item` to `file` as the last serialize on this thread
// made it: a tree whose second part follows its first in the file leaves
// that part to the file, read back when first used as on a tree looked up
// (`cache` is the one it was stored by). False for anything else.
bool rest_in_file(nb::handle item, const std::string &file, nb::handle cache);

// The length of the pickle `data` (bytes) starts with when it is one frame,
// as the pickler writes a small object; 0 otherwise.
size_t framed_pickle_length(nb::handle data);

// The cache file a lookup is reading: its path, its size, the length of
// the pickle it starts with (0 when that is not one framed pickle), and the
// cache looking it up (invalid when a tree reads its file again).
struct Reading {
    const std::string &file;
    size_t size;
    size_t head;
    nb::handle cache;
};
// The file the lookup on this thread reads while it unpickles; null outside.
extern thread_local const Reading *t_reading;

} // namespace quillon::tarvine::cache
