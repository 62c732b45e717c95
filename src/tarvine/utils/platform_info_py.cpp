// quillon.tarvine.utils.platform_info's face: the platform's names and the
// build flags, as module attributes the model reads at each call.
#include "tarvine/utils/platform_info.hpp"

#include "seams.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pylib.hpp"

#include <utility>

QUILLON_MODULE_INIT(tarvine, utils_platform_info) {
    using namespace quillon::tarvine::utils::platform_info;
    // Has to come before the is_windows() calls below: they reach `__platform__` through the kept
    // handle, and without it own_module() would ask for this module while it is still being set
    // up.
    bind_module(m);
    qn::import("sys");
    qn::import("os");
    qn::mark_runtime(m);
    // The predicates look these up by attribute name, so `windows` must exist before PATH_SEP is
    // worked out.
    for (const char *text : {"windows", "linux", "bsd", "unknown"}) qn::add_constant(m, text, nb::str(text));
    qn::add_constant(m, "DARWIN", nb::str("darwin"));
    m.def("detect_platform", [] { return detect_platform(); });
    qn::add_constant(m, "__platform__", nb::str(detect_platform().c_str()));
    m.def("is_windows", [] { return is_windows(); });
    m.def("is_linux", [] { return platform_is("linux"); });
    m.def("is_bsd", [] { return platform_is("bsd"); });
    m.def("is_mac", [] { return is_mac(); });
    m.def("is_mac_arm", []() -> bool {
        // Leaves before mac_ver is asked on other platforms.
        if (!is_mac()) return false;
        nb::object ver = quillon::seams::mac_ver();
        return nb::borrow(ver[2]).equal(nb::str("arm64"));
    });
    // Fixed at import, unlike the functions above: replacing `__platform__` later changes what
    // is_windows() answers but not PATH_SEP, EXT_SUFFIX or LIST_SEP.
    qn::add_constant(m, "PATH_SEP", nb::str(is_windows() ? "\\" : "/"));
    qn::add_constant(m, "EXT_SUFFIX", nb::str(is_windows() ? "pyd" : "so"));
    // The separator of PATH-style lists on this platform (os.pathsep).
    qn::add_constant(m, "LIST_SEP", nb::str(is_windows() ? ";" : ":"));
    // force_forward_slash reads FORCE_SLASH at its call, so a value set on the module afterwards
    // counts.
    for (auto [flag, on] : {std::pair{"CAN_DROP_FRAMES", true}, {"FORCE_SLASH", true}, {"JUMP_IN_TRACE_LOOP", true},
                            {"PLATFORM_FLAG_C", false}, {"PLATFORM_FLAG_D", true}, {"PLATFORM_FLAG_E", false},
                            {"PLATFORM_FLAG_F", false}, {"PLATFORM_FLAG_G", true}})
        qn::add_constant(m, flag, nb::bool_(on));
    m.def("force_forward_slash", [] { force_forward_slash(); });
}
