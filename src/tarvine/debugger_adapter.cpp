// Probing the loaded pydevd: each item on its own, by the shape of the names
// it offers (parameter names, the names a function's code uses), never by
// version numbers, which the builds do not keep apart.
#include "tarvine/debugger_adapter.hpp"
#include "tarvine/debugger_adapter_patches.hpp"
#include "tarvine/debugger_patches.hpp"

#include "tarvine/log_manager.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"

#include <algorithm>

namespace quillon::tarvine::debugger {

namespace {

// A module of pydevd's (pydevd is loaded, so its packages are importable);
// invalid when this build has none of that name.
nb::object module_of(const char *name) {
    try {
        return qn::import(name);
    } catch (nb::python_error &e) {
        // Only an ImportError counts as "this build lacks it", and that includes one raised by an
        // import inside the module. Other exceptions raised while the module loads are passed on.
        if (!e.matches(PyExc_ImportError)) throw;
        return nb::object();
    }
}

// An invalid or None object yields None, so lookups can be chained, as in module, class, method,
// without a check at each step. A missing module therefore ends as a missing attribute.
nb::object attr_or_none(nb::handle obj, const char *name) {
    if (!obj.is_valid() || obj.is_none()) return nb::none();
    return nb::getattr(obj, name, nb::none());
}

// The code object behind a function, method or bound method; None for a
// callable without one (a C function).
nb::object code_of(nb::handle fn) {
    // A bound method is first reduced to its __func__, so the same code object comes back whether
    // the callable was read from an instance or from its class.
    nb::object f = nb::borrow(fn);
    nb::object inner = attr_or_none(f, "__func__");
    if (!inner.is_none()) f = inner;
    return attr_or_none(f, "__code__");
}

// The positional parameter names of a function, `self` included.
std::vector<std::string> params_of(nb::handle fn) {
    std::vector<std::string> out;
    nb::object code = code_of(fn);
    // A missing or C-implemented function gives an empty list, which fails the size and name
    // checks in probe.
    if (!PyCode_Check(code.ptr())) return out;
    // A code object lists positional parameters first, then keyword-only ones, then *args,
    // **kwargs and the locals. Cutting at the sum drops that tail: `def f(self, a, *, b, **kw)`
    // gives self, a, b.
    int argcount = qn::compat::code_argcount(code) + qn::compat::code_kwonlyargcount(code);
    nb::tuple names = nb::borrow<nb::tuple>(qn::compat::code_varnames(code));
    for (int i = 0; i < argcount && i < (int)nb::len(names); ++i) out.push_back(nb::cast<std::string>(names[i]));
    return out;
}

// A match says that the function's code mentions the name, not that the line is ever reached.
// Functions nested inside it have code objects of their own and are not searched.
bool code_uses(nb::handle fn, const char *name) {
    nb::object code = code_of(fn);
    if (!PyCode_Check(code.ptr())) return false;
    nb::tuple names = nb::borrow<nb::tuple>(qn::compat::code_global_names(code));
    for (nb::handle n : names)
        if (nb::str(n).equal(nb::str(name))) return true;
    return false;
}

bool has(const std::vector<std::string> &v, const char *name) { return std::find(v.begin(), v.end(), name) != v.end(); }

void warn_off(const char *item) {
    logger().warning(std::string("The loaded debugger offers no known form of ") + item + "; that feature is off");
}

} // namespace

// Each item is matched separately. When no known form fits, the field keeps its initial value and,
// for most items, a warning is logged, so one unfamiliar function does not stop the rest of the
// probe.
Adapter Adapter::probe(nb::handle pydevd, nb::handle py_db) {
    Adapter a;
    a.pydevd = nb::borrow(pydevd);
    // Names are looked up on the class, so an attribute replaced on this one instance does not
    // affect the probe. `self` is p[0] in the checks below, which makes p[1] the first real
    // argument.
    nb::object db_class = nb::borrow(py_db.type());

    // a: the real signature, under the launch patch's wrapper when it is there.
    nb::object set_trace = attr_or_none(db_class, "_set_trace_for_frame_and_parents_unwrapped");
    if (set_trace.is_none()) set_trace = attr_or_none(db_class, "set_trace_for_frame_and_parents");
    std::vector<std::string> p = params_of(set_trace);
    // For example, (self, thread_ident, frame, **kwargs) yields three names and the first form,
    // while (self, frame, **kwargs) yields two and the second.
    if (p.size() >= 3 && p[1] == "thread_ident" && p[2] == "frame") a.trace_frame = TraceFrame::thread_ident_and_frame;
    else if (p.size() >= 2 && p[1] == "frame") a.trace_frame = TraceFrame::frame;
    else warn_off("tracing a frame and its callers");

    // b
    for (const char *name : {"clear_skip_caches", "_clear_caches", "_clear_skip_caches"})
        if (!attr_or_none(db_class, name).is_none()) {
            // The first name found wins. It is stored as text and looked up again at each call in
            // clear_skip_caches.
            a.clear_skips = name;
            break;
        }
    if (a.clear_skips.empty()) warn_off("clearing its skip caches");

    // c
    p = params_of(attr_or_none(db_class, "do_wait_suspend"));
    // This test must come first: (self, thread, frame, event, arg, send_suspend_message) would
    // also pass the plain test, and the extra argument would then never be sent.
    if (has(p, "send_suspend_message")) a.wait_suspend = WaitSuspend::send_suspend_message;
    else if (p.size() >= 5 && p[1] == "thread" && p[2] == "frame") a.wait_suspend = WaitSuspend::plain;
    else warn_off("suspending a thread");

    // d: both builds take per-thread internal commands; only some wait loops
    // call process_internal_commands.
    p = params_of(attr_or_none(db_class, "post_internal_command"));
    a.internal_queue = p.size() >= 3 && p[1] == "int_cmd";
    nb::object wait_loop = attr_or_none(db_class, "_do_wait_suspend");
    a.wait_loop_polls = code_uses(wait_loop, "process_internal_commands");
    // A polling loop sleeps between its passes, through its module's `time`.
    if (a.wait_loop_polls && code_uses(wait_loop, "time") && code_uses(wait_loop, "sleep")) {
        // The module of the loop's globals: pydevd, or __main__ when the IDE
        // ran pydevd.py itself.
        nb::object globals = attr_or_none(wait_loop, "__globals__");
        // PyDict_GetItemString returns borrowed references; the globals dict, held by `globals`,
        // keeps `time` and the name alive during these checks.
        PyObject *time = nb::isinstance<nb::dict>(globals) ? PyDict_GetItemString(globals.ptr(), "time") : nullptr;
        PyObject *name = time ? PyDict_GetItemString(globals.ptr(), "__name__") : nullptr; // borrowed
        PyObject *module = name ? PyDict_GetItemWithError(PyImport_GetModuleDict(), name) : nullptr; // borrowed
        // A failed lookup may leave an exception set, which would surface in some later, unrelated
        // call. The module is null in that case, so nothing is recorded.
        if (PyErr_Occurred()) PyErr_Clear();
        // A module found by name might be a different one, so its dict must be the very dict the
        // loop uses as globals. `time` must be the module itself, not a function imported under
        // that name.
        if (time && PyModule_Check(time) && module && PyModule_Check(module) && PyModule_GetDict(module) == globals.ptr())
            a.wait_loop_module = nb::borrow(module);
    }
    if (!a.internal_queue) warn_off("handing work to a held thread");

    // e: the dict the frame tracer consults, and its key.
    nb::object regular = module_of("_pydevd_bundle.pydevd_trace_dispatch_regular");
    a.frame_skips = attr_or_none(regular, "global_cache_frame_skips");
    // Without a real dict to write into, a known key form is of no use, so skip_key stays off and
    // the tracer is not examined.
    if (!a.frame_skips.is_none() && nb::isinstance<nb::dict>(a.frame_skips)) {
        nb::object tracer_call = attr_or_none(attr_or_none(regular, "ThreadTracer"), "__call__");
        // The order matters: a tracer that reads frame.f_code.co_firstlineno names both, and
        // testing f_code first would take its tuple keys for code objects.
        if (code_uses(tracer_call, "co_firstlineno")) a.skip_key = SkipKey::tuple;
        else if (code_uses(tracer_call, "f_code")) a.skip_key = SkipKey::code;
    }
    if (a.skip_key == SkipKey::off) warn_off("keeping a frame traced");

    // f
    nb::object breakpoints = module_of("_pydevd_bundle.pydevd_breakpoints");
    a.line_breakpoint_class = attr_or_none(breakpoints, "LineBreakpoint");
    // When the module or class is absent the parameter list is empty, so both forms fail and the
    // feature is reported off.
    p = params_of(attr_or_none(a.line_breakpoint_class, "__init__"));
    if (p.size() >= 2 && p[1] == "breakpoint_id") a.line_breakpoint = LineBreakpointForm::id_first;
    else if (p.size() >= 2 && p[1] == "line") a.line_breakpoint = LineBreakpointForm::line_first;
    else warn_off("line breakpoints");

    nb::object comm = module_of("_pydevd_bundle.pydevd_comm");
    // An invalid object becomes None here, as for the other optional modules below, so users of
    // these fields test for None alone.
    a.comm = comm.is_valid() ? comm : nb::none();

    // h
    a.file_utils = module_of("pydevd_file_utils");
    if (!a.file_utils.is_valid()) a.file_utils = nb::none();
    // The older form needs both functions, since client_path_of asks is_real_file before it
    // converts a path.
    if (!attr_or_none(a.file_utils, "map_file_to_client").is_none()) a.client_path = ClientPath::map_file_to_client;
    else if (!attr_or_none(a.file_utils, "norm_file_to_client").is_none() &&
             !attr_or_none(a.file_utils, "is_real_file").is_none())
        a.client_path = ClientPath::norm_file_to_client;
    else warn_off("client paths");

    // The breakpoint calls: PyDevdAPI's where it has them, else the commands.
    nb::object net = module_of("_pydevd_bundle.pydevd_process_net_command");
    a.process_net_command = attr_or_none(net, "process_net_command");
    nb::object api_module = module_of("_pydevd_bundle.pydevd_api");
    nb::object api_class = attr_or_none(api_module, "PyDevdAPI");
    std::vector<std::string> add = params_of(attr_or_none(api_class, "add_breakpoint"));
    std::vector<std::string> remove = params_of(attr_or_none(api_class, "remove_breakpoint"));
    // The API form is chosen only when both its add and remove calls take a breakpoint_id;
    // otherwise breakpoints go through process_net_command, if that exists. One PyDevdAPI instance
    // is made here and kept in the adapter.
    if (has(add, "breakpoint_id") && has(add, "suspend_policy") && has(remove, "breakpoint_id")) {
        a.breakpoint_form = BreakpointForm::api;
        a.api = api_class();
    } else if (!a.process_net_command.is_none()) {
        a.breakpoint_form = BreakpointForm::command;
    } else {
        warn_off("setting breakpoints");
    }

    a.pydevd_utils = module_of("_pydevd_bundle.pydevd_utils");
    if (!a.pydevd_utils.is_valid()) a.pydevd_utils = nb::none();

    // Records only whether the JSON command module can be imported; the module itself is not kept.
    a.dap = module_of("_pydevd_bundle.pydevd_process_net_command_json").is_valid();
    a.dont_trace_files = module_of("_pydevd_bundle.pydevd_dont_trace_files");
    if (!a.dont_trace_files.is_valid()) a.dont_trace_files = nb::none();
    a.tracing = module_of("pydevd_tracing");
    if (!a.tracing.is_valid()) a.tracing = nb::none();
    return a;
}

nb::dict Adapter::describe() const {
    nb::dict d;
    // The enum's integer value is used as an unchecked index, so each list below must follow its
    // enum's order and be as long. For skip_key, value 1 reads "tuple"; adding or reordering an
    // enumerator means changing the list too.
    auto pick = [](int v, std::initializer_list<const char *> names) { return *(names.begin() + v); };
    d["trace_frame"] = pick((int)trace_frame, {"off", "frame", "thread_ident, frame"});
    d["clear_skips"] = clear_skips.empty() ? "off" : clear_skips;
    d["wait_suspend"] = pick((int)wait_suspend, {"off", "send_suspend_message", "plain"});
    d["internal_queue"] = internal_queue;
    d["wait_loop_polls"] = wait_loop_polls;
    d["wakeable_wait_loop"] = !wait_loop_module.is_none();
    d["skip_key"] = pick((int)skip_key, {"off", "tuple", "code"});
    d["line_breakpoint"] = pick((int)line_breakpoint, {"off", "line first", "id first"});
    // These shapes are read from the patches when describe is called, not stored by probe, so
    // those entries show the state at that moment.
    const PatchShapes &shapes = patch_shapes();
    d["stack_listing"] = pick((int)shapes.stacks, {"off", "frame, frame_to_lineno", "py_db, frames_list"});
    d["client_path"] = pick((int)client_path, {"off", "norm_file_to_client", "map_file_to_client"});
    d["log_functions"] = shapes.log_names;
    d["breakpoints"] = pick((int)breakpoint_form, {"off", "api", "command"});
    d["thread_list_copies"] = (int)nb::len(shapes.thread_list_modules);
    d["pure_python_tracer"] = pure_python_tracer();
    d["dap"] = dap;
    return d;
}

void Adapter::trace_frame_and_parents(nb::handle py_db, nb::handle thread, nb::handle frame) const {
    // Looked up on the instance at call time, so a wrapper installed by the launch patch runs,
    // even though probe took the signature from the function beneath it.
    nb::object fn = py_db.attr("set_trace_for_frame_and_parents");
    switch (trace_frame) {
    case TraceFrame::frame: fn(frame); return;
    // A None thread is passed on as a None identifier instead of failing on `ident`.
    case TraceFrame::thread_ident_and_frame: fn(thread.is_none() ? nb::none() : thread.attr("ident"), frame); return;
    case TraceFrame::off: return;
    }
}

void Adapter::clear_skip_caches(nb::handle py_db) const {
    if (!clear_skips.empty()) py_db.attr(clear_skips.c_str())();
}

void Adapter::do_wait_suspend(nb::handle py_db, nb::handle thread, nb::handle frame) const {
    nb::object fn = py_db.attr("do_wait_suspend");
    switch (wait_suspend) {
    case WaitSuspend::send_suspend_message:
        // Passed by keyword because probe checked only that the parameter exists, not where it
        // stands.
        fn(thread, frame, "line", nb::none(), nb::arg("send_suspend_message") = true);
        return;
    case WaitSuspend::plain: fn(thread, frame, "line", nb::none()); return;
    case WaitSuspend::off: return;
    }
}

nb::object Adapter::skip_key_of(nb::handle code) const {
    if (skip_key == SkipKey::code) return nb::borrow(code);
    if (!PyCode_Check(code.ptr())) { // as reading its fields would fail
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'co_firstlineno'", Py_TYPE(code.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::make_tuple(qn::compat::code_firstlineno(code), nb::handle(qn::compat::code_name(code)),
                          nb::handle(qn::compat::code_filename(code)));
}

nb::object Adapter::make_line_breakpoint(nb::handle line, nb::handle condition, nb::handle func_name,
                                         nb::handle expression, nb::handle suspend_policy, nb::handle hit_condition,
                                         nb::handle is_logpoint, long breakpoint_id) const {
    nb::handle cls = line_breakpoint_class;
    // Only this form takes the id; the call below drops it. An adapter whose form is off falls to
    // that second call too, so callers must check line_breakpoint first.
    if (line_breakpoint == LineBreakpointForm::id_first)
        return cls(breakpoint_id, line, condition, func_name, expression, suspend_policy,
                   nb::arg("hit_condition") = hit_condition, nb::arg("is_logpoint") = is_logpoint);
    return cls(line, condition, func_name, expression, suspend_policy, nb::arg("hit_condition") = hit_condition,
               nb::arg("is_logpoint") = is_logpoint);
}

nb::object Adapter::client_path_of(nb::handle path) const {
    switch (client_path) {
    case ClientPath::map_file_to_client: {
        nb::object r = file_utils.attr("map_file_to_client")(path);
        // Some builds return a tuple with the path first, others the bare path; callers get the
        // path either way.
        return nb::isinstance<nb::tuple>(r) ? nb::object(r[0]) : r;
    }
    case ClientPath::norm_file_to_client:
        // None means that the file has no path to show the client, unlike the off case, which
        // returns the path unchanged.
        if (!qn::truthy(file_utils.attr("is_real_file")(path))) return nb::none();
        return file_utils.attr("norm_file_to_client")(path);
    case ClientPath::off: return nb::borrow(path);
    }
    // Reached only if client_path holds none of the listed values; the path then goes back
    // unchanged, as for off.
    return nb::borrow(path);
}

// The opposite direction to client_path_of. The functions are looked up at each call, and with
// none available, or no file_utils at all, the path comes back as plain text without a warning.
nb::object Adapter::server_path_of(nb::handle path) const {
    nb::object text = nb::str(path);
    nb::object canonical = attr_or_none(file_utils, "canonical_normalized_path");
    nb::object map = attr_or_none(file_utils, "map_file_to_server");
    // Both functions are needed: the path is mapped to the server's side first, and the result is
    // then normalised. A build with only one of them falls through to norm_file_to_server.
    if (!canonical.is_none() && !map.is_none()) return canonical(map(text));
    nb::object norm = attr_or_none(file_utils, "norm_file_to_server");
    if (!norm.is_none()) return norm(text);
    return text;
}

} // namespace quillon::tarvine::debugger
