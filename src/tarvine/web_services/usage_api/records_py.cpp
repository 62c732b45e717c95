// quillon.tarvine.web_services.usage_api.records: the wire records and the
// path segments of the usage service.
#include "tarvine/web_services/usage_api/records.hpp"

#include "qn/module.hpp"

namespace nb = nanobind;

namespace {

using namespace quillon::tarvine::web_services::usage_api::records;
using WK = WireKernel;

// Ties a Python field name to the WireKernel member that stores it. The member is a template
// argument, the name an ordinary one, and the two are paired by hand in each row below.
template <auto M>
rec::FieldDef key(const char *name) {
    return rec::given<M>(name);
}

} // namespace

// Builds the classes, then fills the map that record_class() searches, then adds the plain
// ReportKind and NAME.
QUILLON_MODULE_INIT(tarvine, web_services_usage_api_records) {
    // FileRecord and FileLineRecord are left out: they serve as bases for the error records.
    qn::set_all(m, {"MachineRecord", "RunRecord", "RunReply", "ReloadRecord", "UserErrorRecord", "LogEntryRecord",
                    "ExtensionUseRecord", "ReportKind", "FrameErrorRecord", "NAME"});
    // One kernel serves all the records, so a key used by several classes, such as release or
    // datetime, names the same member in each. Rows with a base give no kernel of their own.
    const rec::KernelDef kernel = rec::kernel_def<WK>("WireKernel");
    // The order of the fields is the order on the wire, with inherited ones first:
    // FrameErrorRecord gives datetime, path, module, line, fullname. Moving a field therefore
    // changes the JSON. A base is named by its string and stands above the rows that use it.
    std::vector<rec::ClassDef> rows = {
        {.name = "MachineRecord",
         .fields = {key<&WK::is_docker>("is_docker"), key<&WK::is_remote>("is_remote"),
                    key<&WK::mac_address>("mac_address"), key<&WK::operating_system_type>("operating_system_type"),
                    key<&WK::version>("version"), key<&WK::release>("release"),
                    key<&WK::architecture>("architecture"), key<&WK::username>("username")},
         .kernel = kernel},
        // In the order the run record is written.
        {.name = "RunRecord",
         .fields = {key<&WK::start>("start"), key<&WK::cmd>("cmd"), key<&WK::uuid>("uuid"),
                    key<&WK::parent_uuid>("parent_uuid"), key<&WK::debug>("debug"), key<&WK::fast_debug>("fast_debug"),
                    key<&WK::packages>("packages"), key<&WK::release>("release"),
                    key<&WK::working_dir>("working_dir"), key<&WK::config>("config"),
                    key<&WK::python_major>("python_major"), key<&WK::python_minor>("python_minor"),
                    key<&WK::python_patch>("python_patch"), key<&WK::python_architecture>("python_architecture"),
                    key<&WK::ide_type>("ide_type"), key<&WK::ide_name>("ide_name"),
                    key<&WK::ide_version>("ide_version"), key<&WK::ide_plugin_version>("ide_plugin_version"),
                    key<&WK::machine>("machine"), key<&WK::verbose>("verbose"), key<&WK::quillonpath>("quillonpath"),
                    key<&WK::cache>("cache"), key<&WK::print_logo>("print_logo"),
                    key<&WK::quick_config>("quick_config")},
         .kernel = kernel},
        {.name = "RunReply", .fields = {key<&WK::msg>("msg"), key<&WK::user_uuid>("user_uuid")}, .kernel = kernel},
        {.name = "FileRecord",
         .fields = {key<&WK::datetime>("datetime"), key<&WK::path>("path"), key<&WK::module>("module")},
         .kernel = kernel},
        {.name = "FileLineRecord", .bases = {"FileRecord"}, .fields = {key<&WK::line>("line")}},
        // Written with the actions second, so not on the file record's base.
        {.name = "ReloadRecord",
         .fields = {key<&WK::datetime>("datetime"), key<&WK::actions>("actions"), key<&WK::path>("path"),
                    key<&WK::module>("module")},
         .kernel = kernel},
        {.name = "UserErrorRecord", .bases = {"FileLineRecord"}},
        {.name = "FrameErrorRecord", .bases = {"FileLineRecord"}, .fields = {key<&WK::fullname>("fullname")}},
        {.name = "LogEntryRecord",
         .fields = {key<&WK::datetime>("datetime"), key<&WK::level>("level"), key<&WK::name>("name"),
                    key<&WK::tags>("tags"), key<&WK::msg>("msg"), key<&WK::file>("file"), key<&WK::data>("data"),
                    key<&WK::markdown>("markdown"), key<&WK::line>("line")},
         .kernel = kernel},
        {.name = "ExtensionUseRecord", .fields = {key<&WK::run>("run"), key<&WK::name>("name")}, .kernel = kernel},
    };
    // The map holds bare handles and no references of its own. record_class() takes an empty map
    // to mean that this init has not run, and assigning by key replaces an earlier entry of the
    // same name.
    for (auto &[name, cls] : rec::build(m, rows)) classes()[name] = cls; // the module holds them
    // A plain class of texts, never instantiated.
    nb::dict ns;
    // The first entry spells out std::pair because the element type of the list is deduced from
    // it; the bare braces after it convert to that type.
    for (auto [member, value] : {std::pair{"RUN", "run"}, {"USER", "user"}, {"RELOAD", "reload"}, {"LOG", "log"},
                                 {"USER_ERROR", "user_error"}, {"FRAME_ERROR", "frame_error"},
                                 {"EXTENSION_USE", "extension_use"}})
        ns[member] = nb::str(value);
    // Set by hand because type() would otherwise take __module__ from the Python frame that
    // happens to be running.
    ns["__module__"] = nb::getattr(m, "__name__");
    ns["__qualname__"] = nb::str("ReportKind");
    // Calls type(name, bases, namespace), so the members are plain strings and not enum members:
    // ReportKind.USER_ERROR is just "user_error".
    m.attr("ReportKind") = nb::handle(reinterpret_cast<PyObject *>(&PyType_Type))(
        "ReportKind", nb::make_tuple(), ns);
    m.attr("NAME") = "public";
}
