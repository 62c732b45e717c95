/*
 * Binds `SourceCache` to Python and makes the one instance both languages share: the module's init
 * creates it and records its address, which `instance()` hands out.
 */
#include "tarvine/source_cache.hpp"

#include "module_names.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "tarvine/services.hpp"

namespace quillon::tarvine::source_cache {

namespace {
SourceCache *g_instance = nullptr; // owned by the module's `source_cache` attribute
}

SourceCache &instance() {
    // The dereference below relies on this call having run the module's init, which sets
    // `g_instance`.
    if (!g_instance) quillon::seams::own_module(modules::tarvine_source_cache);
    return *g_instance;
}

} // namespace quillon::tarvine::source_cache

using namespace quillon::tarvine::source_cache;

QUILLON_MODULE_INIT(tarvine, source_cache) {
    qn::set_all(m, {"source_cache"});
    qn::mark_runtime(m);
    // `.none()` lets None through to `store`, which rejects it with its own TypeError.
    quillon::tarvine::services::bind_own<SourceCache>(m, "SourceCache")
        .def(nb::init<>())
        .def_ro("source_cache", &SourceCache::source_cache)
        .def_ro("pinned", &SourceCache::pinned)
        .def("store", &SourceCache::store, nb::arg("path"), nb::arg("data").none())
        .def("lookup", &SourceCache::lookup, nb::arg("path"));
    nb::object cache = m.attr("SourceCache")();
    g_instance = nb::inst_ptr<SourceCache>(cache);
    m.attr("source_cache") = cache;
}
