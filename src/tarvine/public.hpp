// quillon.tarvine.public: the records of objects and actions that a reload
// hands to user hooks (the user configuration's after_reload and the
// functions an after_reload comment option marks). Every kind is a record
// class of the builder, shaped as the dataclass(repr=False) decorator would
// make it; the two texts below are the only behaviour of their own.
#pragma once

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

} // namespace quillon::tarvine::public_kinds
