// Every name the runtime looks up in the interpreter at the moment of use.
//
// Outside this header, C++ calls C++: one module reaches another through its
// header. A name is read here, on each use, only when something outside our
// C++ must be able to change what runs; each entry says who replaces it.
// Calls across the two extensions (which share no C++ link) are listed here
// too: cold ones go through Python, hot ones through the versioned table at
// the end. Add an entry only for a name something truly replaces.
#pragma once

#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

#include <exception>
#include <string>

namespace quillon::seams {

namespace nb = nanobind;

// ---- the interpreter and its library -----------------------------------------

// time.sleep: tests replace it to fast-forward waits; also keeps Ctrl-C
// reaching a sleeping main thread. Other threads' sleeps wake when the
// process ends (see qn/threads.hpp).
inline void sleep(double seconds) { qn::stoppable_sleep(seconds); }

// time.time: tests fake the clock of the log lines.
inline nb::object time_now() { return qn::call_at_use("time", "time"); }

// os._exit: tests replace it to see the status without ending the process.
inline void os_exit(nb::handle status) { qn::call_at_use("os", "_exit", status); }
inline void os_exit(int status) { qn::call_at_use("os", "_exit", status); }

// builtins.<name> (compile, exec, eval, print, quit): read at each call, as
// Python code calling them does; the user's program and tests rebind them
// (tests replace compile to see the flags).
inline nb::object builtin(const char *name) { return qn::attr_at_use("builtins", name); }

// gc.get_referrers: benchmarks and tests wrap it to count the heap scans of
// a reload.
inline nb::object gc_referrers(nb::handle obj) { return qn::call_at_use("gc", "get_referrers", obj); }

// platform.mac_ver: tests replace it to play a Mac on another machine.
inline nb::object mac_ver() { return qn::call_at_use("platform", "mac_ver"); }

// watchdog.observers.Observer: tests swap in a fake observer class.
inline nb::object observer_class() { return qn::attr_at_use("watchdog.observers", "Observer"); }

// ---- the runtime's own modules -------------------------------------------------

// One of our modules, made on its first use: the two extensions' modules are
// made by the import system, on first import, so that a run makes only what
// it reads. Everything past that is read through the module's header (its
// `classes()` and the like), which calls this once to have the module made.
inline nb::module_ own_module(const char *name) { return qn::import(name); }

// A name one of our modules binds from another of ours for its Python
// readers, as `from x import name` does at import; no C++ reads it back.
inline nb::object reexported(const char *module, const char *name) { return qn::import(module).attr(name); }

// ---- the runtime's own names that tests replace -------------------------------

// common.pause: tests of the waits and of the harness replace the runtime's sleep.
inline void pause(nb::handle seconds) { qn::call_at_use(modules::tarvine_utils_common, "pause", seconds); }

// common.pause as it is now (the runtime's own, or a test's).
inline nb::object current_pause() { return qn::attr_at_use(modules::tarvine_utils_common, "pause"); }

// The same, or a wait on `wake` (a threading.Event) when pause is the
// runtime's own, so that a loop in a runtime thread can be ended at exit.
inline void pause_or_wait(nb::handle own_pause, nb::handle wake, double seconds) {
    nb::object pause = qn::attr_at_use(modules::tarvine_utils_common, "pause");
    if (pause.is(own_pause) && wake.is_valid()) wake.attr("wait")(seconds);
    else pause(seconds);
}

// consts.<name>: module values read at use; the test harness replaces
// usage_service_url, tests replace stage, product_name, many_watched_threshold
// and user_msg.
inline nb::object consts_value(const char *name) { return qn::attr_at_use(modules::tarvine_consts, name); }
inline nb::object consts_module() { return qn::module_at_use(modules::tarvine_consts); }

// quillon.tarvine.__version__.version: tests replace it to play another
// release against a cache folder.
inline nb::object runtime_version() { return qn::attr_at_use(modules::tarvine_version, "version"); }

// utils.platform_info.CAN_DROP_FRAMES: tests turn it off to see the
// message of a frame drop the interpreter cannot do.
inline bool can_drop_frames() { return qn::truthy(qn::attr_at_use(modules::tarvine_utils_platform_info, "CAN_DROP_FRAMES")); }

// runtime_config.get_config: tests replace the module's factory to hand C++
// readers other settings (the runtime's own readers honour it).
inline nb::object get_config() { return qn::call_at_use(modules::tarvine_runtime_config, "get_config"); }

// quick_config.logger: tests replace the module's logger to see its records.
inline nb::object quick_config_logger() { return qn::attr_at_use(modules::tarvine_quick_config, "logger"); }

// ide.events.<name>: an event class for the IDE, read at use; tests replace
// LineProfile to see the profiler's reports. The frame reloader, built below
// the IDE's modules, makes its events (ClearErrors, ModuleUpdate,
// LineProfileClear) through it as well, as Python code reading the package does.
inline nb::object ide_event_class(const char *name) { return qn::attr_at_use(modules::tarvine_ide_events, name); }

// The IDE event class `name` that the frames and fast debug send: of
// ide.events.frames when one is loaded (tests put a module of that name in
// sys.modules to see those events), else of ide.events.common or the events
// package; None while none has it.
inline nb::object frame_event_class(const char *name) {
    for (const char *module :
         {"quillon.tarvine.ide.events.frames", modules::tarvine_ide_events_common, modules::tarvine_ide_events}) {
        nb::object m;
        try {
            m = qn::import(module);
        } catch (nb::python_error &) {
            continue;
        }
        nb::object cls = nb::getattr(m, name, nb::none());
        if (!cls.is_none()) return cls;
    }
    return nb::none();
}

// sanitizing.sanitizer: tests swap the shared sanitizer object.
inline nb::object sanitizer() { return qn::attr_at_use(modules::tarvine_sanitizing, "sanitizer"); }

// telemetry.LogEvent: tests hand the usage run their own event class.
inline nb::object log_event(nb::handle records) {
    return qn::call_at_use(modules::tarvine_telemetry, "LogEvent", records);
}

// test_harness.test_harness: the test modes' harness object, which tests
// replace; record_file is its hook for each cache load.
inline nb::object test_harness() { return qn::attr_at_use(modules::tarvine_test_harness, "test_harness"); }
inline void record_cache_load(nb::handle name, nb::handle path) {
    test_harness().attr("record_file")(name, path);
}

// core_access.state: the Core accessor; tests register a Core of their own
// (the Core's module has no C++ header for it yet).
inline nb::object core_state() { return qn::attr_at_use(modules::tarvine_core_access, "state"); }

// cli.App: tests swap the application class the run command builds.
inline nb::object cli_app() { return qn::attr_at_use(modules::tarvine_cli, "App"); }

// usage_api.api.PublicEndpoint: test runs patch the class (its __new__) and
// tests replace it; the Core builds the usage root through it.
inline nb::object public_endpoint_class() {
    return qn::attr_at_use(modules::tarvine_web_services_usage_api_api, "PublicEndpoint");
}
// The usage root's tree below it (user and run endpoints, the client) and
// the user record store: a stand-in of a test or of the harness is called
// through its attributes, ours in C++ (usage_api/api.hpp, user_db.hpp).

// Python-shaped classes whose C++ side has no constructor to call: the user
// configuration's base (BaseConfig) and the file watcher's classes
// (FileEventProducer.Hooks, the producers, EventQueue); read at use, as
// tests replace them.
inline nb::object base_config_class() { return qn::attr_at_use(modules::tarvine_config, "BaseConfig"); }
inline nb::object file_watcher(const char *name) { return qn::attr_at_use(modules::tarvine_file_watcher, name); }

// Services swapped on a live Core (patcher, ide, debugger, import_watcher,
// user, fast_debug, instrumentation) are held as services::Peer and called
// through C++ when exactly ours, through the object's attributes otherwise
// (tarvine/services.hpp). Core.config and Core.effective_config are class
// variables that tests assign, read from the class at each use (tarvine/core.cpp).

// The file's text as quillon.tarvine's source cache holds it (text the IDE
// supplied, else the file), for quillon.fast's loader.
inline nb::object source_text(nb::handle path) {
    return qn::attr_at_use(modules::tarvine_source_cache, "source_cache").attr(qn::name<"lookup">())(path);
}

// IDE link: the runtime's release version, sent in the handshake, and the
// plugin version compared as semantic versions (the library's Version).
inline nb::object version() { return qn::attr_at_use(modules::tarvine_version, "version"); }
inline nb::object semantic_version(nb::handle text) { return qn::call_at_use("semantic_version", "Version", text); }

// ---- the outside package (pure Python) ----------------------------------------

// quillon.lib.environ.env: the settings object; the IDE and tests set its
// attributes while the program runs, so every setting is read at use.
inline nb::object env() { return qn::attr_at_use("quillon.lib.environ", "env"); }

// env.cache: the cache switch, read at every cache operation.
inline bool cache_switch() {
    int on = PyObject_IsTrue(env().attr(qn::name<"cache">()).ptr());
    if (on < 0) throw nb::python_error();
    return on == 1;
}

// glob_match of the package's matcher, for the watching rules the watcher
// does not answer itself (see file_watcher.hpp).
inline nb::object glob_match(nb::handle path, nb::handle patterns) {
    return qn::call_at_use("quillon.lib.globmatch", "glob_match", path, patterns);
}

// quillon.lib.test_server.Server: the test modes' server.
inline nb::object test_server_class() { return qn::attr_at_use("quillon.lib.test_server", "Server"); }

// The file of quillon.lib.instrumentation.frame_reload_handlers (None when
// it has none), whose frames the debugger is not to trace.
inline nb::object frame_reload_handlers_file() {
    return nb::getattr(qn::import("quillon.lib.instrumentation.frame_reload_handlers"), "__file__", nb::none());
}

// The extension class of the object kinds, which extensions provide.
inline nb::object extensions_class() { return qn::attr_at_use("quillon.lib.integrations.object_kinds", "Extensions"); }

// ---- calls across the two extensions ------------------------------------------
// The debugger module's end of a step at the program's end, a C function that
// runs no Python code (read before the main module runs, called right after
// it); nullptr when the module is not loaded.
inline void (*debugger_end_program_steps())() {
    PyObject *module = PyDict_GetItemString(PyImport_GetModuleDict(), modules::tarvine_debugger); // borrowed
    if (!module) return nullptr;
    nb::object capsule = nb::getattr(nb::handle(module), "_end_program_steps", nb::none());
    if (!PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    void *fn = PyCapsule_GetPointer(capsule.ptr(), "quillon.tarvine.debugger._end_program_steps");
    if (!fn) PyErr_Clear();
    return reinterpret_cast<void (*)()>(fn);
}

// Cold, once per process or per module: through Python.

// quillon.fast's Injector for a module symbol: the reload engine instruments
// re-run statements while the debugger is attached.
inline nb::object injector(nb::handle module_symbol) {
    return qn::call_at_use(modules::fast_instrumentation_injector, "Injector", module_symbol);
}
// The code of an instrumented statement with the template's lines taken off
// (see Injector.settle_lines).
inline nb::object settle_instrumented_lines(nb::handle code) {
    return qn::attr_at_use(modules::fast_instrumentation_injector, "Injector").attr("settle_lines")(code);
}
inline void install_fork_hook(nb::handle core) { qn::call_at_use(modules::fast_fork_hook, "install_fork_hook", core); }
inline void install_import_hooks() { qn::call_at_use(modules::fast_import_hooks, "install_import_hooks"); }
// injector.logger of quillon.fast: tests replace the module's logger to see
// its records.
inline nb::object injector_logger() { return qn::attr_at_use(modules::fast_instrumentation_injector, "logger"); }
// The instrumenting source loader class of quillon.fast.
inline nb::object source_file_loader() {
    return qn::attr_at_use(modules::fast_import_hooks, "InstrumentingSourceFileLoader");
}
inline nb::object source_module_registry(nb::handle core) {
    return qn::call_at_use(modules::fast_code_model_source, "SourceModuleRegistry", core);
}
// quillon.fast's InstanceRegistry, the class of the registry a class's
// recorded instances are kept in, which the reload engine tells from what
// a program may have put under the same attribute; read once.
inline nb::object instance_registry_class() {
    return qn::attr_at_use(modules::fast_code_model_source, "InstanceRegistry");
}
// A watched module's symbol tree analysed again from `text` by quillon.fast's
// pipeline, for a cached tree whose cache file no longer holds its body.
inline nb::object analysed_tree(nb::handle path, nb::handle text) {
    return qn::call_at_use(modules::fast_code_model_source, "analysed_tree", path, text);
}
// The same, keeping what `base`, the module's last tree, has of the text.
inline nb::object analysed_tree(nb::handle path, nb::handle text, nb::handle base) {
    return qn::call_at_use(modules::fast_code_model_source, "analysed_tree", path, text, base);
}
// quillon.fast's ShadowSourceModule: a saved file read into a tree that is
// registered nowhere, for the changed-module update; it keeps the unchanged
// statements of `base`, the module's tree of its last analysis.
inline nb::object shadow_source_module(nb::handle path, nb::handle full_name, nb::handle base) {
    return qn::call_at_use(modules::fast_code_model_source, "ShadowSourceModule", path, full_name, base);
}
// quillon.tarvine's classes that quillon.fast's pipeline builds its trees
// with: of the symbol model and of the comment options, read once, when the
// reader is set up.
inline nb::object symbol_model_class(const char *name) {
    return qn::import(modules::tarvine_code_model_symbol_model).attr(name);
}
inline nb::object options_member(const char *name) { return qn::import(modules::tarvine_code_model_options).attr(name); }
// quillon.tarvine's functions that quillon.fast's loader runs a module with
// (utils.code.compile_source, utils.console.print_message), read once.
inline nb::object compile_source_function() { return qn::import(modules::tarvine_utils_code).attr("compile_source"); }
inline nb::object print_message_function() { return qn::import(modules::tarvine_utils_console).attr("print_message"); }
// The name of one of the hooks of quillon.tarvine's injected namespace, for
// quillon.fast's rewrite passes.
inline std::string hook_name(const char *name) {
    return nb::cast<std::string>(qn::import(modules::tarvine_builtin_hooks).attr("injected").attr("lookup")(name));
}
// The attribute under which quillon.tarvine's reload engine keeps a class's
// recorded instances (InitMethod.instances_attr).
inline nb::object instances_attr() {
    return qn::import(modules::tarvine_reload_engine).attr("InitMethod").attr("instances_attr");
}
// quillon.tarvine's defensive guard (a context manager), around a rewrite
// pass of quillon.fast.
inline nb::object defensive_guard() {
    return qn::import(modules::tarvine_errors).attr("defensive_guard")(nb::arg("log_error") = true);
}
// utils.platform_info.force_forward_slash of quillon.tarvine, for
// quillon.fast's pytest loader.
inline void force_forward_slash() { qn::import(modules::tarvine_utils_platform_info).attr("force_forward_slash")(); }
// quillon.fast's SymbolKey and SymbolTrace, which the symbol model offers
// as its own names, and its syntax-tree comparison (ast_equal).
inline nb::object symbol_key_class(const char *name) { return qn::import(modules::fast_code_model_symbol_keys).attr(name); }
inline nb::object ast_equal_function() { return qn::import(modules::fast_utils_ast_utils).attr("ast_equal"); }
// utils.common.MainName of quillon.tarvine: the main module's name object.
inline nb::object main_name(nb::handle name) { return qn::call_at_use(modules::tarvine_utils_common, "MainName", name); }
// builtin_hooks.injected.define of quillon.tarvine, for quillon.fast's hooks.
inline void define_hook(const char *name, nb::handle value) {
    qn::attr_at_use(modules::tarvine_builtin_hooks, "injected").attr("define")(name, value);
}
// The exception that ends a running module body early (quillon.fast's
// source-module pipeline); the frame hooks let it pass.
inline nb::object return_from_module_class() {
    return qn::attr_at_use(modules::fast_code_model_source, "ReturnFromModule");
}
// The runtime's user-code guard, entered by quillon.fast around compiling
// instrumented code.
inline nb::object user_code_guard(nb::handle path) {
    return qn::call_at_use(modules::tarvine_errors, "user_code_guard", path);
}
// A logger of the runtime's log manager, for a module of quillon.fast.
inline nb::object create_logger(const char *name) {
    return qn::attr_at_use(modules::tarvine_log_manager, "log_manager").attr("create")(name);
}

// Hot (per import): the Core's table, published by quillon.tarvine in the
// capsule `quillon.tarvine.core._core_api` and read once by quillon.fast.
// A reader checks `version` and falls back to the attribute call when it
// does not know it.
inline constexpr const char *kCoreApiCapsule = "quillon.tarvine.core._core_api";
inline constexpr unsigned kCoreApiVersion = 3;

// What each side of the table runs a call through: `f()`'s result, or -1
// with the Python error set (the two extensions share no C++ exception
// types, so nothing else may cross).
template <class F>
int status_of(F &&f) {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
}

struct CoreApi {
    unsigned version;
    // The registered Core, or nullptr when none; borrowed.
    PyObject *(*registered_core)();
    // Core.touch() / Core.on_file_imported(file) of `core`; -1 with an error set.
    int (*touch)(PyObject *core);
    int (*on_file_imported)(PyObject *core, PyObject *file);

    // ---- version 2: what the loader needs per imported module.
    // A step run under one of the Core's contexts: 0, or -1 with an error set.
    using Body = int (*)(void *data);
    // core.file_watcher.is_fast_file(path): 1, 0, or -1 with an error set.
    int (*is_fast_file)(PyObject *core, PyObject *path);
    // core.extensions.on_module_imported(module), when the extension object has it.
    int (*on_module_imported)(PyObject *core, PyObject *module);
    // body(data) under user_code_guard(path, wrap_error) / error_guard(critical):
    // 0 when the body completed, 1 when the guard swallowed its error, -1 with
    // the error that passed set.
    int (*user_code)(PyObject *path, int wrap_error, Body body, void *data);
    int (*error_guarded)(int critical, Body body, void *data);
    // body(data) under core.fast_debug.with_original_trace(flag).
    int (*with_original_trace)(PyObject *core, int flag, Body body, void *data);
    // core.module_registry.push(code, module, symbol).
    int (*push_module)(PyObject *core, PyObject *code, PyObject *module, PyObject *symbol);
    // Whether the Core instruments code (core.instrumentation truthy): 1, 0 or -1.
    int (*instrumenting)(PyObject *core);
    // core.source_modules, borrowed; nullptr with an error set.
    PyObject *(*source_modules)(PyObject *core);
    // Whether debug records are written (the log settings' debug switch).
    int (*log_debug)();

    // ---- version 3
    // The truth of get_config().test_settings.<name>, an unset one off: 1, 0
    // or -1 with an error set.
    int (*test_switch)(const char *name);
    // The registered Core when its extension object has on_module_imported
    // (so that telling it of an import would call anything), borrowed;
    // nullptr otherwise, with an error set when asking raised one.
    PyObject *(*import_listener)();
};

} // namespace quillon::seams
