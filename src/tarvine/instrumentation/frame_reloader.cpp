/*
 * Decides which suspended frames are restarted after a reload, and restarts them. For function
 * frames, get_frame_actions matches the reload's actions to the frames by full name and returns
 * UpdateFrame actions without running them. For the other frames of a reloaded module,
 * update_module_frames both makes the UpdateFrames and runs them, then tells the IDE. Running one
 * clears the thread's recorded error, ends its hold, restarts the frame and resumes the thread, in
 * that order. The UpdateFrame class is itself built here, with the functions of this namespace as
 * its Python methods.
 */
#include "tarvine/instrumentation/frame_reloader.hpp"

#include "module_names.hpp"
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/public.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/frames.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/instrumentation/frame_hooks.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/member_objects.hpp"
#include "tarvine/reload_engine/reload_objects.hpp"
#include "tarvine/utils/debugger.hpp"

#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/record.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <map>
#include <set>
#include <string>

namespace quillon::tarvine::instrumentation::frame_reloader {

namespace {

namespace ro = reload_engine::reload_objects;
namespace sm = code_model::symbol_model;
namespace rec = qn::record;
namespace fr = quillon::tarvine::frames;

const log_manager::ModuleLogger &reloader_logger() {
    return log_manager::module_logger(modules::tarvine_instrumentation_frame_reloader);
}


// The characters are copied into the std::string before the temporary Python str is released, so
// the result outlives `h`.
std::string text(nb::handle h) { return nb::str(h).c_str(); }

// The module state's reader makes the kinds' module first.
nb::object function_kind() { return reload_engine::member_objects::classes().Function; }
nb::object function_symbol() { return nb::borrow(code_model::symbol_model::node_classes().Function); }
nb::object module_symbol() { return nb::borrow(code_model::symbol_model::loaded_classes().Module); }
nb::handle module_info_class() { return code_model::symbol_model::node_classes().ModuleInfo; }

// Every frame the manager lists: one per thread.
nb::list all_frames(nb::handle frames) {
    // `fm` is null when `frames` is not the native manager; the Python method is called then. Its
    // answer may be a mapping or a plain iterable, and both end up as one list.
    fr::FrameManager *fm = fr::as_manager(frames);
    nb::object all = fm ? nb::object(fm->get_all_frames(frames, true)) : nb::object(frames.attr("get_all_frames")());
    nb::list out;
    nb::object values = all;
    if (PyDict_Check(all.ptr()) || nb::hasattr(all, "values")) {
        // PyMapping_Values returns a new reference, which steal takes over, or null with the
        // Python error set.
        values = nb::steal(PyMapping_Values(all.ptr()));
        if (!values.is_valid()) throw nb::python_error();
    }
    // Copied into a fresh list, so callers loop over a snapshot that changes to the manager's own
    // collection do not touch.
    for (nb::handle f : values) out.append(f);
    return out;
}

// While the FrameError class does not exist, this falls back to Exception, so a KeyboardInterrupt
// or SystemExit still counts as something else and is rethrown by the caller.
bool is_frame_error(nb::python_error &e) {
    nb::handle cls = fr::classes().FrameError;
    if (!cls.is_valid() || cls.is_none()) return e.matches(PyExc_Exception);
    return e.matches(cls);
}

// The accessors below read a native frame record through its kernel, and use Python attributes of
// the same names for other frame objects, so the callers need not tell the two apart.
bool is_record(nb::handle r) { return fr::is_frame_record(r); }
std::string record_name(nb::handle r) { return text(is_record(r) ? fr::full_name(r) : nb::object(r.attr("full_name"))); }
nb::object record_thread(nb::handle r) { return is_record(r) ? fr::frame_kernel(r).thread : nb::object(r.attr("thread")); }
nb::object record_symbol(nb::handle r) { return is_record(r) ? fr::frame_kernel(r).symbol : nb::object(r.attr("symbol")); }
nb::object record_path(nb::handle r) { return is_record(r) ? fr::frame_kernel(r).path : nb::object(r.attr("path")); }
bool record_is_errored(nb::handle r) { return is_record(r) ? fr::is_errored(r) : qn::truthy(r.attr("is_errored")()); }
bool record_is_stale(nb::handle r) { return is_record(r) ? fr::is_stale(r) : qn::truthy(r.attr("is_stale")()); }
nb::object record_back_frames(nb::handle r) {
    return is_record(r) ? fr::iter_back_frames(r, true) : nb::object(r.attr("iter_back_frames")());
}

// The tracing of the module symbol of a frame's engine module.
nb::object record_module_tracing(nb::handle r) {
    nb::object module = is_record(r) ? fr::frame_kernel(r).module : nb::object(r.attr("module"));
    auto *k = rec::kernel<ro::BaseObjectKernel>(module);
    return sm::tracing_of(k ? k->symbol : nb::object(module.attr("symbol")));
}

// The path of the module an engine object belongs to, as text.
std::string module_path_of(nb::handle engine_obj) {
    nb::object module = ro::base_object_kernel(engine_obj).module;
    // An empty answer means no module, or a module without a symbol; get_frame_actions leaves it
    // out of its set of reloaded modules.
    if (module.is_none()) return {};
    nb::object symbol = nb::getattr(module, "symbol", nb::none());
    if (symbol.is_none()) return {};
    return text(sm::path_of_module(symbol));
}

// `changed` may be None: the action then takes its lines from the symbol of the target frame.
nb::object make_update_frame(nb::handle reloader, nb::handle target, nb::handle debugger, nb::handle changed) {
    return update_frame_class()(nb::arg("frame_reloader") = reloader, nb::arg("obj") = target,
                          nb::arg("debugger") = debugger, nb::arg("changed_symbol") = changed);
}

// With no IDE on the core, the event is dropped silently.
void send(nb::handle core, nb::handle event) {
    core::Core *c = core::as_core(core);
    nb::object ide = c && c->ide.is_set() ? c->ide.obj : nb::getattr(core, "ide", nb::none());
    if (!ide.is_none()) ide::main_module::send_event(ide, event);
}

// Declared ahead because update_module_frames calls it directly, without going through the Python
// method.
void update_frame_execute(nb::handle self);

} // namespace

// Works in two passes: first the actions are indexed by the full name of their symbol, then each
// suspended frame looks itself up there. A frame yields at most one UpdateFrame, aimed at itself
// or at one of its callers.
nb::object FrameReloader::get_frame_actions(nb::handle self, nb::handle actions) {
    nb::object fn = function_kind();
    nb::object update_class = fn.attr("Update"), delete_class = fn.attr("Delete");
    // Keyed by full name, so if two updates carry the same name the later one wins.
    std::map<std::string, nb::object> updated;
    std::set<std::string> deleted, reloaded_modules;
    nb::handle action_base = ro::action_classes().Action;
    for (nb::handle a : actions) {
        if (!nb::isinstance(a, action_base)) continue;
        nb::object obj = ro::action_kernel(a).obj;
        if (obj.is_none() || !nb::isinstance(obj, ro::classes().BaseObject)) continue;
        std::string module = module_path_of(obj);
        // Recorded before the symbol and the kind of action are looked at: an action that is
        // neither an update nor a delete still marks its module as reloaded, which matters for
        // errored frames below.
        if (!module.empty()) reloaded_modules.insert(module);
        nb::object symbol = ro::base_object_kernel(obj).symbol;
        if (!qn::truthy(symbol)) continue;
        std::string key = text(sm::full_name(symbol));
        if (nb::isinstance(a, update_class)) updated[key] = nb::borrow(a);
        else if (nb::isinstance(a, delete_class)) deleted.insert(key);
    }
    nb::list result;
    if (frames.is_none()) return result;
    nb::object function = function_symbol();
    for (nb::handle frame : all_frames(frames)) {
        std::string name = record_name(frame);
        // A deleted function has no new code to restart into.
        if (deleted.count(name)) continue;
        if (!utils::debugger::is_suspended(record_thread(frame))) continue;
        // The symbol found is not used; what counts is whether the lookup raises. A FrameError
        // skips this frame, and other errors end the whole call.
        try {
            if (is_record(frame)) fr::find_symbol(fr::frame_kernel(frame).py_obj, core);
            else fr::find_symbol(frame.attr("py_obj"), seams::core_state().attr("core"));
        } catch (nb::python_error &e) {
            if (!is_frame_error(e)) throw;
            continue;
        }
        // Frames of other symbols, such as a module's own, are left to update_module_frames.
        if (!nb::isinstance(record_symbol(frame), function)) continue;
        bool errored = record_is_errored(frame);
        // A stale frame is passed over unless it holds an error, in which case it may still be
        // restarted.
        if (!errored && record_is_stale(frame)) continue;
        nb::object target, changed = nb::none();
        // Turns off the function's own action and carries its new lines over to the UpdateFrame.
        // Two threads suspended in the same function share one action: each gets its own
        // UpdateFrame, and turning the action off again changes nothing.
        auto take = [&](nb::handle f, nb::handle action) {
            ro::action_kernel(action).enabled = false;
            target = nb::borrow(f);
            changed = sm::node_info_of(ro::action_kernel(action).new_symbol);
        };
        if (auto it = updated.find(name); it != updated.end()) {
            take(frame, it->second);
        } else if (seams::can_drop_frames()) {
            // Example: the thread is stopped in h, called by g, and just g was updated. h has no
            // entry in `updated`, so the walk goes on to g and the UpdateFrame targets g's frame.
            // The first caller with an update ends the walk.
            for (nb::handle caller : record_back_frames(frame)) {
                auto c = updated.find(record_name(caller));
                if (c == updated.end()) continue;
                take(caller, c->second);
                break;
            }
        }
        // A frame whose chain did not change is left alone (restarting it
        // would run its side effects again), unless it holds an exception
        // and its module was just reloaded: the fix may lie anywhere there.
        if (!target.is_valid()) {
            if (!errored || !reloaded_modules.count(text(record_path(frame)))) continue;
            // `changed` stays None here, so the action reports the lines of the frame's current
            // symbol.
            target = nb::borrow(frame);
        }
        result.append(make_update_frame(self, target, debugger, changed));
    }
    return result;
}

// All the actions are made before the first one runs, because running one resumes its thread and
// so would change which frames count as suspended during the scan.
void FrameReloader::update_module_frames(nb::handle self, nb::handle target_module, nb::handle executed_actions) {
    if (frames.is_none()) return;
    nb::object function = function_symbol();
    nb::object tracing = sm::tracing_of(target_module);
    nb::object path = sm::path_of_module(target_module);
    nb::list made;
    for (nb::handle frame : all_frames(frames)) {
        if (!utils::debugger::is_suspended(record_thread(frame))) continue;
        if (!record_module_tracing(frame).equal(tracing)) continue;
        // Function frames are the business of get_frame_actions.
        if (nb::isinstance(record_symbol(frame), function)) continue;
        // A ModuleInfo as the changed symbol gives the action the module's lines, and makes the
        // breakpoint check take its module branch.
        nb::object span = sm::module_info_create(module_info_class(), path);
        made.append(make_update_frame(self, frame, debugger, span));
    }
    bool profiling = qn::truthy(seams::env().attr("profiling").attr("enabled"));
    for (nb::handle action : made) {
        // The reloader's own Core is the one that prints.
        if (core::Core *c = core::as_core(core)) c->print_if_verbose(action);
        else if (nb::hasattr(core, "print_if_verbose")) core.attr("print_if_verbose")(action);
        // If this throws, the action is not added to `executed_actions`, no events are sent for
        // it, and the actions after it do not run.
        update_frame_execute(action); // made above: exactly an UpdateFrame
        PyList_Append(executed_actions.ptr(), action.ptr());
        // The IDE hears of the restart once it happened.
        send(core, seams::ide_event_class("ClearErrors")(path));
        nb::list one;
        one.append(action);
        send(core, seams::ide_event_class("ModuleUpdate")(path, nb::arg("actions") = one));
        if (profiling) {
            nb::list ranges;
            ro::ActionKernel &k = ro::action_kernel(action);
            ranges.append(nb::make_tuple(k.start_line, k.end_line));
            send(core, seams::ide_event_class("LineProfileClear")(path, nb::arg("ranges") = ranges));
        }
    }
}

// ---- UpdateFrame

namespace {

nb::object changed_of(nb::handle self) { return nb::getattr(self, "changed_symbol", nb::none()); }
nb::object frame_of(nb::handle self) { return ro::action_kernel(self).obj; }

// The steps depend on their order: what lies on top of the frame goes first, then the error and
// the hold are cleared, and the thread is resumed last, once the restart has been requested.
void update_frame_execute(nb::handle self) {
    reloader_logger().info("Executing UpdateFrame");
    nb::object frame = frame_of(self);
    // A target that is not running, such as a caller picked by get_frame_actions, has its child
    // frame dropped before it is restarted.
    if (!qn::truthy(frame.attr("is_running")())) {
        nb::object child = frame.attr("get_child_frame")();
        if (qn::truthy(child)) child.attr("drop")();
    }
    // Read once, before the restart, so that clearing the error, ending the hold and resuming all
    // act on the same thread.
    nb::object thread = frame.attr("thread");
    frame.attr("frames").attr("clear_error")(thread);
    // The restart takes the thread out of its hold loop, if it sat in one.
    if (FrameHooks *hooks = live_hooks()) hooks->end_hold(thread);
    frame.attr("restart")();
    nb::object debugger = nb::getattr(self, "debugger");
    nb::handle bridge_type = nb::type<debugger::DebuggerBridge>();
    // The type must match exactly: a subclass of the bridge takes the Python call below, so that
    // an override of resume_thread is honoured.
    if (bridge_type.is_valid() && reinterpret_cast<PyObject *>(Py_TYPE(debugger.ptr())) == bridge_type.ptr())
        nb::inst_ptr<debugger::DebuggerBridge>(debugger)->resume_thread(thread);
    else
        debugger.attr("resume_thread")(nb::arg("thread") = thread);
}

// The changed symbol wins over the frame's symbol, since it describes the reloaded source. Any
// `which` other than "start_line" gives the end line.
nb::object update_frame_line(nb::handle self, const char *which) {
    nb::object changed = changed_of(self);
    bool start = std::string_view(which) == "start_line";
    if (!changed.is_none()) return start ? sm::info_start_line(changed) : sm::info_end_line(changed);
    nb::object symbol = frame_of(self).attr("symbol");
    return start ? sm::start_line_of(symbol) : sm::end_line_of(symbol);
}
nb::object update_frame_start(nb::handle self) { return update_frame_line(self, "start_line"); }
nb::object update_frame_end(nb::handle self) { return update_frame_line(self, "end_line"); }

// Without a changed symbol the frame answers for itself; with one, the debugger is asked about the
// new line range in the resolved file.
bool update_frame_has_breakpoints(nb::handle self) {
    nb::object changed = changed_of(self);
    nb::object frame = frame_of(self);
    if (changed.is_none()) return nb::len(frame.attr("breakpoints")()) > 0;
    nb::object file = nb::str(qn::lib::resolved_path(record_path(frame)));
    bool is_module = nb::isinstance(changed, module_info_class());
    // For a module the function name passed on is the text "None", a string and not Python's None
    // object.
    nb::object name = is_module ? nb::object(nb::str("None")) : frame.attr("name");
    return qn::truthy(nb::getattr(self, "debugger")
                          .attr("has_breakpoint_in")(file, sm::info_start_line(changed), sm::info_end_line(changed),
                                                     nb::arg("func_name") = name));
}

bool update_frame_applies_to(nb::handle, nb::handle, nb::handle) { return true; }

nb::object update_frame_to_public(nb::handle self) {
    return ro::members::action_to_public_as(self, public_kinds::public_class("UpdateFrame"));
}

nb::object update_frame_format(nb::handle cls, nb::handle obj, nb::handle start_line, nb::handle end_line,
                               bool sanitize) {
    if (!nb::isinstance(obj.attr("symbol"), module_symbol()))
        return ro::members::action_format_description(cls, obj, start_line, end_line, sanitize);
    std::string out = text(cls.attr("name")) + " " + ro::describe(obj, sanitize) + "(" + text(start_line);
    if (!start_line.equal(end_line)) out += "-" + text(end_line);
    return nb::str((out + ")").c_str());
}

} // namespace

namespace {
nb::handle g_update_frame; // UpdateFrame once made (its module keeps it)
} // namespace

// Made on first use: the action family is built only for the first reload
// that needs it.
nb::handle update_frame_class() {
    if (g_update_frame.is_valid()) return g_update_frame;
    nb::module_ module = seams::own_module(modules::tarvine_instrumentation_frame_reloader);
    nb::handle action = ro::action_classes().Action;
    // `obj` and `enabled` are stored in the ActionKernel, which is why frame_of reads the kernel,
    // while changed_of and the debugger lookups go through Python attributes. `enabled` starts as
    // False, and make_update_frame does not pass it.
    std::vector<rec::ClassDef> rows = {
        {.name = "UpdateFrame",
         .bases = {rec::Base(action)},
         .fields = {{"frame_reloader"},
                    {"debugger"},
                    rec::given<&ro::ActionKernel::obj>("obj"),
                    {"changed_symbol"},
                    rec::set_later<&ro::ActionKernel::enabled>("enabled", nb::bool_(false))},
         .members = {rec::attribute("name", nb::str("Update")),
                     rec::method("execute", &update_frame_execute),
                     rec::method("get_start_line", &update_frame_start),
                     rec::method("get_end_line", &update_frame_end),
                     rec::method("has_breakpoints", &update_frame_has_breakpoints),
                     rec::classmethod("applies_to", &update_frame_applies_to, nb::arg("cls"), nb::arg("first"),
                                      nb::arg("second")),
                     rec::method("to_public", &update_frame_to_public),
                     rec::classmethod("format_description", &update_frame_format, nb::arg("cls"), nb::arg("obj"),
                                      nb::arg("start_line"), nb::arg("end_line"),
                                      nb::arg("sanitize") = false)},
         .repr = false}};
    rec::Built built = rec::build(module, modules::tarvine_instrumentation_frame_reloader, rows);
    nb::object cls = built["UpdateFrame"];
    // The global handle owns no reference, so the module attribute set here has to keep the class
    // alive after the locals are gone.
    nb::setattr(module, "UpdateFrame", cls);
    // Set last: if building the class throws, the handle stays invalid and the next call tries
    // again.
    g_update_frame = cls;
    return g_update_frame;
}

} // namespace quillon::tarvine::instrumentation::frame_reloader
