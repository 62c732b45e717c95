// quillon.tarvine.utils.path: reading sources as the import system does.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>

namespace quillon::tarvine::utils::path {

namespace nb = nanobind;

// The text of the source file at `path`: encoding from a BOM or coding
// declaration, universal newlines.
nb::object read_source(nb::handle path);

// The same, or none when no file can be found at `path` (as os.path.exists
// answers); a file that is there but cannot be read raises OSError.
std::optional<nb::object> read_source_if_exists(nb::handle path);

// Whether a file is at `path`, as pathlib's Path.exists answers. The stat
// keeps the interpreter: it takes microseconds, less than handing the
// interpreter to a busy thread and waiting to get it back.
bool exists(nb::handle path);

// The working folder, as os.getcwd answers, read without letting go of the
// interpreter for the same reason.
nb::object working_folder();

// Reads from `fd` until `size` bytes are read or the file ends; the count
// read, and in `error` the errno that stopped it (0 when it did not fail).
// A small read keeps the interpreter: a file in the page cache is read in
// microseconds, less than handing the interpreter to another thread and
// waiting to get it back.
size_t read_up_to(int fd, char *into, size_t size, int &error);

// `data` (bytes) decoded as the import system decodes a source file.
nb::object decode_source(nb::handle data);

} // namespace quillon::tarvine::utils::path
