// quillon.tarvine.utils.platform_info's face: the platform's names and the
// build flags, as module attributes the model reads at each call.
#include "tarvine/utils/platform_info.hpp"

#include "seams.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

QUILLON_MODULE_INIT(tarvine, utils_platform_info) {
    using namespace quillon::tarvine::utils::platform_info;
    bind_module(m);
    qn::import("sys");
    qn::import("os");
    qn::mark_runtime(m);
    m.attr("windows") = "windows";
    m.attr("linux") = "linux";
    m.attr("bsd") = "bsd";
    m.attr("DARWIN") = "darwin";
    m.attr("unknown") = "unknown";
    m.def("detect_platform", [] { return detect_platform(); });
    m.attr("__platform__") = nb::str(detect_platform().c_str());
    m.def("is_windows", [] { return is_windows(); });
    m.def("is_linux", [] { return platform_is("linux"); });
    m.def("is_bsd", [] { return platform_is("bsd"); });
    m.def("is_mac", [] { return is_mac(); });
    m.def("is_mac_arm", []() -> bool {
        if (!is_mac()) return false;
        nb::object ver = quillon::seams::mac_ver();
        return nb::borrow(ver[2]).equal(nb::str("arm64"));
    });
    m.attr("PATH_SEP") = is_windows() ? "\\" : "/";
    m.attr("EXT_SUFFIX") = is_windows() ? "pyd" : "so";
    // The separator of PATH-style lists on this platform.
    m.attr("LIST_SEP") = qn::import("os").attr("pathsep");
    m.attr("CAN_DROP_FRAMES") = true;
    m.attr("FORCE_SLASH") = true;
    m.attr("JUMP_IN_TRACE_LOOP") = true;
    m.attr("PLATFORM_FLAG_C") = false;
    m.attr("PLATFORM_FLAG_D") = true;
    m.attr("PLATFORM_FLAG_E") = false;
    m.attr("PLATFORM_FLAG_F") = false;
    m.attr("PLATFORM_FLAG_G") = true;
    m.def("force_forward_slash", [] { force_forward_slash(); });
}
