// The rewrite passes the source-module pipeline runs over every parsed user
// module before it is compiled: the super-call pass and the object-tracker
// pass always, the handled-exceptions pass when instrumenting, in that order.
// Each changes the module tree in place and catches nothing.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace quillon::fast::code_model::source {

namespace nb = nanobind;

// Gives every method defined directly in a class body the implicit
// `__class__` cell that an argument-less super() needs.
void apply_super_fixer(nb::handle tree);

// Appends to each `__init__`/`__post_init__` taking only the instance the
// call that records the instance, by weak reference, on its class.
void apply_object_tracker(nb::handle tree);

// Wraps the body of each outermost try statement in the runtime's
// track-exceptions context, given the types its handlers catch.
void apply_handled_exceptions(nb::handle tree);

// The builtins name under which generated code reaches the instance registrar.
inline constexpr const char *kTrackObjectHook = "__vd_track_object__";
// The builtins name of the class-cell keeper (ClassCellKeeper) a class
// statement calls as its metaclass when the super-call pass gave it a cell.
inline constexpr const char *kClassCellHook = "__vd_class_cell__";

// The super-call pass; one per module tree (a second visit of the same
// nodes changes nothing).
struct SuperFixer {
    std::unordered_set<PyObject *> fixed; // identity of the nodes done
    std::vector<nb::object> held;         // keeps those identities valid

    bool first_time(nb::handle node);
    void visit(nb::handle tree);
    nb::object visit_class(nb::handle class_def);
    bool fix_method(nb::handle function); // whether it added the statement
    void add_statement(nb::handle function);
};

// The metaclass a class statement names for the class-cell keeper: it
// calls the metaclass python3 would call (the one given, or the one of the
// bases), then fills the class cell with the class made, when the
// metaclass left it empty or set it to a class it did not return.
struct ClassCellKeeper {
    nb::object given; // the metaclass the statement named, or invalid
    nb::object meta;  // the one that makes the class, once known
    nb::object cell;  // the namespace's class cell, read before the metaclass runs

    nb::object metaclass(nb::handle bases);
    nb::object prepare(nb::handle name, nb::handle bases, nb::kwargs kwargs);
    nb::object make(nb::handle name, nb::handle bases, nb::handle ns, nb::kwargs kwargs);
};

// Appends the registration to one initialiser (`hook` is the registrar's
// text in generated code).
void add_tracker(nb::handle function, const std::string &hook);
std::string tracker_hook_text();

struct HandledExceptions {
    std::string hook; // the track-exceptions hook's text in generated code

    HandledExceptions();
    void visit(nb::handle tree);
    // `owner`: the class whose body holds the statement, or null.
    nb::object visit_try(nb::handle try_node, const std::string *owner = nullptr);
    nb::object build_track_item(nb::handle try_node, const std::string *owner = nullptr);

private:
    void walk(nb::handle node, const std::string *owner);
};

// The registrar (a builtin function) that generated code calls as
// __vd_track_object__(instance, attribute name).
nb::object make_object_registrar();
// The registry's type (made on first use): what a reader of the registry
// checks before it calls the references it holds.
nb::object instance_registry_type();

// Registers the passes' Python face on the pipeline's module.
void bind_source_passes(nb::module_ &m);

} // namespace quillon::fast::code_model::source
