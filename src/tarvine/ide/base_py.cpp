// Python face of quillon.tarvine.ide.base: Payload, Message and Incoming.
#include "tarvine/ide/base.hpp"

#include "module_names.hpp"

#include "qn/library_calls.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::ide::base;

QUILLON_MODULE_INIT(tarvine, ide_base) {
    qn::set_all(m, {"Message", "Incoming"});
    qn::mark_runtime(m);
    nb::object abc = qn::lib::abc_base();
    // A type id that is no text and equals no wire identifier.
    nb::object missing = nb::borrow(Py_NotImplemented);
    // The first argument is the message itself, which is ignored: the text depends on fields
    // alone.
    nb::object encode = nb::cpp_function([](nb::handle, nb::handle fields) { return quillon::tarvine::ide::base::encode(fields); },
                                         nb::is_method(), nb::name("encode"), nb::arg("fields"));
    // Message and Incoming name Payload as their base by its text, so its row comes first.
    // Payload's message_body raises NotImplementedError, so a message class has to bring its own
    // body, while log_fields falls back to an empty dict.
    rec::Built made = rec::build(
        m, {
               {.name = "Payload",
                .bases = {rec::Base(abc)},
                .members = {rec::attribute("type_id", missing), rec::attribute("announce", nb::bool_(true)),
                            rec::method("message_body", &payload_message_body),
                            rec::method("log_fields", &empty_map)},
                .kernel = rec::kernel_def<PayloadKernel>("PayloadKernel")},
               {.name = "Message",
                .bases = {"Payload"},
                .members = {{"encode", encode}, rec::method("to_wire", &message_to_wire)}},
               {.name = "Incoming", .bases = {"Payload"}},
           });
    // Hands the finished classes to the C++ side, where the module of the command bases reads them
    // through base::classes().
    install_classes(m, {.Payload = made["Payload"], .Message = made["Message"], .Incoming = made["Incoming"]});
}
