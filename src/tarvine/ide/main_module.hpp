// quillon.tarvine.ide.main_module: the client of the IDE plugin. It connects
// only when the IDE gave a port, and only to the loopback address; commands
// from the IDE are not served yet.
#pragma once

#include "tarvine/services.hpp"

namespace quillon::tarvine::ide::main_module {

namespace nb = nanobind;

struct IdeClient {
    nb::object core, port;
    nb::object sock = nb::none();
    nb::object send_lock;
    nb::object thread = nb::none();

    // Starts the `ide` runtime thread (none without a port).
    void launch(nb::handle self);
    // The thread's body: connects when a port is set.
    void run();
    // Records the event's wire form with the harness and sends it when connected.
    void send_event(nb::handle event);
    bool connected() const { return !sock.is_none(); }
};

} // namespace quillon::tarvine::ide::main_module

QUILLON_SERVICE_MEMBERS(quillon::tarvine::ide::main_module::IdeClient) = {
    {"core", &ide::main_module::IdeClient::core, Init::keyword},
    {"port", &ide::main_module::IdeClient::port, Init::keyword_none},
    {"sock", &ide::main_module::IdeClient::sock},
    {"send_lock", &ide::main_module::IdeClient::send_lock},
    {"thread", &ide::main_module::IdeClient::thread},
};

namespace quillon::tarvine::ide::main_module {
// `ide.send_event(event)`, in C++ when `ide` is exactly our IdeClient.
void send_event(nb::handle ide, nb::handle event);
} // namespace quillon::tarvine::ide::main_module
