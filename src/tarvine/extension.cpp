// Entry of the extension module quillon.tarvine: builds the table of its
// submodules from the module map and boots the package.
#include "qn/module.hpp"

#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_DECLARE_##deliverable(ident)
#define QN_DECLARE_tarvine(ident) QUILLON_MODULE_INIT(tarvine, ident);
#define QN_DECLARE_fast(ident)
#include "modules.def"
#undef QUILLON_MODULE

namespace {

#define QUILLON_MODULE(deliverable, ident, name, source, kind) \
    QN_ROW_##deliverable(ident, name, source, kind)
#define QN_ROW_tarvine(ident, name, source, kind) \
    {name, source, qn::ModuleKind::QN_KIND_##kind, &QUILLON_INIT_NAME(tarvine, ident)},
#define QN_ROW_fast(ident, name, source, kind)
#define QN_KIND_ROOT Root
#define QN_KIND_PACKAGE Package
#define QN_KIND_MODULE Module
const qn::SubmoduleDef kModules[] = {
#include "modules.def"
};
#undef QUILLON_MODULE

} // namespace

NB_MODULE(tarvine, m) { qn::boot_extension(m, kModules, sizeof(kModules) / sizeof(kModules[0])); }
