#include "tarvine/public.hpp"

#include "module_names.hpp"
#include "seams.hpp"

namespace quillon::tarvine::public_kinds {

std::string object_text(const std::string &fullname, bool has_namespace, const std::string &ns,
                        const std::string &kind) {
    std::string text = fullname + ": ";
    if (has_namespace) text += ns + ".";
    return text + kind;
}

std::string action_text(const std::string &action, const std::string &ns, const std::string &kind,
                        const std::string &fullname) {
    return action + " " + ns + kind + ": " + fullname;
}

nanobind::object public_class(const char *name) {
    // Read as an attribute: a kind not made yet is made by the module's __getattr__.
    return seams::own_module(modules::tarvine_public).attr(name);
}

} // namespace quillon::tarvine::public_kinds
