/*
 * Runs the hooks of a project's configuration object. Each public hook hands its Override and its
 * arguments to call(), which uses the function that direct() returns for the object and, when that
 * is null, calls the method by name through Python. The base_ functions are the empty bodies
 * BaseConfig is built with.
 */
#include "tarvine/config.hpp"

#include "qn/record.hpp"

namespace quillon::tarvine::config {

namespace {

qn::record::Override<void(nb::handle, nb::handle)> g_on_start("on_start"), g_before_reload("before_reload");
qn::record::Override<void(nb::handle, nb::handle, nb::handle)> g_after_reload("after_reload");

template <typename Hook, typename... Args>
void call(Hook &hook, nb::handle config, Args... args) {
    if (auto *direct = hook.direct(config)) return direct(config, args...);
    // The object itself goes first, because PyObject_VectorcallMethod looks the name up on
    // argv[0]. The count includes it, so after_reload passes 3.
    PyObject *argv[] = {config.ptr(), args.ptr()...};
    PyObject *r = PyObject_VectorcallMethod(hook.name(), argv, // new reference
                                            (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

} // namespace

void on_start(nb::handle config, nb::handle argv) { call(g_on_start, config, argv); }
void before_reload(nb::handle config, nb::handle path) { call(g_before_reload, config, path); }
void after_reload(nb::handle config, nb::handle path, nb::handle actions) {
    call(g_after_reload, config, path, actions);
}

bool overrides_after_reload(nb::handle config) { return g_after_reload.direct(config) == nullptr; }

void base_on_start(nb::handle, nb::handle) {}
void base_before_reload(nb::handle, nb::handle) {}
void base_after_reload(nb::handle, nb::handle, nb::handle) {}

} // namespace quillon::tarvine::config
