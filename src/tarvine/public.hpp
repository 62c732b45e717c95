// quillon.tarvine.public: the records of objects and actions that a reload
// hands to user hooks (the user configuration's after_reload and the
// functions an after_reload comment option marks). Every kind is a record
// class of the builder, shaped as the dataclass(repr=False) decorator would
// make it; the two texts below are the only behaviour of their own.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::public_kinds {

// An object record's text: "app.cart.Cart.total: Orm.Method" (the prefix
// "Orm." only when the record has a namespace).
std::string object_text(const std::string &fullname, bool has_namespace, const std::string &ns,
                        const std::string &kind);

// An action record's text: "Update OrmMethod: app.cart.Cart.total" (the
// object's namespace stands right before its kind, with no dot).
std::string action_text(const std::string &action, const std::string &ns, const std::string &kind,
                        const std::string &fullname);

// The record class of the kind `name` ("Function", "Update", ...): the
// module's own, made on its first use as the module's lazy globals are.
nanobind::object public_class(const char *name);

} // namespace quillon::tarvine::public_kinds
