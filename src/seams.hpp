// Every name the runtime looks up in the interpreter at the moment of use.
//
// Outside this header, C++ calls C++: one module reaches another through its
// header. A name is read here, on each use, only when something outside our
// C++ must be able to change what runs; each entry says who replaces it.
// Calls across the two extensions (which share no C++ link) are listed here
// too.
#pragma once

#include "qn/pyattr.hpp"

namespace quillon::seams {

namespace nb = nanobind;

// time.sleep: tests replace it to fast-forward waits; also keeps Ctrl-C
// reaching a sleeping runtime thread.
inline void sleep(double seconds) { qn::call_at_use("time", "sleep", seconds); }

// quillon.tarvine.cli.App: tests replace the application class.
inline nb::object cli_app() { return qn::attr_at_use("quillon.tarvine.cli", "App"); }

// The test harness object: test runs and tests replace it.
inline nb::object test_harness() { return qn::attr_at_use("quillon.tarvine.test_harness", "test_harness"); }

// The outside environment-settings object (quillon.lib.environ.env), which
// the IDE, parent processes and tests set.
inline nb::object environ_settings() { return qn::attr_at_use("quillon.lib.environ", "env"); }

// The instrumenting source loader of the other extension (quillon.fast).
inline nb::object source_file_loader() {
    return qn::attr_at_use("quillon.fast.import_hooks", "InstrumentingSourceFileLoader");
}

// os._exit: tests replace it to see the status without ending the process.
inline void os_exit(nb::handle status) { qn::call_at_use("os", "_exit", status); }
inline void os_exit(int status) { qn::call_at_use("os", "_exit", status); }

// runtime_config.get_config: tests replace the module's factory to hand C++
// readers other settings (the runtime's own readers honour it).
inline nb::object get_config() { return qn::call_at_use("quillon.tarvine.runtime_config", "get_config"); }

} // namespace quillon::seams
