// quillon.tarvine.web_services.usage_api.records: every record the runtime
// exchanges with the usage service. Each is a record class whose fields are
// its keys in the order they go on the wire; the web client writes it as
// that JSON object.
#pragma once

#include "qn/record.hpp"

namespace quillon::tarvine::web_services::usage_api::records {

namespace nb = nanobind;
namespace rec = qn::record;

// The values of every wire record; each class uses the members of its keys.
struct WireKernel : rec::Kernel {
    // MachineRecord
    nb::object is_docker, is_remote, mac_address, operating_system_type, version, release, architecture, username;
    // RunRecord (release above)
    nb::object start, cmd, uuid, parent_uuid, debug, fast_debug, packages, working_dir, config, python_major,
        python_minor, python_patch, python_architecture, ide_type, ide_name, ide_version, ide_plugin_version, machine,
        verbose, quillonpath, cache, print_logo, quick_config;
    // RunReply
    nb::object msg, user_uuid;
    // the file records, the log entry and the extension use
    nb::object datetime, actions, path, module, line, fullname, level, name, tags, file, data, markdown, run;
    QN_KERNEL_MEMBERS(rec::Kernel, is_docker, is_remote, mac_address, operating_system_type, version, release,
                      architecture, username, start, cmd, uuid, parent_uuid, debug, fast_debug, packages, working_dir,
                      config, python_major, python_minor, python_patch, python_architecture, ide_type, ide_name,
                      ide_version, ide_plugin_version, machine, verbose, quillonpath, cache, print_logo, quick_config,
                      msg, user_uuid, datetime, actions, path, module, line, fullname, level, name, tags, file, data,
                      markdown, run)
};

} // namespace quillon::tarvine::web_services::usage_api::records
