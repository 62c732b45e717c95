/*
 * Sends JSON requests to the web services and turns a 2xx answer into a Response. request()
 * encodes the payload, checks the URL and runs attempt() until it succeeds, fails with an error
 * that retryable() rejects, or has used its three tries. attempt() gets its connection from
 * connect(), which walks the TLS contexts. Failures travel as Python exceptions, whose class,
 * status code and `retryable` attribute decide whether they are repeated. The class handles are
 * shared by all calls and must be set through set_classes() before a Response can be built.
 */
#include "tarvine/web_services/web_client.hpp"

#include "seams.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/web_services/tls.hpp"

#include "qn/library_calls.hpp"
#include "qn/ownership.hpp"
#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/compat/main_thread.h"
#include "qn/module.hpp"
#include "qn/values.hpp"

#include <cctype>

namespace quillon::tarvine::web_services::web_client {

namespace {

// Bare handles, invalid until the module's init calls set_classes(); the module keeps the classes
// alive.
Classes g_classes;


struct Url {
    std::string scheme, host, target; // target: path and query
    int port = 0;                      // 0: the scheme's own
};

// Splits an absolute URL; a URL without a scheme or a host is refused.
Url split(const std::string &url) {
    // For the authority "Host:8443" followed by "/v1?x=1#top", the result is host "host", port
    // 8443 and target "/v1?x=1".
    Url out;
    size_t colon = url.find("://");
    if (colon == std::string::npos) qn::raise<qn::ValueError>("not an absolute URL: " + url);
    out.scheme = url.substr(0, colon);
    // Lower case, because callers compare the scheme with "http" and "https" exactly. The cast is
    // needed since tolower is undefined for negative values.
    for (char &c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t start = colon + 3, end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.target = end == std::string::npos ? "/" : url.substr(end);
    if (size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    // A query right after the host, "?x=1", becomes "/?x=1"; a lone fragment has been cut to
    // nothing and becomes "/".
    if (out.target.empty() || out.target[0] != '/') out.target = "/" + out.target;
    // Comes before the port is parsed: in "user:pw@host" the last colon is not a port's, and the
    // port error would quote the whole URL, password included.
    if (authority.find('@') != std::string::npos) qn::raise<qn::ValueError>("URL with credentials refused");
    size_t port_at = authority.rfind(':');
    if (port_at != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(port_at + 1);
        authority.resize(port_at);
        // Digits only and at most five of them, so stoi can neither throw nor overflow. An empty
        // port, as in "host:", is refused too.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            qn::raise<qn::ValueError>("bad port in URL: " + url);
        out.port = std::stoi(port);
    }
    out.host = authority;
    for (char &c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Tested after the port is cut off, so that ":443" counts as having no host.
    if (out.host.empty()) qn::raise<qn::ValueError>("URL without a host: " + url);
    return out;
}

bool plain_http_allowed() { return runtime_config::test_switch("usage_service_plain_http"); }

// The size test comes first; without it the subtraction would wrap around for a short `s`.
bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// In seconds, read anew for each connection; None means the default.
double timeout() {
    nb::object t = runtime_config::value("test_settings", "usage_service_timeout");
    return t.is_none() ? kDefaultTimeout : nb::cast<double>(t);
}

// The error must be set in the interpreter before the throw, because the python_error constructor
// fetches it from there.
[[noreturn]] void raise_object(nb::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// urllib.error's URLError and HTTPError, looked up once and kept for the
// process (not under a guarded static: the first look-up may import).
nb::handle url_error_class() {
    // The import may let another thread in, which then finds null as well; both look up the same
    // class, so the second store repeats the first.
    static PyObject *cls = nullptr;
    if (!cls) cls = qn::immortal(library("urllib.error").attr("URLError")).ptr();
    return cls;
}

nb::handle http_error_class() {
    static PyObject *cls = nullptr;
    if (!cls) cls = qn::immortal(library("urllib.error").attr("HTTPError")).ptr();
    return cls;
}

// urllib.error.URLError(reason), raised from the error being handled.
[[noreturn]] void raise_url_error(const nb::python_error &cause) {
    nb::object error = url_error_class()(cause.value());
    // PyException_SetCause steals the reference it is given, hence the inc_ref.
    PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
    raise_object(error);
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    // A negative result means that the check itself raised; it must not pass for an answer.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A connection of `url` through `context` (ignored for plain HTTP).
nb::object connection(const Url &url, nb::handle context) {
    nb::object http = library("http.client");
    // Port 0 becomes None, which lets http.client choose the default of the scheme.
    nb::object port = url.port ? nb::object(nb::int_(url.port)) : nb::none();
    if (url.scheme == "http")
        return http.attr("HTTPConnection")(url.host, port, nb::arg("timeout") = timeout());
    return http.attr("HTTPSConnection")(url.host, port, nb::arg("timeout") = timeout(),
                                        nb::arg("context") = context);
}

// Connects through the first context whose handshake succeeds. A refused
// certificate moves on to the next context: nothing has been sent yet. A
// connection that cannot be made at all is a URLError (worth a retry).
nb::object connect(const Url &url) {
    // Plain HTTP gets a single None context, so the loop runs once, and ssl_error stays invalid,
    // so no failure is taken for a TLS refusal.
    nb::object contexts = url.scheme == "http" ? nb::object(nb::make_tuple(nb::none())) : tls::contexts();
    nb::object ssl_error = url.scheme == "http" ? nb::object() : library("ssl").attr("SSLError");
    Py_ssize_t n = nb::len(contexts);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object conn = connection(url, contexts[i]);
        try {
            // Connecting explicitly, not as part of the first request, is what proves that a
            // failure here came before any data was sent.
            conn.attr("connect")();
            return conn;
        } catch (nb::python_error &e) {
            conn.attr("close")();
            // SSLError is a subclass of OSError, so it has to be recognised before the OSError
            // test below, which would make it a retryable URLError. With two contexts, a refusal
            // by the first continues and one by the second ends the call.
            bool tls_refused = ssl_error.is_valid() && e.matches(ssl_error);
            if (tls_refused && i + 1 < n) continue;
            if (tls_refused) {
                // The last context refused the service's certificate too:
                // trying again would be refused again.
                nb::object error = url_error_class()(e.value());
                error.attr("retryable") = false;
                raise_object(error);
            }
            // Refused connections, failed name look-ups and time-outs are OSErrors and become
            // retryable; other errors pass unchanged.
            if (e.matches(PyExc_OSError)) raise_url_error(e);
            throw;
        }
    }
    // Reached only with an empty list of contexts, since the last pass of the loop either returns
    // or throws.
    qn::raise<qn::RuntimeError>("no TLS context");
}

// One attempt: the parsed reply of a 2xx; HTTPError for any other status.
nb::object attempt(nb::handle client, nb::handle url_text, const Url &url, const char *method, nb::handle body) {
    // Outside the try on purpose: connect() closes its own failures and marks which are worth a
    // retry. An OSError raised further down is not turned into a URLError, so retryable() rejects
    // it.
    nb::object conn = connect(url);
    nb::object reply, data;
    try {
        nb::dict headers = nb::borrow<nb::dict>(client.attr("headers"));
        conn.attr("request")(method, url.target.c_str(), body, headers);
        reply = conn.attr("getresponse")();
        // One byte past the cap tells an oversized reply from a full one.
        data = reply.attr("read")(kMaxReply + 1);
    } catch (nb::python_error &) {
        conn.attr("close")();
        // Sent, or maybe sent: never repeated, so it goes out as it is.
        throw;
    }
    conn.attr("close")();
    int status = nb::cast<int>(reply.attr("status"));
    // http.client follows no redirects, so a 302 arrives here as a status and ends as an
    // HTTPError, which is not retried.
    if (status < 200 || status > 299) {
        nb::object error = http_error_class()(url_text, status, reply.attr("reason"),
                                                reply.attr("headers"), nb::none());
        raise_object(error);
    }
    // With the cap at 1048576 bytes, a reply of that length passes and one more byte fails. The
    // status is judged first, so an oversized error page still gives its HTTPError.
    if (nb::len(data) > kMaxReply) qn::raise<qn::ValueError>("reply larger than {} bytes", kMaxReply);
    // A success without a body (204) carries nothing to read.
    nb::object payload = nb::len(data) == 0 ? nb::none() : qn::lib::json_loads(data);
    // The constructor takes the reply alone; payload and status code are written straight into the
    // kernel.
    nb::object response = g_classes.response(reply);
    ClientKernel &k = rec::kernel_of<ClientKernel>(response, "Response");
    k.payload = payload;
    k.status_code = nb::int_(status);
    return response;
}

} // namespace

void set_classes(Classes classes) { g_classes = std::move(classes); }

const Classes &loaded_classes() {
    // set_classes() replaces the whole struct at once, so one valid handle stands for all four.
    if (!g_classes.root_endpoint.is_valid()) seams::own_module(modules::tarvine_web_services_web_client);
    return g_classes;
}

bool is_api_client(nb::handle client) {
    // An exact type match, not isinstance: a subclass may override post, which a direct C++ call
    // would bypass. Before the classes exist the answer is false.
    return g_classes.api_client.is_valid() &&
           reinterpret_cast<PyObject *>(Py_TYPE(client.ptr())) == g_classes.api_client.ptr();
}

nb::object library(const char *name) {
    PyObject *loaded = PyImport_GetModule(nb::str(name).ptr()); // new reference
    if (loaded) return nb::steal(loaded);
    // A null result means either "not loaded" or an error, and only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw nb::python_error();
    // threading.main_thread().ident, read where the interpreter keeps it.
    if (PyThread_get_thread_ident() == qn_compat_main_thread_ident()) return qn::import_library(name);
    return qn::import(name);
}

nb::object wire_default(nb::handle value) {
    if (rec::is_record_class(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))))) {
        nb::object names = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))),
                                       "__match_args__", nb::none());
        if (!names.is_none()) {
            nb::dict out;
            // Values go in unconverted; json.dumps calls this function again for a record nested
            // in a field.
            for (nb::handle name : names) out[name] = nb::getattr(value, name);
            return out;
        }
    }
    PyObject *text = PyObject_Str(value.ptr()); // new reference
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

nb::bytes encode(nb::handle payload) {
    nb::object fn = nb::cpp_function(&wire_default);
    // json.dumps escapes non-ASCII characters by default, so the UTF-8 bytes below are plain
    // ASCII.
    nb::object text = library("json").attr("dumps")(payload, nb::arg("default") = fn);
    return nb::borrow<nb::bytes>(qn::checked_new(PyUnicode_AsUTF8String(text.ptr())));
}

bool retryable(nb::handle error) {
    if (!is_instance(error, url_error_class())) return false;
    // HTTPError is a subclass of URLError and must be judged by its code: 503 and 429 are
    // repeated, 404 is not.
    if (is_instance(error, http_error_class())) {
        int code = nb::cast<int>(error.attr("code"));
        return code >= 500 || code == 429;
    }
    // Only connect() sets this flag, to false, after a final TLS refusal; a URLError without it is
    // retryable.
    nb::object flag = nb::getattr(error, "retryable", nb::none());
    return flag.is_none() || qn::truthy(flag);
}

nb::object call_with_retry(int tries, double delay, double backoff, nb::handle func, nb::handle args,
                           nb::handle kwargs) {
    // With tries 3, delay 1 and backoff 2: call, pause 1, call, pause 2, then the last call after
    // the loop, whose error goes out unexamined. A count of 1 or less still makes that one call.
    int left = tries;
    double current = delay;
    while (left > 1) {
        try {
            PyObject *r = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()); // new reference
            if (!r) throw nb::python_error();
            return nb::steal(r);
        } catch (nb::python_error &e) {
            if (!retryable(e.value())) throw;
        }
        seams::pause(nb::float_(current));
        --left;
        current *= backoff;
    }
    PyObject *r = PyObject_Call(func.ptr(), args.ptr(), kwargs.ptr()); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object request(nb::handle client, nb::handle url_text, const char *method, nb::handle payload) {
    // Encoded once and before connecting, so each attempt sends the same bytes and a payload that
    // cannot be encoded fails without any traffic.
    nb::bytes body = encode(payload);
    Url url = split(nb::cast<std::string>(nb::str(url_text)));
    if (url.scheme != "https" && !(url.scheme == "http" && plain_http_allowed()))
        qn::raise<qn::ValueError>("the usage service is reached over https only, not " + url.scheme);
    // Three attempts with pauses of 1.0 and 1.5 between them; the third failure is raised.
    int left = 3;
    double current = 1.0;
    while (true) {
        try {
            return attempt(client, url_text, url, method, body);
        } catch (nb::python_error &e) {
            if (left <= 1 || !retryable(e.value())) throw;
        }
        seams::pause(nb::float_(current));
        --left;
        current *= 1.5;
    }
}

std::string quote_segment(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes: "a/b c" becomes "a%2Fb%20c", and a two-byte UTF-8 character becomes two
    // escapes. The unsigned type keeps both hex indexes within 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    // "." and ".." are path steps even when unescaped.
    if (out == "." || out == "..") {
        std::string escaped;
        // One escape for each dot, so ".." becomes "%2E%2E".
        for (size_t i = 0; i < out.size(); ++i) escaped += "%2E";
        return escaped;
    }
    return out;
}

bool usable_base_url(nb::handle base_url) {
    if (!base_url.is_valid() || !PyUnicode_Check(base_url.ptr())) return false;
    std::string text = nb::cast<std::string>(base_url);
    if (text.empty()) return false;
    Url url;
    // A URL that split() refuses is simply unusable here, whereas request() lets the error out.
    try {
        url = split(text);
    } catch (nb::python_error &) {
        return false;
    }
    // The same scheme rule as in request(); the two must change together, or a base accepted here
    // would fail there.
    if (url.scheme != "https" && !(url.scheme == "http" && plain_http_allowed())) return false;
    // The reserved name that never resolves (RFC 2606): the placeholder.
    return !(ends_with(url.host, ".invalid") || url.host == "invalid");
}

} // namespace quillon::tarvine::web_services::web_client
