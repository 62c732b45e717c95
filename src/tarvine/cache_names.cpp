// What a cache file may name, and the unpickler that reads cache files by
// that rule.
#include "tarvine/cache_internal.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/compat/attributes.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "seams.hpp"

#include <cstring>

namespace quillon::tarvine::cache {

namespace {

// ---- what a cache file may name
//
// Unpickling a file makes and calls whatever the file names, so a file that
// names anything else (`os.system`, a user's class) is damaged: it is a miss
// and is written again. What the caches write names only these: the
// functions the stored forms are rebuilt by, the keys and traces, a few
// builtin containers and constants, and the classes of the families below.

struct Named {
    const char *module, *name;
};
const Named kNamed[] = {
    {modules::tarvine_cache, "load_lazily"},
    {modules::tarvine_cache, "rebuild_path"},
    {modules::tarvine_code_model_symbol_model, "rebuild_node"},
    {modules::tarvine_code_model_symbol_model, "load_blob"},
    {modules::tarvine_code_model_symbol_model, "node_at"},
    {modules::fast_code_model_symbol_keys, "SymbolKey"},
    {modules::fast_code_model_symbol_keys, "SymbolTrace"},
    {"collections", "defaultdict"},
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "dict"},
    {"builtins", "list"},
    {"builtins", "tuple"},
    {"builtins", "bytes"},
    {"builtins", "bytearray"},
    {"builtins", "str"},
    {"builtins", "int"},
    {"builtins", "float"},
    {"builtins", "complex"},
    {"builtins", "bool"},
    {"builtins", "NotImplemented"},
    {"builtins", "Ellipsis"},
};

// The classes of `module` that derive from `base` of `base_module`.
struct Family {
    const char *module, *base_module, *base;
};
const Family kFamilies[] = {
    {"ast", "ast", "AST"},
    {"_ast", "ast", "AST"},
    {"pathlib", "pathlib", "PurePath"},
    {modules::tarvine_cache, modules::tarvine_cache, "Cacheable"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_cache, "Cacheable"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_code_model_symbol_model, "Symbol"},
    {modules::tarvine_code_model_symbol_model, modules::tarvine_code_model_symbol_model, "NodeInfo"},
    {modules::tarvine_code_model_options, modules::tarvine_code_model_options, "Option"},
    {modules::tarvine_code_model_options, modules::tarvine_code_model_options, "NodeOptions"},
};

bool is_text(nb::handle text, const char *ascii) {
    return PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// pathlib as the runtime has it; every other module as the interpreter has it.
nb::object module_named(const char *name) {
    return std::strcmp(name, "pathlib") == 0 ? nb::object(qn::kept_module(name)) : nb::object(qn::import(name));
}

// find_class of the caches' unpickler (a method: `self` is the unpickler).
nb::object find_stored_class(nb::handle, nb::handle module, nb::handle name) { return stored_global(module, name); }

nb::handle g_unpickler; // the unpickler class, held by this module

nb::handle unpickler_type() {
    if (g_unpickler.is_valid()) return g_unpickler;
    nb::module_ module = seams::own_module(modules::tarvine_cache);
    nb::dict ns;
    ns["__module__"] = nb::str(modules::tarvine_cache);
    ns["__qualname__"] = nb::str("StoredUnpickler");
    ns["__slots__"] = nb::tuple();
    ns["find_class"] = nb::cpp_function(&find_stored_class, nb::is_method(), nb::arg("module"), nb::arg("name"));
    nb::object base = pickler_module().attr(qn::name<"Unpickler">());
    nb::object made = qn::builtin("type")("StoredUnpickler", nb::make_tuple(base), ns);
    if (!g_unpickler.is_valid()) g_unpickler = qn::keep(module, made);
    return g_unpickler;
}

} // namespace

namespace {

// What the rule below allows, or an invalid object.
nb::object resolve_stored(nb::handle module, nb::handle name) {
    for (const Named &named : kNamed) {
        if (!is_text(module, named.module) || !is_text(name, named.name)) continue;
        return module_named(named.module).attr(name);
    }
    for (const Family &family : kFamilies) {
        if (!is_text(module, family.module)) continue;
        nb::object found = qn::compat::optional_attr(module_named(family.module), name);
        nb::object base = module_named(family.base_module).attr(family.base);
        if (found.is_valid() && PyType_Check(found.ptr()) &&
            PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(found.ptr()), reinterpret_cast<PyTypeObject *>(base.ptr())))
            return found;
    }
    return nb::object();
}

// What each (module, name) a cache file named resolved to, so that a later
// file naming it again finds it by one look-up: resolving goes through the
// import statement's function, which the runtime's loader hooks. Held by
// this module; only what the rule allowed goes in.
nb::handle g_resolved;

} // namespace

nb::object stored_global(nb::handle module, nb::handle name) {
    if (PyUnicode_Check(module.ptr()) && PyUnicode_Check(name.ptr())) {
        if (!g_resolved.is_valid()) g_resolved = qn::keep(seams::own_module(modules::tarvine_cache), nb::dict());
        nb::object key = nb::steal(PyTuple_Pack(2, module.ptr(), name.ptr())); // new reference
        if (!key.is_valid()) throw nb::python_error();
        PyObject *known = PyDict_GetItemWithError(g_resolved.ptr(), key.ptr()); // borrowed
        if (known) return nb::borrow(known);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object found = resolve_stored(module, name);
        if (found.is_valid()) {
            if (PyDict_SetItem(g_resolved.ptr(), key.ptr(), found.ptr()) < 0) throw nb::python_error();
            return found;
        }
    }
    qn::raise(pickler_module().attr(qn::name<"UnpicklingError">()), "a cache file may not name {!r} of {!r}", name,
              module);
}

nb::object stored_unpickler(nb::handle stream) { return unpickler_type()(stream); }

nb::object unpickled(nb::handle data) {
    nb::object stream = qn::io::bytes_io(data);
    return stored_unpickler(stream).attr(qn::name<"load">())();
}

nb::object deserialize(nb::handle data) {
    prepare_trees();
    return unpickled(data);
}

} // namespace quillon::tarvine::cache
