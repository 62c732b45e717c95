/*
 * Builds the Core of a process, runs the user's program under it and turns file events into
 * reloads. Constructing a Core runs post_init, which creates the services in dependency order and
 * registers the Core among the injected names, where lookup(), is_created() and is_ready() find
 * it. Launching starts the file watcher and then runs the target until the program ends. A changed
 * Python file reaches on_python_modified, which calls before_reload, reload_file and after_reload
 * and keeps an Attempt so that a failed try can be undone. The user configuration is loaded when
 * the module is imported, before a Core can be made.
 */
#include "tarvine/core/core.hpp"

#include "tarvine/core/builtin_hooks.hpp"
#include "tarvine/core/dummy_value.hpp"
#include "tarvine/core/links.hpp"
#include "tarvine/config.hpp"

#include "qn/context.hpp"
#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/pyattr.hpp"
#include "qn/pyclass.hpp"

#include <string>
#include <vector>

namespace quillon::core {

namespace {

namespace hooks = builtin_hooks;
using links::truthy;

constexpr const char *kModule = "quillon.tarvine.core";
// The shell convention for a program ended by SIGINT: 128 plus signal number 2.
constexpr int kInterruptExitCode = 130;
constexpr int kUserErrorExitCode = 1;

// These accessors keep no reference of their own. The object is asked for again on each call, so
// callers should not expect two calls to give the same object if a module attribute was replaced
// in between.
nb::object logger() { return qn::attr_at_use(kModule, "logger"); }
nb::object consts() { return qn::module_at_use(links::kConsts); }
nb::object sanitizer() { return qn::attr_at_use(links::kSanitizing, "sanitizer"); }
nb::object harness() { return qn::attr_at_use("quillon.tarvine.test_harness", "test_harness"); }
nb::object errors_type(const char *name) { return qn::attr_at_use(links::kErrors, name); }

// inst_ptr does not check the type, so `self` must be a Core whose C++ part has been constructed.
// The reference is valid only as long as the Python object lives.
Core &core_of(nb::handle self) { return *nb::inst_ptr<Core>(self); }

// Takes borrowed handles. Temporaries written inside the braces live until the end of the calling
// expression, and by then the dict holds its own references.
nb::dict fields(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict d;
    for (auto &[k, v] : items) d[k] = v;
    return d;
}

// Runs `body` under a guard of the errors module.
template <typename F>
bool guarded(nb::object guard, F &&body) {
    // The result says whether the body ran through: reload_file reads false as "the guard
    // swallowed an error" and undoes the partial work.
    return qn::with_context(guard, std::forward<F>(body));
}

// ---- user configuration -------------------------------------------------

nb::object load_user_config() {
    // Without a config file the plain BaseConfig is used. Otherwise the file is loaded as a module
    // and its `Config` class is instantiated.
    nb::object path = consts().attr("user_config_path");
    nb::object base_config = qn::attr_at_use("quillon.tarvine.config", "BaseConfig");
    if (!truthy(path.attr("exists")())) return base_config();
    nb::object result;
    guarded(links::guard("config_guard", true), [&] {
        nb::object module = qn::call_at_use(links::kUtilsCommon, "load_module_from_file", path,
                                            nb::arg("root") = qn::call_at_use("pathlib", "Path", "."));
        // Inside the guard as well, so a file that has no `Config`, or whose constructor raises,
        // is handled like one that fails to load.
        result = module.attr("Config")();
    });
    // Only reached without a result when the guard's exit was replaced.
    return result.is_valid() ? result : base_config();
}

struct EffectiveConfig {
    nb::object config;
    nb::object log_verbose = nb::none();
};

// Only None counts as "not set". With a fallback of True, a preferred False gives False, while a
// preferred None gives True.
nb::object override_if_set(nb::handle fallback, nb::handle preferred) {
    return nb::borrow(preferred.is_none() ? fallback : preferred);
}

// ---- start-up -------------------------------------------------------------

nb::object mock_debugger_type() {
    // Built on first use and then kept for the life of the process: release() gives up ownership,
    // so the static pointer holds the one reference and each caller borrows from it.
    static PyObject *cls = nullptr;
    if (!cls) {
        qn::ClassBuilder b("MockDebugger", nb::make_tuple(dummy_value::dummy_type()), kModule);
        // Reports an active debugger that has no breakpoints, which is enough for post_init to
        // create the frame reloader.
        b.attr("is_debugging", nb::handle(Py_True));
        b.method("has_breakpoint_in", [](nb::handle, nb::args, nb::kwargs) { return false; });
        cls = b.build().release().ptr();
    }
    return nb::borrow(cls);
}

void install_signal_handlers(nb::handle self);
void print_debug_info(nb::handle self);
void create_file_watcher(nb::handle self);

// Creates the services one by one and stores each in the Core at once, because later constructors
// receive `self` or earlier services as arguments. A field read before its step raises
// AttributeError (see CORE_FIELD), so moving a step up can break a service that reads the Core
// while it is being built. Steps called through `self.attr` go through Python look-up and can be
// replaced there.
void post_init(nb::handle self) {
    Core &c = core_of(self);
    nb::object env = links::env();

    // 1-4
    // The home folder holds the user record: private to the user.
    consts().attr("make_private_dir")(consts().attr("home_dir")());
    c.quick_config = qn::call_at_use("quillon.tarvine.quick_config", "QuickConfigManager");
    // Windows has no fork, so there is nothing to hook there.
    if (!truthy(qn::call_at_use("quillon.tarvine.utils.platform_info", "is_windows")))
        qn::call_at_use("quillon.fast.fork_hook", "install_fork_hook", self);
    if (truthy(env.attr("debug"))) self.attr("print_debug_info")();

    // 5-10; the usage root is built through its class object, which test runs patch.
    c.usage_endpoint = qn::call_at_use("quillon.tarvine.web_services.usage_api.api", "PublicEndpoint",
                                       nb::arg("base_url") = consts().attr("usage_service_url"));
    c.debugger = qn::call_at_use("quillon.tarvine.debugger", "DebuggerBridge", self);
    c.ide = qn::call_at_use("quillon.tarvine.ide", "IdeClient", nb::arg("core") = self,
                            nb::arg("port") = env.attr("ide").attr("server_port"));
    c.user_db = qn::call_at_use("quillon.tarvine.user_db", "UserDb");
    // Takes the endpoint and the user database made just above, so both must already exist.
    c.user = qn::call_at_use("quillon.tarvine.telemetry", "User", nb::arg("usage_endpoint") = c.usage_endpoint,
                             nb::arg("user_db") = c.user_db, nb::arg("core") = self);
    // Receives the debugger and the IDE client, which fixes its place after both.
    c.fast_debug = qn::call_at_use("quillon.tarvine.fast_debug", "FastDebug", c.debugger, c.ide);

    // 11-18
    self.attr("install_signal_handlers")();
    c.source_modules = qn::call_at_use("quillon.fast.code_model.source", "SourceModuleRegistry", self);
    c.module_registry = qn::call_at_use("quillon.tarvine.reload_engine.module_objects", "ModuleRegistry", self);
    self.attr("create_file_watcher")();
    c.extensions = qn::call_at_use("quillon.lib.integrations.object_kinds", "Extensions", self);
    c.kind_registry = qn::call_at_use("quillon.tarvine.reload_engine.object_kinds", "ObjectKindRegistry");
    c.patcher = qn::call_at_use("quillon.tarvine.patcher", "Patcher", self);
    // Gets the DebuggerBridge even when the mock is configured, because the mock replaces
    // c.debugger only further down. The frame reloader, made after that, gets the mock.
    c.frames = qn::call_at_use("quillon.tarvine.frames", "FrameManager", nb::arg("debugger") = c.debugger,
                               nb::arg("ide") = c.ide, nb::arg("core") = self);

    // 19: the frame reloader exists only under a debugger (or its test stand-in).
    nb::object config = links::get_config();
    bool mock = truthy(config.attr("mock_debugger"));
    if (mock) c.debugger = mock_debugger_type()();
    // When neither condition holds, instrumentation keeps the None that __init__ gave it, and
    // reload_file goes straight to the patcher.
    if (mock || truthy(c.debugger.attr("is_debugging")))
        c.instrumentation = qn::call_at_use("quillon.tarvine.instrumentation.frame_reloader", "FrameReloader",
                                            self, nb::arg("frames") = c.frames, nb::arg("debugger") = c.debugger);

    // 20
    nb::object watcher_setting = config.attr("import_watcher");
    // Only the exact value False turns the watcher off, so a setting of None leaves it on. A
    // sub-process goes without it whatever the setting says.
    bool watcher_on = !(watcher_setting.is(nb::handle(Py_False))) && !truthy(env.attr("sub_process"));
    if (watcher_on)
        c.import_watcher = qn::import(kModule).attr("ImportWatcher")(
            nb::arg("ide") = c.ide, nb::arg("on_settled") = self.attr("report_watched"),
            nb::arg("project_root") = c.project_root);
    else
        c.import_watcher = dummy_value::make();

    // Registered before the runtime threads start, so that nothing running on
    // them can find the Core missing.
    hooks::define(hooks::kCore, self);
    // Both launches come after the Core is registered and after the services above are stored, so
    // code they start can reach them through the Core.
    c.ide.attr("launch")();
    c.import_watcher.attr("launch")();

    // Paths pass through the sanitizer before they are logged; the raw project root and working
    // directory are not written here.
    nb::object sane = sanitizer();
    logger().attr("info")("Created Core",
                          fields({{"root", sane.attr("path")(c.project_root)},
                                  {"target", c.target.attr("log_fields")()},
                                  {"cwd", sane.attr("path")(qn::call_at_use("os", "getcwd"))}}));
    c.quick_config.attr("setup")();
    c.fast_debug.attr("check_breakpoints")();
    hooks::define(hooks::kStub, dummy_value::dummy_type());
}

// ---- signals ---------------------------------------------------------------

void flush_stdio() {
    nb::module_ sys = qn::import("sys");
    // Each stream has its own try, so a closed stdout does not keep stderr from being flushed. A
    // stream can also be None, for example in a process without a console.
    for (const char *name : {"stdout", "stderr"}) {
        try {
            nb::object stream = nb::getattr(sys, name, nb::none());
            if (!stream.is_none()) stream.attr("flush")();
        } catch (nb::python_error &) {
        }
    }
}

// Puts one handler in front of whatever was installed for each signal and remembers the old one.
// Python allows signal.signal only in the main thread of the main interpreter, so the Core has to
// be created there.
void install_signal_handlers(nb::handle self) {
    nb::module_ signal = qn::import("signal");
    std::vector<const char *> names = {"SIGINT", "SIGTERM", "SIGABRT"};
    if (!truthy(qn::call_at_use("quillon.tarvine.utils.platform_info", "is_windows")))
        names = {"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGABRT"};
    // Filled completely before the first handler is installed. The handler captures this same dict
    // and uses it to find what it replaced.
    nb::dict previous;
    nb::list handled;
    for (const char *name : names) {
        nb::object num = nb::getattr(signal, name, nb::none());
        if (num.is_none()) continue; // not on this platform
        handled.append(num);
        previous[num] = signal.attr("getsignal")(num);
    }
    // The handler holds a strong reference to the Core, so the Core stays alive as long as the
    // handler is installed.
    nb::object core = nb::borrow(self);
    nb::object handler = nb::cpp_function(
        [core, previous](nb::handle signum, nb::handle frame) {
            nb::module_ signal = qn::import("signal");
            nb::object name = signal.attr("Signals")(signum).attr("name");
            logger().attr("info")(nb::str("Received signal ") + nb::borrow<nb::str>(name));
            core.attr("clear_suspended_frames")();
            nb::object prev = previous.contains(signum) ? nb::object(previous[signum]) : nb::none();
            // For SIGINT this is normally Python's default_int_handler: suspended frames are
            // cleared first, then the call raises KeyboardInterrupt, which leaves this handler and
            // reaches the program as usual.
            if (PyCallable_Check(prev.ptr())) {
                prev(signum, frame);
                return;
            }
            // The default action still happens after the runtime's steps, so
            // kill, hang-ups and service stops keep working.
            if (prev.equal(signal.attr("SIG_DFL"))) {
                try {
                    logger().attr("flush")();
                } catch (nb::python_error &) {
                    // The process ends anyway; the signal must not be lost.
                }
                // Death by a signal skips the interpreter's finalization, so buffered output would
                // be lost without this flush.
                flush_stdio();
                // The default action must be back in place before the signal is raised again;
                // otherwise this handler would be entered once more. The process then ends with
                // the real signal status, so a parent sees, for example, SIGTERM and not an
                // ordinary exit code.
                signal.attr("signal")(signum, signal.attr("SIG_DFL"));
                signal.attr("raise_signal")(signum);
            }
        },
        nb::name("signal_handler"), nb::arg("signum").none(), nb::arg("frame").none());
    for (nb::handle num : handled) {
        // An ignored signal stays ignored, for this process and its children.
        if (nb::object(previous[num]).equal(signal.attr("SIG_IGN"))) continue;
        signal.attr("signal")(num, handler);
    }
    // signal_handler has no CORE_FIELD, so this lands in the instance's dict, which
    // nb::dynamic_attr allows.
    nb::setattr(self, "signal_handler", handler);
}

// ---- launch, readiness and console -------------------------------------------

// Names whose values say nothing about the user or their machine; every
// other known variable is logged as set or not only.
constexpr const char *kHarmlessEnv[] = {
    "VD_VERBOSE", "VD_DEBUG", "VD_PRINT_LOGO", "VD_SUB_PROCESS", "VD_CACHE", "VD_DOCKER", "VD_REMOTE",
    "VD_WATCH_CWD", "VD_WATCH_FILES_WITH_BREAKPOINTS", "VD_MERGE_EVENTS_PERIOD", "VD_EVENTS_GRACE_PERIOD",
    "VD_IDE_TYPE", "VD_IDE_NAME", "VD_IDE_VERSION", "VD_IDE_PLUGIN_VERSION", "VD_PROFILING",
    "VD_PROFILING_PARTIALS", "VD_FAST_DEBUG_WHOLE_PROJECT",
};

void print_debug_info(nb::handle) {
    nb::object log = logger();
    nb::module_ platform = qn::import("platform");
    log.attr("user_debug")(nb::str("Python version: ") + nb::borrow<nb::str>(qn::import("sys").attr("version")),
                           nb::dict());
    nb::object arch = platform.attr("architecture")();
    nb::object os_type = qn::call_at_use("quillon.tarvine.web_services.usage_api", "get_os_type");
    log.attr("user_debug")("Machine: ",
                           fields({{"type", os_type.attr("value")},
                                   {"version", platform.attr("version")()},
                                   {"release", platform.attr("release")()},
                                   {"architecture", nb::str(" ").attr("join")(nb::make_tuple(
                                                        nb::str(arch[0]), nb::str(arch[1])))}}));
    // Copied into a new dict, so the deletions below do not change what get_env_vars returned.
    nb::dict vars = nb::borrow<nb::dict>(qn::call_at_use("builtins", "dict", links::env().attr("get_env_vars")()));
    for (const char *path_var : {"VD_EXTRAWATCHEDFILES", "QUILLONIGNORE", "QUILLONPATH"})
        if (vars.contains(path_var)) nb::del(vars[path_var]);
    nb::dict shown;
    for (auto [key, value] : vars) {
        // An allow-list: a variable that is not named in kHarmlessEnv is masked by default.
        // VD_DEBUG is shown with its value, while an unlisted one appears only as "<set>" or
        // "<unset>".
        bool harmless = false;
        for (const char *name : kHarmlessEnv) harmless |= nb::str(key).equal(nb::str(name));
        shown[key] = harmless ? nb::borrow(value)
                              : nb::object(nb::str(truthy(value) ? "<set>" : "<unset>"));
    }
    log.attr("user_debug")("Env:", shown);
}

void create_file_watcher(nb::handle self) {
    Core &c = core_of(self);
    nb::object producer = qn::attr_at_use("quillon.tarvine.file_watcher", "FileEventProducer");
    // The hooks are bound methods read from `self` here. They keep the Core alive, and a method
    // replaced on the object after this point is not picked up by this record.
    nb::object hooks_record = producer.attr("Hooks")(
        nb::arg("python_file_modified") = self.attr("on_python_modified"),
        nb::arg("other_file_modified") = self.attr("on_other_modified"),
        nb::arg("not_loaded_file_modified") = self.attr("on_not_loaded_modified"),
        nb::arg("file_deleted") = self.attr("on_deleted"));
    c.file_watcher = qn::attr_at_use("quillon.tarvine.file_watcher", "ProducerFactory")
                         .attr("create")(nb::arg("core") = self, nb::arg("hooks") = hooks_record);
}

// Passed to the ImportWatcher as on_settled. A count of 0 logs "Watching 0 files" and then also
// warns and prints the no-watched-files message.
void report_watched(nb::handle self, nb::handle count) {
    Core &c = core_of(self);
    nb::object log = logger();
    log.attr("info")(nb::str("Watching {} files").format(count));
    // Before the file watcher exists only the log line is written; the report and the zero check
    // are skipped.
    if (!c.file_watcher.is_valid()) return;
    if (truthy(links::env().attr("print_logo"))) c.file_watcher.attr("report_loaded_modules")(count);
    // The cast throws for a count that is not an integer, so callers must pass a number and not a
    // collection.
    if (nb::cast<long>(count) == 0) {
        log.attr("warning")("No watched files");
        log.attr("user_msg")(nb::str(consts().attr("user_msg").attr("no_watched_files")),
                             nb::arg("print_message") = true);
    }
}

bool verbose() {
    // Read from the class on each call, so replacing Core.effective_config changes the output from
    // then on.
    return truthy(qn::attr_at_use(kModule, "Core").attr("effective_config").attr("log_verbose"));
}

void run_start_hook(nb::handle self) {
    nb::object config = self.attr("config");
    // Runs the user's on_start with the live sys.argv. The guard takes true here and in
    // load_user_config, the two start-up uses, and false around a reload.
    guarded(links::guard("config_guard", true),
            [&] { quillon::tarvine::config::on_start(config, qn::import("sys").attr("argv")); });
}

void start_watching(nb::handle self) {
    // The harness gets its turn before the watcher starts, so an error it raises leaves no watcher
    // running.
    harness().attr("on_startup_error")();
    core_of(self).file_watcher.attr("launch")();
}

void clean_up(Core &c) {
    c.import_watcher.attr("stop")();
    harness().attr("delay_exit")();
}

// Runs the program on the calling thread and returns only when it has ended. A UserError becomes a
// SystemExit, other Python errors pass on after clean-up, and a normal end cleans up and returns.
void run_target(nb::handle self) {
    Core &c = core_of(self);
    // Must be in place before the target runs, or the program's first imports would go past the
    // hooks.
    qn::call_at_use("quillon.fast.import_hooks", "install_import_hooks");
    qn::call_at_use("quillon.tarvine.utils.platform_info", "force_forward_slash");
    try {
        c.target.attr("exec_code")();
    } catch (nb::python_error &e) {
        // The program itself failed. The error is replaced by a bare exit code, so no traceback of
        // the runtime's own frames reaches the user.
        if (e.matches(errors_type("UserError"))) {
            nb::object error = qn::take_exception(e);
            nb::object inner = nb::getattr(error, "exception", nb::none());
            // A missing inner exception reads as None, which is not an instance of
            // KeyboardInterrupt. Ctrl+C in the program thus gives 130, a ZeroDivisionError gives
            // 1.
            bool interrupt = PyObject_IsInstance(inner.ptr(), PyExc_KeyboardInterrupt) == 1;
            // The program has ended: the interpreter finalizes it as python3
            // does (threads joined, atexit run, objects finalized, streams
            // flushed), with the exit code of the error.
            harness().attr("delay_exit")();
            PyErr_SetObject(PyExc_SystemExit,
                            nb::int_(interrupt ? kInterruptExitCode : kUserErrorExitCode).ptr());
            throw nb::python_error();
        }
        // Clean-up runs before the rethrow, and the original exception continues unchanged.
        clean_up(c);
        throw;
    }
    clean_up(c);
}

// None until post_init defines the hook near its end, so a Core still under construction is not
// found here.
nb::object lookup() { return hooks::registered(hooks::kCore); }

bool is_created() { return truthy(lookup()); }

// Stricter than is_created: the Core must be registered and its user record must have a `run`. The
// getattr default also covers a `user` field that is still unset.
bool is_ready() {
    if (!is_created()) return false;
    nb::object core = lookup();
    nb::object user = nb::getattr(core, "user", nb::none());
    return !user.is_none() && truthy(user.attr("run"));
}

// ---- file events and the reload of one file -----------------------------------

nb::object with_reason(nb::handle user_msg, nb::handle error_text) {
    // None and empty text return the message object as it is. Otherwise the result is the message,
    // a blank line, "Reason:", the error text on its own line and a final newline.
    if (error_text.is_none() || !truthy(error_text)) return nb::borrow(user_msg);
    return nb::str(user_msg) + nb::str("\n\nReason:\n") + nb::str(error_text) + nb::str("\n");
}

void show_reload_failure(nb::handle self, nb::handle error_text) {
    nb::object message = self.attr("with_reason")(consts().attr("user_msg").attr("reload_failed"), error_text);
    // Catalogue entries are text-like objects; the logger is given text.
    logger().attr("user_msg")(nb::str(message), nb::arg("print_message") = true);
}

// What one reload attempt did, so that a failure undoes exactly that.
struct Attempt {
    // Shared with the frame reloader while it runs, not a copy: actions appended before an error
    // are visible to roll_back.
    nb::object frame_actions = nb::list();
    // Set before the patcher is called, so a reload that breaks off halfway still counts.
    bool patcher_ran = false;
};

// Undoes in the opposite order of the work: for frame actions a, b, c it rolls back c, b, a, and
// then the patcher if it ran. With an empty Attempt it does nothing, so it can be called for
// failures that happen before any change was made.
void roll_back(Core &c, const Attempt &a) {
    // Works on a copy, so a rollback that changes the shared list cannot shift the indexes of the
    // loop.
    nb::list frames = nb::steal<nb::list>(PySequence_List(a.frame_actions.ptr()));
    if (!frames.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = nb::len(frames) - 1; i >= 0; --i) frames[i].attr("rollback")();
    if (a.patcher_ran) c.patcher.attr("rollback")();
}

// Tries to update the running frames first and falls back to the patcher when that is not
// available, fails or yields no action. Whatever was done is recorded in `attempt`, because on an
// exception the caller gets no return value and has only that record to undo from.
nb::object reload_file(nb::handle self, nb::handle path, Attempt &attempt) {
    Core &c = core_of(self);
    nb::object source = c.source_modules.attr("get_source_module")(path);
    // The source is processed on its first reload if that has not happened yet; the module symbol
    // is asked for only afterwards.
    if (!truthy(source.attr("loaded"))) source.attr("process")();
    nb::object target_module = c.source_modules.attr("get_module_symbol")(path);
    nb::object actions = nb::list();
    if (!c.instrumentation.is_none()) {
        // Must come before the call: both names refer to one list, so entries made before a
        // failure are already in the attempt.
        attempt.frame_actions = actions;
        bool ok = guarded(links::guard("defensive_guard"), [&] {
            c.instrumentation.attr("update_module_frames")(nb::arg("target_module") = target_module,
                                                           nb::arg("executed_actions") = actions);
        });
        // A partial frame update is undone; the patcher then does the reload.
        if (!ok) {
            roll_back(c, attempt);
            // A fresh list in both places. If the patcher fails next, on_python_modified calls
            // roll_back again, and the old entries would otherwise be undone twice.
            attempt.frame_actions = nb::list();
            actions = nb::list();
        }
    }
    // Two frame actions mean the patcher is skipped and patcher_ran stays false. No actions,
    // whether from no debugger, a failed update or an update with nothing to do, lead to the
    // patcher.
    if (nb::len(actions) == 0) {
        attempt.patcher_ran = true;
        actions = c.patcher.attr("reload")(path);
    }
    nb::object sane = sanitizer();
    // The log and the telemetry event get the sanitized forms. The harness and the caller get the
    // raw actions, which after_reload needs for to_public().
    nb::object sane_actions = sane.attr("actions")(actions);
    nb::object sane_path = sane.attr("path")(path);
    nb::object module_name = sane.attr("full_name")(target_module.attr("full_name"));
    logger().attr("info")(nb::str("Hot reloaded file \"{}\"").format(sane_path),
                          fields({{"actions", sane_actions}, {"path", sane_path}, {"module", module_name}}));
    c.user.attr("run").attr("send_event")(qn::call_at_use(
        "quillon.tarvine.telemetry", "ReloadEvent", nb::arg("actions") = sane_actions,
        nb::arg("path") = sane_path, nb::arg("target_module") = module_name));
    harness().attr("on_reload")(actions);
    logger().attr("flush")();
    self.attr("print_blank_if_verbose")();
    return actions;
}

void before_reload(nb::handle self, nb::handle path) {
    nb::object config = self.attr("config");
    // The user's hook and the extensions run under separate guards, so an error swallowed by the
    // first does not keep the second from running.
    guarded(links::guard("config_guard", false), [&] { quillon::tarvine::config::before_reload(config, path); });
    guarded(links::guard("defensive_guard"), [&] { core_of(self).extensions.attr("on_before_reload")(path); });
}

void after_reload(nb::handle self, nb::handle path, nb::handle actions) {
    // The user's hook sees the public forms, the extensions see the actions themselves. The
    // conversion is outside the guards, so an error in to_public() leaves this function and
    // on_python_modified rolls the reload back.
    nb::list public_forms;
    for (nb::handle action : actions) public_forms.append(action.attr("to_public")());
    nb::object config = self.attr("config");
    guarded(links::guard("config_guard", false), [&] { quillon::tarvine::config::after_reload(config, path, public_forms); });
    guarded(links::guard("defensive_guard"),
            [&] { core_of(self).extensions.attr("on_after_reload")(path, actions); });
}

nb::object symbol_for(Core &c, nb::handle primary, nb::handle fallback) {
    // The file named by the error can differ from the one being reloaded, or be None when the
    // exception has no path. The reloaded file then stands in; without a fallback the first error
    // is passed on.
    try {
        return c.source_modules.attr("get_module_symbol")(primary);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e) || fallback.is_none()) throw;
        return c.source_modules.attr("get_module_symbol")(fallback);
    }
}

// Tells the user, the IDE and telemetry about a mistake in the user's code. It undoes nothing
// itself: on_python_modified has already rolled back before it calls this.
void handle_reload_error(nb::handle self, nb::handle exception, nb::handle reloaded_path) {
    Core &c = core_of(self);
    links::print_text(nb::str(consts().attr("user_msg").attr("user_mistake")) + nb::str("\n"));
    nb::object error_path = nb::getattr(exception, "path", nb::none());
    // Each report stands alone: one failing must not stop the others.
    guarded(links::guard("defensive_guard"), [&] {
        nb::object inner = nb::getattr(exception, "exception", nb::none());
        // The old errors of the file are cleared before the new one is sent; in the other order
        // the clear event would follow the error it should leave standing.
        if (PyObject_IsInstance(inner.ptr(), PyExc_SyntaxError) == 1)
            c.ide.attr("send_event")(qn::call_at_use("quillon.tarvine.ide", "ClearErrors", error_path));
        c.ide.attr("send_event")(
            qn::call_at_use("quillon.tarvine.ide", "UserError", nb::arg("exception") = exception));
    });
    guarded(links::guard("defensive_guard"), [&] {
        nb::object symbol = symbol_for(c, error_path, reloaded_path);
        // Done although the reload failed, and before the telemetry event, so it does not depend
        // on the event being built or sent.
        symbol.attr("update_content_hash")();
        nb::object sane = sanitizer();
        c.user.attr("run").attr("send_event")(qn::call_at_use(
            "quillon.tarvine.telemetry", "UserError", sane.attr("path")(error_path),
            sane.attr("full_name")(symbol.attr("full_name")), nb::arg("line") = exception.attr("line")));
    });
}

// Entry point for a changed Python file. The inner try lets the extensions see the error; the
// outer one sorts it by type, rolls back and reports. The handled kinds end here, so the file
// watcher's call returns normally and the next change can be processed.
void on_python_modified(nb::handle self, nb::handle path) {
    Core &c = core_of(self);
    // Declared outside both try blocks, so it survives the exception. A failure in after_reload
    // therefore still undoes a reload that had already succeeded.
    Attempt attempt;
    try {
        try {
            self.attr("before_reload")(path);
            nb::object actions = reload_file(self, path, attempt);
            self.attr("after_reload")(path, actions);
        } catch (nb::python_error &e) {
            if (!qn::is_exception(e)) throw;
            nb::object value = qn::take_exception(e);
            // The same exception is raised again afterwards and sorted below. If on_error raises
            // something itself, that new error leaves this handler and is sorted in its place.
            c.extensions.attr("on_error")(value);
            qn::rethrow(value);
        }
    } catch (nb::python_error &e) {
        if (e.matches(errors_type("MessageError"))) {
            // The text is taken out before the rollback, and the message is shown after it, so the
            // user reads it once the old state is back.
            nb::object text = nb::getattr(qn::take_exception(e), "error_text", nb::none());
            roll_back(c, attempt);
            show_reload_failure(self, text);
        } else if (e.matches(errors_type("UserError"))) {
            nb::object value = qn::take_exception(e);
            roll_back(c, attempt);
            handle_reload_error(self, value, path);
        } else if (qn::is_exception(e)) {
            // An unexpected error is reported in full through the errors module, while the user's
            // message carries no reason.
            nb::object value = qn::take_exception(e);
            {
                // Reported as from inside an except block: the handler may
                // print the exception being handled.
                qn::HandlingScope handling(value);
                qn::call_at_use(links::kErrors, "handle_reloader_error", value);
            }
            roll_back(c, attempt);
            show_reload_failure(self, nb::none());
        } else {
            throw;
        }
    }
}

// Only logs and reports: the loaded module stays as it is, and neither the patcher nor the frames
// are touched.
void on_deleted(nb::handle self, nb::handle path) {
    nb::list tags;
    tags.append(qn::attr_at_use(links::kConsts, "ReloadReason").attr("DESYNC"));
    logger().attr("info")("File delete", fields({{"path", sanitizer().attr("path")(path)}}),
                          nb::arg("tags") = tags);
    // A deletion is a desync to report, not a reload to undo.
    show_reload_failure(self, nb::str(consts().attr("user_msg").attr("change_msgs").attr("deleted")(path)));
}

void handle_other_file(nb::handle self, nb::handle path) {
    logger().attr("info")("Modified other file", fields({{"path", sanitizer().attr("path")(path)}}));
    core_of(self).extensions.attr("other_file_modified")(path);
}

// Nothing is reloaded, because the program has not imported the file; its new content is read when
// the import happens.
void on_not_loaded_modified(nb::handle, nb::handle path) {
    logger().attr("info")("Modified not imported file", fields({{"path", sanitizer().attr("path")(path)}}));
    links::print_text(nb::str(consts().attr("user_msg").attr("not_loaded_yet")(path)));
}

// Exposes a C++ member as a Python property. An empty nb::object raises AttributeError, as a plain
// missing attribute would, so getattr with a default works while the Core is being built. None is
// a real value and is returned, which is how `instrumentation` says that there is no frame
// reloader.
#define CORE_FIELD(name)                                                                    \
    .def_prop_rw(                                                                           \
        #name,                                                                              \
        [](nb::handle self) {                                                               \
            nb::object v = core_of(self).name;                                              \
            if (!v.is_valid())                                                              \
                qn::raise(PyExc_AttributeError, "'Core' object has no attribute '" #name "'"); \
            return v;                                                                       \
        },                                                                                  \
        [](nb::handle self, nb::object v) { core_of(self).name = std::move(v); })

} // namespace

nb::object create(nb::handle project_root, nb::handle target) {
    // The import registers the Core class with nanobind; nb::type<Core>() has no type to return
    // before that. The constructor call then runs the whole of post_init.
    qn::import(kModule);
    return nb::type<Core>()(project_root, nb::arg("target") = target);
}

void setup(nb::handle core) { run_start_hook(core); }

// Watching starts first because run_target does not return until the program ends. This path calls
// the C++ functions directly, while the Python method `launch` looks both steps up on the object.
void launch(nb::handle core) {
    start_watching(core);
    run_target(core);
}

} // namespace quillon::core

QUILLON_MODULE_INIT(tarvine, core) {
    // The Core and its services still point at each other through members
    // the collector cannot see, so a process that finalizes with a Core
    // would get nanobind's exit report on the user's stderr. Leak warnings
    // stay on for every process without one; this goes once the services
    // declare their members through qn::gc_slots.
    nanobind::set_leak_warnings(false);
    using namespace quillon::core;
    namespace links = quillon::core::links;
    // Imported with the Core's module: they register their hooks at import.
    qn::import("quillon.tarvine.builtin_hooks");
    // The handles returned by these bare imports are dropped; sys.modules keeps the modules
    // loaded.
    qn::import("quillon.tarvine.core_access");
    qn::import("quillon.tarvine.dummy_value");
    qn::import("quillon.tarvine.test_harness");
    m.attr("import_hooks") = qn::import("quillon.fast.import_hooks");
    qn::import("quillon.fast.code_model.source");
    qn::import("quillon.tarvine.instrumentation.frame_reloader");
    m.attr("MessageError") = qn::import("quillon.tarvine.errors").attr("MessageError");
    m.attr("log_manager") = qn::import("quillon.tarvine.log_manager").attr("log_manager");
    m.attr("utils") = qn::import("quillon.tarvine.utils");
    qn::set_all(m, {"Core"});
    qn::mark_runtime(m);
    // logger() finds this attribute through the module's name, so it has to be set before anything
    // below can log.
    m.attr("logger") = links::module_logger(m);

    m.def("load_user_config", &load_user_config);
    bind_import_watcher(m);

    nb::class_<EffectiveConfig>(m, "EffectiveConfig", nb::dynamic_attr())
        .def("__init__", [](nb::pointer_and_handle<EffectiveConfig> self, nb::object config) {
            // nanobind leaves the memory raw when __init__ is bound this way, so the object is
            // constructed in place. It must be marked ready before the __post_init__ call, which
            // converts `self` back to the C++ type.
            new (self.p) EffectiveConfig{std::move(config)};
            nb::inst_mark_ready(self.h);
            self.h.attr("__post_init__")();
        }, nb::arg("config").none())
        .def_rw("config", &EffectiveConfig::config)
        .def_rw("log_verbose", &EffectiveConfig::log_verbose)
        .def("__post_init__", [](EffectiveConfig &e) {
            // The environment is the fallback and the config is preferred: a config `verbose` of
            // False silences a verbose environment, and None leaves the decision to it.
            e.log_verbose = override_if_set(links::env().attr("verbose"), e.config.attr("verbose"));
        })
        .def_static("override_if_set", &override_if_set, nb::arg("fallback").none(), nb::arg("preferred").none());

    auto cls = nb::class_<Core>(m, "Core", nb::dynamic_attr())
        .def("__init__", [](nb::pointer_and_handle<Core> self, nb::object project_root, nb::object target) {
            new (self.p) Core();
            self.p->project_root = std::move(project_root);
            self.p->target = std::move(target);
            // Set before post_init because an empty object is not None: reload_file tests
            // is_none() and would otherwise try to call into nothing.
            self.p->instrumentation = nb::none();
            // Services receive the Core while it is being built.
            nb::inst_mark_ready(self.h);
            // An exception from a service's constructor leaves through __init__, so the caller
            // gets no Core.
            post_init(self.h);
        }, nb::arg("project_root").none(), nb::arg("target").none())
        CORE_FIELD(project_root) CORE_FIELD(target) CORE_FIELD(patcher) CORE_FIELD(instrumentation)
        CORE_FIELD(file_watcher) CORE_FIELD(kind_registry) CORE_FIELD(user) CORE_FIELD(source_modules)
        CORE_FIELD(module_registry) CORE_FIELD(extensions) CORE_FIELD(ide) CORE_FIELD(quick_config)
        CORE_FIELD(fast_debug) CORE_FIELD(frames) CORE_FIELD(debugger) CORE_FIELD(user_db)
        CORE_FIELD(import_watcher) CORE_FIELD(usage_endpoint)
        .def("__post_init__", [](nb::handle self) { post_init(self); })
        .def("print_debug_info", [](nb::handle self) { print_debug_info(self); })
        .def("report_watched", [](nb::handle self, nb::handle count) { report_watched(self, count); },
             nb::arg("count").none())
        .def("create_file_watcher", [](nb::handle self) { create_file_watcher(self); })
        .def_static("lookup", &lookup)
        .def("print_blank_if_verbose", [](nb::handle) {
            if (verbose()) links::print_text(nb::str(""));
        })
        .def("print_if_verbose", [](nb::handle, nb::handle action) {
            if (verbose()) links::print_text(nb::str(action));
        }, nb::arg("action").none())
        .def_static("is_ready", &is_ready)
        .def_static("is_created", &is_created)
        .def("touch", [](nb::handle self) {
            nb::object w = core_of(self).import_watcher;
            if (nb::isinstance<ImportWatcher>(w)) nb::inst_ptr<ImportWatcher>(w)->touch();
            else if (w.is_valid()) w.attr("touch")();
        })
        .def("on_file_imported", [](nb::handle self, nb::handle file) {
            nb::object w = core_of(self).import_watcher;
            if (nb::isinstance<ImportWatcher>(w)) nb::inst_ptr<ImportWatcher>(w)->on_file_imported(file);
            else if (w.is_valid()) w.attr("on_file_imported")(file);
        }, nb::arg("file").none())
        .def_static("wait_ready", [] {
            // Passes the is_ready function itself, not its result, so it can be asked repeatedly.
            // The arguments are an interval of 0.1, a timeout of 5 and no exception when the time
            // runs out.
            return qn::call_at_use("quillon.tarvine.helpers.common", "wait_for",
                                   qn::import(kModule).attr("Core").attr("is_ready"),
                                   nb::arg("check_interval") = 0.1, nb::arg("timeout") = 5,
                                   nb::arg("raise_on_timeout") = false);
        })
        .def_static("with_reason", &with_reason, nb::arg("user_msg").none(), nb::arg("error_text").none() = nb::none())
        .def("report_reload_failure", [](nb::handle self, nb::handle error_text) {
            // There is no Attempt here, so only the patcher is rolled back, and that happens
            // without asking whether it ran.
            core_of(self).patcher.attr("rollback")();
            show_reload_failure(self, error_text);
        }, nb::arg("error_text").none() = nb::none())
        .def("on_deleted", [](nb::handle self, nb::handle path) { on_deleted(self, path); }, nb::arg("path").none())
        .def("on_other_modified", [](nb::handle self, nb::handle path) { self.attr("handle_other_file")(path); },
             nb::arg("path").none())
        .def("on_python_modified", [](nb::handle self, nb::handle path) { on_python_modified(self, path); },
             nb::arg("path").none())
        .def("before_reload", [](nb::handle self, nb::handle path) { before_reload(self, path); }, nb::arg("path").none())
        .def("after_reload", [](nb::handle self, nb::handle path, nb::handle actions) {
            after_reload(self, path, actions);
        }, nb::arg("path").none(), nb::arg("actions").none())
        .def("on_not_loaded_modified", [](nb::handle self, nb::handle path) { on_not_loaded_modified(self, path); },
             nb::arg("path").none())
        .def("handle_reload_error", [](nb::handle self, nb::handle exception, nb::handle path) {
            handle_reload_error(self, exception, path);
        }, nb::arg("exception").none(), nb::arg("path").none() = nb::none())
        .def("handle_other_file", [](nb::handle self, nb::handle path) { handle_other_file(self, path); },
             nb::arg("path").none())
        .def("reload_file", [](nb::handle self, nb::handle path) {
            // This Attempt ends with the call, and an error goes straight to the caller. The undo
            // steps belong to on_python_modified, which keeps its own Attempt.
            Attempt attempt;
            return reload_file(self, path, attempt);
        }, nb::arg("path").none())
        .def("setup", [](nb::handle self) { run_start_hook(self); })
        .def("start_watching", [](nb::handle self) { start_watching(self); })
        .def("launch", [](nb::handle self) {
            // Both steps are looked up on the object, so a subclass or a replaced method takes
            // part.
            self.attr("start_watching")();
            self.attr("run_target")();
        })
        .def("run_target", [](nb::handle self) { run_target(self); })
        .def("clear_suspended_frames", [](nb::handle self) {
            core_of(self).debugger.attr("clear_suspended_frames")();
        })
        .def("install_signal_handlers", [](nb::handle self) { install_signal_handlers(self); });

    // Loaded once, when this module is first imported (before any Core).
    nb::object config = load_user_config();
    // Stored on the class, so `self.config` and Core.config give the same object unless an
    // instance sets its own.
    cls.attr("config") = config;
    // The constructor runs __post_init__, so log_verbose is already worked out when verbose()
    // first reads it.
    cls.attr("effective_config") = m.attr("EffectiveConfig")(config);
}
