// The table of quillon.fast's source-module operations that quillon.tarvine
// calls: the mirror of the Core's table (seams::CoreApi), published by
// quillon.fast.code_model.source in the capsule `_source_api`. The two
// extensions share no C++ link, so they meet in this struct of C function
// pointers; nothing but PyObject pointers and ints crosses it.
//
// A reader takes the table once, checks `version` against kSourceApiVersion
// and refuses a table it does not know with an ImportError (a half-built
// install would otherwise call past the end of the struct).
#pragma once

#include <Python.h>

namespace quillon::seams {

inline constexpr const char *kSourceApiCapsule = "quillon.fast.code_model.source._source_api";
inline constexpr unsigned kSourceApiVersion = 1;

struct SourceApi {
    unsigned version;

    // Whether `obj` is exactly quillon.fast's SourceModuleRegistry (a test's
    // stand-in is not): 1 or 0. The calls below taking `registry` need one.
    int (*is_registry)(PyObject *obj);
    // registry.get_source_module(path) / registry.get_module_symbol(path):
    // a new reference, or nullptr with the error set (RuntimeError when the
    // path is not registered).
    PyObject *(*get_source_module)(PyObject *registry, PyObject *path);
    PyObject *(*get_module_symbol)(PyObject *registry, PyObject *path);
    // registry.get_main_module(): a new reference (None when there is none).
    PyObject *(*get_main_module)(PyObject *registry);
    // registry.module_objects.get(path): a new reference (None when absent).
    PyObject *(*published_symbol)(PyObject *registry, PyObject *path);

    // Whether `obj` is exactly a SourceModule or ShadowSourceModule: 1 or 0.
    // The calls below taking `source` need one.
    int (*is_source_module)(PyObject *obj);
    // source.loaded: 1 or 0.
    int (*loaded)(PyObject *source);
    // source.process(): 0, or -1 with the error set.
    int (*process)(PyObject *source);
};

} // namespace quillon::seams
