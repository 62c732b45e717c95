// quillon.tarvine.web_services.usage_api: everything of the usage service's
// API, named through the package.
#include "module_names.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;

namespace {

namespace mod = quillon::modules;

// These are named arrays, not literals at the point of use, because qn::attribute_of takes them as
// template arguments and C++ accepts no string literal there.
constexpr char kLogLevel[] = "LogLevel", kOsType[] = "OsType", kProductName[] = "PRODUCT_NAME",
               kGetOsType[] = "get_os_type";
// These names are read from the records module. Of those above, get_os_type comes from utils and
// the rest from consts.
constexpr char kMachineRecord[] = "MachineRecord", kRunRecord[] = "RunRecord", kRunReply[] = "RunReply",
               kReloadRecord[] = "ReloadRecord", kUserErrorRecord[] = "UserErrorRecord",
               kLogEntryRecord[] = "LogEntryRecord", kExtensionUseRecord[] = "ExtensionUseRecord",
               kReportKind[] = "ReportKind", kFrameErrorRecord[] = "FrameErrorRecord", kName[] = "NAME";

} // namespace

// A lazy name stands in three places that must agree: its constant, the __all__ loop and the table
// at the end. A name listed in __all__ but missing from the table would be promised without a
// reader being registered for it here.
QUILLON_MODULE_INIT(tarvine, web_services_usage_api) {
    // The endpoints are bound now; the vocabulary (whose enums are made on
    // first read) and the helpers, when first read through the package.
    qn::star_import(m, mod::tarvine_web_services_usage_api_api);
    // A new list, so that appending the lazy names leaves the api module's own __all__ as it was.
    nb::list all;
    for (nb::handle name : qn::import(mod::tarvine_web_services_usage_api_api).attr("__all__")) all.append(name);
    for (const char *name : {kLogLevel, kOsType, kProductName, kMachineRecord, kRunRecord, kRunReply, kReloadRecord,
                             kUserErrorRecord, kLogEntryRecord, kExtensionUseRecord, kReportKind, kFrameErrorRecord,
                             kName, kGetOsType})
        all.append(nb::str(name));
    nb::setattr(m, "__all__", all);
    // Constexpr, since these pointers are template arguments below as well.
    constexpr const char *consts = mod::tarvine_web_services_usage_api_consts;
    constexpr const char *records = mod::tarvine_web_services_usage_api_records;
    // Each row pairs a name with a function whose module and attribute are fixed at compile time,
    // so the table carries no state. A Python star import of the package reads each name in
    // __all__ and so resolves these too.
    qn::lazy_globals(m, {{kLogLevel, &qn::attribute_of<consts, kLogLevel>},
                         {kOsType, &qn::attribute_of<consts, kOsType>},
                         {kProductName, &qn::attribute_of<consts, kProductName>},
                         {kMachineRecord, &qn::attribute_of<records, kMachineRecord>},
                         {kRunRecord, &qn::attribute_of<records, kRunRecord>},
                         {kRunReply, &qn::attribute_of<records, kRunReply>},
                         {kReloadRecord, &qn::attribute_of<records, kReloadRecord>},
                         {kUserErrorRecord, &qn::attribute_of<records, kUserErrorRecord>},
                         {kLogEntryRecord, &qn::attribute_of<records, kLogEntryRecord>},
                         {kExtensionUseRecord, &qn::attribute_of<records, kExtensionUseRecord>},
                         {kReportKind, &qn::attribute_of<records, kReportKind>},
                         {kFrameErrorRecord, &qn::attribute_of<records, kFrameErrorRecord>},
                         {kName, &qn::attribute_of<records, kName>},
                         {kGetOsType, &qn::attribute_of<mod::tarvine_web_services_usage_api_utils, kGetOsType>}});
}
