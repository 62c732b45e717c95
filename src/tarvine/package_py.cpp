// quillon.tarvine itself: importing the package makes the command-line entry
// available at its top level. The Core's module, and the user configuration
// it loads, are imported only when a run creates the Core.
#include "module_names.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"

#include "seams.hpp"

namespace nb = nanobind;

namespace {

constexpr char kStart[] = "start", kCli[] = "Cli", kCliCommand[] = "CliCommand", kRunCommand[] = "RunCommand",
               kHelpCommand[] = "HelpCommand", kPydevProxyCommand[] = "PydevProxyCommand";

} // namespace

QUILLON_MODULE_INIT(tarvine, root) {
    // In test mode the harness may refuse the import of the package itself.
    // Outside it the harness is a stand-in that does nothing, and its module
    // waits for the Core, which imports it. The object is not bound here
    // under its own name: that would hide the submodule of the same name
    // (`import quillon.tarvine.test_harness as th`).
    if (qn::truthy(quillon::seams::get_config().attr("test_type")))
        quillon::seams::test_harness().attr("on_module_imported")();
    // The command-line entry's names, made on first read: importing the
    // package alone (as the extensions' users do) does not build the
    // command-line module.
    qn::set_all(m, {kStart, kCli, kCliCommand, kRunCommand, kHelpCommand, kPydevProxyCommand});
    constexpr const char *cli = quillon::modules::tarvine_cli;
    qn::lazy_globals(m, {{kStart, &qn::attribute_of<cli, kStart>},
                         {kCli, &qn::attribute_of<cli, kCli>},
                         {kCliCommand, &qn::attribute_of<cli, kCliCommand>},
                         {kRunCommand, &qn::attribute_of<cli, kRunCommand>},
                         {kHelpCommand, &qn::attribute_of<cli, kHelpCommand>},
                         {kPydevProxyCommand, &qn::attribute_of<cli, kPydevProxyCommand>}});
    qn::mark_runtime(m);
}
