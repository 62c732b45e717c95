/*
 * Turns a module tree into a code object: get_code sends the tree through inject, which calls
 * run_pre_passes, and gives the result to Python's builtin compile. The tree-taking methods return
 * a new reference to the object they were given.
 */
#include "fast/instrumenter.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"

namespace quillon::fast::instrumenter {

Injector::Injector(nb::object module_symbol) : module(std::move(module_symbol)) {}

nb::object Injector::get_code(nb::handle tree) {
    nb::object injected = inject(tree);
    // The path is read at each call and converted with str, so a path object works too.
    return qn::import("builtins").attr("compile")(injected, nb::str(module.attr("path")), "exec");
}

nb::object Injector::inject(nb::handle tree) { return run_pre_passes(tree); }

nb::object Injector::run_pre_passes(nb::handle tree) { return nb::borrow(tree); }

nb::object Injector::inject_function(nb::handle function_node) { return nb::borrow(function_node); }

nb::object Injector::inject_module(nb::handle target_module) { return nb::borrow(target_module); }

nb::object Injector::wrap_body(nb::handle body, const std::string &, long, long, bool, bool) {
    return nb::borrow(body);
}

std::string Injector::path_literal() const { return ""; }

nb::object apply_frame_scope_pass(nb::handle tree) { return nb::borrow(tree); }
nb::object apply_for_loop_pass(nb::handle tree) { return nb::borrow(tree); }

} // namespace quillon::fast::instrumenter
