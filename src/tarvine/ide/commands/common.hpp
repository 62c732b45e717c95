// quillon.tarvine.ide.commands.common: the general commands of the IDE
// (quick configuration, frame restarts, drops, file reloads, open files).
#pragma once

#include "tarvine/ide/commands/base.hpp"

namespace quillon::tarvine::ide::commands::common {

namespace nb = nanobind;

// What a general command reads from its fields: "content" or "files".
struct CommonKernel : CommandKernel {
    nb::object data, files;
    QN_KERNEL_MEMBERS(CommandKernel, data, files)
};

void quick_config_post_init(nb::handle self);
nb::object quick_config_perform(nb::handle self);
nb::object restart_perform(nb::handle self); // NotImplementedError
void reload_file_post_init(nb::handle self);
nb::object reload_file_perform(nb::handle self);
nb::object reload_file_log_fields(nb::handle self);
void update_open_files_post_init(nb::handle self);
nb::object update_open_files_perform(nb::handle self);
nb::object update_open_files_log_fields(nb::handle self);
nb::object drop_frame_perform(nb::handle self);
void drop_frame_chain(nb::handle self, nb::handle frame);

// Whether the file a ReloadFile names may be reloaded: its received text has
// no ".." segment and, links resolved, it lies under a watched path.
bool reloadable_path(nb::handle file_watcher, nb::handle received, std::string &why);

} // namespace quillon::tarvine::ide::commands::common
