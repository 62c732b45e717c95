// Entry of both extension modules (compiled once per deliverable, with
// QUILLON_DELIVERABLE_TARVINE or QUILLON_DELIVERABLE_FAST defined): builds the
// table of the deliverable's submodules from the module map and boots it.
#include "qn/module.hpp"

#if defined(QUILLON_DELIVERABLE_TARVINE)
#define QN_EXT tarvine
#define QN_ONLY_tarvine(...) __VA_ARGS__
#define QN_ONLY_fast(...)
#elif defined(QUILLON_DELIVERABLE_FAST)
#define QN_EXT fast
#define QN_ONLY_tarvine(...)
#define QN_ONLY_fast(...) __VA_ARGS__
#else
#error "define the deliverable being built"
#endif

#define QN_KIND_ROOT Root
#define QN_KIND_PACKAGE Package
#define QN_KIND_MODULE Module

#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_ONLY_##deliverable(QUILLON_MODULE_INIT(deliverable, ident);)
#include "modules.def"
#undef QUILLON_MODULE

namespace {

#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_ONLY_##deliverable({name, source, qn::ModuleKind::QN_KIND_##kind, \
                           &QUILLON_INIT_NAME(deliverable, ident)},)
const qn::SubmoduleDef kModules[] = {
#include "modules.def"
};
#undef QUILLON_MODULE

} // namespace

#define QN_NB_MODULE(name, variable) NB_MODULE(name, variable)
QN_NB_MODULE(QN_EXT, m) { qn::boot_extension(m, kModules, sizeof(kModules) / sizeof(kModules[0])); }
