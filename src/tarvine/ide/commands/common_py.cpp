// Python face of quillon.tarvine.ide.commands.common.
#include "tarvine/ide/commands/general_commands.hpp"

#include "module_names.hpp"
#include "tarvine/log_manager.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::ide::commands;
using namespace quillon::tarvine::ide::commands::common;

QUILLON_MODULE_INIT(tarvine, ide_commands_common) {
    qn::set_all(m, {"QuickConfigCommand", "RestartFrame", "RestartFunctionFrames", "DropFrame", "ReloadFile",
                    "UpdateOpenFiles"});
    qn::mark_runtime(m);
    nb::object logger = quillon::tarvine::log_manager::create(quillon::modules::tarvine_ide_commands_common);
    // The module takes its own reference, so the logger outlives this local variable.
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    const Classes &bases = classes();
    // One kernel definition serves the rows that keep state beyond CommandKernel: data for
    // QuickConfigCommand and ReloadFile, files for UpdateOpenFiles. The frame commands need only
    // frame_id, which CommandKernel already has.
    const rec::KernelDef kernel = rec::kernel_def<CommonKernel>("CommonKernel");
    // Makes the class attribute that tells one command from another; each row below passes its own
    // text.
    auto type_id = [](const char *id) { return rec::attribute("type_id", nb::str(id)); };
    // Every row supplies what the bases leave open, a type_id and a perform member. RestartFrame
    // and RestartFunctionFrames share one perform, which raises NotImplementedError, so here they
    // differ only in name and type id. The inherited log_fields copies the received fields, and
    // "content" or "files" would go with them, so ReloadFile and UpdateOpenFiles bring their own
    // version.
    rec::build(m, {
                      {.name = "QuickConfigCommand",
                       .bases = {rec::Base(bases.Command)},
                       .fields = {rec::set_later<&CommonKernel::data>("data")},
                       .members = {type_id("QuickConfig"), rec::method("perform", &quick_config_perform)},
                       .post_init = &quick_config_post_init,
                       .kernel = kernel},
                      {.name = "RestartFrame",
                       .bases = {rec::Base(bases.FrameCommand)},
                       .members = {type_id("RestartFrame"), rec::method("perform", &restart_perform)}},
                      {.name = "RestartFunctionFrames",
                       .bases = {rec::Base(bases.FrameCommand)},
                       .members = {type_id("RestartFunctionFrames"), rec::method("perform", &restart_perform)}},
                      {.name = "DropFrame",
                       .bases = {rec::Base(bases.FrameCommand)},
                       .members = {type_id("DropFrame"), rec::method("perform", &drop_frame_perform),
                                   rec::method("drop_frame", [](nb::handle self, nb::handle frame) {
                                       // drop_frame_chain returns nothing, so a call of
                                       // drop_frame(frame) from Python gives None.
                                       drop_frame_chain(self, frame);
                                   }, nb::arg("frame"))}},
                      {.name = "ReloadFile",
                       .bases = {rec::Base(bases.FileCommand)},
                       .fields = {rec::set_later<&CommonKernel::data>("data")},
                       .members = {type_id("ReloadFile"), rec::method("perform", &reload_file_perform),
                                   rec::method("log_fields", &reload_file_log_fields)},
                       .post_init = &reload_file_post_init,
                       .kernel = kernel},
                      {.name = "UpdateOpenFiles",
                       .bases = {rec::Base(bases.Command)},
                       .fields = {rec::set_later<&CommonKernel::files>("files")},
                       .members = {type_id("UpdateOpenFiles"), rec::method("perform", &update_open_files_perform),
                                   rec::method("log_fields", &update_open_files_log_fields)},
                       .post_init = &update_open_files_post_init,
                       .kernel = kernel},
                  });
}
