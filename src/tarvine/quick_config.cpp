/*
 * Decides whether a record of run options is usable and passes good ones to the registered
 * listeners. setup reads the JSON text from the env object, parses it and checks it, and only a
 * record without a problem goes on to apply. apply checks again because it can also be called
 * directly, and there a bad record raises instead of being logged. A listener must be added before
 * setup runs to receive the start-up record.
 */
#include "tarvine/quick_config.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <initializer_list>

namespace quillon::tarvine::quick_config {

namespace {

bool text_in(nb::handle v, std::initializer_list<const char *> allowed) {
    if (!PyUnicode_Check(v.ptr())) return false;
    for (const char *a : allowed)
        if (PyUnicode_CompareWithASCIIString(v.ptr(), a) == 0) return true;
    return false;
}

void log(const char *level, const char *message, nb::handle fields) {
    nb::object logger = seams::quick_config_logger();
    if (!logger.is_none()) logger.attr(level)(message, fields);
}

} // namespace

std::string problem(nb::handle data) {
    if (!PyDict_Check(data.ptr())) return "a quick config record is a JSON object";
    nb::dict d = nb::borrow<nb::dict>(data);
    auto need = [&](const char *key, auto ok, const char *what) -> std::string {
        PyObject *v = PyDict_GetItemString(d.ptr(), key); // borrowed
        if (!v) return std::string("missing \"") + key + "\"";
        if (!ok(nb::handle(v))) return std::string("\"") + key + "\" must be " + what;
        return "";
    };
    std::string p = need("error_handling_mode",
                         [](nb::handle v) { return text_in(v, {"BreakpointPresent", "Always"}); },
                         "\"BreakpointPresent\" or \"Always\"");
    // Later fields are looked at only while p is empty, so the first problem is the one reported:
    // with "profiler" set to "CPU" and "always_collect_memory" absent, only the profiler message
    // comes back.
    if (p.empty())
        p = need("profiler", [](nb::handle v) { return text_in(v, {"Time", "Memory"}); },
                 "\"Time\" or \"Memory\"");
    if (p.empty())
        p = need("always_collect_memory", [](nb::handle v) { return PyBool_Check(v.ptr()) != 0; },
                 "true or false");
    return p;
}

void QuickConfigManager::add_listener(nb::handle listener) { listeners.append(listener); }

void QuickConfigManager::apply(nb::handle data) {
    std::string p = problem(data);
    if (!p.empty()) qn::raise<qn::ValueError>("invalid quick config: " + p);
    // A snapshot, so a listener added meanwhile waits for the next record.
    nb::list current = nb::steal<nb::list>(PyList_GetSlice(listeners.ptr(), 0, PY_SSIZE_T_MAX));
    // An exception from a listener leaves the loop, so the listeners after it do not get this
    // record.
    for (nb::handle listener : current) listener(data);
}

void QuickConfigManager::setup() {
    nb::object text = seams::env().attr("quick_config");
    if (!qn::truthy(text)) return;
    nb::dict received;
    received["value"] = text;
    log("info", "Received quick config from env", received);
    nb::object data;
    std::string p;
    try {
        data = qn::import("json").attr("loads")(text);
        p = problem(data);
    } catch (nb::python_error &e) {
        if (!qn::is_exception(e)) throw;
        p = std::string("not valid JSON: ") + nb::str(e.value()).c_str();
    }
    if (!p.empty()) {
        // A broken record from the IDE must not stop the program; the frame
        // hooks keep their defaults.
        nb::dict fields;
        fields["problem"] = nb::str(p.c_str());
        log("warning", "Ignored invalid quick config from env", fields);
        return;
    }
    // Outside the try block, so an error raised by a listener reaches the caller instead of being
    // reported as bad JSON.
    apply(data);
}

} // namespace quillon::tarvine::quick_config
