// The injector's rewrite passes: the frame-scope and for-loop pre-passes
// over a whole module, and the statement-guard pass that the module and
// function templates run over what they wrap. Each rewrites in place and
// returns the node that takes the visited node's place; none catches.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillon::fast::instrumentation::injector {

namespace nb = nanobind;

// Comprehensions and generator expressions become eval() of their own text
// in the namespace the frame-scope hook gives for the innermost scope.
struct FrameScope {
    std::vector<std::string> scope_names; // innermost last
    bool in_function_scope = false;

    nb::object visit(nb::handle node);
    nb::object wrap_in_scope_eval(nb::handle node, const std::string &scope);
    const std::string &current_scope() const;

private:
    nb::object walk_children(nb::handle node);
};
nb::object frame_scope_pass(nb::handle tree);

// Every `for` statement that holds a `break` moves into a try statement
// whose handler re-raises IndentationError.
nb::object for_loop_pass(nb::handle tree);

// Statements marked no_reload run once per root frame: each is put under
// the should-execute hook; an assignment's else branch takes its names
// back from the root frame.
struct StatementGuard {
    nb::object module; // the module symbol; asked is_no_reload_node
    bool enter_functions = true;

    StatementGuard(nb::object module_symbol, bool enter);
    nb::object visit(nb::handle node);
    nb::object guard_statement(nb::handle node);
    nb::object guard_assign(nb::handle node);

private:
    nb::object is_marked_; // module.is_no_reload_node, None when the symbol has no options
    std::string should_execute_, root_target_; // the hooks' texts in generated code
    std::unordered_map<std::int64_t, int> occurrences_; // key -> times seen in this walk
    std::vector<std::unordered_set<std::string>> declared_; // global/nonlocal names per function entered
    std::string key_text(nb::handle node);
    bool marked(nb::handle node);
    void walk_bodies(nb::handle node);
};
nb::object statement_guard_pass(nb::handle module_symbol, nb::handle node, bool enter_functions);

// The statement's key: a hash of its position-free node key that is the
// same in every process (instrumented code is cached across runs).
std::int64_t statement_key(nb::handle node);

// Fills the injector's pass table and binds the passes' Python face.
void bind_injector_passes(nb::module_ &m);

} // namespace quillon::fast::instrumentation::injector
