// quillon.tarvine.ide.main_module: the client of the IDE plugin. One TCP
// connection, one JSON object per line each way: the `ide` thread connects
// (five tries), writes the handshake first and reads command lines; each
// line runs on a `cmd-ingester` thread of its own and is answered with its
// command's "ID". Any thread may send events; a line is written whole under
// `mutex`, and nothing of the link ever raises into the program.
//
// Without a port nothing runs. When the IDE hands the run tokens, the
// handshake carries the runtime's and the plugin's first line must present
// its own before any command is performed.
#pragma once

#include "tarvine/services.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace quillon::tarvine::ide::main_module {

namespace nb = nanobind;

// Commands that change the program's state run one at a time, in the
// order their lines arrived; the others run at once.
class CommandGate {
public:
    uint64_t ticket() { return next_++; } // on the reading thread only
    // Waits with the GIL released; false when the process ends first.
    bool wait_turn(uint64_t ticket);
    bool is_turn(uint64_t ticket);
    void pass(uint64_t ticket);

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t next_ = 0, passed_up_to_ = 0;
    std::set<uint64_t> passed_;
};

struct IdeClient {
    nb::object core, port;
    nb::object sock = nb::none();
    nb::object mutex;                      // threading.Lock: one whole line at a time
    nb::object thread = nb::none();
    nb::object active_files;               // a set, only ever replaced
    // 0: no token asked; 1: waiting for the plugin's; 2: presented.
    int auth = 0;
    nb::object plugin_token = nb::none(), runtime_token = nb::none();
    nb::object version = nb::none(); // the runtime's release, for the handshake
    nb::object pid = nb::none();     // the process the connection belongs to
    // The "content" of the last StackUpdate written on this connection: the
    // only frames a DropFrame may name.
    nb::object last_stack = nb::none();
    CommandGate gate;

    // Checks the plugin's version (a mismatch ends the process) and starts
    // the `ide` thread; nothing at all without a port.
    void launch(nb::handle self);
    bool check_plugin_version();
    void run(nb::handle self);
    void run_loop(nb::handle self);
    bool is_connected() const { return !sock.is_none(); }
    void send_event(nb::handle event);
    // True when the whole line was written.
    bool send_message(nb::handle message, nb::handle payload);
    void wait_connected();
    void close();
    // After os.fork, in both processes: a child leaves the parent's
    // connection to the parent (its lines would interleave with the
    // parent's) and gets a lock of its own.
    void reinitialize();

    void handle_command(nb::handle self, nb::handle line, uint64_t ticket);
    nb::object parse_command(nb::handle self, nb::handle payload);

    bool is_active_file(nb::handle file) const;
    void set_active_files(nb::handle files, bool add_breakpoint);
    void add_active_file(nb::handle file);

private:
    void dispatch_line(nb::handle self, const char *data, size_t size);
    bool authenticate(nb::handle line);
    void close_locked(); // with `mutex` held
};

// The class-level tables, built on first need from the namespaces of the
// commands and events packages.
nb::object command_types();
nb::object event_types();

// The host to connect to: "127.0.0.1", or the container host under docker.
const char *host(bool docker, bool linux_host);

} // namespace quillon::tarvine::ide::main_module

QUILLON_SERVICE_MEMBERS(quillon::tarvine::ide::main_module::IdeClient) = {
    {"core", &ide::main_module::IdeClient::core, Init::keyword},
    {"port", &ide::main_module::IdeClient::port, Init::keyword_none},
    {"sock", &ide::main_module::IdeClient::sock},
    {"mutex", &ide::main_module::IdeClient::mutex},
    {"thread", &ide::main_module::IdeClient::thread},
    {"active_files", &ide::main_module::IdeClient::active_files},
};

namespace quillon::tarvine::ide::main_module {
// `ide.send_event(event)`, in C++ when `ide` is exactly our IdeClient.
void send_event(nb::handle ide, nb::handle event);
// Whether the last StackUpdate written to the IDE listed `frame_id` under
// the thread key `thread_id`; false for a client of another kind.
bool was_in_last_stack(nb::handle ide, nb::handle thread_id, nb::handle frame_id);
// `ide.set_active_files(files, add_breakpoint)`, the same way.
void set_active_files(nb::handle ide, nb::handle files, bool add_breakpoint);
} // namespace quillon::tarvine::ide::main_module
