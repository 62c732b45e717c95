// Patches of the IDE debugger's back end (pydevd). The debugger is the IDE's:
// it is patched when it is loaded in the process (the IDE started it, or
// `pydev_proxy` did), or at the moment the program imports it; a plain run
// never loads it.
#include "tarvine/cli.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "tarvine/utils/dataclass_support.hpp"

#include <memory>
#include <string>

namespace quillon::tarvine::cli {

namespace {

constexpr const char *kAlias = "pydevd_vd";

nb::dict sys_modules() { return nb::borrow<nb::dict>(PyImport_GetModuleDict()); }
nb::object environ() { return qn::import("os").attr("environ"); }

// The module, or an invalid object when it cannot be imported.
nb::object try_import(const char *name) {
    try {
        return qn::import(name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// A RuntimeError absorbed by a wrapper is logged once per wrapper, so that
// breakpoints that stop working leave a trace.
void log_absorbed(bool &logged, const char *where, const nb::python_error &e) {
    if (logged) return;
    logged = true;
    try {
        log_warning("Debugger error absorbed in " + std::string(where) + ": " + nb::str(e.value()).c_str());
    } catch (nb::python_error &) {
        // Logging must never break the debugger's tracing.
    }
}

bool debugger_loaded() {
    nb::dict modules = sys_modules();
    return modules.contains("pydevd") || modules.contains(kAlias);
}

void patch_loaded_debugger() {
    patch_pydev_monkey();
    patch_pydevd_tracing();
    nb::object pydevd = try_import("pydevd");
    if (pydevd.is_valid()) sys_modules()[kAlias] = pydevd;
}

// ---- the watch for a later import of the debugger

bool is_debugger_package(const std::string &top) {
    return top == "pydevd" || top == "_pydevd_bundle" || top == "_pydev_bundle" || top == "pydevd_file_utils";
}

// The finders while installed (borrowed: sys.meta_path owns them).
nb::handle g_debugger_watch, g_dataclasses_watch;

void remove_watch(nb::handle &watch) {
    if (!watch.is_valid()) return;
    nb::list meta_path = nb::borrow<nb::list>(qn::sys_now("meta_path"));
    size_t n = nb::len(meta_path);
    for (size_t i = 0; i < n; ++i)
        if (meta_path[i].is(watch)) {
            PySequence_DelItem(meta_path.ptr(), static_cast<Py_ssize_t>(i));
            break;
        }
    watch = nb::handle();
}

void install_watch(nb::handle &slot, nb::object watch) {
    if (slot.is_valid()) return;
    nb::borrow<nb::list>(qn::sys_now("meta_path")).insert(0, watch);
    slot = watch;
}

// The ModuleSpec the other finders give `name`, with a loader that runs `patch`
// once the module has run; the watch `self` has already left.
nb::object spec_then_patch(nb::handle self, nb::handle name, nb::handle path, nb::handle target,
                           void (*patch)()) {
    nb::object meta_path = nb::steal(PySequence_List(qn::sys_now("meta_path").ptr()));
    if (!meta_path.is_valid()) throw nb::python_error();
    for (nb::handle finder : meta_path) {
        if (finder.is(self)) continue;
        nb::object find = nb::getattr(finder, "find_spec", nb::none());
        if (find.is_none()) continue;
        nb::object spec = find(name, path, target);
        if (spec.is_none()) continue;
        nb::object loader = spec.attr("loader");
        if (!loader.is_none() && nb::hasattr(loader, "exec_module"))
            spec.attr("loader") = nb::cast(PatchingLoader{loader, patch});
        return spec;
    }
    return nb::none();
}

void patch_dataclasses() { quillon::utils::dataclass_support::patch_frozen_setattr(); }

} // namespace

nb::object PatchingLoader::create_module(nb::handle spec) {
    nb::object create = nb::getattr(loader, "create_module", nb::none());
    return create.is_none() ? nb::none() : create(spec);
}

void PatchingLoader::exec_module(nb::handle module) {
    // The module keeps its own loader, as if nothing stood between.
    nb::setattr(module, "__loader__", loader);
    nb::object spec = nb::getattr(module, "__spec__", nb::none());
    if (!spec.is_none()) nb::setattr(spec, "loader", loader);
    loader.attr("exec_module")(module);
    if (patch) patch();
}

nb::object DebuggerWatch::find_spec(nb::handle self, nb::handle name, nb::handle path, nb::handle target) {
    DebuggerWatch &watch = *this;
    if (!nb::isinstance<nb::str>(name)) return nb::none();
    std::string full = nb::str(name).c_str();
    std::string top = full.substr(0, full.find('.'));
    if (!is_debugger_package(top)) return nb::none();
    if (!watch.env_set) {
        // The debugger reads it while its modules are imported.
        watch.env_set = true;
        environ()["PYDEVD_USE_CYTHON"] = "NO";
    }
    if (full != "pydevd") return nb::none();
    // pydevd is about to be imported: find it with the other finders, and
    // patch it once it has run.
    remove_watch(g_debugger_watch);
    return spec_then_patch(self, name, path, target, &patch_loaded_debugger);
}

nb::object DataclassesWatch::find_spec(nb::handle self, nb::handle name, nb::handle path, nb::handle target) {
    if (!nb::isinstance<nb::str>(name) || !nb::str(name).equal(nb::str("dataclasses"))) return nb::none();
    remove_watch(g_dataclasses_watch);
    return spec_then_patch(self, name, path, target, &patch_dataclasses);
}

void patch_pydev_monkey() {
    nb::object monkey = try_import("_pydev_bundle.pydev_monkey");
    if (!monkey.is_valid()) return;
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
            PyObject *r = PyObject_Call(kept_set_trace.ptr(), call_args.ptr(), kwargs.ptr()); // new reference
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
            PyObject *r = PyObject_Call(kept_fix.ptr(), args.ptr(), kwargs.ptr()); // new reference
            if (r) return nb::steal(r);
            nb::python_error e;
            if (!e.matches(PyExc_RuntimeError)) throw std::move(e);
            log_absorbed(*logged_fix, "fix_top_level_trace_and_get_trace_func", e);
            return nb::make_tuple(nb::none(), nb::none());
        },
        nb::name("fix_top_level_trace_and_get_trace_func"));

    py_db.attr("set_trace_for_frame_and_parents") = wrapper1;
    // The debugger bridge reads the real signature from it (the builds differ).
    if (!nb::hasattr(py_db, "_set_trace_for_frame_and_parents_unwrapped"))
        py_db.attr("_set_trace_for_frame_and_parents_unwrapped") = kept_set_trace;
    regular.attr("fix_top_level_trace_and_get_trace_func") = wrapper2;
}

void patch_debugger() {
    nb::dict modules = sys_modules();
    if (modules.contains(kAlias)) modules["pydevd"] = modules[kAlias];
    if (modules.contains("debugpy")) {
        qn::import("debugpy._vendored.pydevd");
        nb::object vendored = qn::import("debugpy._vendored");
        nb::object folder = qn::os_path::join(qn::os_path::dirname(vendored.attr("__file__")), nb::str("pydevd"));
        nb::borrow<nb::list>(qn::sys_now("path")).insert(0, folder);
    }
    if (debugger_loaded())
        patch_loaded_debugger();
    else
        install_watch(g_debugger_watch, nb::cast(DebuggerWatch{}));
}

void patch_dataclasses_when_loaded() {
    if (sys_modules().contains("dataclasses"))
        patch_dataclasses();
    else
        install_watch(g_dataclasses_watch, nb::cast(DataclassesWatch{}));
}

} // namespace quillon::tarvine::cli
