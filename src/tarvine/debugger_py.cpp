/*
 * Exposes the debugger bridge to Python as a nanobind module. The record class for breakpoint
 * specs is built from a table and then handed back to the C++ side together with the exception
 * type, so both sides work with the same two classes. Most bridge calls are bound straight to its
 * methods; the properties that would expose C++ containers build Python ones instead. Scoped
 * guards cross over as boxes: a bridge method returns a box holding a factory, and the guard
 * itself lives only between `__enter__` and `__exit__`.
 */
#include "tarvine/debugger_adapter.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/debugger_patches.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/pylib.hpp"
#include "qn/record.hpp"

#include <functional>
#include <optional>

namespace nb = nanobind;
namespace rec = qn::record;

namespace {

using quillon::tarvine::debugger::DebuggerBridge;
using quillon::tarvine::debugger::Hook;

// A scoped guard as a Python context manager; the C++ scope lives in it.
template <typename Scope>
struct ScopeBox {
    // Kept after use, so a box that was left can be entered again and makes a new scope each time.
    std::function<Scope()> make;
    // Empty until `__enter__` and again after `__exit__`; a box that is created but never entered
    // has no effect.
    std::optional<Scope> scope;
    // One box holds one scope. `make()` is evaluated before `emplace` drops the old value, so
    // entering twice without leaving makes the second scope while the first is still alive, then
    // destroys the first.
    void enter() { scope.emplace(make()); }
    bool exit(nb::args) {
        // Runs the scope's destructor now rather than when Python collects the box. On an empty
        // box this does nothing.
        scope.reset();
        // A false result tells Python to let an exception from the `with` body propagate; the
        // exception details that come in as `nb::args` are ignored.
        return false;
    }
};

// No constructor is bound, so Python gets a box only from a method that returns one. The lambda
// for `__enter__` returns nothing, so `with ... as x` gives None for `x`.
template <typename Scope>
void bind_scope(nb::handle m, const char *name) {
    using Box = ScopeBox<Scope>;
    nb::class_<Box>(m, name)
        .def("__enter__", [](Box &b) { b.enter(); })
        .def("__exit__", &Box::exit);
}

// Reads the iterable once, to the end, so a generator will do. An item that does not convert to
// int throws, and the caller then returns no box at all.
std::vector<int> ids_of(nb::handle commands) {
    std::vector<int> ids;
    for (nb::handle c : commands) ids.push_back(nb::cast<int>(c));
    return ids;
}

} // namespace

QUILLON_MODULE_INIT(tarvine, debugger) {
    using namespace quillon::tarvine;
    using debugger::DebuggerBridge;
    namespace dbg = debugger;

    // Created ahead of the record class because `set_types` below needs both.
    nb::object not_found = qn::make_exception(m, "BreakpointNotFound", nb::handle(PyExc_Exception),
                                              "A spec with no counterpart in pydevd's breakpoint table.");
    // The import sits inside the lambda, so pathlib is loaded when the lambda is called, not where
    // it is defined.
    rec::Type path_type = []() -> nb::object { return qn::import("pathlib").attr("Path"); };
    rec::Type opt_str = []() -> nb::object { return qn::import("typing").attr("Optional")[rec::str_type()]; };
    // `file` and `line` have no default; a spec given just those two gets None for the four
    // optional texts, False for `is_logpoint` and "THREAD" for `suspend_policy`. Generated
    // equality is off because `spec_eq` supplies `__eq__`, and a `__hash__` of None makes specs
    // unhashable: they cannot be set members or dict keys.
    std::vector<rec::ClassDef> rows = {
        {.name = "BreakpointSpec",
         .fields = {{"file", path_type},
                    {"line", rec::int_type},
                    {"func_name", opt_str, nb::none()},
                    {"condition", opt_str, nb::none()},
                    {"expression", opt_str, nb::none()},
                    {"hit_condition", opt_str, nb::none()},
                    {"is_logpoint", rec::bool_type, nb::bool_(false)},
                    {"suspend_policy", rec::str_type, nb::str("THREAD")}},
         .members = {rec::method("__eq__", &dbg::spec_eq), rec::attribute("__hash__", nb::none()),
                     rec::method("find_in", &dbg::spec_find_in, nb::arg("debugger")),
                     rec::method("log_fields", &dbg::spec_log_fields),
                     rec::method("to_line_breakpoint", &dbg::spec_to_line_breakpoint)},
         .eq = false},
    };
    rec::Built built = rec::build(m, rows);
    // Must follow the build, which is what produces the class passed here.
    dbg::set_types(built["BreakpointSpec"], not_found);

    nb::object ns = qn::import("types").attr("SimpleNamespace")();
    // The numbers come from the constants in `dbg::cmd`, so Python callers and the C++ code cannot
    // drift apart.
    for (auto [name, value] : std::initializer_list<std::pair<const char *, int>>{
             {"CMD_RUN", dbg::cmd::RUN},
             {"CMD_THREAD_SUSPEND", dbg::cmd::THREAD_SUSPEND},
             {"CMD_THREAD_RUN", dbg::cmd::THREAD_RUN},
             {"CMD_STEP_INTO", dbg::cmd::STEP_INTO},
             {"CMD_STEP_OVER", dbg::cmd::STEP_OVER},
             {"CMD_STEP_RETURN", dbg::cmd::STEP_RETURN},
             {"CMD_SET_BREAK", dbg::cmd::SET_BREAK},
             {"CMD_REMOVE_BREAK", dbg::cmd::REMOVE_BREAK},
             {"CMD_EVALUATE_EXPRESSION", dbg::cmd::EVALUATE_EXPRESSION},
             {"CMD_RUN_TO_LINE", dbg::cmd::RUN_TO_LINE},
             {"CMD_SET_NEXT_STATEMENT", dbg::cmd::SET_NEXT_STATEMENT}})
        nb::setattr(ns, name, nb::int_(value));
    qn::add_constant(m, "PydevCommand", ns);

    // Without a bound constructor, Python can use these requests but not create them. `thread_id`
    // reads the field `target`.
    nb::class_<dbg::TraceLoopRequest>(m, "TraceLoopRequest")
        .def("can_be_executed_by", &dbg::TraceLoopRequest::can_be_executed_by, nb::arg("thread_id").none())
        .def("do_it", &dbg::TraceLoopRequest::do_it, nb::arg("dbg").none())
        .def_prop_ro("thread_id", [](const dbg::TraceLoopRequest &r) { return r.target; });

    // Attributes are read-only, so Python cannot swap a list for another object. The trace wrapper
    // reads this record directly in C++ and passes thread and frame to the line, call and return
    // callbacks, but the thread alone to `on_resume`.
    nb::class_<dbg::Hooks>(m, "Hooks")
        .def_ro("on_return", &dbg::Hooks::on_return)
        .def_ro("on_exception", &dbg::Hooks::on_exception)
        .def_ro("on_call", &dbg::Hooks::on_call)
        .def_ro("on_line", &dbg::Hooks::on_line)
        .def_ro("on_resume", &dbg::Hooks::on_resume)
        .def_ro("on_step_over", &dbg::Hooks::on_step_over)
        .def_ro("on_step_into", &dbg::Hooks::on_step_into)
        .def_ro("on_suspend", &dbg::Hooks::on_suspend);

    // Both box types need to be registered before a bridge method returns one, since nanobind
    // cannot convert an unbound type.
    bind_scope<dbg::MuteScope>(m, "_MuteScope");
    bind_scope<dbg::PauseScope>(m, "_PauseScope");

    // `hooks` hands out the bridge's own record, not a copy, and `reference_internal` keeps the
    // bridge alive as long as Python holds that record.
    services::bind_module<DebuggerBridge>(m, "DebuggerBridge", [](nb::handle, DebuggerBridge &b) { b.setup(); })
        .def_prop_ro("hooks", [](DebuggerBridge &b) { return &b.hooks; }, nb::rv_policy::reference_internal)
        .def_prop_ro("py_db", &DebuggerBridge::py_db)
        .def_prop_ro("is_debugging", &DebuggerBridge::is_debugging)
        .def_prop_ro("adapter", [](DebuggerBridge &b) -> nb::object {
            // Python sees the adapter's description, never the C++ object; with no adapter the
            // property is None.
            return b.adapter() ? nb::object(b.adapter()->describe()) : nb::none();
        })
        .def_prop_ro("seq", &DebuggerBridge::seq)
        .def_prop_ro("muted_command_ids", [](DebuggerBridge &b) {
            // A fresh list on every read, so changing it from Python mutes or unmutes nothing.
            nb::list l;
            for (int id : b.muted_command_ids()) l.append(id);
            return l;
        })
        .def_prop_ro("suspended_frames", &DebuggerBridge::suspended_frames)
        .def_prop_ro("suspended_threads", [](DebuggerBridge &b) {
            // Built from the keys of `suspended_frames` on each read; removing an ident from it
            // resumes no thread.
            nb::set s;
            for (auto [ident, _] : b.suspended_frames()) s.add(ident);
            return s;
        })
        .def("setup", &DebuggerBridge::setup)
        .def("reinitialize", &DebuggerBridge::reinitialize)
        .def("run_in_trace_loop", &DebuggerBridge::run_in_trace_loop, nb::arg("loop_cmd"),
             nb::arg("thread").none() = nb::none(), nb::arg("timeout") = 1.0)
        .def("muting_commands",
             [](DebuggerBridge &b, nb::handle commands) {
                 // Converted at the call, not in `__enter__`, so later changes to `commands` have
                 // no effect on the box.
                 auto ids = ids_of(commands);
                 // The factory holds the bridge by reference; `keep_alive<0, 1>` ties the bridge's
                 // lifetime to the returned box. Nothing is muted until the box is entered.
                 return ScopeBox<dbg::MuteScope>{[&b, ids] { return b.muting(ids); }, {}};
             },
             nb::arg("commands"), nb::keep_alive<0, 1>())
        .def("pausing_step_redirect",
             [](DebuggerBridge &b, nb::handle thread) {
                 // The factory runs after this call has returned, so it needs its own reference to
                 // the thread, not the borrowed handle.
                 nb::object t = nb::borrow(thread);
                 return ScopeBox<dbg::PauseScope>{[&b, t] { return b.pausing_step_redirect(t); }, {}};
             },
             nb::arg("thread"), nb::keep_alive<0, 1>())
        .def("pausing_step_hooks",
             [](DebuggerBridge &b, nb::handle thread) {
                 nb::object t = nb::borrow(thread);
                 // Shares the box type with `pausing_step_redirect`; only the factory differs.
                 return ScopeBox<dbg::PauseScope>{[&b, t] { return b.pausing_step_hooks(t); }, {}};
             },
             nb::arg("thread"), nb::keep_alive<0, 1>())
        .def("exclude_own_files", &DebuggerBridge::exclude_own_files)
        .def("suspended_frame", &DebuggerBridge::suspended_frame, nb::arg("thread").none())
        .def("is_suspended_in", &DebuggerBridge::is_suspended_in, nb::arg("thread").none(), nb::arg("frame").none())
        .def("clear_suspended_frames", &DebuggerBridge::clear_suspended_frames)
        .def("snapshot_breakpoints", &DebuggerBridge::snapshot_breakpoints)
        .def("describe_breakpoints", &DebuggerBridge::describe_breakpoints)
        .def("pydevd_breakpoints", &DebuggerBridge::pydevd_breakpoints)
        .def("breakpoints_at", &DebuggerBridge::breakpoints_at, nb::arg("file"), nb::arg("line"))
        .def("has_breakpoint_in", &DebuggerBridge::has_breakpoint_in, nb::arg("filename").none(),
             nb::arg("start_line").none(), nb::arg("end_line").none(), nb::arg("func_name").none())
        .def("next_seq", &DebuggerBridge::next_seq)
        .def("breakpoints", &DebuggerBridge::breakpoints)
        .def("clear_breakpoints", &DebuggerBridge::clear_breakpoints)
        .def("add_breakpoint", &DebuggerBridge::add_breakpoint, nb::arg("spec"))
        .def("add_breakpoints", &DebuggerBridge::add_breakpoints, nb::arg("specs"))
        .def("remove_breakpoint", &DebuggerBridge::remove_breakpoint, nb::arg("spec"))
        .def("on_breakpoints_changed", &DebuggerBridge::on_breakpoints_changed)
        .def("threads", &DebuggerBridge::threads)
        .def("wait_for_thread", &DebuggerBridge::wait_for_thread, nb::arg("thread"))
        .def("find_thread", &DebuggerBridge::find_thread, nb::arg("id").none())
        .def("resume_thread", &DebuggerBridge::resume_thread, nb::arg("thread"))
        .def("step_over", &DebuggerBridge::step_over, nb::arg("thread"))
        .def("step_into", &DebuggerBridge::step_into, nb::arg("thread"))
        .def("step_return", &DebuggerBridge::step_return, nb::arg("thread"))
        .def("set_next_statement", &DebuggerBridge::set_next_statement, nb::arg("line"), nb::arg("thread"),
             nb::arg("func_name").none())
        .def("mark_frame_skip", &DebuggerBridge::mark_frame_skip, nb::arg("symbol"))
        .def("mark_code_skip", &DebuggerBridge::mark_code_skip, nb::arg("code"))
        .def("run_to_line", &DebuggerBridge::run_to_line, nb::arg("line"), nb::arg("thread"), nb::arg("path"),
             nb::arg("func_name").none())
        .def("wait_for_suspend", &DebuggerBridge::wait_for_suspend, nb::arg("thread"), nb::arg("timeout") = 5.0,
             nb::arg("raise_on_fail") = false)
        .def("is_stepping", &DebuggerBridge::is_stepping, nb::arg("thread"))
        .def("patch_breakpoints_changed", &DebuggerBridge::patch_breakpoints_changed)
        .def("patch_wait_suspend", &DebuggerBridge::patch_wait_suspend)
        .def("patch_process_command", &DebuggerBridge::patch_process_command)
        .def("patch_add_command", &DebuggerBridge::patch_add_command);
    // `get` has the shape of `dict.get`, matching how the trace wrapper asks its pause table:
    // `get(ident, False)`.
    nb::class_<dbg::StepRedirectPaused>(m, "_StepRedirectPaused")
        .def("get", &dbg::StepRedirectPaused::get, nb::arg("ident").none(), nb::arg("default").none() = nb::none());
    // Registers `_NoLine`, which the step wrapper would otherwise bind on first use; binding it
    // twice is harmless, as the helper returns early when the type exists.
    debugger::bind_patch_types(m);
    qn::set_all(m, {"BreakpointSpec", "DebuggerBridge"});
    // For quillon.fast's run of the main module: called with no Python frame.
    qn::add_constant(m, "_end_program_steps", nb::capsule(reinterpret_cast<void *>(&debugger::end_program_steps),
                                               "quillon.tarvine.debugger._end_program_steps"));
}
