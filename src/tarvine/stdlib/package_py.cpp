/*
 * Loads the private library copies at import, then publishes `logging` on it.
 */
#include "tarvine/stdlib/package.hpp"

#include "qn/module.hpp"

QUILLON_MODULE_INIT(tarvine, stdlib) {
    using namespace quillon::tarvine::stdlib;
    qn::mark_runtime(m);
    load();
    m.attr("logging") = logging();
}
