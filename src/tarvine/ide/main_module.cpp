/*
 * Keeps a socket link between the running program and the IDE plugin: one thread connects, sends
 * the handshake and cuts the incoming bytes into lines, while other threads write events and
 * replies to the same socket. `launch` checks the plugin and starts that thread in `run`;
 * `dispatch_line` then gives each command line a thread and a ticket. The gate lets state-changing
 * commands run in the order of their tickets while the others overlap. `mutex` orders the writes
 * and guards the closing of the socket and the last stack kept with it.
 */
#include "tarvine/ide/main_module.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/ide/base.hpp"
#include "tarvine/ide/commands/command_bases.hpp"
#include "tarvine/ide/events/event_bases.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/threads.hpp"
#include "qn/values.hpp"

#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace quillon::tarvine::ide::main_module {

namespace {

// Each failed try is followed by a one-second sleep, the last one included. The console message in
// run_loop spells the number out, so the two change together.
constexpr int kTries = 5;
// A plugin that stops reading may stall a sending thread this long; then
// the link closes, since half a line cannot be taken back.
constexpr double kSendTimeout = 5.0;
// Far above any source file: a line without end beyond it closes the link.
constexpr size_t kMaxLine = 64u << 20;
// Compared for equality, not as a minimum: a newer plugin such as 1.5.2 is turned down just like
// an older one.
constexpr const char *kRequiredPyCharm = "1.5.1";
// How often the reader looks up from an idle link: at the end of the
// process it must leave runtime code well within the exit hook's wait.
constexpr double kReadPoll = 0.2;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_ide_main_module); }

nb::dict fields(std::initializer_list<std::pair<const char *, nb::object>> items) {
    nb::dict d;
    for (auto &[k, v] : items) d[k] = v;
    return d;
}

// The id goes in as a format argument, so braces inside it are not read as placeholders. With
// "Received cmd " and ReloadFile the result is: Received cmd "ReloadFile".
nb::str quoted(const char *before, nb::handle id, const char *after = "") {
    return nb::str("{}\"{}\"{}").format(before, id, after);
}

nb::object ide_env() { return seams::env().attr(qn::name<"ide">()); }

// A set of texts or None from an env value that may be unset.
nb::object text_or_none(nb::handle v) {
    // A value that is not text counts as unset, and so does an empty text; launch therefore treats
    // an empty token like a missing one.
    if (v.is_none() || !PyUnicode_Check(v.ptr()) || PyUnicode_GetLength(v.ptr()) == 0) return nb::none();
    return nb::borrow(v);
}

bool matches(nb::python_error &e, PyObject *type) { return e.matches(type); }

// Commands whose effects must land in the order the IDE sent them.
bool is_serial(nb::handle type_id) {
    // An id listed here makes handle_command hold its ticket until the reply is out. Any other
    // command gives its ticket up before it is performed, so a new command that depends on order
    // must be added.
    for (const char *id : {"ReloadFile", "UpdateOpenFiles", "QuickConfig", "DropFrame"})
        if (nb::str(id).equal(type_id)) return true;
    return false;
}

// Both members start invalid and are filled on first use by command_types and event_types.
struct Tables {
    nb::object commands, events;
};
qn::ModuleState<Tables> g_tables(modules::tarvine_ide_main_module);

// Builds a dict from type_id to class out of the names in a package's namespace, keeping only
// concrete subclasses of `root`. A class the package does not expose by name is therefore unknown
// to the link.
nb::dict table_of(const char *package, nb::handle root) {
    nb::object abc = qn::lib::abc_base();
    nb::module_ m = qn::kept_module(package);
    // Must come before the namespace is read, since the loop sees only the names already present
    // in it.
    qn::complete_star_imports(m);
    nb::dict table;
    nb::dict ns = nb::borrow<nb::dict>(nb::getattr(m, "__dict__"));
    for (auto [name, value] : ns) {
        // Functions, constants and submodules live in the same namespace, and the subclass test
        // raises a TypeError for anything that is not a class.
        if (!PyType_Check(value.ptr())) continue;
        int sub = PyObject_IsSubclass(value.ptr(), root.ptr());
        if (sub < 0) throw nb::python_error();
        if (!sub) continue;
        // ABCMeta lists the methods still to be implemented here; a class with such methods cannot
        // be instantiated, so it has no place in the table.
        nb::object abstract = nb::getattr(value, "__abstractmethods__", nb::frozenset());
        if (nb::len(abstract) != 0) continue;
        // A class that names ABC directly among its bases counts as a base class even when it has
        // no abstract method left. Only direct bases are looked at, so its subclasses still enter
        // the table.
        bool marked = false;
        for (nb::handle b : nb::borrow<nb::tuple>(nb::getattr(value, "__bases__"))) marked = marked || b.is(abc);
        if (marked) continue;
        // If two classes share a type_id, the one later in the namespace replaces the earlier.
        table[nb::getattr(value, qn::name<"type_id">())] = value;
    }
    return table;
}

} // namespace

const char *host(bool docker, bool linux_host) {
    if (!docker) return "127.0.0.1";
    return linux_host ? "172.17.0.1" : "host.docker.internal";
}

// Builds the table at the first call and afterwards returns the same dict, not a copy, so callers
// must not change it.
nb::object command_types() {
    Tables &t = g_tables.get();
    if (!t.commands.is_valid()) t.commands = table_of(modules::tarvine_ide_commands, commands::classes().Command);
    return t.commands;
}

// Built once and shared in the same way as the command table, from the subclasses of the Event
// base class.
nb::object event_types() {
    Tables &t = g_tables.get();
    if (!t.events.is_valid()) t.events = table_of(modules::tarvine_ide_events, events::event_class(events::Kind::Event));
    return t.events;
}

void install_tables(nb::handle module) { g_tables.install(module, std::make_unique<Tables>()); }

namespace {

// os.getpid()
nb::object process_id() { return nb::steal(PyLong_FromLong(static_cast<long>(getpid()))); }

// hmac.compare_digest(a, b) of two texts' UTF-8 bytes: the time it takes
// depends on their lengths only.
bool same_secret(nb::handle a, nb::handle b) {
    // Encoding fails for text with lone surrogates, which JSON escapes can produce; that error is
    // thrown instead of being taken as a mismatch.
    nb::object x = nb::steal(PyUnicode_AsUTF8String(a.ptr())), y = nb::steal(PyUnicode_AsUTF8String(b.ptr()));
    if (!x.is_valid() || !y.is_valid()) throw nb::python_error();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(x.ptr()));
    const unsigned char *q = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(y.ptr()));
    Py_ssize_t n = PyBytes_GET_SIZE(x.ptr()), m = PyBytes_GET_SIZE(y.ptr());
    // Unequal lengths start the result at 1, and since bits are only ever added it can no longer
    // return to 0. `volatile` keeps the compiler from turning the loop into one that stops early.
    volatile unsigned char diff = n == m ? 0 : 1;
    // Goes through every byte of `b`, with zeros standing in once `a` has run out. For "ax" and
    // "ay" the first pair gives 0 and the second 0x78 ^ 0x79 = 1, so the texts differ.
    for (Py_ssize_t i = 0; i < m; ++i) diff = diff | ((i < n ? p[i] : 0) ^ q[i]);
    return diff == 0;
}

// os.path.exists(path): whether the path leads to something (an error
// looking, or a path os cannot take, is no).
bool path_exists(nb::handle path) {
    PyObject *fs = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &fs)) {
        PyErr_Clear();
        return false;
    }
    nb::object bytes = nb::steal(fs);
    // stat reads up to the first zero byte, so a path containing one would be looked up under a
    // shortened name.
    if (std::strlen(PyBytes_AS_STRING(fs)) != static_cast<size_t>(PyBytes_GET_SIZE(fs))) return false;
    struct stat st;
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    return stat(PyBytes_AS_STRING(fs), &st) == 0;
}

} // namespace

void on_created(IdeClient &client) {
    // Remembered so that reinitialize can tell a forked child from the process that made the
    // client.
    client.pid = process_id();
    // Without a port the record stays at debug level: start-up is then as
    // without the link (one more info record would flush the log buffer).
    if (client.port.is_none()) logger().debug("Creating Ide object");
    else logger().info("Creating Ide object");
    nb::object text = nb::getattr(seams::env(), "active_files", nb::none());
    if (!PyUnicode_Check(text.ptr())) return;
    nb::object files = nb::steal(PySet_New(nullptr));
    // No limit on the number of parts. A text such as "a.py::b.py" yields an empty middle part,
    // which the loop below leaves out.
    nb::object parts = nb::steal(PyUnicode_Split(text.ptr(), nb::str(":").ptr(), -1));
    if (!parts.is_valid()) throw nb::python_error();
    for (nb::handle part : parts)
        if (nb::len(part) != 0) PySet_Add(files.ptr(), part.ptr());
    client.set_active_files(files, true);
}

// ---- the gate

bool CommandGate::wait_turn(uint64_t ticket) {
    // The commands ahead need the GIL to finish, so waiting with it held would block them. It is
    // declared before the lock, so on return the lock is released first and is never held while
    // waiting for the GIL.
    nb::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(m_);
    // In steps: a waiter leaves when the process ends.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return passed_up_to_ == ticket; }))
        if (qn::process_ending()) return false;
    // Testing for equality is enough: the counter cannot move beyond this ticket before its own
    // holder passes it.
    return true;
}

// A momentary answer that handle_command uses only to decide whether to log a wait; wait_turn is
// what enforces the order.
bool CommandGate::is_turn(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(m_); // held briefly, never across Python
    return passed_up_to_ == ticket;
}

void CommandGate::pass(uint64_t ticket) {
    {
        // Tickets may be passed out of order, so early ones are parked in `passed_` until the gap
        // before them closes. With the counter at 3, passing 5 and then 4 moves nothing; passing 3
        // then removes all three and leaves the counter at 6.
        std::lock_guard<std::mutex> lock(m_); // held briefly, never across Python
        passed_.insert(ticket);
        while (!passed_.empty() && *passed_.begin() == passed_up_to_) {
            passed_.erase(passed_.begin());
            ++passed_up_to_;
        }
    }
    // Wakes every waiter, because each waits for its own number and a single wake-up could reach
    // the wrong one.
    cv_.notify_all();
}

// ---- start-up

bool IdeClient::check_plugin_version() {
    // There are three outcomes: true for the required version, false to run on without the link,
    // and an exit of the whole process when the version is readable but different.
    nb::object settings = ide_env();
    nb::object ide_type = text_or_none(nb::getattr(settings, "type"));
    if (ide_type.is_none()) ide_type = nb::str("PyCharm");
    if (!ide_type.equal(nb::str("PyCharm"))) {
        utils::console::print_message(
            nb::str("quillon: no plugin version is known for the IDE {}; running without the IDE link.").format(ide_type));
        logger().warning("No plugin version known for the IDE type", {.fields = fields({{"type", ide_type}})});
        return false;
    }
    nb::str required(kRequiredPyCharm);
    nb::object found = nb::getattr(settings, "plugin_version");
    bool equal = false;
    try {
        // Both parses stand inside the try, so a version that is None or malformed ends in the
        // "unreadable" branch and does not stop the program.
        equal = seams::semantic_version(required).equal(seams::semantic_version(found));
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_ValueError) && !matches(e, PyExc_TypeError)) throw;
        utils::console::print_message(
            nb::str("quillon: the IDE plugin's version is missing or unreadable; running without the IDE link."));
        logger().warning("Unreadable plugin version");
        return false;
    }
    if (equal) return true;
    logger().user_msg(consts::messages::framed(consts::messages::kRows[3], required), {}, true);
    // Control does not come back from here, which is why no value is returned after it.
    utils::common::exit_process(nb::int_(1));
}

void IdeClient::launch(nb::handle self) {
    // Without a port nothing of the link runs: no thread, no import.
    if (port.is_none() || (PyLong_Check(port.ptr()) && PyLong_AsLong(port.ptr()) == 0)) return;
    // On the main thread, before the program's first line: a wrong plugin
    // ends the run here and not in the middle of the program's writes.
    if (!check_plugin_version()) return;
    nb::object settings = ide_env();
    runtime_token = text_or_none(nb::getattr(settings, "runtime_token", nb::none()));
    plugin_token = text_or_none(nb::getattr(settings, "plugin_token", nb::none()));
    // 0 means no token is expected, 1 that the first line from the peer must present it, and 2,
    // set in dispatch_line, that it did.
    auth = plugin_token.is_none() ? 0 : 1;
    // Imported here, not on the thread, so the connection never waits on the
    // import lock the program's own start-up imports hold; the host codec too.
    qn::ensure_imported("socket");
    qn::ensure_imported("encodings.idna");
    qn::ensure_imported("hmac");
    qn::ensure_imported("select");
    qn::ensure_imported("json");
    qn::ensure_imported("pathlib");
    version = seams::version();
    // Called for its effect: the table is built and kept now, so the first command does not have
    // to build it on a worker thread.
    command_types();
    events::event_class(events::Kind::Handshake);
    thread = utils::thread::runtime_thread_class()(nb::arg("target") = qn::method_of(self, "run"),
                                                   nb::arg("name") = "ide");
    utils::thread::runtime_thread_start(thread); // a RuntimeThread
}

void IdeClient::run(nb::handle self) {
    if (port.is_none()) return;
    run_loop(self);
}

// ---- connecting and reading

void IdeClient::run_loop(nb::handle self) {
    nb::object socket_mod = qn::kept_module("socket");
    bool docker = qn::truthy(seams::env().attr("docker"));
    // Any system that is neither Windows nor macOS is treated as a Linux host.
    nb::str where(host(docker, !utils::platform_info::is_windows() && !utils::platform_info::is_mac()));
    logger().info("Connecting to IDE", {.fields = fields({{"host", where}, {"port", port}})});
    nb::object link;
    for (int i = 0; i < kTries && !link.is_valid(); ++i) {
        try {
            // A fresh socket per try: some systems refuse to reconnect one
            // whose connect failed.
            link = socket_mod.attr("create_connection")(nb::make_tuple(where, port));
        } catch (nb::python_error &e) {
            // Only operating system errors, such as a refused connection, are worth another try;
            // any other exception leaves the thread.
            if (!matches(e, PyExc_OSError)) throw;
            qn::stoppable_sleep(1.0);
        }
    }
    // `sock` has not been published at this point, so events keep being dropped as not connected
    // and the program runs on.
    if (!link.is_valid()) {
        utils::console::print_message(nb::str("Could not connect to IDE after 5 tries."));
        logger().error("Could not connect to IDE. Giving up");
        return;
    }
    // Applies to the whole of each sendall. When it runs out, sendall raises TimeoutError, and
    // send_message then closes the link.
    link.attr("settimeout")(kSendTimeout);
    if (auth == 0)
        logger().warning("The IDE link is not authenticated: any local process on the port may command the run");
    {
        // No other line may go out between publishing the socket and the handshake.
        qn::PyLockGuard held(mutex);
        // From here other threads see a connected link, but their writes wait for `mutex` until
        // the handshake has been tried.
        sock = link;
        last_stack = nb::none();
        events::forget_last_stack();
        nb::object handshake = events::make(events::Kind::Handshake, version);
        nb::object wire = base::to_wire(handshake);
        // Added to the wire form only, so the handshake event itself does not carry the token.
        if (!runtime_token.is_none()) wire["token"] = runtime_token;
        logger().info("Sending event Handshake");
        try {
            link.attr("sendall")(base::encode_line(wire));
        } catch (nb::python_error &e) {
            // A failed handshake is only logged; the read loop still starts, and it closes the
            // link once a read fails or comes back empty.
            if (!matches(e, PyExc_OSError)) throw;
            nb::object exc = qn::take_exception(e);
            qn::HandlingScope handling(exc);
            logger().error("Error when sending event Handshake", {.exc_info = true});
        }
    }
    // Holds the bytes received after the last newline, that is, the start of a line whose end is
    // still to come.
    std::string buffer;
    nb::object recv = link.attr("recv");
    nb::object select = qn::kept_module("select").attr("select");
    nb::list readers;
    readers.append(link);
    nb::list none;
    while (true) {
        nb::object chunk;
        try {
            // The socket's time-out bounds sends; reads wait here, in
            // short steps, so the end of the process is seen.
            nb::object ready = select(readers, none, none, kReadPoll);
            if (qn::process_ending()) return;
            if (nb::len(nb::object(ready[0])) == 0) continue;
            chunk = recv(4096);
        } catch (nb::python_error &e) {
            // TimeoutError is a subclass of OSError, so it must be tested first; otherwise a mere
            // time-out would end the link.
            if (matches(e, PyExc_TimeoutError)) continue;
            // ValueError belongs here because select raises it for a socket that another thread
            // has closed, whose descriptor is then -1.
            if (!matches(e, PyExc_OSError) && !matches(e, PyExc_ValueError)) throw;
            logger().debug("IDE link read failed");
            break;
        }
        char *data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw nb::python_error();
        if (size == 0) break; // the IDE closed the link
        // The bytes already buffered are known to hold no newline, so the search starts at the new
        // ones and a long line is not rescanned with every chunk.
        size_t scan = buffer.size();
        buffer.append(data, static_cast<size_t>(size));
        size_t start = 0;
        // With "ab" buffered and "c\nde\nf" arriving, newlines are found at 3 and 6: "abc" and
        // "de" are dispatched and "f" stays. Cutting raw bytes cannot split a character, as UTF-8
        // never uses the newline byte inside a longer sequence.
        for (size_t pos = buffer.find('\n', scan); pos != std::string::npos; pos = buffer.find('\n', start)) {
            dispatch_line(self, buffer.data() + start, pos - start);
            start = pos + 1;
            // Dispatching may have closed the link, and lines that came in the same chunk must
            // then not be carried out.
            if (is_connected() == false) break;
        }
        buffer.erase(0, start);
        if (!is_connected()) return; // refused by authentication
        // Complete lines are gone by now, so this measures a single unfinished line and not the
        // total traffic.
        if (buffer.size() > kMaxLine) {
            logger().warning("IDE line too long, closing the link", {.fields = fields({{"length", nb::int_(buffer.size())}})});
            break;
        }
    }
    close();
}

bool IdeClient::authenticate(nb::handle line) {
    // Only a line {"ID": "Authenticate", "token": <the plugin token>}.
    nb::object presented;
    try {
        nb::object cmd = qn::lib::json_loads(line);
        if (PyDict_Check(cmd.ptr())) {
            PyObject *id = PyDict_GetItemString(cmd.ptr(), "ID"); // borrowed
            if (id && nb::str("Authenticate").equal(nb::handle(id))) {
                PyObject *token = PyDict_GetItemString(cmd.ptr(), "token"); // borrowed
                // A missing token becomes None, which the text check below turns away. `presented`
                // stays invalid when the line is not an Authenticate command at all.
                presented = token ? nb::borrow(token) : nb::none();
            }
        }
    } catch (nb::python_error &e) {
        // JSON decoding errors are ValueErrors; such a line simply counts as not authenticated.
        if (!matches(e, PyExc_ValueError)) throw;
    }
    if (presented.is_valid() && PyUnicode_Check(presented.ptr()) &&
        same_secret(presented, nb::str(plugin_token)))
        return true;
    return false;
}

void IdeClient::dispatch_line(nb::handle self, const char *data, size_t size) {
    // The pointer leads into the reader's buffer, which changes after this call returns, so the
    // worker gets a Python text of its own.
    PyObject *decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict"); // new reference
    if (!decoded) {
        PyErr_Clear();
        logger().warning("Skipped an IDE line that is not UTF-8", {.fields = fields({{"length", nb::int_(size)}})});
        return;
    }
    nb::object line = nb::steal(decoded);
    // While the token is awaited, one decodable line decides: it either opens the link or closes
    // it. That line takes no ticket and never reaches the command parser.
    if (auth == 1) {
        if (authenticate(line)) {
            auth = 2;
            logger().info("IDE link authenticated");
            return;
        }
        logger().warning("Refused the IDE link: the peer did not present the run's token");
        close();
        return;
    }
    // Drawn on the reader thread, so tickets follow the order of the lines even if the workers
    // start in a different order.
    uint64_t ticket = gate.ticket();
    // Captures nothing: client, line and ticket travel as bound arguments, and those references
    // keep the client and the line alive until the worker has run.
    nb::object worker = nb::cpp_function(
        [](nb::tuple args) {
            nb::handle client = args[0];
            nb::inst_ptr<IdeClient>(client)->handle_command(client, args[1], nb::cast<uint64_t>(args[2]));
        });
    nb::object target = qn::bind_args(worker, nb::make_tuple(self, line, ticket));
    nb::object t = utils::thread::runtime_thread_class()(nb::arg("target") = target, nb::arg("name") = "cmd-ingester");
    try {
        utils::thread::runtime_thread_start(t); // a RuntimeThread
    } catch (...) {
        // No worker will pass this ticket, and the gate would otherwise stay shut for every later
        // serial command.
        gate.pass(ticket);
        throw;
    }
}

void IdeClient::close() {
    qn::PyLockGuard held(mutex);
    close_locked();
}

// The caller must hold `mutex`. It is separate from close because send_message already holds the
// lock when it gives up a stalled link.
void IdeClient::close_locked() {
    // The socket is taken out of the client before it is closed, so the client counts as
    // disconnected even if closing raises. The member is then set to None because a moved-from
    // object is null.
    nb::object link = std::move(sock);
    sock = nb::none();
    last_stack = nb::none();
    if (link.is_valid() && !link.is_none()) {
        try {
            link.attr("close")();
        } catch (nb::python_error &e) {
            if (!matches(e, PyExc_OSError)) throw;
        }
    }
}

void IdeClient::reinitialize() {
    // Does nothing in the process that created the client, or when no process id was recorded, so
    // repeated calls are harmless.
    nb::object now = process_id();
    if (pid.is_none() || now.equal(pid)) return;
    pid = now;
    // The parent's lock may have been held by a thread the fork left behind.
    mutex = qn::lib::make_lock();
    // With `sock` at None the child drops its events instead of mixing its lines into the parent's
    // stream.
    nb::object inherited = std::move(sock);
    sock = nb::none();
    if (inherited.is_valid() && !inherited.is_none()) {
        // Only this process's copy of the descriptor closes; the parent's
        // connection stays up.
        try {
            inherited.attr("close")();
        } catch (nb::python_error &e) {
            if (!matches(e, PyExc_OSError)) throw;
        }
    }
    logger().debug("Forked: the IDE link stays with the parent");
}

// Polls without a time limit of its own, so the caller must know that a connection is on its way.
void IdeClient::wait_connected() {
    while (!is_connected()) qn::stoppable_sleep(0.1);
}

// ---- sending

void IdeClient::send_event(nb::handle event) {
    // Reporting never raises into the program: a sender's fault is logged.
    nb::object id = nb::str("?");
    try {
        // Fetched first so that a failure further down is logged under the event's name; a failure
        // in this call itself is logged as "?".
        id = base::type_id(event);
        nb::object wire = base::to_wire(event);
        if (wire.is_none()) {
            logger().info(quoted("Got None payload for ", id, ", not sending"));
            return;
        }
        // Stands before the connection check, so the harness also receives events that are dropped
        // for want of a link.
        seams::test_harness().attr("record_message")(wire);
        // A quick look without the lock that saves the logging work; send_message asks again under
        // `mutex`, since the link may close in between.
        if (!is_connected()) {
            logger().debug(nb::str("Ide not connected, dropping {}").format(id));
            return;
        }
        bool loud = base::announce(event);
        if (loud || logger().debug_on()) {
            nb::object log_fields = base::log_fields(event);
            nb::str text = nb::str("Sending event {}").format(id);
            if (loud) logger().info(text, {.fields = log_fields});
            else logger().debug(text, {.fields = log_fields});
        }
        send_message(event, wire);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they still reach the
        // program.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope handling(exc);
        logger().error(nb::str("Error when sending event {}").format(id), {.exc_info = true});
    }
}

// Returns true only once sendall has taken the whole line; false means the message was dropped or
// its write failed.
bool IdeClient::send_message(nb::handle message, nb::handle payload) {
    nb::object id = base::type_id(message);
    // Encoded before the lock is taken: other senders do not wait for it, and an encoding error
    // leaves the link and the kept stack untouched.
    nb::bytes line = base::encode_line(payload);
    qn::PyLockGuard held(mutex);
    if (!is_connected()) {
        logger().debug(nb::str("Ide not connected, dropping {}").format(id));
        return false;
    }
    // Under `mutex`: the stack kept is the one written last. It is kept before
    // the write, which lets go of the GIL: the plugin may answer it (a
    // DropFrame of one of its frames) before this thread has the GIL back.
    bool stack = nb::str("StackUpdate").equal(id);
    nb::object shown_before = last_stack;
    if (stack) last_stack = nb::borrow(payload)["content"];
    try {
        sock.attr("sendall")(line);
        return true;
    } catch (nb::python_error &e) {
        // The write failed, so the stack shown before counts again as the last one sent. If the
        // link is closed below, that one is cleared as well.
        if (stack) last_stack = shown_before;
        if (!matches(e, PyExc_OSError)) throw;
        bool stalled = matches(e, PyExc_TimeoutError);
        nb::object exc = qn::take_exception(e);
        {
            qn::HandlingScope handling(exc);
            logger().error(nb::str("Error when sending event {}").format(id), {.exc_info = true});
        }
        // Part of the line may be out: the stream can no longer be framed.
        if (stalled) close_locked();
    }
    // Reached after a logged write error. If it was not a time-out, the socket stays in place and
    // closing it is left to the reader.
    return false;
}

// ---- commands

namespace {
// mapping.pop(key), KeyError when it has none.
nb::object pop_item(nb::handle mapping, const char *key) {
    nb::object k = nb::str(key);
    PyObject *v = PyObject_GetItem(mapping.ptr(), k.ptr()); // new reference
    if (!v) throw nb::python_error();
    nb::object value = nb::steal(v);
    if (PyObject_DelItem(mapping.ptr(), k.ptr()) < 0) throw nb::python_error();
    return value;
}
} // namespace

// Turns one line into a command object, or returns None for a line it refuses; each refusal is
// logged here, so the caller just stops.
nb::object IdeClient::parse_command(nb::handle self, nb::handle payload) {
    nb::object decoded;
    try {
        decoded = qn::lib::json_loads(payload);
    } catch (nb::python_error &e) {
        if (!matches(e, PyExc_ValueError)) throw;
        // The text may be source: only its length is logged.
        logger().error("Malformed cmd", {.fields = fields({{"length", nb::int_(nb::len(payload))}})});
        return nb::none();
    }
    // Valid JSON can also be a list, a number or a text, and none of these can carry an "ID".
    if (!PyDict_Check(decoded.ptr()) || !nb::borrow<nb::dict>(decoded).contains("ID")) {
        logger().warning("Refused IDE command without \"ID\"");
        return nb::none();
    }
    nb::object id = decoded["ID"];
    nb::object types = command_types();
    // A dict or list cannot be hashed and so is not looked up. The other values JSON can give are
    // hashable and simply miss the table. The class found is a borrowed reference.
    PyObject *cls = PyDict_Check(id.ptr()) || PyList_Check(id.ptr()) ? nullptr : PyDict_GetItemWithError(types.ptr(), id.ptr());
    if (!cls) {
        PyErr_Clear();
        logger().error(nb::str("Unknown IDE command \"{}\"").format(sanitizing::text_of(id)));
        return nb::none();
    }
    nb::object command;
    try {
        command = nb::handle(cls)(nb::arg("core") = core, nb::arg("ide") = self, nb::arg("fields") = decoded);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = qn::take_exception(e);
        // Only the name of the exception's type is logged, because its text could repeat content
        // of the command.
        logger().warning(quoted("Refused IDE command ", id),
                         {.fields = fields({{"error", nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), "__name__")}})});
        return nb::none();
    }
    nb::dict payload_fields;
    payload_fields["payload"] = base::log_fields(command);
    if (base::announce(command)) logger().info(quoted("Received cmd ", id), {.fields = payload_fields});
    else logger().debug(quoted("Received cmd ", id), {.fields = payload_fields});
    return command;
}

void IdeClient::handle_command(nb::handle self, nb::handle line, uint64_t ticket) {
    // Passes the ticket exactly once, whether called early or by the destructor, so every return
    // and every exception below opens the gate for the commands behind.
    struct Pass {
        CommandGate &gate;
        uint64_t ticket;
        bool done = false;
        void operator()() {
            if (!done) gate.pass(ticket);
            done = true;
        }
        ~Pass() { (*this)(); }
    } pass{gate, ticket};
    nb::object command = parse_command(self, line);
    if (command.is_none()) return;
    nb::object id = commands::command_kernel(command).fields["ID"];
    // With tickets 0 ReloadFile, 1 a command not listed as serial and 2 DropFrame, ticket 1 passes
    // at once and runs freely, while 2 waits until 0 has sent its reply.
    if (!is_serial(base::type_id(command))) pass();
    else {
        if (!gate.is_turn(ticket)) logger().info(quoted("IDE command ", id, " waits for the commands before it"));
        // False means the process is ending, so the command is dropped without being performed.
        if (!gate.wait_turn(ticket)) return;
    }
    nb::object reply;
    try {
        reply = nb::getattr(command, qn::name<"perform">())();
    } catch (nb::python_error &e) {
        bool refused = e.matches(commands::refused_class());
        // These two are expected answers and end in a warning; anything else leaves the worker,
        // with the ticket still passed by `pass`.
        if (!refused && !e.matches(PyExc_NotImplementedError)) throw;
        nb::object exc = qn::take_exception(e);
        logger().warning(quoted("IDE command ", id, " not carried out"),
                         {.fields = fields({{"reason", nb::str(exc)}})});
        return;
    }
    // The next state-changing command waits for this reply too, so the
    // plugin hears of the changes in the order it asked for them.
    nb::object wire = base::to_wire(reply);
    // A command with nothing to report sends no line at all.
    if (wire.is_none() || nb::len(wire) == 0) return;
    nb::object fields_map = nb::getattr(command, qn::name<"fields">());
    // The reply goes out under the ID of the command it answers. Popping removes the ID from the
    // command's own fields, so it can be done only once.
    wire["ID"] = pop_item(fields_map, "ID");
    nb::dict payload_fields;
    payload_fields["payload"] = base::log_fields(reply);
    if (base::announce(reply)) logger().info("Sending return", {.fields = payload_fields});
    else logger().debug("Sending return", {.fields = payload_fields});
    send_message(reply, wire);
}

// ---- open files

bool IdeClient::is_active_file(nb::handle file) const {
    // Compares with the stored text exactly. On Windows that text has the backslash form
    // set_active_files gives it.
    int r = PySet_Contains(active_files.ptr(), file.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Replaces the whole set of open files; to add one file, use add_active_file. `add_breakpoint`
// governs both the setting and the removing of breakpoints.
void IdeClient::set_active_files(nb::handle files, bool add_breakpoint) {
    nb::object wanted = nb::steal(PySet_New(nullptr));
    bool windows = utils::platform_info::is_windows();
    for (nb::handle f : files) {
        // On Windows both slash styles name the same file; going through PureWindowsPath gives
        // them one spelling, so the set differences below compare like with like.
        nb::object p = windows ? nb::object(nb::str(qn::kept_module("pathlib").attr("PureWindowsPath")(f))) : nb::borrow(f);
        if (PySet_Add(wanted.ptr(), p.ptr()) < 0) throw nb::python_error();
    }
    // Computed and swapped with no call that can let another thread in, so
    // concurrent changes never overwrite each other.
    nb::object removed = nb::steal(PyNumber_Subtract(active_files.ptr(), wanted.ptr()));
    // Going from {a, b} to {b, c} gives removed {a} and added {c}.
    nb::object added = nb::steal(PyNumber_Subtract(wanted.ptr(), active_files.ptr()));
    if (!removed.is_valid() || !added.is_valid()) throw nb::python_error();
    if (nb::len(removed) == 0 && nb::len(added) == 0) return;
    active_files = wanted;
    nb::list shown;
    for (nb::handle f : wanted) shown.append(sanitizing::path_of(f));
    logger().info(nb::str("Active files: {}").format(shown));
    // A core of the native type is read directly; any other object is asked through its Python
    // attributes, so a substitute core needs only `debugger` and its `is_debugging`.
    core::Core *typed = core::as_core(core);
    nb::object debugger = typed ? nb::object(typed->debugger.obj) : nb::getattr(core, qn::name<"debugger">());
    bool debugging = typed && typed->debugger.typed ? typed->debugger.typed->is_debugging()
                                                    : qn::truthy(nb::getattr(debugger, qn::name<"is_debugging">()));
    if (!debugging) return;
    if (!add_breakpoint) return;
    seams::own_module(modules::tarvine_debugger);
    nb::handle spec = quillon::tarvine::debugger::breakpoint_spec_type();
    // Runs over all wanted files, not just the added ones, so files that became active before
    // debugging started get their breakpoint too.
    for (nb::handle f : wanted)
        if (path_exists(f)) debugger.attr("add_breakpoint")(spec(f, -1));
    for (nb::handle f : removed)
        if (path_exists(f)) debugger.attr("remove_breakpoint")(spec(f, -1));
}

void IdeClient::add_active_file(nb::handle file) {
    if (is_active_file(file)) return;
    // Works on a copy: adding to `active_files` itself would leave set_active_files with no
    // difference to find, and it would return early.
    nb::object more = nb::steal(PySet_New(active_files.ptr()));
    if (!more.is_valid() || PySet_Add(more.ptr(), file.ptr()) < 0) throw nb::python_error();
    set_active_files(more, false);
}

} // namespace quillon::tarvine::ide::main_module

namespace quillon::tarvine::ide::main_module {
// For callers that hold the client as a plain Python object. IdeClient logs its own failures; the
// try below gives any other object the same guarantee, that an ordinary exception does not reach
// the caller.
void send_event(nb::handle ide, nb::handle event) {
    services::Peer<IdeClient> peer;
    peer.set(nb::borrow(ide));
    if (peer.typed) {
        peer.typed->send_event(event);
        return;
    }
    try {
        ide.attr("send_event")(event);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope handling(exc);
        logger().error("Error when sending event", {.exc_info = true});
    }
}

// Tells whether a frame was in the last stack written to the plugin. With {"7": [{"frame_id":
// 12}]} kept, thread "7" and frame 12 give true, and any other pair gives false.
bool was_in_last_stack(nb::handle ide, nb::handle thread_id, nb::handle frame_id) {
    services::Peer<IdeClient> peer;
    peer.set(nb::borrow(ide));
    // A client of another kind (a test's) says what it sent by the same name.
    nb::object stack = peer.typed ? peer.typed->last_stack : nb::getattr(ide, "last_stack", nb::none());
    if (!PyDict_Check(stack.ptr())) return false;
    PyObject *entries = PyDict_GetItemWithError(stack.ptr(), thread_id.ptr()); // borrowed
    if (!entries) {
        // The lookup returns null both for a missing key and for an error such as an unhashable
        // id; only the error is thrown.
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    for (nb::handle entry : nb::borrow(entries)) {
        PyObject *id = PyDict_Check(entry.ptr()) ? PyDict_GetItemString(entry.ptr(), "frame_id") : nullptr; // borrowed
        if (id && nb::handle(id).equal(frame_id)) return true;
    }
    return false;
}

void set_active_files(nb::handle ide, nb::handle files, bool add_breakpoint) {
    services::Peer<IdeClient> peer;
    peer.set(nb::borrow(ide));
    // The typed path skips Python's attribute lookup; another object receives the flag by keyword,
    // so its method must name the parameter `add_breakpoint`.
    if (peer.typed) peer.typed->set_active_files(files, add_breakpoint);
    else ide.attr("set_active_files")(files, nb::arg("add_breakpoint") = add_breakpoint);
}
} // namespace quillon::tarvine::ide::main_module
