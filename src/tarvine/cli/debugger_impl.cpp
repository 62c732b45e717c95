// Patches of the IDE debugger's back end (pydevd), applied before any command
// runs, whether or not the program is being debugged.
#include "tarvine/cli/cli.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"

#include <memory>
#include <optional>

namespace quillon::cli {

namespace {

using namespace detail;

constexpr const char *kAlias = "pydevd_vd";

nb::dict sys_modules() { return nb::borrow<nb::dict>(qn::import("sys").attr("modules")); }
nb::object environ() { return qn::attr_at_use("os", "environ"); }

// The module, or an invalid object when it cannot be imported.
nb::object try_import(const char *name) {
    try {
        return qn::import(name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// Sets an environment variable for a while and puts the old state back.
class EnvOverride {
public:
    EnvOverride(const char *name, const char *value) : name_(name) {
        nb::object env = environ();
        had_ = truthy(env.attr("__contains__")(name));
        if (had_) old_ = env[name];
        env[name] = value;
    }
    void keep() { kept_ = true; }
    ~EnvOverride() {
        if (kept_) return;
        // Runs during unwinding too: keep the error being raised intact.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            nb::object env = environ();
            if (had_)
                env[name_] = old_;
            else if (truthy(env.attr("__contains__")(name_)))
                env.attr("__delitem__")(name_);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(type, value, tb);
    }

private:
    const char *name_;
    bool had_ = false;
    bool kept_ = false;
    nb::object old_;
};

// A RuntimeError absorbed by a wrapper is logged once per wrapper, so that
// breakpoints that stop working leave a trace.
void log_absorbed(bool &logged, const char *where, const nb::python_error &e) {
    if (logged) return;
    logged = true;
    try {
        nb::object log = logger();
        if (!log.is_none())
            log.attr("warning")(nb::str(("Debugger error absorbed in " + std::string(where) + ": " +
                                         nb::str(e.value()).c_str()).c_str()));
    } catch (nb::python_error &) {
        // Logging must never break the debugger's tracing.
    }
}

void patch_pydev_monkey() {
    // The debugger reads the variable while its modules are imported, so it
    // is set first and put back if they cannot be imported.
    EnvOverride cython("PYDEVD_USE_CYTHON", "NO");
    nb::object monkey = try_import("_pydev_bundle.pydev_monkey");
    if (!monkey.is_valid()) return;
    cython.keep();
    environ()["PYDEVD_USE_CYTHON"] = "NO";
    monkey.attr("log_error_once") =
        nb::cpp_function([](nb::handle) {}, nb::arg("message"), nb::name("log_error_once"));
}

void patch_pydevd_tracing() {
    nb::object pydevd = try_import("pydevd");
    if (!pydevd.is_valid()) return;
    nb::object regular = try_import("_pydevd_bundle.pydevd_trace_dispatch_regular");
    if (!regular.is_valid()) return;
    nb::object py_db = pydevd.attr("PyDB");
    nb::object kept_set_trace = py_db.attr("set_trace_for_frame_and_parents");
    nb::object kept_fix = regular.attr("fix_top_level_trace_and_get_trace_func");

    auto logged_set_trace = std::make_shared<bool>(false);
    nb::object wrapper1 = nb::cpp_function(
        [kept_set_trace, logged_set_trace](nb::handle self, nb::args args, nb::kwargs kwargs) {
            size_t n = nb::len(args);
            nb::object call_args = nb::steal(PyTuple_New((Py_ssize_t)n + 1));
            PyTuple_SET_ITEM(call_args.ptr(), 0, nb::borrow(self).release().ptr());
            for (size_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(call_args.ptr(), i + 1, nb::borrow(args[i]).release().ptr());
            PyObject *r = PyObject_Call(kept_set_trace.ptr(), call_args.ptr(), kwargs.ptr());
            if (r) {
                Py_DECREF(r);
                return;
            }
            nb::python_error e;
            if (!e.matches(PyExc_RuntimeError)) throw std::move(e);
            log_absorbed(*logged_set_trace, "set_trace_for_frame_and_parents", e);
        },
        nb::is_method(), nb::name("set_trace_for_frame_and_parents"));

    auto logged_fix = std::make_shared<bool>(false);
    nb::object wrapper2 = nb::cpp_function(
        [kept_fix, logged_fix](nb::args args, nb::kwargs kwargs) -> nb::object {
            PyObject *r = PyObject_Call(kept_fix.ptr(), args.ptr(), kwargs.ptr());
            if (r) return nb::steal(r);
            nb::python_error e;
            if (!e.matches(PyExc_RuntimeError)) throw std::move(e);
            log_absorbed(*logged_fix, "fix_top_level_trace_and_get_trace_func", e);
            return nb::make_tuple(nb::none(), nb::none());
        },
        nb::name("fix_top_level_trace_and_get_trace_func"));

    py_db.attr("set_trace_for_frame_and_parents") = wrapper1;
    regular.attr("fix_top_level_trace_and_get_trace_func") = wrapper2;
}

void patch_debugger() {
    nb::dict modules = sys_modules();
    if (modules.contains(kAlias)) modules["pydevd"] = modules[kAlias];
    if (modules.contains("debugpy")) {
        qn::import("debugpy._vendored.pydevd");
        nb::object vendored = qn::import("debugpy._vendored");
        nb::object folder = qn::call_at_use("pathlib", "Path", vendored.attr("__file__"))
                                .attr("parent").attr("joinpath")("pydevd");
        nb::borrow<nb::list>(qn::import("sys").attr("path")).insert(0, nb::str(folder));
    }
    {
        // Loading the debugger here is not debugging: its warning about
        // frozen modules would only clutter the output of every command.
        bool loaded = modules.contains("pydevd_file_utils");
        std::optional<EnvOverride> quiet;
        if (!loaded) quiet.emplace("PYDEVD_DISABLE_FILE_VALIDATION", "1");
        nb::object cli = qn::module_at_use("quillon.tarvine.cli");
        cli.attr("patch_pydev_monkey")();
        cli.attr("patch_pydevd_tracing")();
        nb::object pydevd = try_import("pydevd");
        if (pydevd.is_valid()) modules[kAlias] = pydevd;
    }
}

} // namespace

void bind_debugger_patches(nb::module_ &m) {
    m.def("patch_debugger", &patch_debugger);
    m.def("patch_pydev_monkey", &patch_pydev_monkey);
    m.def("patch_pydevd_tracing", &patch_pydevd_tracing);
}

} // namespace quillon::cli
