/*
 * Wraps a callable so that each call runs under a fresh cProfile profiler and leaves its
 * statistics in a file. The path is worked out before the target runs, so an unusable name raises
 * without running it. The statistics are written only after a normal return: an exception from the
 * target passes through and no file is written.
 */
#include "tarvine/utils/profiler.hpp"

#include "qn/pylib.hpp"
#include "qn/values.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::utils::profiler {

namespace {

// Only the last component of the function's name is used, so a name such as
// "../../x" cannot send the file elsewhere.
nb::object output_path(nb::handle fn) {
    nb::str name = nb::str(fn.attr("__name__"));
    std::string text = qn::utf8(name);
    // Both separators count, so `a\b` and `a/b` each give `b`.
    for (char &c : text)
        if (c == '\\') c = '/';
    nb::str base(qn::os_path::basename(text).c_str());
    if (!PyObject_IsTrue(base.ptr()) || base.equal(nb::str(".")) || base.equal(nb::str("..")))
        qn::raise<qn::ValueError>("the function's name is not usable as a file name");
    return qn::make_path(nb::str("..")) / (base + nb::str(".profile"));
}

} // namespace

nb::object profiled(nb::handle fn) {
    // The lambda outlives this call and a handle owns nothing, so it captures a counted reference.
    nb::object target = nb::borrow(fn);
    return nb::cpp_function(
        [target](nb::args args, nb::kwargs kwargs) {
            nb::object path = output_path(target);
            nb::object profile = qn::import("cProfile").attr("Profile")();
            nb::object result = profile.attr("runcall")(target, *args, **kwargs);
            profile.attr("dump_stats")(path);
            return result;
        },
        nb::name("wrapper"));
}

} // namespace quillon::tarvine::utils::profiler
