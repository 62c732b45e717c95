// quillon.fast.instrumentation.injector: the injector that wraps a watched module's
// functions and module body in the runtime's templates (frame context,
// exception hold, reload dispatch), its drivers and its pre-passes.
//
// Generated code is built from template texts, each parsed once per process
// with named slots for a definition's own values and filled in on a copy. Its
// statements have no line of their own, so a tracer sees the user's lines as
// the plain code makes them; only the body of a dispatch block has one: S +
// 10000 for a function whose first line is S, line 1 for a module, where the
// live-frame logic jumps to restart or drop the frame; and the hold loop, where
// a held exception waits, on a line past the code's (see hold_line). get_code also takes
// off the line a function's frame-context entry inherits from its first line.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace quillon::fast::instrumentation::injector {

namespace nb = nanobind;

// Lines added to a definition's first line for its dispatch block.
inline constexpr long kHandlerLineOffset = 10000;
// The line of a body's hold loop, whose last line is `last`: past the
// dispatch block and every line of the file's code.
inline long hold_line(long last) { return last + kHandlerLineOffset + 1; }

// Fixed switches of the instrumentation (not settings).
inline constexpr bool kFrameScopePass = false;   // run_pre_passes: frame-scope pass
inline constexpr bool kForLoopPass = true;       // run_pre_passes: for-loop pass
inline constexpr bool kPassBeforeReturn = false; // marker in front of a body ending in `return`

// The frame locals the live-frame logic shares with generated code.
inline constexpr const char *kModeVar = "__vd_mode__";
inline constexpr const char *kMementosVar = "__mementos__";
inline constexpr const char *kRestart = "Restart";
inline constexpr const char *kDrop = "Drop";

struct TemplateFill;

struct Injector {
    nb::object module;           // the module symbol of the file (its `path` is read)
    std::string indent = "    "; // indentation unit
    nb::object pass_marker;      // `__vd_pass__ = True`; every use takes a copy

    explicit Injector(nb::object module_symbol);

    // Instruments and compiles a module tree (compiled under the user-code
    // guard); the code's file name is the text of module.path.
    nb::object get_code(nb::handle tree);
    // Instruments `tree` in place (a module, or any node whose function
    // definitions are to be wrapped) and returns it.
    nb::object inject(nb::handle tree);
    // The pre-passes switched on above; rewrites in place and returns the tree.
    nb::object run_pre_passes(nb::handle tree);

    // The templates; the drivers call them, inner definitions first.
    nb::object inject_function(nb::handle function_node);
    nb::object inject_module(nb::handle target_module);
    // The frame context (functions only) and exception wrapper around `body`;
    // the replacement statements, or `body` itself when it is empty.
    nb::object wrap_body(nb::handle body, const std::string &name, long first_line, long last_line,
                         bool is_function = false, bool is_coroutine = false);

    // The function driver alone: wraps the function definitions in `tree`,
    // inner ones first, and returns the tree (or the wrapped definition).
    nb::object inject_definitions(nb::handle tree);

    // The module's absolute path (symbolic links kept) as a string literal.
    std::string path_literal();

private:
    // wrap_body, with the statements of `tail` appended (only those when
    // `body` is empty); `tail_fill` gives the slots of `tail` beyond the wrapper's.
    nb::list wrap(nb::handle body, const std::string &name, long first_line, long last_line, bool is_function,
                  bool is_coroutine, const std::string &tail, TemplateFill *tail_fill);
    std::string path_literal_value(); // the text the literal stands for
    std::optional<std::string> path_literal_, path_value_;
    std::optional<bool> fast_debugging_;
    bool module_wrapped_ = false; // the last inject put the module template in place
    bool fast_debugging();
};

// The two pre-passes, one walk each over the tree.
nb::object apply_frame_scope_pass(nb::handle tree);
// `code` compiled from injected definitions run on their own (a re-run
// statement of the reload engine), with the template's lines taken off as
// get_code takes them off a module's code: each instrumented function in it
// shows only the user's lines, as at load.
nb::object settle_definition_lines(nb::handle code);
nb::object apply_for_loop_pass(nb::handle tree);

// The rewrite passes, written beside the injector (injector_passes*),
// which fill this table when the module is set up; a pass not filled in
// leaves the tree as it is.
struct Passes {
    nb::object (*statement_guard)(nb::handle module_symbol, nb::handle node, bool enter_functions) = nullptr;
    nb::object (*for_loop)(nb::handle tree) = nullptr;
    nb::object (*frame_scope)(nb::handle tree) = nullptr;
};
Passes &passes();

} // namespace quillon::fast::instrumentation::injector
