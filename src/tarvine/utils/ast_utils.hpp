// quillon.tarvine.utils.ast_utils: syntax-tree helpers, and running single
// re-parsed statements and expressions in live namespaces.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::tarvine::utils::ast_utils {

namespace nb = nanobind;

nb::object parse_source(nb::handle source, nb::handle filename, nb::handle mode);
nb::object module_body(nb::handle source);
// Compiles `node` alone under `filename` and runs it untraced; returns the code.
nb::object exec_node(nb::handle node, nb::handle filename, nb::handle global_ns,
                     nb::handle local_ns, bool postpone_annotations);
nb::object eval_node(nb::handle node, nb::handle filename, nb::handle global_ns, nb::handle local_ns);
// The last source line a node covers.
nb::object last_line_of(nb::handle node);

} // namespace quillon::tarvine::utils::ast_utils

// The older spelling, for callers not moved to quillon::tarvine yet.
namespace quillon {
namespace utils = tarvine::utils;
}
