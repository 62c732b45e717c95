// quillon.tarvine.test_harness: the kind of test run and the harness that the
// runtime reports to at fixed points. Outside a test run the harness is a
// Dummy, so every call site calls it unconditionally.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::test_harness {

namespace nb = nanobind;

struct IdRegistry {
    nb::object ids = nb::none(); // raw id -> number; a missing key takes next_id()
    nb::object next_value = nb::int_(0);

    nb::object next_id() {
        nb::object value = next_value;
        next_value = next_value + nb::int_(1);
        return value;
    }
    nb::object lookup(nb::handle raw_id) { return ids[raw_id]; }
};

struct TestHarness {
    nb::object reload_count = nb::int_(0);
    nb::object event_count = nb::int_(0);
    nb::object reload_callbacks = nb::list();
    nb::object recorded_files;
    nb::object recorded_messages = nb::list();
    nb::object public_endpoint = nb::none();
    nb::object user_endpoint = nb::none();
    nb::object run_endpoint = nb::none();
    nb::object run_id = nb::none();
    nb::object executed_actions = nb::list();
    nb::object frame_ids;
    nb::object thread_ids;
    nb::object logger = nb::none();

    void init();
    void launch();
    void on_module_imported();
    void on_startup_error();
    void on_reload(nb::handle actions);
    void record_file(nb::handle key, nb::handle path);
    void record_message(nb::handle event);
    void delay_exit();
    void count_event() { event_count = event_count + nb::int_(1); }
};

// Sleeps 3 s, then raises RuntimeError(text).
[[noreturn]] void raise_error(nb::handle text);

// The harness for this process: a TestHarness in a test run, else a Dummy.
nb::object choose_harness();

} // namespace quillon::tarvine::test_harness

namespace quillon::tarvine::services {
using test_harness::IdRegistry;
using test_harness::TestHarness;
template <> inline const Table<IdRegistry> members<IdRegistry> = {
    {"ids", &IdRegistry::ids},
    {"next_value", &IdRegistry::next_value},
};
template <> inline const Table<TestHarness> members<TestHarness> = {
    {"reload_count", &TestHarness::reload_count},
    {"event_count", &TestHarness::event_count},
    {"reload_callbacks", &TestHarness::reload_callbacks},
    {"recorded_files", &TestHarness::recorded_files},
    {"recorded_messages", &TestHarness::recorded_messages},
    {"public_endpoint", &TestHarness::public_endpoint},
    {"user_endpoint", &TestHarness::user_endpoint},
    {"run_endpoint", &TestHarness::run_endpoint},
    {"run_id", &TestHarness::run_id},
    {"executed_actions", &TestHarness::executed_actions},
    {"frame_ids", &TestHarness::frame_ids},
    {"thread_ids", &TestHarness::thread_ids},
    {"logger", &TestHarness::logger},
};
} // namespace quillon::tarvine::services
