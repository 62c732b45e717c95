/*
 * Lets a test run steer and observe the runtime through hooks called at fixed points. init fills
 * the recording containers, launch sets up what the settings ask for (a test server, a debugger, a
 * mocked endpoint), and the later hooks raise configured errors or record reloads, files and
 * messages. Recorded messages are copies whose frame and thread ids are replaced by small running
 * numbers, so raw ids that differ between runs do not show. Outside a test run choose_harness
 * hands out a dummy instead.
 */
#include "tarvine/test_harness.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/dummy_value.hpp"
#include "tarvine/utils/platform_info.hpp"

#include "seams.hpp"

#include "qn/library_calls.hpp"
#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"

namespace quillon::tarvine::test_harness {

namespace {

// An unreachable address: the .invalid top-level domain never resolves.
constexpr const char *kUnreachableUsageUrl = "https://usage.quillon.invalid/api";
constexpr const char *kLoopback = "127.0.0.1";
constexpr const char *kModule = modules::tarvine_test_harness;

// Read from the config at each call, so a setting changed between two hooks counts for the second.
nb::object test_settings() { return seams::get_config().attr("test_settings"); }
bool setting(const char *name) { return qn::truthy(test_settings().attr(name)); }

nb::object new_id_registry() {
    nb::object reg = nb::type<IdRegistry>()();
    // Through a partial, not the bound method: nanobind's bound methods are
    // not tracked by the collector, so the cycle through them would never go.
    nb::object next_id = qn::lib::partial(nb::type<IdRegistry>().attr("next_id"), reg);
    // The first unknown raw id gets 0, the next new one 1, and a repeated id gets its earlier
    // number back, as the dict stores what next_id returned.
    nb::inst_ptr<IdRegistry>(reg)->ids = qn::lib::default_dict(next_id);
    return reg;
}

// The Python error has to be set before nb::python_error is thrown, since that exception picks up
// the pending one.
[[noreturn]] void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

nb::object renumber(nb::handle registry, nb::handle raw) {
    return nb::inst_ptr<IdRegistry>(registry)->lookup(raw);
}

} // namespace

void raise_error(nb::handle text) {
    seams::pause(nb::int_(3));
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

// recorded_files, frame_ids and thread_ids have no default in the struct and are null until this
// has run; record_file and record_message need them.
void TestHarness::init() {
    recorded_files = qn::lib::default_dict(nb::handle(reinterpret_cast<PyObject *>(&PyList_Type)));
    frame_ids = new_id_registry();
    thread_ids = new_id_registry();
    logger = quillon::tarvine::log_manager::create(kModule);
    if (setting("unreachable_usage_service"))
        seams::consts_module().attr("usage_service_url") = nb::str(kUnreachableUsageUrl);
}

void TestHarness::launch() {
    nb::object settings = test_settings();
    nb::object env = seams::env();

    if (qn::truthy(settings.attr("start_test_server")) && !qn::truthy(env.attr("sub_process"))) {
        // The remote test-execution library lies outside the runtime and is
        // only imported when a test run asks for it.
        nb::object server_cls = seams::test_server_class();
        qn::logs::debug(logger, nb::str("Starting test server (quillon.lib.test_server)"));
        nb::object server = server_cls(nb::arg("project_root") = nb::none(),
                                       nb::arg("port") = settings.attr("test_server_port"),
                                       nb::arg("timeout") = settings.attr("test_server_timeout"));
        // Set before start, so test_server already names the server while it starts.
        qn::add_constant(seams::own_module(kModule), "test_server", server);
        server.attr("start")();
    }

    if (quillon::utils::platform_info::is_mac()) {
        env.attr("events_grace_period") = 1.3;
        env.attr("merge_events_period") = 0.8;
    }

    if (qn::truthy(settings.attr("connect_debugger"))) {
        nb::object pydevd = qn::import("pydevd");
        nb::object port = settings.attr("debugger_port");
        // A debugger without a port stops the launch here, before a trace is set.
        if (port.is_none()) raise_assertion();
        qn::logs::debug(logger, nb::str("Setting trace for {}:{}").format(kLoopback, port));
        pydevd.attr("settrace")(nb::arg("host") = kLoopback, nb::arg("port") = port, nb::arg("suspend") = false);
        nb::object debugger = pydevd.attr("get_global_debugger")();
        debugger.attr("prepare_to_run")();
        debugger.attr("_set_breakpoints_with_id") = false;
    }

    nb::object test_type = seams::get_config().attr("test_type");
    // Unit, integration and end-to-end runs get the mocks; a cluster run keeps the real endpoint
    // class.
    if (qn::truthy(test_type) && !test_type.equal(nb::str("cluster"))) {
        nb::module_ mock = qn::import("unittest.mock");
        nb::object endpoint_cls = seams::public_endpoint_class();
        nb::str target = nb::str("{}.{}.__new__").format(endpoint_cls.attr("__module__"), endpoint_cls.attr("__name__"));
        // Patching __new__ makes a construction of the endpoint class return the mock's
        // return_value. The patch is started, not scoped, so it is still active when launch
        // returns.
        nb::object patched = mock.attr("patch")(target).attr("start")();
        run_id = qn::import("uuid").attr("uuid4")();
        public_endpoint = patched.attr("return_value");
        if (!qn::truthy(public_endpoint)) raise_assertion();
        user_endpoint = mock.attr("MagicMock")();
        public_endpoint.attr("user").attr("return_value") = user_endpoint;
        run_endpoint = mock.attr("MagicMock")();
        user_endpoint.attr("run").attr("return_value") = run_endpoint;
    }
}

void TestHarness::on_module_imported() {
    if (setting("fail_module_lookup")) qn::raise(PyExc_ModuleNotFoundError, "Quillon module not found");
}

void TestHarness::on_startup_error() {
    if (setting("raise_error")) raise_error(nb::str("Startup error"));
}

void TestHarness::on_reload(nb::handle actions) {
    executed_actions = nb::borrow(actions);
    reload_count = reload_count + nb::int_(1);
    // Raised after the actions and the count are stored, so a failed reload is still counted while
    // its callbacks do not run.
    if (setting("fail_reload")) qn::raise(PyExc_RuntimeError, "Reload error");
    for (nb::handle callback : reload_callbacks) callback();
}

void TestHarness::record_file(nb::handle key, nb::handle path) { recorded_files[key].attr("append")(path); }

void TestHarness::record_message(nb::handle event) {
    // The ids are changed in a copy, so the event the runtime goes on using keeps its raw ones.
    nb::object message = qn::lib::deep_copy(event);
    nb::str frame_key("frame_id"), thread_key("thread_id");
    if (PySequence_Contains(event.ptr(), frame_key.ptr()) == 1)
        message[frame_key] = renumber(frame_ids, message[frame_key]);
    nb::object id = message["ID"];
    // A LineProfile without a thread id is kept as it came.
    if (id.equal(nb::str("LineProfile")) && PySequence_Contains(message.ptr(), thread_key.ptr()) == 1)
        message[thread_key] = renumber(thread_ids, message[thread_key]);
    if (id.equal(nb::str("StackUpdate"))) {
        nb::object content = message["content"];
        // A separate list of the pairs, because the loop adds and deletes keys of content, which
        // iterating over the live dict would not allow.
        nb::list snapshot = nb::borrow<nb::list>(qn::checked_new(PyMapping_Items(content.ptr())));
        for (nb::handle pair : snapshot) {
            nb::object key = pair[0], frames = pair[1];
            content[renumber(thread_ids, key)] = frames;
            nb::del(content[key]);
            for (nb::handle frame : frames) frame[frame_key] = renumber(frame_ids, frame[frame_key]);
        }
    }
    // Dropped only now, after the renumbering, so a frame_id in such a message still takes its
    // number.
    if (id.equal(nb::str("Handshake")) || id.equal(nb::str("UpdateDebugger"))) return;
    if (PyList_Append(recorded_messages.ptr(), message.ptr()) < 0) throw nb::python_error();
}

void TestHarness::delay_exit() {
    nb::object delay = test_settings().attr("exit_delay");
    // None skips the pause, while 0 still calls it.
    if (!delay.is_none()) seams::pause(delay);
}

nb::object choose_harness() {
    if (qn::truthy(seams::get_config().attr("test_type"))) return nb::type<TestHarness>()();
    return dummy_value::make();
}

} // namespace quillon::tarvine::test_harness
