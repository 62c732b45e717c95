// quillon.tarvine.ide.commands: the commands the IDE sends, gathered from
// their modules in order; the client's command table is built from this
// namespace, so a command module is listed here to be served.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

QUILLON_MODULE_INIT(tarvine, ide_commands) {
    qn::reexport(m, {quillon::modules::tarvine_ide_commands_common, quillon::modules::tarvine_ide_commands_base,
                     quillon::modules::tarvine_ide_commands_completion});
}
