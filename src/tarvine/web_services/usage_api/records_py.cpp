// quillon.tarvine.web_services.usage_api.records: the wire records and the
// path segments of the usage service.
#include "tarvine/web_services/usage_api/records.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace {

using namespace quillon::tarvine::web_services::usage_api::records;
using K = WireKernel;

template <auto M>
rec::FieldDef key(const char *name) {
    return rec::given<M>(name);
}

} // namespace

QUILLON_MODULE_INIT(tarvine, web_services_usage_api_records) {
    qn::set_all(m, {"MachineRecord", "RunRecord", "RunReply", "ReloadRecord", "UserErrorRecord", "LogEntryRecord",
                    "ExtensionUseRecord", "ReportKind", "FrameErrorRecord", "NAME"});
    const rec::KernelDef kernel = rec::kernel_def<K>("WireKernel");
    std::vector<rec::ClassDef> rows = {
        {.name = "MachineRecord",
         .fields = {key<&K::is_docker>("is_docker"), key<&K::is_remote>("is_remote"),
                    key<&K::mac_address>("mac_address"), key<&K::operating_system_type>("operating_system_type"),
                    key<&K::version>("version"), key<&K::release>("release"),
                    key<&K::architecture>("architecture"), key<&K::username>("username")},
         .kernel = kernel},
        // In the order the run record is written.
        {.name = "RunRecord",
         .fields = {key<&K::start>("start"), key<&K::cmd>("cmd"), key<&K::uuid>("uuid"),
                    key<&K::parent_uuid>("parent_uuid"), key<&K::debug>("debug"), key<&K::fast_debug>("fast_debug"),
                    key<&K::packages>("packages"), key<&K::release>("release"),
                    key<&K::working_dir>("working_dir"), key<&K::config>("config"),
                    key<&K::python_major>("python_major"), key<&K::python_minor>("python_minor"),
                    key<&K::python_patch>("python_patch"), key<&K::python_architecture>("python_architecture"),
                    key<&K::ide_type>("ide_type"), key<&K::ide_name>("ide_name"),
                    key<&K::ide_version>("ide_version"), key<&K::ide_plugin_version>("ide_plugin_version"),
                    key<&K::machine>("machine"), key<&K::verbose>("verbose"), key<&K::quillonpath>("quillonpath"),
                    key<&K::cache>("cache"), key<&K::print_logo>("print_logo"),
                    key<&K::quick_config>("quick_config")},
         .kernel = kernel},
        {.name = "RunReply", .fields = {key<&K::msg>("msg"), key<&K::user_uuid>("user_uuid")}, .kernel = kernel},
        {.name = "FileRecord",
         .fields = {key<&K::datetime>("datetime"), key<&K::path>("path"), key<&K::module>("module")},
         .kernel = kernel},
        {.name = "FileLineRecord", .bases = {"FileRecord"}, .fields = {key<&K::line>("line")}},
        // Written with the actions second, so not on the file record's base.
        {.name = "ReloadRecord",
         .fields = {key<&K::datetime>("datetime"), key<&K::actions>("actions"), key<&K::path>("path"),
                    key<&K::module>("module")},
         .kernel = kernel},
        {.name = "UserErrorRecord", .bases = {"FileLineRecord"}},
        {.name = "FrameErrorRecord", .bases = {"FileLineRecord"}, .fields = {key<&K::fullname>("fullname")}},
        {.name = "LogEntryRecord",
         .fields = {key<&K::datetime>("datetime"), key<&K::level>("level"), key<&K::name>("name"),
                    key<&K::tags>("tags"), key<&K::msg>("msg"), key<&K::file>("file"), key<&K::data>("data"),
                    key<&K::markdown>("markdown"), key<&K::line>("line")},
         .kernel = kernel},
        {.name = "ExtensionUseRecord", .fields = {key<&K::run>("run"), key<&K::name>("name")}, .kernel = kernel},
    };
    rec::build(m, rows);
    // A plain class of texts, never instantiated.
    nb::dict ns;
    for (auto [member, value] : {std::pair{"RUN", "run"}, {"USER", "user"}, {"RELOAD", "reload"}, {"LOG", "log"},
                                 {"USER_ERROR", "user_error"}, {"FRAME_ERROR", "frame_error"},
                                 {"EXTENSION_USE", "extension_use"}})
        ns[member] = nb::str(value);
    ns["__module__"] = nb::getattr(m, "__name__");
    ns["__qualname__"] = nb::str("ReportKind");
    m.attr("ReportKind") = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(
        "ReportKind", nb::make_tuple(), ns);
    m.attr("NAME") = "public";
}
