// quillon.fast.import_hooks: the hooks that route the user's modules through
// the runtime — a replacement of builtins.__import__ that tells the Core's
// extension object of every executed import, and a directory path hook whose
// finders load .py files with the instrumenting loader, which runs watched
// files through the source-module pipeline and others plainly.
//
// The loaders are Python classes (one of them derives from importlib's
// SourceFileLoader, pytest's loader from its rewriting hook); their methods
// are the functions below. The Core is reached through its C table.
#pragma once

#include "seams.hpp"

#include <nanobind/nanobind.h>

#include <exception>
#include <type_traits>

namespace quillon::fast::import_hooks {

namespace nb = nanobind;

// ---- the Core's table

// The table, once the Core's module has published it; nullptr before.
const seams::CoreApi *core_api();
// The table; raises RuntimeError("Core not ready") when there is none.
const seams::CoreApi &require_core_api();
// The running Core, borrowed (the injected namespace holds it); raises
// RuntimeError("Core not ready") when none is registered.
nb::handle running_core();

// The truth of the runtime's test setting `name` (an unset one is off).
bool test_switch(const char *name);

namespace detail {
template <class F>
int run_body(void *data) {
    return seams::status_of([data] {
        (*static_cast<F *>(data))();
        return 0;
    });
}
inline bool status(int r) {
    if (r < 0) throw nb::python_error();
    return r == 0;
}
} // namespace detail

// `body` under the Core's guards and contexts; true when it completed, false
// when the guard swallowed its error. What passes is thrown on.
template <class F>
bool user_code(nb::handle path, bool wrap_error, F &&body) {
    using Body = std::remove_reference_t<F>;
    return detail::status(require_core_api().user_code(path.ptr(), wrap_error, &detail::run_body<Body>, &body));
}
template <class F>
bool error_guarded(bool critical, F &&body) {
    using Body = std::remove_reference_t<F>;
    return detail::status(require_core_api().error_guarded(critical, &detail::run_body<Body>, &body));
}
template <class F>
void with_original_trace(nb::handle core, bool flag, F &&body) {
    using Body = std::remove_reference_t<F>;
    detail::status(require_core_api().with_original_trace(core.ptr(), flag, &detail::run_body<Body>, &body));
}

// ---- the hooks

// builtins.__import__ as the interpreter had it when this module was loaded.
nb::handle original_import();

// The replacement import function (a vectorcall builtin of this module).
PyObject *hooked_import(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Puts hooked_import into builtins (every call) and, once, the path hook in
// place of the directory finder's.
void install_import_hooks(nb::handle module);

// The path hook: the directory finder of the hook it replaced, with the
// instrumenting loader first in its list for ".py".
struct PathHook {
    nb::object original_path_hook;
    nb::object operator()(nb::handle entry) const;
};

// ---- the loaders

// The loader classes, made by the module's init.
void set_loader_classes(nb::handle instrumenting_loader, nb::handle source_file_loader);
nb::handle instrumenting_loader_class();
nb::handle source_file_loader_class();

// InstrumentingLoader.is_fast_file(path): False for bytecode and without a Core.
bool is_fast_file(nb::handle path);

// InstrumentingLoader.exec_module(module): the pipeline for a watched file,
// the next loader in the class order for any other.
void exec_module(nb::handle self, nb::handle module);

} // namespace quillon::fast::import_hooks
