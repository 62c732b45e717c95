#include "tarvine/utils/platform_info.hpp"

#include "module_names.hpp"
#include "seams.hpp"

#include "qn/module.hpp"
#include "qn/pyattr.hpp"

#include <cstring>
#include <string>

namespace quillon::tarvine::utils::platform_info {

namespace {

nb::handle g_module; // kept for the life of the process

// The module, imported on the first call from C++ that comes before any import.
nb::handle own_module() {
    if (!g_module.is_valid()) qn::import(modules::tarvine_utils_platform_info);
    return g_module;
}

// `__platform__` as it is now: tests replace it.
bool platform_is(const char *value_name) {
    nb::handle m = own_module();
    nb::object current = m.attr("__platform__");
    return current.equal(m.attr(value_name));
}

std::string detect_platform() {
    std::string p = nb::cast<std::string>(qn::import("sys").attr("platform"));
    if (p == "darwin") return "darwin";
    if (p == "win32" || p == "cygwin" || p == "msys") return "windows";
    if (p.rfind("linux", 0) == 0) return "linux";
    for (const char *bsd : {"freebsd", "openbsd", "netbsd", "dragonfly"})
        if (p.rfind(bsd, 0) == 0) return "bsd";
    return "unknown";
}

} // namespace

bool is_windows() { return platform_is("windows"); }
bool is_mac() { return platform_is("DARWIN"); }

void force_forward_slash() {
    if (!PyObject_IsTrue(own_module().attr("FORCE_SLASH").ptr())) return;
    nb::setattr(qn::import(is_windows() ? "ntpath" : "posixpath"), "sep", nb::str("/"));
}

} // namespace quillon::tarvine::utils::platform_info

QUILLON_MODULE_INIT(tarvine, utils_platform_info) {
    using namespace quillon::tarvine::utils::platform_info;
    g_module = nb::borrow(m).release();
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
