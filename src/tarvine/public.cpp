#include "tarvine/public.hpp"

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

} // namespace quillon::tarvine::public_kinds
