// quillon.tarvine.web_services.usage_api.records: every record the runtime
// exchanges with the usage service. Each is a record class whose fields are
// its keys in the order they go on the wire; the web client writes it as
// that JSON object.
#pragma once

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/record.hpp"
#include "seams.hpp"

#include <string>
#include <unordered_map>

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

// The record classes by name, kept by the module; its init fills them.
inline std::unordered_map<std::string, nb::handle> &classes() {
    static std::unordered_map<std::string, nb::handle> made; // plain pointers only
    return made;
}

// The record class `name`, the module made first when it is not yet.
inline nb::handle record_class(const char *name) {
    if (classes().empty()) seams::own_module(modules::tarvine_web_services_usage_api_records);
    auto it = classes().find(name);
    if (it == classes().end()) qn::raise<qn::AttributeError>("no usage record class {!r}", nb::str(name));
    return it->second;
}

} // namespace quillon::tarvine::web_services::usage_api::records
