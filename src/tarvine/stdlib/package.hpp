// quillon.tarvine.stdlib: the runtime's own instances of standard modules.
//
// The runtime's logging must not share state with the logging the user's
// program configures (level names, logging.disable, dictConfig, root
// handlers), so the interpreter's own library files are loaded a second time
// under private names.
#pragma once

#include <nanobind/nanobind.h>

#include "module_names.hpp"

namespace quillon::tarvine::stdlib {

namespace nb = nanobind;

inline constexpr const char *kPackage = modules::tarvine_stdlib;
inline constexpr const char *kLogging = "quillon.tarvine.stdlib.logging";
inline constexpr const char *kLoggingHandlers = "quillon.tarvine.stdlib.logging.handlers";
inline constexpr const char *kLoggingConfig = "quillon.tarvine.stdlib.logging.config";

// The private `logging` package (imports quillon.tarvine.stdlib on first use).
nb::object logging();
// The private `logging.handlers`.
nb::object logging_handlers();

// Loads the private copies (the package's init).
void load();

} // namespace quillon::tarvine::stdlib
