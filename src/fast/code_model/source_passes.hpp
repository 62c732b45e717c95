// The rewrite passes the source-module pipeline runs over every parsed user
// module before it is compiled: the super-call pass and the object-tracker
// pass always, the handled-exceptions pass when instrumenting, in that order.
// Each changes the module tree in place and catches nothing.
#pragma once

#include <nanobind/nanobind.h>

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

// Registers the passes' Python face on the pipeline's module.
void bind_source_passes(nb::module_ &m);

} // namespace quillon::fast::code_model::source
