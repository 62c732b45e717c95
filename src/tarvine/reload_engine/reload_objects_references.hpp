// The reference redirect of the engine's deep updates: every dict of the
// running program that holds an old object gets the new one instead, and
// each write is recorded so that a rollback can put it back.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace quillon::tarvine::reload_engine::reload_objects {

namespace nb = nanobind;

// One redirected reference: `mapping[key]` held `value`.
struct ReplacedReference {
    // Where the reference was found: the dict itself, the instance whose
    // attributes it is, or the class whose namespace it is.
    nb::object py_obj;
    nb::object mapping; // the dict that was written
    nb::object key;
    nb::object value; // the old object, to be put back
};

// What the redirect must leave alone besides the runtime's own modules.
struct RedirectScope {
    // A mapping whose "mod" entry is an instance of this class (the
    // engine's Module) is the engine's own; unset: no such test.
    nb::handle engine_module_type;
};

// Whether references to `obj` may be redirected by identity. Not for the
// values the interpreter shares between unrelated holders: None, booleans,
// numbers, texts, bytes, exact tuples and frozensets (constants are merged
// across a module's code), Ellipsis, code objects and static types.
bool redirectable(nb::handle obj);

// Writes `replacement` in place of `replaced` under every key whose value is
// `replaced` itself, in every dict of the heap (a dict subclass too), in the
// attributes of instances and in class namespaces (through the class, so
// that its attribute caches see the change). Passed over: frames' locals,
// namespaces of the runtime's own modules (their "__file__"), mappings whose
// "mod" is an engine module, and str keys naming the debugger's temporaries.
// Each write is appended to `done` right after it is made, so when a write
// fails the error propagates and `done` holds what was replaced before it.
// With `referrers` (any iterable: what an overriding get_referrers answered),
// only the holders it names are looked at, in its order, in place of the
// heap. Raises ValueError when `replaced` is not redirectable.
void replace_references(nb::handle replaced, nb::handle replacement, const RedirectScope &scope,
                        std::vector<ReplacedReference> &done, nb::handle referrers = nb::handle());

// Puts one recorded reference back (`mapping[key] = value`; for a class
// namespace through the class).
void restore_reference(const ReplacedReference &entry);

} // namespace quillon::tarvine::reload_engine::reload_objects
