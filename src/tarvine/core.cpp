#include "tarvine/core.hpp"

#include <chrono>
#include <thread>

#include "module_names.hpp"
#include "tarvine/builtin_hooks.hpp"
#include "tarvine/cache.hpp"
#include "tarvine/cli.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/utils/path.hpp"
#include "tarvine/config.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/fast_debug.hpp"
#include "tarvine/file_watcher.hpp"
#include "tarvine/quick_config.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/dummy_value.hpp"
#include "tarvine/frames.hpp"
#include "tarvine/helpers/polling.hpp"
#include "tarvine/ide/events/event_bases.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/instrumentation/frame_reloader.hpp"
#include "tarvine/patcher.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/reload_engine/object_kinds.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/telemetry.hpp"
#include "tarvine/test_harness.hpp"
#include "tarvine/user_db.hpp"
#include "tarvine/web_services/usage_api/api.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/web_services/usage_api/utils.hpp"

#include "seams.hpp"

#include "qn/compat/finalizing.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/compat/switch_interval.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/library_calls.hpp"
#include "qn/process.hpp"
#include "qn/pylib.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace quillon::tarvine::core {

namespace errors = quillon::tarvine::errors;
namespace log_manager = quillon::tarvine::log_manager;
namespace console = quillon::utils::console;
namespace consts = quillon::tarvine::consts;
namespace events = ide::events;

namespace {

constexpr const char *kModule = modules::tarvine_core;
constexpr int kInterruptExitCode = 130;
constexpr int kUserErrorExitCode = 1;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(kModule); }

nb::dict fields(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict d;
    for (auto &[k, v] : items) d[k] = v;
    return d;
}

nb::object sane_path(nb::handle path) { return sanitizing::path_of(path); }

// type(value).__name__
nb::object type_name_of(nb::handle value) {
    PyObject *name = PyType_GetName(Py_TYPE(value.ptr())); // new reference
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// The run target's C++ object when it is exactly one of the command line's
// target classes (a Python subclass or a stand-in goes by its attributes).
cli::RunTarget *typed_target(nb::handle target) {
    PyTypeObject *type = Py_TYPE(target.ptr());
    for (nb::handle t : {nb::type<cli::FileTarget>(), nb::type<cli::ScriptTarget>(), nb::type<cli::ModuleTarget>(),
                         nb::type<cli::SpawnTarget>(), nb::type<cli::RunTarget>()})
        if (t.is_valid() && reinterpret_cast<PyTypeObject *>(t.ptr()) == type) return nb::inst_ptr<cli::RunTarget>(target);
    return nullptr;
}

// A symbol's full name: through the symbol model for ours, by its attribute
// for a stand-in (or a stored tree whose body still waits in its file).
nb::object symbol_full_name(nb::handle symbol) {
    if (code_model::symbol_model::symbol_kernel(symbol)) return code_model::symbol_model::full_name(symbol);
    return symbol.attr("full_name");
}

nb::object target_log_fields(nb::handle target) {
    if (cli::RunTarget *typed = typed_target(target)) return typed->log_fields();
    return target.attr("log_fields")();
}

nb::object message(const char *name) { return consts::user_text(name); }

// The mock-debugger stand-in: a Dummy that reports a debugger and no breakpoints.
nb::object g_mock_debugger_type;

nb::object mock_debugger() { return g_mock_debugger_type(); }

template <class T>
nb::handle type_of() {
    return nb::type<T>();
}

// Once the program has ended nothing finds the Core any more, so that
// finalization frees it with the rest of the program's objects. The
// program's modules are let go first: held by nothing but sys.modules, as
// under python3, their objects are finalized while their globals still
// hold, not when their dicts are cleared one name at a time (the runtime's
// own objects go last of all, see set_start_up_aside).
void forget_registered_core() {
    nb::object core = builtin_hooks::registered(builtin_hooks::kCore);
    if (core.is_valid() && nb::isinstance<Core>(core)) {
        Core &c = nb::cast<Core &>(core);
        if (c.module_registry.typed) c.module_registry.typed->reset();
        else if (c.module_registry.is_set()) c.module_registry.obj.attr("reset")();
    }
    builtin_hooks::define(builtin_hooks::kCore, nb::none());
}

} // namespace

void set_mock_debugger_type(nb::handle type) { g_mock_debugger_type = nb::borrow(type); }

// ---- start-up ---------------------------------------------------------------

void Core::make_home_folder() {
    // Only the runtime's own folder is made, never its parents: a home that
    // is missing or unwritable costs the cache and the user record, not the
    // program.
    nb::object home = consts::home_dir();
    std::string path = nb::str(home).c_str();
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) == 0) return;
        if (errno == 0) errno = ENOTDIR;
    }
    std::string reason = std::strerror(errno);
    home_usable = false;
    console::print_message(nb::str(("quillon: cannot use the folder " + path + " (" + reason +
                                    "); running without the cache and the user record.")
                                       .c_str()));
    logger().warning(nb::str("Home folder not usable"), {.fields = fields({{"reason", nb::str(reason.c_str())}})});
}

void Core::post_init(nb::handle self) {
    nb::object env = seams::env();

    make_home_folder();
    quick_config.set(type_of<quick_config::QuickConfigManager>()());
    if (!quillon::utils::platform_info::is_windows()) seams::install_fork_hook(self);
    if (qn::truthy(env.attr("debug"))) print_debug_info();

    usage_endpoint = seams::public_endpoint_class()(nb::arg("base_url") = web_services::usage_api::api::service_url());
    debugger.set(type_of<debugger::DebuggerBridge>()(self));
    ide.set(type_of<ide::main_module::IdeClient>()(nb::arg("core") = self,
                                                  nb::arg("port") = env.attr("ide").attr("server_port")));
    user_db = nb::handle(user_db::loaded_classes().db)();
    user.set(nb::handle(telemetry::loaded_classes().user)(nb::arg("usage_endpoint") = usage_endpoint, nb::arg("user_db") = user_db,
                                        nb::arg("core") = self));
    fast_debug.set(type_of<fast_debug::FastDebug>()(debugger.obj, ide.obj));

    install_signal_handlers(self);
    source_modules.set(seams::source_module_registry(self));
    module_registry.set(type_of<reload_engine::module_objects::ModuleRegistry>()(self));
    create_file_watcher(self);
    extensions.set(seams::extensions_class()(self));
    patcher.set(type_of<patcher::Patcher>()(self));
    frames = type_of<frames::FrameManager>()(nb::arg("debugger") = debugger.obj, nb::arg("ide") = ide.obj,
                                             nb::arg("core") = self);

    // The frame reloader exists only under a debugger (or its test stand-in).
    bool mock = qn::truthy(runtime_config::value("", "mock_debugger"));
    if (mock) debugger.set(mock_debugger());
    bool debugging = debugger.typed ? debugger.typed->is_debugging() : qn::truthy(debugger.obj.attr("is_debugging"));
    if (mock || debugging)
        instrumentation.set(type_of<instrumentation::frame_reloader::FrameReloader>()(
            self, nb::arg("frames") = frames, nb::arg("debugger") = debugger.obj));

    nb::object watcher_setting = runtime_config::value("", "import_watcher");
    bool watcher_on = !watcher_setting.is(nb::handle(Py_False)) && !qn::truthy(env.attr("sub_process"));
    if (watcher_on)
        import_watcher.set(type_of<ImportWatcher>()(nb::arg("ide") = ide.obj,
                                                    nb::arg("on_settled") = qn::method_of(self, "report_watched"),
                                                    nb::arg("project_root") = project_root));
    else
        import_watcher.set(dummy_value::make());

    // Registered before the runtime threads start, so that nothing running on
    // them can find the Core missing.
    builtin_hooks::define(builtin_hooks::kCore, self);
    qn::after_runtime_threads(&forget_registered_core);
    if (ide.typed) ide.typed->launch(ide.obj);
    else ide.obj.attr("launch")();
    if (import_watcher.typed) import_watcher.typed->launch(import_watcher.obj);
    else import_watcher.obj.attr("launch")();

    nb::object cwd;
    try {
        cwd = sane_path(utils::path::working_folder());
    } catch (nb::python_error &e) {
        // A working folder deleted under the program is no reason to stop.
        if (!e.matches(PyExc_OSError)) throw;
        cwd = nb::none();
    }
    logger().info(nb::str("Created Core"),
                  {.fields = fields({{"root", sane_path(project_root)},
                                     {"target", target_log_fields(target)},
                                     {"cwd", cwd}})});
    if (quick_config.typed) quick_config.typed->setup();
    else quick_config.obj.attr("setup")();
    if (fast_debug.typed) fast_debug.typed->check_breakpoints();
    else fast_debug.obj.attr("check_breakpoints")();
    builtin_hooks::define(builtin_hooks::kStub, dummy_value::dummy_type());
}

Peer<reload_engine::object_kinds::ObjectKindRegistry> &Core::kinds() {
    if (!kind_registry.is_set()) {
        // Long-lived classes and no garbage, as at start-up.
        qn::GcPause paused;
        quillon::seams::own_module(modules::tarvine_reload_engine_object_kinds);
        nb::object made = type_of<reload_engine::object_kinds::ObjectKindRegistry>()();
        // Another thread may have filled it while the kinds were imported.
        if (!kind_registry.is_set()) kind_registry.set(std::move(made));
    }
    return kind_registry;
}

// Names whose values say nothing about the user or their machine; every
// other known variable is logged as set or not only.
constexpr const char *kHarmlessEnv[] = {
    "VD_VERBOSE", "VD_DEBUG", "VD_PRINT_LOGO", "VD_SUB_PROCESS", "VD_CACHE", "VD_DOCKER", "VD_REMOTE",
    "VD_WATCH_CWD", "VD_WATCH_FILES_WITH_BREAKPOINTS", "VD_MERGE_EVENTS_PERIOD", "VD_EVENTS_GRACE_PERIOD",
    "VD_IDE_TYPE", "VD_IDE_NAME", "VD_IDE_VERSION", "VD_IDE_PLUGIN_VERSION", "VD_PROFILING",
    "VD_PROFILING_PARTIALS", "VD_FAST_DEBUG_WHOLE_PROJECT",
};

void Core::print_debug_info() {
    const auto &log = logger();
    log.user_debug(nb::str("Python version: ") + nb::str(Py_GetVersion()), {.fields = nb::dict()});
    log.user_debug(nb::str("Machine: "),
                   {.fields = fields({{"type", nb::str(web_services::usage_api::utils::kOsValue)},
                                      {"version", quillon::utils::platform_info::kernel_version()},
                                      {"release", quillon::utils::platform_info::kernel_release()},
                                      {"architecture", quillon::utils::platform_info::architecture_text()}})});
    nb::dict vars;
    if (PyDict_Update(vars.ptr(), seams::env().attr("get_env_vars")().ptr()) < 0) throw nb::python_error();
    for (const char *path_var : {"VD_EXTRAWATCHEDFILES", "QUILLONIGNORE", "QUILLONPATH"})
        if (vars.contains(path_var)) nb::del(vars[path_var]);
    nb::dict shown;
    for (auto [key, value] : vars) {
        bool harmless = false;
        for (const char *name : kHarmlessEnv) harmless |= nb::str(key).equal(nb::str(name));
        shown[key] = harmless ? nb::borrow(value) : nb::object(nb::str(qn::truthy(value) ? "<set>" : "<unset>"));
    }
    log.user_debug(nb::str("Env:"), {.fields = shown});
}

void Core::create_file_watcher(nb::handle self) {
    nb::object hooks = seams::file_watcher("FileEventProducer").attr("Hooks")(
        nb::arg("python_file_modified") = qn::method_of(self, "on_python_modified"),
        nb::arg("other_file_modified") = qn::method_of(self, "on_other_modified"),
        nb::arg("not_loaded_file_modified") = qn::method_of(self, "on_not_loaded_modified"),
        nb::arg("file_deleted") = qn::method_of(self, "on_deleted"));
    file_watcher = tarvine::file_watcher::create_producer(self, hooks);
    tarvine::file_watcher::wire_events(file_watcher, hooks, *this);
}

// ---- launch, readiness and console -------------------------------------------

void Core::setup() {
    PyObject *found = PySys_GetObject("argv"); // borrowed
    if (!found) qn::raise(PyExc_AttributeError, "module 'sys' has no attribute 'argv'");
    nb::object argv = nb::borrow(found);
    errors::run_config_guarded([&] { tarvine::config::on_start(config(), argv); }, true);
}

void Core::launch() {
    start_watching();
    run_target();
}

void Core::start_watching() {
    seams::test_harness().attr("on_startup_error")();
    file_watcher.attr("launch")();
}

namespace {

// The runtime's start-up leaves many long-lived objects in the collector's
// generations: the program's collections would walk them again and again.
// They are set aside (gc.freeze, no walk now) while the program runs, and
// given back to the collector only for the interpreter's last collection at
// exit, once the modules are cleared: most of them are freed by then, and
// the rest (classes, cycles) are freed in that one walk, not walked by every
// collection of the exit. The program's own objects are never among them. A
// collector the runtime found off stays off.
void set_start_up_aside() {
    if (!PyGC_IsEnabled()) return;
    nb::module_ gc = qn::import("gc");
    nb::object unfreeze = gc.attr("unfreeze");
    gc.attr("freeze")();
    if (!qn::compat::at_last_collection(unfreeze)) qn::lib::at_exit(unfreeze);
}

} // namespace

void Core::run_target() {
    seams::install_import_hooks();
    quillon::utils::platform_info::force_forward_slash();
    auto clean_up = [&] {
        if (import_watcher.typed) import_watcher.typed->stop();
        else import_watcher.obj.attr("stop")();
        seams::test_harness().attr("delay_exit")();
    };
    try {
        // An interrupt during start-up ends the run here, before the program.
        qn::release_interrupts();
        set_start_up_aside();
        if (cli::RunTarget *typed = typed_target(target)) typed->exec_code();
        else target.attr("exec_code")();
    } catch (nb::python_error &e) {
        if (e.matches(errors::user_error())) {
            nb::object value = qn::take_exception(e);
            nb::object inner = nb::getattr(value, "exception", nb::none());
            bool interrupted = PyObject_IsInstance(inner.ptr(), PyExc_KeyboardInterrupt) == 1;
            // The program has ended: the interpreter finalizes it as python3
            // does (threads joined, atexit run, objects finalized, streams
            // flushed), with the exit code of the error.
            seams::test_harness().attr("delay_exit")();
            if (interrupted) qn::end_by_interrupt_at_exit();
            PyErr_SetObject(PyExc_SystemExit,
                            nb::int_(interrupted ? kInterruptExitCode : kUserErrorExitCode).ptr());
            throw nb::python_error();
        }
        nb::object value = qn::take_exception(e);
        clean_up();
        qn::rethrow(value);
    }
    clean_up();
}

void Core::report_watched(nb::handle count) {
    const auto &log = logger();
    log.info(nb::str("Watching {} files").format(count));
    if (!file_watcher.is_valid()) return;
    if (qn::truthy(seams::env().attr("print_logo"))) {
        file_watcher.attr("report_loaded_modules")(count);
    }
    if (nb::cast<long>(count) == 0) {
        log.warning(nb::str("No watched files"));
        log.user_msg(nb::str(message("no_watched_files")), {}, true);
    }
}

void Core::touch() {
    if (import_watcher.typed) import_watcher.typed->touch();
    else if (import_watcher.is_set()) import_watcher.obj.attr("touch")();
}

void Core::on_file_imported(nb::handle file) {
    if (import_watcher.typed) import_watcher.typed->on_file_imported(file);
    else if (import_watcher.is_set()) import_watcher.obj.attr("on_file_imported")(file);
}

void Core::clear_suspended_frames() {
    if (debugger.typed) debugger.typed->clear_suspended_frames();
    else debugger.obj.attr("clear_suspended_frames")();
}

void Core::print_if_verbose(nb::handle action) {
    if (log_verbose()) console::print_text(nb::str(action));
}

void Core::print_blank_if_verbose() {
    if (log_verbose()) console::print_text(nb::str(""));
}

// ---- file events and the reload of one file ------------------------------------

namespace {

void roll_back(Core &c, const Attempt &a) {
    nb::list frames = nb::steal<nb::list>(PySequence_List(a.frame_actions.ptr()));
    if (!frames.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = nb::len(frames) - 1; i >= 0; --i) reload_engine::reload_objects::rollback(frames[i]);
    if (!a.patcher_ran) return;
    if (c.patcher.typed) c.patcher.typed->rollback();
    else c.patcher.obj.attr("rollback")();
}

void show_reload_failure(nb::handle error_text) {
    nb::object text = with_reason(message("reload_failed"), error_text);
    // Catalogue entries are text-like objects; the logger is given text.
    logger().user_msg(nb::str(text), {}, true);
}

// After a reload, rolled back or not: its record goes, and with it the
// replaced symbol tree and engine objects. Those are cycles, each holding a
// whole syntax tree, that the collector's count of objects reaches only
// after many saves; collected now, memory stays flat from save to save.
// A program that turned the collector off keeps it off.
void end_reload(Core &c) {
    if (c.patcher.typed) c.patcher.typed->release();
    {
        // The program's threads waiting for the interpreter run the new
        // code now, not after the collection, which holds it throughout:
        // a thread woken by the release needs a moment to take it.
        nb::gil_scoped_release yield;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    PyGC_Collect();
}

// The harness hears of each reload: our TestHarness directly, the Dummy of a
// run outside the tests not at all (it absorbs the call), a stand-in a test
// put there through its own method.
void harness_on_reload(nb::handle actions) {
    nb::object harness = seams::test_harness();
    PyTypeObject *type = Py_TYPE(harness.ptr());
    if (type == reinterpret_cast<PyTypeObject *>(dummy_value::dummy_type().ptr())) return;
    if (type == reinterpret_cast<PyTypeObject *>(nb::type<test_harness::TestHarness>().ptr()))
        return nb::inst_ptr<test_harness::TestHarness>(harness)->on_reload(actions);
    harness.attr("on_reload")(actions);
}

nb::object symbol_for(Core &c, nb::handle primary, nb::handle fallback) {
    try {
        return c.source_modules.module_symbol(primary);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e) || fallback.is_none()) throw;
        return c.source_modules.module_symbol(fallback);
    }
}

} // namespace

nb::object with_reason(nb::handle user_msg, nb::handle error_text) {
    if (!qn::truthy(error_text)) return nb::borrow(user_msg);
    return nb::str(user_msg) + nb::str("\n\nReason:\n") + nb::str(error_text) + nb::str("\n");
}

void Core::report_reload_failure(nb::handle error_text) {
    if (patcher.typed) patcher.typed->rollback();
    else patcher.obj.attr("rollback")();
    show_reload_failure(error_text);
}

nb::object Core::reload_file(nb::handle path, Attempt &attempt) {
    nb::object source = source_modules.source_module(path);
    if (!source_modules.loaded(source)) source_modules.process(source);
    nb::object target_module = source_modules.module_symbol(path);
    nb::object actions = nb::list();
    if (!instrumentation.obj.is_none()) {
        attempt.frame_actions = actions;
        bool ok = errors::run_defensive([&] {
            if (instrumentation.typed) instrumentation.typed->update_module_frames(instrumentation.obj, target_module, actions);
            else
                instrumentation.obj.attr("update_module_frames")(nb::arg("target_module") = target_module,
                                                                 nb::arg("executed_actions") = actions);
        });
        // A partial frame update is undone; the patcher then does the reload.
        if (!ok) {
            roll_back(*this, attempt);
            attempt.frame_actions = nb::list();
            actions = nb::list();
        }
    }
    if (nb::len(actions) == 0) {
        attempt.patcher_ran = true;
        actions = patcher.typed ? patcher.typed->reload(path) : patcher.obj.attr("reload")(path);
    }
    nb::object sane_actions = sanitizing::actions_of(actions);
    nb::object sane_file = sanitizing::path_of(path);
    nb::object module_name = sanitizing::full_name_of(symbol_full_name(target_module));
    logger().info(nb::str("Hot reloaded file \"{}\"").format(sane_file),
                  {.fields = fields({{"actions", sane_actions}, {"path", sane_file}, {"module", module_name}})});
    nb::object run = telemetry::run_of(user.obj);
    telemetry::send_event(run, nb::handle(telemetry::loaded_classes().reload_event)(sane_file, module_name,
                                                                                          sane_actions));
    harness_on_reload(actions);
    logger().flush();
    print_blank_if_verbose();
    return actions;
}

void Core::before_reload(nb::handle path) {
    errors::run_config_guarded([&] { tarvine::config::before_reload(config(), path); }, false);
    errors::run_defensive([&] { extensions.on_before_reload(path); });
}

void Core::after_reload(nb::handle path, nb::handle actions) {
    // The public forms are made only for a hook that receives them: a
    // line added at the top makes one for every moved definition.
    nb::object cfg = config();
    if (tarvine::config::overrides_after_reload(cfg)) {
        nb::list public_forms;
        for (nb::handle action : actions) public_forms.append(reload_engine::reload_objects::to_public(action));
        errors::run_config_guarded([&] { tarvine::config::after_reload(cfg, path, public_forms); }, false);
    }
    errors::run_defensive([&] { extensions.on_after_reload(path, actions); });
}

void Core::handle_reload_error(nb::handle exception, nb::handle reloaded_path) {
    console::print_text(nb::str(message("user_mistake")) + nb::str("\n"));
    nb::object error_path = nb::getattr(exception, "path", nb::none());
    // Each report stands alone: one failing must not stop the others.
    errors::run_defensive([&] {
        nb::object inner = nb::getattr(exception, "exception", nb::none());
        if (PyObject_IsInstance(inner.ptr(), PyExc_SyntaxError) == 1)
            ide::main_module::send_event(ide.obj, events::make(events::Kind::ClearErrors, error_path));
        ide::main_module::send_event(ide.obj, events::make(events::Kind::UserError, exception));
    });
    errors::run_defensive([&] {
        nb::object symbol = symbol_for(*this, error_path, reloaded_path);
        if (code_model::symbol_model::symbol_kernel(symbol)) cache::update_content_hash(symbol);
        else symbol.attr("update_content_hash")();
        nb::object run = telemetry::run_of(user.obj);
        telemetry::send_event(run, nb::handle(telemetry::loaded_classes().user_error)(sanitizing::path_of(error_path),
                                                                   sanitizing::full_name_of(symbol_full_name(symbol)),
                                                                   exception.attr("line")));
    });
}

void Core::on_python_modified(nb::handle path) {
    // The reload's own hand-offs (its reads, its log's writes) get the GIL
    // back at once even beside a busy program thread.
    qn::compat::UrgentSwitching urgent;
    Attempt attempt;
    try {
        try {
            before_reload(path);
            nb::object actions = reload_file(path, attempt);
            after_reload(path, actions);
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            nb::object value = qn::take_exception(e);
            extensions.on_error(value);
            qn::rethrow(value);
        }
    } catch (nb::python_error &e) {
        if (e.matches(errors::message_error())) {
            nb::object text = nb::getattr(qn::take_exception(e), "error_text", nb::none());
            roll_back(*this, attempt);
            show_reload_failure(text);
        } else if (e.matches(errors::user_error())) {
            nb::object value = qn::take_exception(e);
            roll_back(*this, attempt);
            handle_reload_error(value, path);
        } else if (qn::is_exception(e)) {
            nb::object value = qn::take_exception(e);
            {
                // Reported as from inside an except block: the handler may
                // print the exception being handled.
                qn::HandlingScope handling(value);
                if (!errors::error_exit(value, false, nb::handle())) qn::rethrow(value);
            }
            roll_back(*this, attempt);
            show_reload_failure(nb::none());
        } else if (qn::process_ending() || (e.matches(PyExc_KeyboardInterrupt) && qn::on_main_thread())) {
            throw; // the program's own end
        } else {
            // Saved code that raised SystemExit (or another exception that
            // is no Exception) fails its reload like any error, and the
            // program keeps running.
            nb::object value = qn::take_exception(e);
            {
                qn::HandlingScope handling(value);
                errors::print_user_traceback(value);
            }
            roll_back(*this, attempt);
            nb::object type_name = type_name_of(value);
            nb::object shown = nb::str(value);
            show_reload_failure(qn::truthy(shown) ? nb::object(nb::str("{}: {}").format(type_name, shown))
                                                  : nb::object(nb::str(type_name)));
        }
    }
    end_reload(*this);
}

void Core::on_deleted(nb::handle path) {
    nb::list tags;
    tags.append(seams::consts_value("ReloadReason").attr("DESYNC"));
    logger().info(nb::str("File delete"), {.fields = fields({{"path", sane_path(path)}}), .tags = tags});
    // A deletion is a desync to report, not a reload to undo.
    show_reload_failure(consts::messages::framed(consts::messages::kDeleted, path));
}

void Core::handle_other_file(nb::handle path) {
    logger().info(nb::str("Modified other file"), {.fields = fields({{"path", sane_path(path)}})});
    extensions.other_file_modified(path);
}

void Core::on_not_loaded_modified(nb::handle path) {
    logger().info(nb::str("Modified not imported file"), {.fields = fields({{"path", sane_path(path)}})});
    console::print_text(consts::messages::framed(consts::messages::kNotLoadedYet, path));
}

void Core::clear() {
    each_object(*this, [](nb::object &o) {
        nb::object gone = std::move(o);
        o = nb::object();
    });
    patcher.typed = nullptr, instrumentation.typed = nullptr, user.typed = nullptr, ide.typed = nullptr;
    fast_debug.typed = nullptr, debugger.typed = nullptr, import_watcher.typed = nullptr;
    quick_config.typed = nullptr, kind_registry.typed = nullptr, module_registry.typed = nullptr;
    source_modules.reset();
}

// ---- configuration and class-level look-ups -------------------------------------

nb::object load_user_config() {
    nb::object path = seams::consts_value("user_config_path");
    nb::object base_config = seams::base_config_class();
    if (!utils::path::exists(path)) return base_config();
    nb::object result;
    errors::run_config_guarded([&] {
        nb::object module = quillon::utils::common::load_module_from_file(
            path, qn::make_path(nb::str(".")), nb::none());
        // The program's own `import quillon_config` gets a copy of its own.
        nb::dict modules = nb::borrow<nb::dict>(PyImport_GetModuleDict());
        PyObject *named = PyModule_GetNameObject(module.ptr()); // new reference
        if (!named) throw nb::python_error();
        nb::object name = nb::steal(named);
        if (modules.contains(name) && nb::object(modules[name]).is(module)) nb::del(modules[name]);
        result = module.attr("Config")();
    }, true);
    // Only reached without a result when the guard's exit was replaced.
    return result.is_valid() ? result : base_config();
}

nb::object override_if_set(nb::handle fallback, nb::handle preferred) {
    return nb::borrow(preferred.is_none() ? fallback : preferred);
}

void EffectiveConfig::post_init() {
    log_verbose = override_if_set(seams::env().attr("verbose"), config.attr("verbose"));
}

nb::object config() { return nb::type<Core>().attr("config"); }

bool log_verbose() { return qn::truthy(nb::type<Core>().attr("effective_config").attr("log_verbose")); }

nb::object lookup() { return builtin_hooks::registered(builtin_hooks::kCore); }

bool is_created() { return qn::truthy(lookup()); }

bool is_ready() {
    if (!is_created()) return false;
    nb::object core = lookup();
    Core *c = as_core(core);
    nb::object user = c ? (c->user.is_set() ? c->user.obj : nb::object()) : nb::getattr(core, "user", nb::none());
    if (!user.is_valid() || user.is_none()) return false;
    return qn::truthy(telemetry::run_of(user));
}

nb::object create(nb::handle project_root, nb::handle target) {
    quillon::seams::own_module(kModule);
    // Building the services runs no user code and makes long-lived objects
    // (and those of the watcher's library) only.
    qn::GcPause paused;
    return nb::type<Core>()(project_root, nb::arg("target") = target);
}

void setup(nb::handle core) {
    if (Core *c = as_core(core)) c->setup();
    else core.attr("setup")();
}

void launch(nb::handle core) {
    if (Core *c = as_core(core)) c->launch();
    else core.attr("launch")();
}

// ---- the table for quillon.fast ---------------------------------------------------

namespace {

// One entry of the table (see seams::status_of).
template <class F>
int api_call(F &&f) {
    return seams::status_of(std::forward<F>(f));
}

void run_body(seams::CoreApi::Body body, void *data) {
    if (body(data) < 0) throw nb::python_error();
}

nb::object service(PyObject *core, nb::object Core::*member, const char *name) {
    Core *c = as_core(core);
    if (!c) return nb::handle(core).attr(qn::interned(name));
    nb::object &value = c->*member;
    if (!value.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "'Core' object has no attribute '%s'", name);
        throw nb::python_error();
    }
    return value;
}

int api_touch(PyObject *core) {
    return api_call([&] {
        if (Core *c = as_core(core)) c->touch();
        else nb::handle(core).attr("touch")();
        return 0;
    });
}

int api_on_file_imported(PyObject *core, PyObject *file) {
    return api_call([&] {
        if (Core *c = as_core(core)) c->on_file_imported(file);
        else nb::handle(core).attr("on_file_imported")(nb::handle(file));
        return 0;
    });
}

int api_is_fast_file(PyObject *core, PyObject *path) {
    return api_call([&] {
        nb::object watcher = service(core, &Core::file_watcher, "file_watcher");
        // Every import asks this: the runtime's own watcher is asked directly.
        if (auto *direct = file_watcher::direct_is_fast_file(watcher)) return direct(watcher, path, true) ? 1 : 0;
        nb::object answer = watcher.attr(qn::name<"is_fast_file">())(nb::handle(path));
        if (!PyBool_Check(answer.ptr()))
            qn::raise<qn::TypeError>("is_fast_file must answer a bool, not {}",
                                     type_name_of(answer));
        return answer.is(nb::handle(Py_True)) ? 1 : 0;
    });
}

// Whether the extension object's class has on_module_imported, per type and
// version tag: an import statement runs this on every execution, and the
// outside package's own object has nothing to do with imports.
struct HookAnswer {
    PyTypeObject *type = nullptr;
    unsigned version = 0;
    bool present = false;
} g_import_hook;

// The extension object of `core`, borrowed from the Core (held in `held`
// when read through the attribute); nullptr with an error set.
inline PyObject *extensions_of(PyObject *core, nb::object &held) {
    Core *c = as_core(core);
    if (c && c->extensions.is_set()) return c->extensions.obj.ptr();
    int r = api_call([&] {
        if (c) qn::raise(PyExc_AttributeError, "'Core' object has no attribute 'extensions'");
        held = nb::handle(core).attr("extensions");
        return 0;
    });
    return r < 0 ? nullptr : held.ptr();
}

inline bool has_import_hook(PyObject *ext) {
    PyTypeObject *type = Py_TYPE(ext);
    unsigned version = qn::compat::type_version(type);
    if (version && type == g_import_hook.type && version == g_import_hook.version) return g_import_hook.present;
    bool present = qn::compat::type_lookup(type, qn::name<"on_module_imported">().ptr()) != nullptr;
    g_import_hook = {type, qn::compat::type_version(type), present};
    return present;
}

PyObject *api_import_listener() {
    PyObject *core = builtin_hooks::registered_core(); // borrowed
    if (!core) return nullptr;
    nb::object held;
    PyObject *ext = extensions_of(core, held); // borrowed
    return ext && has_import_hook(ext) ? core : nullptr;
}

int api_on_module_imported(PyObject *core, PyObject *module) {
    nb::object held;
    PyObject *ext = extensions_of(core, held); // borrowed
    if (!ext) return -1;
    if (!has_import_hook(ext)) return 0;
    PyObject *r = PyObject_CallMethodOneArg(ext, qn::name<"on_module_imported">().ptr(), module); // new reference
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

int api_user_code(PyObject *path, int wrap_error, seams::CoreApi::Body body, void *data) {
    return api_call([&] { return errors::run_user_code([&] { run_body(body, data); }, path, wrap_error != 0) ? 0 : 1; });
}

int api_error_guarded(int critical, seams::CoreApi::Body body, void *data) {
    return api_call([&] { return errors::run_error_guarded([&] { run_body(body, data); }, critical != 0) ? 0 : 1; });
}

int api_with_original_trace(PyObject *core, int flag, seams::CoreApi::Body body, void *data) {
    return api_call([&] {
        Core *c = as_core(core);
        if (c && c->fast_debug.typed) {
            c->fast_debug.typed->with_original_trace(flag != 0, [&] { run_body(body, data); });
            return 0;
        }
        nb::object fast_debug = c ? c->fast_debug.obj : nb::object(nb::handle(core).attr("fast_debug"));
        nb::object context = nb::getattr(fast_debug, "with_original_trace", nb::none());
        if (context.is_none()) run_body(body, data);
        else qn::with_context(context(nb::bool_(flag != 0)), [&] { run_body(body, data); });
        return 0;
    });
}

int api_push_module(PyObject *core, PyObject *code, PyObject *module, PyObject *symbol) {
    return api_call([&] {
        Core *c = as_core(core);
        if (c && c->module_registry.typed) {
            c->module_registry.typed->push(code, module, symbol);
            return 0;
        }
        nb::object registry = c ? c->module_registry.obj : nb::object(nb::handle(core).attr("module_registry"));
        if (!registry.is_valid()) {
            PyErr_SetString(PyExc_AttributeError, "'Core' object has no attribute 'module_registry'");
            throw nb::python_error();
        }
        registry.attr("push")(nb::handle(code), nb::handle(module), nb::handle(symbol));
        return 0;
    });
}

int api_instrumenting(PyObject *core) {
    return api_call([&] {
        Core *c = as_core(core);
        nb::object reloader = c ? c->instrumentation.obj : nb::object(nb::handle(core).attr("instrumentation"));
        return reloader.is_valid() && qn::truthy(reloader) ? 1 : 0;
    });
}

PyObject *api_source_modules(PyObject *core) {
    Core *c = as_core(core);
    if (c && c->source_modules.is_set()) return c->source_modules.obj.ptr();
    if (c) {
        PyErr_SetString(PyExc_AttributeError, "'Core' object has no attribute 'source_modules'");
        return nullptr;
    }
    PyObject *registry = PyObject_GetAttrString(core, "source_modules"); // new reference
    if (!registry) return nullptr;
    Py_DECREF(registry); // held by the Core
    return registry;
}

int api_log_debug() {
    return api_call([] { return runtime_config::log_debug() ? 1 : 0; });
}

int api_test_switch(const char *name) {
    return api_call([&] { return runtime_config::test_switch(name) ? 1 : 0; });
}

const seams::CoreApi kCoreApi = {
    seams::kCoreApiVersion,
    &builtin_hooks::registered_core,
    &api_touch,
    &api_on_file_imported,
    &api_is_fast_file,
    &api_on_module_imported,
    &api_user_code,
    &api_error_guarded,
    &api_with_original_trace,
    &api_push_module,
    &api_instrumenting,
    &api_source_modules,
    &api_log_debug,
    &api_test_switch,
    &api_import_listener,
};

} // namespace

nb::object core_api_capsule() {
    PyObject *capsule = PyCapsule_New(const_cast<seams::CoreApi *>(&kCoreApi), seams::kCoreApiCapsule, nullptr);
    if (!capsule) throw nb::python_error();
    return nb::steal(capsule);
}

} // namespace quillon::tarvine::core
