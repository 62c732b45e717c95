// quillon.tarvine.ide: the link to the IDE plugin; the client, the events
// and the commands are named through the package.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide) {
    qn::reexport(m, {quillon::modules::tarvine_ide_main_module, quillon::modules::tarvine_ide_events,
                     quillon::modules::tarvine_ide_commands});
}
