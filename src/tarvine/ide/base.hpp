// quillon.tarvine.ide.base: what every message of the IDE link shares. A
// message the runtime sends (Message) has a type id, a body and log fields;
// its wire form is {"ID": type_id, **body}, written as one JSON line. A
// message the IDE sends (Incoming) is a command (ide/commands/base.hpp).
//
// The classes are records of the builder (src/qn/record.hpp); each family
// level keeps its state in a kernel derived from PayloadKernel. C++ reads a
// message through the functions below, which call the builder's C++ member
// unless the message's class overrides it in Python.
#pragma once

#include "qn/record.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace quillon::tarvine::ide::base {

namespace nb = nanobind;
namespace rec = qn::record;

// The root of the family's kernels: messages hold no state of their own.
struct PayloadKernel : rec::Kernel {};

// The signature of the overridable operations (message_body, log_fields,
// to_wire): a family member registers a function of this type.
using Operation = nb::object(nb::handle self);

// `message.message_body()`, `message.log_fields()`, `message.to_wire()`.
nb::object message_body(nb::handle message);
nb::object log_fields(nb::handle message);
nb::object to_wire(nb::handle message);

// The class-level type id (a str; the marker of a class without one is no
// str) and announce flag.
nb::object type_id(nb::handle message);
bool announce(nb::handle message);

// The one line that carries `wire`: its JSON text (", " and ": " separators,
// ASCII only, integer keys as decimal strings, str() of anything else)
// followed by one newline, as UTF-8 bytes. Raises (TypeError, ValueError)
// before anything is written when `wire` cannot be encoded.
nb::bytes encode_line(nb::handle wire);
// The JSON text alone (Message.encode).
nb::object encode(nb::handle wire);

// The builder's members of Payload and Message, for rows below them.
nb::object payload_message_body(nb::handle self); // NotImplementedError
nb::object empty_map(nb::handle self);
nb::object message_to_wire(nb::handle self); // {"ID": type_id, **message_body()}

// The classes, once quillon.tarvine.ide.base is built.
struct Classes {
    nb::object Payload, Message, Incoming;
};
const Classes &classes();
void install_classes(nb::handle module, Classes classes);

} // namespace quillon::tarvine::ide::base
