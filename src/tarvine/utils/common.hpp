// quillon.tarvine.utils.common: pauses, process exit, path and name tests,
// scoped stream swaps and small shared helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon::tarvine::utils::common {

namespace nb = nanobind;

// The runtime's sleep: time.sleep as it is now.
void pause(nb::handle seconds);

// What a code file name is, as bits; computed once per file name object.
enum PathKind : uint8_t {
    kRuntimePath = 1,   // under the runtime's installed package folder
    kPydevPath = 2,     // a component is exactly "pydev" or "pydevd"
    kImportlibFile = 4, // the frozen import machinery
    kRunpyFile = 8,     // the module runner (runpy.py or <frozen runpy>)
};
uint8_t path_kind(PyObject *filename);

bool is_runtime_path(nb::handle path);
bool is_pydev_path(nb::handle path);

// The context managers of the stream swaps, as Python objects.
nb::object redirect_stderr(bool use_proxy = true);
// The block in which warnings.warn drops the calling thread's warnings.
nb::object suppress_warnings();

// Loads the source file `path` as a module named `dotted_name` (None: from
// its path below `root`) and runs it; returns the module.
nb::object load_module_from_file(nb::handle path, nb::handle root, nb::handle dotted_name);

// Ends the process with `code` through os._exit (looked up now), after the
// exit log line and after flushing streams and log handlers.
[[noreturn]] void exit_process(nb::handle code);
// Logs and shows the fatal-exit message, then exit_process(1).
[[noreturn]] void fatal_exit();

// The dotted name of the module file `path` below `root`.
nb::str module_name_of(nb::handle path, nb::handle root);
// "True" or "False"; anything else raises RuntimeError.
bool parse_bool(nb::handle text);
bool is_function(nb::handle obj);
bool is_method(nb::handle obj);
bool is_dunder(const std::string &name);
// inspect.getattr_static finds `name` on `obj`.
bool has_static_attr(nb::handle obj, nb::handle name);
// The runtime package's folder, as a pathlib.Path.
nb::object package_dir();
// Makes `cls.__dict__` match `ns`: sets every name of `ns` and, with
// `delete_missing`, deletes the names `ns` lacks. A failing name does not
// stop the rest; the first error is raised at the end.
void sync_class_dict(nb::handle cls, nb::handle ns, bool delete_missing);
// `content` is the text of a version-4 UUID.
bool is_uuid4(nb::handle content);
// The architecture the extension was built for ("x64", "arm64", ...).
const char *build_architecture();

// The `with Stopwatch():` timer; `val` is unset until the block ends.
struct Stopwatch {
    double launch = 0;
    std::optional<double> val;
};
// time.perf_counter's clock, in seconds.
double perf_counter();

// The face's bindings of the stream swaps (common_streams.cpp).
void bind_streams(nb::module_ &m);

} // namespace quillon::tarvine::utils::common

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
