// Python face of quillon.tarvine.ide.commands.base: Command, Command.Return,
// FrameCommand and FileCommand. The last two name abc.ABC among their direct
// bases, so the client's command table leaves them out.
#include "tarvine/ide/commands/command_bases.hpp"

#include "module_names.hpp"

#include "qn/library_calls.hpp"
#include "qn/module.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::ide;
using namespace quillon::tarvine::ide::commands;

QUILLON_MODULE_INIT(tarvine, ide_commands_base) {
    qn::set_all(m, {"Command", "FrameCommand", "FileCommand"});
    qn::mark_runtime(m);
    nb::object abc = qn::lib::abc_base();
    const base::Classes &bases = base::classes();
    // A ValueError subclass, so code that catches ValueError catches a refused command too.
    nb::object refused = nb::steal(PyErr_NewException("quillon.tarvine.ide.commands.base.CommandRefused",
                                                      PyExc_ValueError, nullptr));
    if (!refused.is_valid()) throw nb::python_error();
    // PyModule_AddObjectRef takes a reference of its own, so refused is still held for
    // install_classes at the end.
    if (PyModule_AddObjectRef(m.ptr(), "CommandRefused", refused.ptr()) < 0) throw nb::python_error();
    // Command computes nothing after its given fields. The unary plus at the point of use turns
    // this captureless lambda into a plain function pointer.
    auto noop = [](nb::handle) {};
    // FrameCommand and FileCommand build on Command and derive frame_id or file from its fields in
    // their post_init. Return is nested in Command through .parent, which is why it is looked up
    // as "Command.Return" below. Its body is an empty dict, so its wire form is {"ID": "Return"}.
    // Its log fields go through base::message_body, so a derived reply with a body of its own logs
    // that body without another member.
    rec::Built made = rec::build(
        m, {
               {.name = "Command",
                .bases = {rec::Base(bases.Incoming)},
                .fields = {rec::given<&CommandKernel::core>("core"), rec::given<&CommandKernel::ide>("ide"),
                           rec::given<&CommandKernel::fields>("fields")},
                .members = {rec::method("log_fields", &command_log_fields)},
                .abstract = {"perform"},
                .post_init = +noop,
                .kernel = rec::kernel_def<CommandKernel>("CommandKernel")},
               {.name = "Return",
                .bases = {rec::Base(bases.Message)},
                .members = {rec::attribute("type_id", nb::str("Return")),
                            rec::method("message_body", &base::empty_map),
                            rec::method("log_fields", [](nb::handle self) { return base::message_body(self); })},
                .parent = "Command"},
               {.name = "FrameCommand",
                .bases = {"Command", rec::Base(abc)},
                .fields = {rec::set_later<&CommandKernel::frame_id>("frame_id")},
                .members = {rec::method("find_frame", &find_frame)},
                .post_init = &frame_command_post_init},
               {.name = "FileCommand",
                .bases = {"Command", rec::Base(abc)},
                .fields = {rec::set_later<&CommandKernel::file>("file")},
                .members = {rec::method("log_fields", &file_command_log_fields)},
                .post_init = &file_command_post_init},
           });
    // The exception is stored beside the classes because refuse() finds it through classes().
    install_classes(m, {.Command = made["Command"], .Return = made["Command.Return"],
                        .FrameCommand = made["FrameCommand"], .FileCommand = made["FileCommand"],
                        .CommandRefused = refused});
}
