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

// os._exit: tests replace it to see the status without ending the process.
inline void os_exit(nb::handle status) { qn::call_at_use("os", "_exit", status); }
inline void os_exit(int status) { qn::call_at_use("os", "_exit", status); }

// runtime_config.get_config: tests replace the module's factory to hand C++
// readers other settings (the runtime's own readers honour it).
inline nb::object get_config() { return qn::call_at_use("quillon.tarvine.runtime_config", "get_config"); }

// The symbol model module, read when a change detector is made: the
// detector's tests stand a small model in for it.
inline nb::object symbol_model() { return qn::module_at_use("quillon.tarvine.code_model.symbol_model"); }

// quillon.fast's structural key of a syntax node (other extension).
inline nb::object node_key(nb::handle node) { return qn::call_at_use("quillon.fast.utils.ast_utils", "node_key", node); }

} // namespace quillon::seams
