#include "tarvine/utils/platform_info.hpp"

#include "module_names.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/pyattr.hpp"

#include <string>
#include <sys/utsname.h>
#include "seams.hpp"

namespace quillon::tarvine::utils::platform_info {

namespace {

nb::handle g_module; // kept for the life of the process

// The module, imported on the first call from C++ that comes before any import.
nb::handle own_module() {
    if (!g_module.is_valid()) quillon::seams::own_module(modules::tarvine_utils_platform_info);
    return g_module;
}

} // namespace

void bind_module(nb::handle m) { g_module = nb::borrow(m).release(); }

// `__platform__` as it is now: tests replace it.
bool platform_is(const char *value_name) {
    nb::handle m = own_module();
    nb::object current = m.attr("__platform__");
    return current.equal(m.attr(value_name));
}

std::string detect_platform() {
    std::string p = nb::cast<std::string>(nb::handle(PySys_GetObject("platform"))); // borrowed
    if (p == "darwin") return "darwin";
    if (p == "win32" || p == "cygwin" || p == "msys") return "windows";
    if (p.rfind("linux", 0) == 0) return "linux";
    for (const char *bsd : {"freebsd", "openbsd", "netbsd", "dragonfly"})
        if (p.rfind(bsd, 0) == 0) return "bsd";
    return "unknown";
}

namespace {
// As platform_is, by interned names: asked on hot paths (a path key on
// every call of instrumented code under the debugger).
bool platform_is_named(nb::handle value_name) {
    nb::handle m = own_module();
    nb::object current = nb::steal(PyObject_GetAttr(m.ptr(), qn::name<"__platform__">().ptr()));
    if (!current.is_valid()) throw nb::python_error();
    nb::object want = nb::steal(PyObject_GetAttr(m.ptr(), value_name.ptr()));
    if (!want.is_valid()) throw nb::python_error();
    return current.is(want) || current.equal(want);
}
} // namespace

bool is_windows() { return platform_is_named(qn::name<"windows">()); }
bool is_mac() { return platform_is_named(qn::name<"DARWIN">()); }

void force_forward_slash() {
    if (!PyObject_IsTrue(own_module().attr("FORCE_SLASH").ptr())) return;
    nb::setattr(qn::import(is_windows() ? "ntpath" : "posixpath"), "sep", nb::str("/"));
}

namespace {
nb::object uname_part(char (utsname::*part)[_UTSNAME_LENGTH]) {
    struct utsname u;
    if (::uname(&u) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    PyObject *text = PyUnicode_DecodeFSDefault(u.*part); // new reference
    if (!text) throw nb::python_error();
    return nb::steal(text);
}
} // namespace

nb::object kernel_version() { return uname_part(&utsname::version); }
nb::object kernel_release() { return uname_part(&utsname::release); }

nb::str architecture_text() {
    std::string text = std::to_string(sizeof(void *) * 8) + "bit ";
#if defined(__linux__)
    text += "ELF";
#elif defined(_WIN32)
    text += "WindowsPE";
#endif
    return nb::str(text.c_str(), text.size());
}

} // namespace quillon::tarvine::utils::platform_info
