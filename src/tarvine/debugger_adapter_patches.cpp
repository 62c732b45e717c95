// Feature detection of the pydevd shapes the patches need. Each item is
// probed on its own: the builds mix the shapes.
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"

#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"
#include "module_names.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/utils/patch.hpp"
#include "seams.hpp"

#include <memory>
#include <string>

namespace quillon::tarvine::debugger {

namespace {

// Borrowed shortcut to the state made by patch_state(). The capsule in the module's dict owns it
// and its destructor resets this pointer, so a call after the module has gone builds a fresh state
// instead of reading freed memory.
PatchState *g_state = nullptr;

// The module, or an invalid object when this build has none of that name.
nb::object try_import(const char *name) {
    try {
        return qn::import(name);
    } catch (nb::python_error &e) {
        // ModuleNotFoundError derives from ImportError, so a missing module ends up as an invalid
        // object. An error of another kind, raised while the module's own code runs, goes on to
        // the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// A missing owner, a missing attribute and an attribute that is None give the same invalid object.
// The detectors can therefore chain lookups and test once at the end of the chain.
nb::object attr_or_invalid(nb::handle owner, const char *name) {
    if (!owner.is_valid()) return nb::object();
    nb::object value = nb::getattr(owner, name, nb::none());
    return value.is_none() ? nb::object() : value;
}

// The names of a function's first parameters.
bool parameters_start(nb::handle function, std::initializer_list<const char *> names) {
    nb::object code = nb::getattr(function, "__code__", nb::none());
    if (code.is_none()) return false;
    // co_varnames lists the arguments before the other locals, in order of declaration, so
    // comparing its first entries checks both the names and the positions a replacement relies on.
    // An object without __code__, such as a builtin, does not match.
    nb::object varnames = code.attr("co_varnames");
    size_t i = 0;
    for (const char *name : names) {
        if (i >= nb::len(varnames) || !varnames[i].equal(nb::str(name))) return false;
        ++i;
    }
    return true;
}

void detect_stacks(PatchShapes &s) {
    nb::object xml = try_import("_pydevd_bundle.pydevd_net_command_factory_xml");
    nb::object factory = attr_or_invalid(xml, "NetCommandFactory");
    nb::object walk = attr_or_invalid(factory, "_iter_visible_frames_info");
    // This shape wins: a build that has the walker returns here and is not probed for
    // make_thread_stack_str, even if it has that too.
    if (walk.is_valid() && parameters_start(walk, {"self", "py_db", "frames_list"})) {
        s.stacks = PatchShapes::Stacks::filter;
        s.stack_class = factory;
        return;
    }
    nb::object comm = try_import("_pydevd_bundle.pydevd_comm");
    factory = attr_or_invalid(comm, "NetCommandFactory");
    nb::object render = attr_or_invalid(factory, "make_thread_stack_str");
    nb::object xml_utils = try_import("_pydevd_bundle.pydevd_xml");
    nb::object constants = try_import("_pydevd_bundle.pydevd_comm_constants");
    nb::object dont_trace = try_import("_pydevd_bundle.pydevd_dont_trace_files");
    nb::object files = try_import("pydevd_file_utils");
    if (!render.is_valid() || !parameters_start(render, {"self", "frame", "frame_to_lineno"})) return;
    s.make_valid_xml_value = attr_or_invalid(xml_utils, "make_valid_xml_value");
    s.file_system_encoding = attr_or_invalid(constants, "file_system_encoding");
    s.dont_trace = attr_or_invalid(dont_trace, "DONT_TRACE");
    s.pydev_file = attr_or_invalid(dont_trace, "PYDEV_FILE");
    s.abs_path_real_path_and_base = attr_or_invalid(files, "get_abs_path_real_path_and_base_from_frame");
    s.is_real_file = attr_or_invalid(files, "is_real_file");
    s.norm_file_to_client = attr_or_invalid(files, "norm_file_to_client");
    // The helpers are needed together. If one is missing, `stacks` stays `none` although some of
    // these fields are filled already, so read `stacks` before using them.
    for (nb::handle part : {s.make_valid_xml_value, s.file_system_encoding, s.dont_trace, s.pydev_file,
                            s.abs_path_real_path_and_base, s.is_real_file, s.norm_file_to_client})
        if (!part.is_valid()) return;
    s.stacks = PatchShapes::Stacks::render;
    s.stack_class = factory;
}

void detect_log(PatchShapes &s) {
    nb::object log = try_import("_pydev_bundle.pydev_log");
    if (!log.is_valid()) return;
    // The names either build writes through; debug and verbose are off
    // unless pydevd's own debug level is raised.
    static const char *kNames[] = {"log_error", "log_info",  "warn",     "error_once",    "error",
                                   "exception", "critical", "info",     "exception_once"};
    // A name this build lacks reads as None, which is not callable, so log_names ends up with just
    // the functions that can be replaced here.
    for (const char *name : kNames)
        if (PyCallable_Check(nb::getattr(log, name, nb::none()).ptr())) s.log_names.append(nb::str(name));
    s.log = log;
}

void detect_threads(PatchShapes &s) {
    nb::object utils = try_import("_pydevd_bundle.pydevd_utils");
    s.get_threads = attr_or_invalid(utils, "get_non_pydevd_threads");
    if (!s.get_threads.is_valid()) return;
    // The thread list and suspend-all read copies imported by name: every
    // loaded module of the debugger that holds the same function.
    for (const char *name : {"_pydevd_bundle.pydevd_comm", "_pydevd_bundle.pydevd_net_command_factory_xml",
                             "_pydevd_bundle.pydevd_net_command_factory_json", "_pydevd_bundle.pydevd_api"})
        try_import(name);
    nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict());
    for (auto [key, module] : modules) {
        if (!PyUnicode_Check(key.ptr()) || !PyModule_Check(module.ptr())) continue;
        std::string name = nb::borrow<nb::str>(key).c_str();
        // rfind(prefix, 0) == 0 is a starts-with test: "_pydevd_bundle.pydevd_comm" passes,
        // "my_pydevd_bundle.x" does not. The dot keeps the bare packages out.
        if (name != "pydevd" && name.rfind("_pydevd_bundle.", 0) != 0 && name.rfind("_pydev_bundle.", 0) != 0)
            continue;
        // Read from the module's dict, so that a module-level __getattr__ is not run and a missing
        // name is no error. The comparison is by identity: a module that holds some other function
        // under this name is not listed.
        PyObject *held = PyDict_GetItemString(PyModule_GetDict(module.ptr()), "get_non_pydevd_threads"); // borrowed
        if (held == s.get_threads.ptr()) s.thread_list_modules.append(module);
    }
}

const char *stacks_text(PatchShapes::Stacks shape) {
    switch (shape) {
    case PatchShapes::Stacks::render: return "rendered by make_thread_stack_str(frame, frame_to_lineno)";
    case PatchShapes::Stacks::filter: return "walked by _iter_visible_frames_info(py_db, frames_list)";
    default: return "unknown";
    }
}

} // namespace

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_debugger); }

utils::patch::PatchRegistry &registry() {
    return utils::patch::shared_registry();
}

bool text_is(PyObject *text, const char *want) {
    return text && PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, want) == 0;
}

PatchState &patch_state() {
    if (g_state) return *g_state;
    nb::object module = seams::own_module(modules::tarvine_debugger);
    auto *state = new PatchState();
    // The capsule takes ownership before the module attribute is set. If setattr throws, the
    // capsule frees the state and g_state is still unset, so the next call starts over.
    nb::capsule owner(state, "quillon.debugger_patches", [](void *p) noexcept {
        auto *s = static_cast<PatchState *>(p);
        // A newer state may have been made by the time an old capsule dies; its pointer must
        // survive that.
        if (g_state == s) g_state = nullptr;
        delete s;
    });
    nb::setattr(module, "__qn_debugger_patches__", owner);
    g_state = state;
    return *state;
}

const PatchShapes &patch_shapes() {
    PatchState &state = patch_state();
    if (state.shapes) return *state.shapes;
    auto made = std::make_unique<PatchShapes>();
    detect_stacks(*made);
    detect_log(*made);
    detect_threads(*made);
    // Stored after the three detectors have finished. If one throws, nothing is kept and the next
    // call probes again; once stored, later calls return above without probing or logging.
    state.shapes = std::move(made);
    PatchShapes &s = *state.shapes;
    logger().info(nb::str("pydevd shapes: stacks {}, {} log functions, thread listing held by {} modules")
                      .format(stacks_text(s.stacks), nb::len(s.log_names), nb::len(s.thread_list_modules)));
    if (s.stacks == PatchShapes::Stacks::none)
        logger().warning("This pydevd lists stacks in a way the runtime does not know: its frames stay visible");
    return s;
}

} // namespace quillon::tarvine::debugger
