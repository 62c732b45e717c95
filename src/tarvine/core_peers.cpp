/*
 * Forwards calls to the source-module registry and the extensions object. For a registry that the
 * function table of quillon.fast recognises, calls go straight through that table; otherwise they
 * go through Python attributes. SourceModulesPeer::set makes this choice and must run before the
 * other methods of that peer, while ExtensionsPeer uses attributes throughout.
 */
#include "tarvine/core_peers.hpp"

#include "module_names.hpp"
#include "seams.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"

#include <string>

namespace quillon::tarvine::peers {

namespace {

// Null until source_api() first succeeds.
const seams::SourceApi *g_source_api = nullptr; // static data of quillon.fast, never unloaded

nb::object checked(PyObject *result) { // new reference, or nullptr with the error set
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// For table calls that return a status: a negative one means a Python error is set, which becomes
// a C++ exception; zero and above pass through.
int checked(int status) {
    if (status < 0) throw nb::python_error();
    return status;
}

} // namespace

const seams::SourceApi &source_api() {
    if (g_source_api) return *g_source_api;
    // The table's module is made first: the capsule sits in its namespace.
    nb::module_ source = seams::own_module(modules::fast_code_model_source);
    // If this throws, the pointer stays null and the next call tries again.
    g_source_api = &qn::published_table<seams::SourceApi>(source, "_source_api", seams::kSourceApiCapsule,
                                                          seams::kSourceApiVersion, "quillon.fast",
                                                          "source-module table", "quillon.tarvine");
    return *g_source_api;
}

// ---- source modules ---------------------------------------------------------

void SourceModulesPeer::set(nb::object registry) {
    // Fetched even for an empty registry, so a failure to get the table shows here.
    const seams::SourceApi &api = source_api();
    // Validity is tested first so that is_registry never receives a null pointer. It must also
    // precede the move below, which empties `registry`. A null api_ selects the attribute path.
    api_ = registry.is_valid() && api.is_registry(registry.ptr()) ? &api : nullptr;
    obj = std::move(registry);
}

nb::object SourceModulesPeer::source_module(nb::handle path) const {
    if (api_) return checked(api_->get_source_module(obj.ptr(), path.ptr()));
    return obj.attr(qn::name<"get_source_module">())(path);
}

nb::object SourceModulesPeer::module_symbol(nb::handle path) const {
    if (api_) return checked(api_->get_module_symbol(obj.ptr(), path.ptr()));
    return obj.attr(qn::name<"get_module_symbol">())(path);
}

nb::object SourceModulesPeer::main_module() const {
    if (api_) return checked(api_->get_main_module(obj.ptr()));
    return obj.attr(qn::name<"get_main_module">())();
}

// The attribute path has no method of this name to call and looks in the registry's module_objects
// instead.
nb::object SourceModulesPeer::published_symbol(nb::handle path) const {
    if (api_) return checked(api_->published_symbol(obj.ptr(), path.ptr()));
    return obj.attr(qn::name<"module_objects">()).attr(qn::name<"get">())(path);
}

// The source is checked as well as the registry, because a recognised registry may be asked about
// a source object of another type, which the table functions must not receive.
bool SourceModulesPeer::loaded(nb::handle source) const {
    if (api_ && api_->is_source_module(source.ptr())) return api_->loaded(source.ptr()) == 1;
    return qn::truthy(source.attr(qn::name<"loaded">()));
}

// Chooses its path per source, as loaded() does; a failure in either path reaches the caller as an
// exception.
void SourceModulesPeer::process(nb::handle source) const {
    if (api_ && api_->is_source_module(source.ptr())) {
        checked(api_->process(source.ptr()));
        return;
    }
    source.attr(qn::name<"process">())();
}

// ---- extensions -------------------------------------------------------------

nb::object ExtensionsPeer::update_context() const { return obj.attr(qn::name<"update_context">())(); }

// This and the hooks below drop what the Python method returns, but an exception it raises reaches
// the caller.
void ExtensionsPeer::on_before_reload(nb::handle path) const { obj.attr(qn::name<"on_before_reload">())(path); }

void ExtensionsPeer::on_after_reload(nb::handle path, nb::handle actions) const {
    obj.attr(qn::name<"on_after_reload">())(path, actions);
}

void ExtensionsPeer::on_error(nb::handle error) const { obj.attr(qn::name<"on_error">())(error); }

void ExtensionsPeer::other_file_modified(nb::handle path) const {
    obj.attr(qn::name<"other_file_modified">())(path);
}

} // namespace quillon::tarvine::peers
