// quillon.tarvine.source_cache: the current text of a source file. Texts the
// IDE sent win over the file on disk; every other text is read from disk on
// each lookup.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::source_cache {

namespace nb = nanobind;

struct SourceCache {
    // Absolute path (unresolved) -> text, as stored. Only grows.
    nb::dict source_cache;
    // Absolute path -> the text a reload of it acts on, while that reload
    // runs: every read of the file in it gives the one text found settled.
    nb::dict pinned;

    void store(nb::handle path, nb::handle data);
    // "" when `path` does not exist; else the stored text; else the file read now.
    nb::object lookup(nb::handle path) const;
    // Pins `text` for `path` until unpin(path).
    void pin(nb::handle path, nb::handle text);
    void unpin(nb::handle path);
};

// The process-wide instance.
SourceCache &instance();

} // namespace quillon::tarvine::source_cache
