// quillon.tarvine.test_harness: the kind of test run and the harness that the
// runtime reports to at fixed points. Outside a test run the harness is a
// Dummy, so every call site calls it unconditionally.
#include "tarvine/core/dummy_value.hpp"
#include "tarvine/core/links.hpp"

#include "qn/errors.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/pyclass.hpp"
#include "qn/pyattr.hpp"
#include <string_view>

namespace nb = nanobind;
using quillon::core::links::truthy;

namespace quillon::core::test_harness {

// An unreachable address: the .invalid top-level domain never resolves.
constexpr const char *kUnreachableUsageUrl = "https://usage.quillon.invalid/api";
constexpr const char *kLoopback = "127.0.0.1";

// Turns raw ids into small numbers in order of first lookup: raw ids 7001, 7005, 7001 give 0, 1,
// 0. A registry is usable once new_id_registry has set `ids`; before that it is None and lookup
// fails.
struct IdRegistry {
    nb::object ids = nb::none();
    nb::object next_value = nb::int_(0);

    // Hands out the current number, then advances. The counter is a Python int, so it does not
    // overflow.
    nb::object next_id() {
        nb::object value = next_value;
        next_value = next_value + nb::int_(1);
        return value;
    }
};

struct TestHarness;
void post_init(TestHarness *self, nb::handle module);

// State that tests read and replace from Python, hence Python objects even for the counters. The
// three fields without an initializer are null after construction and are filled by the bound
// __init__ before Python sees the object.
struct TestHarness {
    nb::object reload_count = nb::int_(0);
    nb::object event_count = nb::int_(0);
    nb::object reload_callbacks = nb::list();
    nb::object recorded_files;
    nb::object recorded_messages = nb::list();
    // The endpoints and run_id stay None unless launch runs with a test type that is set and is
    // not CLUSTER.
    nb::object public_endpoint = nb::none();
    nb::object user_endpoint = nb::none();
    nb::object run_endpoint = nb::none();
    nb::object run_id = nb::none();
    nb::object executed_actions = nb::list();
    // Frames and threads have a registry each, so both are numbered from 0 and a frame and a
    // thread may share a number.
    nb::object frame_ids;
    nb::object thread_ids;
    nb::object logger = nb::none();
};

// Asks the config again at each call, so a hook follows settings changed after the harness was
// made.
nb::object test_settings() { return quillon::core::links::get_config().attr("test_settings"); }

nb::object new_id_registry(nb::handle module) {
    nb::object reg = module.attr("IdRegistry")();
    // Through a partial, not the bound method: nanobind's bound methods are
    // not tracked by the collector, so the cycle through them would never go.
    nb::object next_id = qn::import("functools").attr("partial")(module.attr("IdRegistry").attr("next_id"), reg);
    // On a missing key defaultdict calls the partial without arguments and stores the result,
    // which is why a raw id keeps its number from then on.
    reg.attr("ids") = qn::import("collections").attr("defaultdict")(next_id);
    return reg;
}

// Finishes construction once the fields exist. The URL is replaced on the consts module itself, so
// it affects whoever reads that attribute afterwards and outlasts this harness.
void post_init(TestHarness *self, nb::handle module) {
    self->logger = quillon::core::links::module_logger(module);
    if (truthy(test_settings().attr("unreachable_usage_service")))
        qn::module_at_use(quillon::core::links::kConsts).attr("usage_service_url") =
            nb::str(kUnreachableUsageUrl);
}

// Pauses before it raises. The text becomes the argument of the RuntimeError; None, which the
// binding accepts, gives an error without arguments.
void raise_error(nb::handle text) {
    qn::call_at_use(quillon::core::links::kUtilsCommon, "pause", 3);
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw nb::python_error();
}

// Sets up the test run in a fixed order: test server, timing on a Mac, debugger, mocked endpoints.
// An exception in one step skips those after it. Fields are set through Python attributes on
// `self`, the same ones tests use.
void launch(nb::handle self) {
    nb::object settings = test_settings();
    nb::object env = quillon::core::links::env();
    nb::object logger = self.attr("logger");
    nb::handle module = qn::import("quillon.tarvine.test_harness");

    // A sub-process does not start a server of its own, even with the setting on; `test_server` on
    // the module then stays None.
    if (truthy(settings.attr("start_test_server")) && !truthy(env.attr("sub_process"))) {
        // The remote test-execution library lies outside the runtime and is
        // only imported when a test run asks for it.
        nb::object server_cls = qn::attr_at_use("quillon.lib.test_server", "Server");
        logger.attr("debug")("Starting test server (quillon.lib.test_server)");
        nb::object server = server_cls(nb::arg("project_root") = nb::none(),
                                       nb::arg("port") = settings.attr("test_server_port"),
                                       nb::arg("timeout") = settings.attr("test_server_timeout"));
        // Published before start, so code that runs during start can already find it on the
        // module.
        module.attr("test_server") = server;
        server.attr("start")();
    }

    // Depends on the platform alone, not on a test setting, and overrides whatever env held for
    // these two values.
    if (truthy(qn::call_at_use("quillon.tarvine.utils.platform_info", "is_mac"))) {
        env.attr("events_grace_period") = 1.3;
        env.attr("merge_events_period") = 0.8;
    }

    if (truthy(settings.attr("connect_debugger"))) {
        nb::object pydevd = qn::import("pydevd");
        nb::object port = settings.attr("debugger_port");
        // A missing port fails here like a bare assert, before settrace tries to connect.
        if (port.is_none()) {
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
        logger.attr("debug")(nb::str("Setting trace for {}:{}").format(kLoopback, port));
        // With suspend off, the calling thread runs on after connecting instead of stopping in the
        // debugger.
        pydevd.attr("settrace")(nb::arg("host") = kLoopback, nb::arg("port") = port,
                                nb::arg("suspend") = false);
        nb::object debugger = pydevd.attr("get_global_debugger")();
        debugger.attr("prepare_to_run")();
        debugger.attr("_set_breakpoints_with_id") = false;
    }

    nb::object test_type = quillon::core::links::get_config().attr("test_type");
    nb::object cluster = module.attr("TestType").attr("CLUSTER");
    // A CLUSTER run keeps the real PublicEndpoint; other test types get mocks in its place.
    if (truthy(test_type) && !test_type.equal(cluster)) {
        nb::module_ mock = qn::import("unittest.mock");
        nb::module_ api = qn::import("quillon.tarvine.web_services.usage_api.api");
        nb::object endpoint_cls = api.attr("PublicEndpoint");
        // Patches __new__ on the class, not the class name in its module, so code that imported
        // PublicEndpoint earlier is covered too. The mock that __new__ returns is not an instance
        // of the class, so the real __init__ does not run.
        nb::str target = nb::str("{}.{}.__new__").format(api.attr("__name__"), endpoint_cls.attr("__name__"));
        // The patcher is not kept, so the patch lasts until the process ends or something calls
        // mock.patch.stopall().
        nb::object patched = mock.attr("patch")(target).attr("start")();
        self.attr("run_id") = qn::call_at_use("uuid", "uuid4");
        // The object that each PublicEndpoint(...) call now yields, so all callers share one mock
        // and tests can inspect it.
        nb::object public_endpoint = patched.attr("return_value");
        if (!truthy(public_endpoint)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
        self.attr("public_endpoint") = public_endpoint;
        nb::object user_endpoint = mock.attr("MagicMock")();
        self.attr("user_endpoint") = user_endpoint;
        // Links the mocks as a chain: PublicEndpoint(...).user(...) gives user_endpoint, and
        // .run(...) on that gives run_endpoint, whatever the arguments.
        public_endpoint.attr("user").attr("return_value") = user_endpoint;
        nb::object run_endpoint = mock.attr("MagicMock")();
        self.attr("run_endpoint") = run_endpoint;
        user_endpoint.attr("run").attr("return_value") = run_endpoint;
    }
}

// Stores the actions and counts the reload before the failure setting is checked, so a forced
// failure still shows in both. The callbacks do not run in that case.
void on_reload(nb::handle self, nb::handle actions) {
    self.attr("executed_actions") = actions;
    self.attr("reload_count") = self.attr("reload_count") + nb::int_(1);
    if (truthy(test_settings().attr("fail_reload"))) qn::raise(PyExc_RuntimeError, "Reload error");
    // Callbacks run in list order without arguments; one that raises stops the rest and the error
    // reaches the caller.
    for (nb::handle callback : self.attr("reload_callbacks")) callback();
}

nb::object renumber(nb::handle registry, nb::handle raw) { return registry.attr("lookup")(raw); }

// Keeps a copy of the event with raw frame and thread ids swapped for registry numbers, so that
// recordings do not depend on ids that differ from run to run. The deep copy matters because
// nested frames are edited in place, and the sender's event must not change.
void record_message(nb::handle self, nb::handle event) {
    nb::object message = qn::call_at_use("copy", "deepcopy", event);
    nb::object frame_ids = self.attr("frame_ids");
    nb::object thread_ids = self.attr("thread_ids");
    nb::str frame_key("frame_id"), thread_key("thread_id");
    if (PySequence_Contains(event.ptr(), frame_key.ptr()) == 1)
        message[frame_key] = renumber(frame_ids, message[frame_key]);
    // An event without "ID" raises KeyError here. The value decides whether thread ids are
    // renumbered: a top-level thread_id is touched for LineProfile, and other kinds keep theirs
    // raw.
    nb::object id = message["ID"];
    // A LineProfile without a thread id is kept as it came.
    if (id.equal(nb::str("LineProfile")) && PySequence_Contains(message.ptr(), thread_key.ptr()) == 1)
        message[thread_key] = renumber(thread_ids, message[thread_key]);
    if (id.equal(nb::str("StackUpdate"))) {
        nb::object content = message["content"];
        // The pairs are copied to a list first because the loop adds and deletes keys of
        // `content`, and a dict must not change size while it is iterated.
        nb::list snapshot = nb::list(content.attr("items")());
        for (nb::handle pair : snapshot) {
            nb::object key = pair[0], frames = pair[1];
            content[renumber(thread_ids, key)] = frames;
            nb::del(content[key]);
            // Uses the same registry as the top-level frame_id, so a frame has one number across
            // messages of different kinds.
            for (nb::handle frame : frames) frame[frame_key] = renumber(frame_ids, frame[frame_key]);
        }
    }
    // These two kinds are dropped after the renumbering, not before, so a frame id first seen in
    // one of them still uses up a number.
    if (id.equal(nb::str("Handshake")) || id.equal(nb::str("UpdateDebugger"))) return;
    self.attr("recorded_messages").attr("append")(message);
}

// Called once, while the module is initialised, so a test type set later does not replace a Dummy
// with a real harness.
nb::object choose_harness(nb::handle module) {
    nb::object test_type = quillon::core::links::get_config().attr("test_type");
    if (truthy(test_type)) return module.attr("TestHarness")();
    return quillon::core::dummy_value::make();
}

} // namespace quillon::core::test_harness

using namespace quillon::core::test_harness;

QUILLON_MODULE_INIT(tarvine, test_harness) {
    qn::set_all(m, {"TestType", "test_harness"});
    qn::mark_runtime(m);
    // A borrowed handle for the lambdas below to capture, so that functions stored in the module
    // hold no reference back to it.
    nb::handle module = m;
    qn::make_enum(m, "TestType",
                  {{"UNIT", nb::str("unit")}, {"INTEGRATION", nb::str("integr")},
                   {"E2E", nb::str("e2e")}, {"CLUSTER", nb::str("cluster")}},
                  nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    // As on 3.10: f"{TestType.E2E}" is "e2e".
    qn::format_as_value(m.attr("TestType"));
    m.attr("test_server") = nb::none();
    // `fixed_time` is made on first read, then kept as a plain module global:
    // only test runs use it, and datetime is not worth importing at start-up.
    m.attr("__getattr__") = nb::cpp_function(
        [module](nb::str name) -> nb::object {
            // Python calls a module's __getattr__ just for names that normal lookup misses. Other
            // names must end in AttributeError, or hasattr and getattr with a default would break.
            if (std::string_view(name.c_str()) != "fixed_time") {
                PyErr_Format(PyExc_AttributeError, "module 'quillon.tarvine.test_harness' has no attribute '%U'",
                             name.ptr());
                throw nb::python_error();
            }
            nb::object value = qn::call_at_use("datetime", "datetime", 2025, 1, 1, 12, 0, 0);
            nb::setattr(module, "fixed_time", value);
            return value;
        },
        nb::name("__getattr__"));

    // Its ids are a defaultdict of its own bound next_id: a cycle.
    nb::class_<IdRegistry>(m, "IdRegistry", nb::dynamic_attr(),
                           qn::gc_slots<IdRegistry, &IdRegistry::ids, &IdRegistry::next_value>())
        .def(nb::init<>())
        .def_rw("ids", &IdRegistry::ids)
        .def_rw("next_value", &IdRegistry::next_value)
        .def("next_id", &IdRegistry::next_id)
        .def("lookup", [](nb::handle self, nb::handle raw_id) {
            // Has to be a subscript: get() on a defaultdict does not run the factory, so a new id
            // would receive no number.
            return nb::object(self.attr("ids")[raw_id]);
        }, nb::arg("raw_id").none());

    nb::class_<TestHarness>(m, "TestHarness", nb::dynamic_attr())
        .def("__init__", [module](TestHarness *self) {
            // nanobind passes raw memory to a custom __init__. The object must be constructed in
            // it before the assignments below, which would otherwise release garbage as old field
            // values.
            new (self) TestHarness();
            // With list as the factory, record_file can append under a key it has not seen before.
            self->recorded_files = qn::call_at_use("collections", "defaultdict",
                                                   nb::handle(reinterpret_cast<PyObject *>(&PyList_Type)));
            self->frame_ids = new_id_registry(module);
            self->thread_ids = new_id_registry(module);
            post_init(self, module);
        })
        .def_rw("reload_count", &TestHarness::reload_count)
        .def_rw("event_count", &TestHarness::event_count)
        .def_rw("reload_callbacks", &TestHarness::reload_callbacks)
        .def_rw("recorded_files", &TestHarness::recorded_files)
        .def_rw("recorded_messages", &TestHarness::recorded_messages)
        .def_rw("public_endpoint", &TestHarness::public_endpoint)
        .def_rw("user_endpoint", &TestHarness::user_endpoint)
        .def_rw("run_endpoint", &TestHarness::run_endpoint)
        .def_rw("run_id", &TestHarness::run_id)
        .def_rw("executed_actions", &TestHarness::executed_actions)
        .def_rw("frame_ids", &TestHarness::frame_ids)
        .def_rw("thread_ids", &TestHarness::thread_ids)
        .def_rw("logger", &TestHarness::logger)
        .def("launch", [](nb::handle self) { launch(self); })
        .def("on_module_imported", [](nb::handle) {
            if (truthy(test_settings().attr("fail_module_lookup")))
                qn::raise(PyExc_ModuleNotFoundError, "Quillon module not found");
        })
        .def("on_startup_error", [](nb::handle self) {
            // Goes through the Python attribute, so a raise_error replaced on the instance or in a
            // subclass is the one that runs.
            if (truthy(test_settings().attr("raise_error"))) self.attr("raise_error")("Startup error");
        })
        .def("on_reload", [](nb::handle self, nb::handle actions) { on_reload(self, actions); },
             nb::arg("actions").none())
        .def("record_file", [](nb::handle self, nb::handle key, nb::handle path) {
            self.attr("recorded_files")[key].attr("append")(path);
        }, nb::arg("record_key").none(), nb::arg("path").none())
        .def("record_message", [](nb::handle self, nb::handle event) { record_message(self, event); },
             nb::arg("event").none())
        .def("delay_exit", [](nb::handle) {
            // None means no delay at all; a delay of 0 is still passed on to pause.
            nb::object delay = test_settings().attr("exit_delay");
            if (!delay.is_none()) qn::call_at_use(quillon::core::links::kUtilsCommon, "pause", delay);
        })
        .def("raise_error", [](nb::handle, nb::handle text) { raise_error(text); }, nb::arg("text").none())
        .def("count_event", [](nb::handle self) {
            self.attr("event_count") = self.attr("event_count") + nb::int_(1);
        });

    // Must come last: choose_harness reads TestHarness from the module, and its __init__ needs
    // IdRegistry there. If that construction raises, importing the module fails.
    m.attr("test_harness") = choose_harness(m);
}
