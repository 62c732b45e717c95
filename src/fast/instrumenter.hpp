// quillon.fast.instrumenter: the injector that wraps a watched module's
// functions and module body in the runtime's templates (frame context,
// exception hold, reload dispatch), its drivers and its pre-passes.
//
// Generated code is built as template text, parsed, and given line numbers of
// the user's file: a definition's first line S and last line E, S + 10000 for
// a function's dispatch block, E + 10001 for the closing statements. Other
// parts of the runtime tell injected statements from the user's own by those
// lines.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::fast::instrumenter {

namespace nb = nanobind;

// Lines added to a definition's first line for its dispatch block.
inline constexpr long kHandlerLineOffset = 10000;

// Fixed switches of the instrumentation (not settings).
inline constexpr bool kFrameScopePass = false; // run_pre_passes: frame-scope pass
inline constexpr bool kForLoopPass = true;     // run_pre_passes: for-loop pass
inline constexpr bool kPassBeforeReturn = false; // marker in front of a body ending in `return`
inline constexpr bool kCloseAtNextLine = false;  // closing statement at E + 1 instead of E + 10001

struct Injector {
    nb::object module;              // the module symbol of the file (its `path` is read)
    std::string indent = "    ";    // indentation unit
    nb::object pass_marker;         // `__vd_pass__ = True`; every use takes a copy

    explicit Injector(nb::object module_symbol);

    // Instruments and compiles a module tree; the code's file name is module.path.
    nb::object get_code(nb::handle tree);
    // Instruments `tree` in place and returns it.
    nb::object inject(nb::handle tree);
    // The pre-passes switched on above; rewrites in place and returns the tree.
    nb::object run_pre_passes(nb::handle tree);

    // The templates (the drivers call these).
    nb::object inject_function(nb::handle function_node);
    nb::object inject_module(nb::handle target_module);
    nb::object wrap_body(nb::handle body, const std::string &name, long first_line, long last_line,
                         bool is_function = false, bool is_coroutine = false);

    // The module's absolute, resolved path as a string literal.
    std::string path_literal() const;
};

// The two pre-passes, one walk each over the tree.
nb::object apply_frame_scope_pass(nb::handle tree);
nb::object apply_for_loop_pass(nb::handle tree);

} // namespace quillon::fast::instrumenter
