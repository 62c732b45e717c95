// quillon.tarvine.core: the one runtime object of a process, which owns every
// long-lived service, runs the user's program and receives file events.
#pragma once

#include "tarvine/core_peers.hpp"
#include "tarvine/services.hpp"

#include <string>
#include <unordered_set>

// The services are built after the Core and include this header; the Core
// holds them by pointer, so it names them only. Code that calls into one
// includes its header.
namespace quillon::tarvine {
namespace patcher { struct Patcher; }
namespace instrumentation::frame_reloader { struct FrameReloader; }
namespace reload_engine::object_kinds { struct ObjectKindRegistry; }
namespace reload_engine::module_objects { struct ModuleRegistry; }
namespace telemetry { struct TelemetryKernel; }
namespace ide::main_module { struct IdeClient; }
namespace quick_config { struct QuickConfigManager; }
namespace fast_debug { struct FastDebug; }
namespace debugger { struct DebuggerBridge; }
} // namespace quillon::tarvine

namespace quillon::tarvine::core {

namespace nb = nanobind;
using services::Peer;

// Watches start-up imports from a thread of its own.
struct ImportWatcher {
    nb::object ide, project_root, on_settled;
    nb::object known_files, pending_files, reported_files, flush_lock, watch_thread;
    double last_activity = 0; // monotonic seconds
    bool stopped = false, settled = false, warned_many = false;
    double poll_interval = 0.5;
    nb::object wake; // set when the process exits, so the loop ends before finalization

    void init();
    void touch();
    void on_file_imported(nb::handle file);
    void launch(nb::handle self);
    void stop();
    void run_loop();

private:
    bool pass();
    void add_folders_inside(const std::string &file, const std::string &root, nb::list &paths,
                            std::unordered_set<std::string> &seen);
};

// What one reload attempt did, so that a failure undoes exactly that.
struct Attempt {
    nb::object frame_actions = nb::list();
    bool patcher_ran = false;
};

// The Core is what the file watcher hands its classified events to.
struct Core final : peers::FileEvents {
    // The two initialiser arguments.
    nb::object project_root; // pathlib.Path, handed back to Python
    nb::object target;       // the run target (a Python object of the command line)

    // The services, in field order; unset until their start-up step has run.
    Peer<patcher::Patcher> patcher;
    Peer<instrumentation::frame_reloader::FrameReloader> instrumentation; // None without a debugger
    nb::object file_watcher;
    Peer<reload_engine::object_kinds::ObjectKindRegistry> kind_registry; // made on first need: read it through kinds()
    Peer<telemetry::TelemetryKernel> user; // a record: reached through telemetry::run_of
    peers::SourceModulesPeer source_modules; // quillon.fast's registry, through its table
    Peer<reload_engine::module_objects::ModuleRegistry> module_registry;
    peers::ExtensionsPeer extensions; // the outside package's object
    Peer<ide::main_module::IdeClient> ide;
    Peer<quick_config::QuickConfigManager> quick_config;
    Peer<fast_debug::FastDebug> fast_debug;
    nb::object frames;
    Peer<debugger::DebuggerBridge> debugger;
    nb::object user_db;
    Peer<ImportWatcher> import_watcher; // or a Dummy
    nb::object usage_endpoint;

    nb::object signal_handler; // installed for the handled signals
    bool home_usable = true;   // false: no cache, no user record

    // Start-up, in order (`self` is this Core's Python object).
    void post_init(nb::handle self);
    void make_home_folder();
    void print_debug_info();
    void install_signal_handlers(nb::handle self);
    void create_file_watcher(nb::handle self);
    // The kind registry, made on its first read (the first reload, or an
    // extension adding kinds): the engine's kind modules stay off the start path.
    Peer<reload_engine::object_kinds::ObjectKindRegistry> &kinds();

    // Launch, readiness and console.
    void setup();
    void launch();
    void start_watching();
    void run_target();
    void report_watched(nb::handle count);
    void touch();
    void on_file_imported(nb::handle file);
    void clear_suspended_frames();
    void print_if_verbose(nb::handle action);
    void print_blank_if_verbose();

    // File events and the reload of one file.
    void on_python_modified(nb::handle path) override;
    void on_other_modified(nb::handle path) override { handle_other_file(path); }
    void on_not_loaded_modified(nb::handle path) override;
    void on_deleted(nb::handle path) override;
    void before_reload(nb::handle path);
    void after_reload(nb::handle path, nb::handle actions);
    nb::object reload_file(nb::handle path, Attempt &attempt);
    void handle_reload_error(nb::handle exception, nb::handle reloaded_path);
    void handle_other_file(nb::handle path);
    void report_reload_failure(nb::handle error_text);

    // What the collector must see (qn::gc_slots_visited): every Python
    // object held; clear() lets them all go.
    template <class F>
    void visit(F &&f) const {
        each_object(*this, f);
    }
    void clear();

private:
    template <class Self, class F>
    static void each_object(Self &self, F &&f) {
        for (auto *o : {&self.project_root, &self.target, &self.file_watcher, &self.source_modules.obj,
                        &self.extensions.obj, &self.frames, &self.user_db, &self.usage_endpoint,
                        &self.signal_handler})
            f(*o);
        f(self.patcher.obj), f(self.kind_registry.obj), f(self.module_registry.obj), f(self.instrumentation.obj), f(self.user.obj), f(self.ide.obj), f(self.fast_debug.obj),
            f(self.debugger.obj), f(self.import_watcher.obj), f(self.quick_config.obj);
    }
};

// The user configuration and the effective verbose flag (class variables).
nb::object load_user_config();
struct EffectiveConfig {
    nb::object config;
    nb::object log_verbose = nb::none();
    void post_init();
};
nb::object override_if_set(nb::handle fallback, nb::handle preferred);
nb::object with_reason(nb::handle user_msg, nb::handle error_text);

// Class-level look-ups of the registered Core.
nb::object lookup();
bool is_created();
bool is_ready();
// The Core's C++ object when `obj` is exactly a Core, else nullptr. Asked
// on every executed import statement: inline, the type looked up once.
inline Core *as_core(nb::handle obj) {
    static PyObject *core_type = nullptr; // the Core class, which its module keeps
    if (!core_type) core_type = nb::type<Core>().ptr();
    if (!obj.is_valid() || !core_type || reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) != core_type) return nullptr;
    return nb::inst_ptr<Core>(obj);
}

// The class variables of `Core` (the module must have been imported).
nb::object config();
bool log_verbose();

// The launcher's road into the Core: the Core for `project_root` running
// `target` (importing the Core's module first, which loads the user
// configuration), its start hook, and its launch of the target.
nb::object create(nb::handle project_root, nb::handle target);
void setup(nb::handle core);
void launch(nb::handle core);

// The placeholder debugger's class, made by the module's init.
void set_mock_debugger_type(nb::handle type);

// The table published for quillon.fast (see seams.hpp).
nb::object core_api_capsule();

} // namespace quillon::tarvine::core

template <>
inline const quillon::tarvine::services::Table<quillon::tarvine::core::ImportWatcher>
    quillon::tarvine::services::members<quillon::tarvine::core::ImportWatcher> = {
        {"ide", &core::ImportWatcher::ide, Init::keyword},
        {"project_root", &core::ImportWatcher::project_root, Init::keyword},
        {"on_settled", &core::ImportWatcher::on_settled, Init::keyword},
        {"known_files", &core::ImportWatcher::known_files},
        {"pending_files", &core::ImportWatcher::pending_files},
        {"reported_files", &core::ImportWatcher::reported_files},
        {"flush_lock", &core::ImportWatcher::flush_lock},
        {"watch_thread", &core::ImportWatcher::watch_thread},
};
