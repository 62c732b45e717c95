// quillon.tarvine.utils.common: pauses, process exit, path and name tests,
// scoped stream swaps and small shared helpers.
#pragma once

#include <nanobind/nanobind.h>
#include <cstdint>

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

// Loads the source file `path` as a module named `dotted_name` (None: from
// its path below `root`) and runs it; returns the module.
nb::object load_module_from_file(nb::handle path, nb::handle root, nb::handle dotted_name);

// Ends the process with `code` through os._exit (looked up now), after the
// exit log line and after flushing streams and log handlers.
[[noreturn]] void exit_process(nb::handle code);

} // namespace quillon::tarvine::utils::common

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
