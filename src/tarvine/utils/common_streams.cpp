// The scoped swaps of sys.stderr, warnings.warn and library attributes, and
// the standard-error proxy.
//
// Swaps of one attribute form a chain: each open block remembers the object
// it replaced. Blocks that overlap on different threads without nesting can
// end in any order: a block that ends below the top hands what it saved to
// the block above it, and only the top block writes the attribute back. The
// stream and `warn` are put back only while they are still the block's own
// object, so an assignment made inside the block by someone else stands.
#include "tarvine/utils/common.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "qn/scope.hpp"

#include <cstdint>
#include <vector>
#include "seams.hpp"

namespace quillon::tarvine::utils::common {

namespace {

struct SwapEntry {
    uint64_t token;
    nb::object saved;
    nb::object installed;
};

struct SwapChain {
    nb::object owner;
    nb::object attr;
    std::vector<SwapEntry> entries;
};

// Only chains with open blocks exist; an empty chain is dropped at once, so
// nothing keeps a swapped object alive after its block.
std::vector<SwapChain *> g_chains;
uint64_t g_next_token = 1;

SwapChain *find_chain(nb::handle owner, nb::handle attr) {
    for (SwapChain *c : g_chains)
        if (c->owner.ptr() == owner.ptr() && c->attr.equal(attr)) return c;
    return nullptr;
}

void drop_if_empty(SwapChain *c) {
    if (!c->entries.empty()) return;
    for (size_t i = 0; i < g_chains.size(); ++i)
        if (g_chains[i] == c) g_chains.erase(g_chains.begin() + i);
    delete c;
}

// What the open block `token` replaced, or None once it has ended.
nb::object saved_of(nb::handle owner, nb::handle attr, uint64_t token) {
    SwapChain *c = find_chain(owner, attr);
    if (c)
        for (auto &e : c->entries)
            if (e.token == token) return e.saved;
    return nb::none();
}

nb::object current_thread_ident() { return nb::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident())); }

// sys.__stderr__ as it is now (borrowed from the sys module, no import).
nb::object stderr_now() {
    PyObject *err = PySys_GetObject("__stderr__");
    return err ? nb::borrow(err) : nb::none();
}

nb::handle g_proxy_class; // kept for the life of the process

// One scoped replacement: `owner.attr` is `replacement` for the block.
struct Swap {
    nb::object owner;
    nb::object attr;
    nb::object replacement;
    bool only_if_ours = true;
    bool initial_stderr = false; // replacement is sys.__stderr__ as found on entry
    uint64_t token = g_next_token++;
    bool open = false;

    void enter() {
        if (open) qn::raise<qn::RuntimeError>("this context manager is already in use");
        if (initial_stderr) replacement = stderr_now();
        nb::object saved = nb::getattr(owner, attr);
        SwapChain *c = find_chain(owner, attr);
        if (!c) {
            c = new SwapChain{owner, attr, {}};
            g_chains.push_back(c);
        }
        c->entries.push_back({token, saved, replacement});
        open = true;
        auto undo = qn::on_failure([&] { close(false); });
        nb::setattr(owner, attr, replacement);
    }

    void close(bool restore) {
        open = false;
        SwapChain *c = find_chain(owner, attr);
        if (!c) return;
        for (size_t i = 0; i < c->entries.size(); ++i) {
            if (c->entries[i].token != token) continue;
            SwapEntry mine = std::move(c->entries[i]);
            bool top = i + 1 == c->entries.size();
            if (!top) c->entries[i + 1].saved = mine.saved;
            c->entries.erase(c->entries.begin() + i);
            drop_if_empty(c);
            if (!top || !restore) return;
            if (only_if_ours) {
                nb::object now = nb::getattr(owner, attr, nb::none());
                if (now.ptr() != mine.installed.ptr()) return;
            }
            nb::setattr(owner, attr, mine.saved);
            return;
        }
    }

    bool exit() {
        if (open) close(true);
        return false;
    }
};

// The sink of redirect_stderr(use_proxy=False): drops the text of the thread
// that opened the block; other threads' text goes where it went before.
struct DiscardSink {
    nb::object thread;
    uint64_t token;

    nb::object target() const {
        if (current_thread_ident().equal(thread)) return nb::none();
        return saved_of(qn::import("sys"), nb::str("stderr"), token);
    }
    nb::object write(nb::handle text) {
        nb::object t = target();
        if (!t.is_none()) qn::io::write(t, text);
        return nb::none();
    }
    void flush() {
        nb::object t = target();
        if (!t.is_none()) qn::io::flush(t);
    }
    // Anything else a stream offers (encoding, fileno, ...) is the replaced
    // stream's, so other threads' code keeps working during the block.
    nb::object getattr(nb::handle name) const {
        nb::object saved = saved_of(qn::import("sys"), nb::str("stderr"), token);
        if (saved.is_none()) {
            qn::raise<qn::AttributeError>("{}", name);
        }
        return nb::getattr(saved, name);
    }
};

nb::object make_swap(nb::handle owner, const char *attr, nb::object replacement, bool only_if_ours = true) {
    Swap swap;
    swap.owner = nb::borrow(owner);
    swap.attr = nb::str(attr);
    swap.replacement = std::move(replacement);
    swap.only_if_ours = only_if_ours;
    return nb::cast(std::move(swap));
}

nb::object make_stderr_swap(bool use_proxy) {
    if (!g_proxy_class) quillon::seams::own_module(modules::tarvine_utils_common); // called from C++ before its import
    if (use_proxy) return make_swap(qn::import("sys"), "stderr", g_proxy_class());
    uint64_t token = g_next_token;
    nb::object sink = nb::cast(DiscardSink{current_thread_ident(), token});
    nb::object swap = make_swap(qn::import("sys"), "stderr", sink);
    if (nb::cast<Swap &>(swap).token != token) qn::raise<qn::RuntimeError>("swap token mismatch");
    return swap;
}

// The no-op `warnings.warn` of suppress_warnings: silent for the thread that
// opened the block, the saved function for every other thread.
nb::object make_warn_swap() {
    uint64_t token = g_next_token;
    nb::object thread = current_thread_ident();
    nb::object warn = nb::cpp_function(
        [thread, token](nb::args args, nb::kwargs kwargs) -> nb::object {
            if (current_thread_ident().equal(thread)) return nb::none();
            nb::object saved = saved_of(qn::import("warnings"), nb::str("warn"), token);
            if (saved.is_none()) return nb::none();
            return saved(*args, **kwargs);
        },
        nb::name("warn"));
    nb::object swap = make_swap(qn::import("warnings"), "warn", warn);
    if (nb::cast<Swap &>(swap).token != token) qn::raise<qn::RuntimeError>("swap token mismatch");
    return swap;
}

// Runs once per write while stderr is redirected: kept to one method call.
PyObject *g_sys_dict = nullptr; // sys.__dict__, borrowed: sys lives as long as the interpreter

nb::object delegate_write(nb::handle text) {
    PyObject *err = PyDict_GetItemWithError(g_sys_dict, qn::name<"__stderr__">().ptr()); // borrowed
    if (!err && PyErr_Occurred()) throw nb::python_error();
    if (!err || err == Py_None) return nb::int_(0); // no stream: the text is dropped
    PyObject *n = PyObject_CallMethodOneArg(err, qn::name<"write">().ptr(), text.ptr()); // new reference
    if (!n) throw nb::python_error();
    return nb::steal(n);
}

nb::object build_proxy_class(nb::handle into) {
    nb::object textio = qn::import("typing").attr("TextIO");
    namespace rec = qn::record;
    return rec::build(into, modules::tarvine_utils_common, {rec::plain("StderrProxy", {rec::Base(textio)}, {
        rec::method("__init__", [](nb::handle) {}),
        rec::property("mode", [](nb::handle) { return nb::str(""); }),
        rec::property("name", [](nb::handle) { return nb::str("std"); }),
        rec::method("close", [](nb::handle) {}),
        rec::property("closed", [](nb::handle) { return false; }),
        // The real descriptor of standard error, never 0 (that is stdin).
        rec::method("fileno", [](nb::handle) -> nb::object {
            nb::object err = stderr_now();
            if (err.is_none()) return nb::int_(2);
            return err.attr("fileno")();
        }),
        rec::method("flush", [](nb::handle) {
            nb::object err = stderr_now();
            if (!err.is_none()) qn::io::flush(err);
        }),
        rec::method("isatty", [](nb::handle) -> bool {
            nb::object err = stderr_now();
            return !err.is_none() && qn::io::isatty(err);
        }),
        rec::method("read", [](nb::handle, nb::handle) { return nb::str(""); }, nb::arg("n").none() = -1),
        rec::method("readable", [](nb::handle) { return false; }),
        rec::method("readline", [](nb::handle, nb::handle) { return nb::str(""); }, nb::arg("limit").none() = -1),
        rec::method("readlines", [](nb::handle, nb::handle) { return nb::list(); }, nb::arg("hint").none() = -1),
        rec::method("seek", [](nb::handle, nb::handle, nb::handle) { return 0; }, nb::arg("offset").none(),
                 nb::arg("whence").none() = 0),
        rec::method("seekable", [](nb::handle) { return false; }),
        rec::method("tell", [](nb::handle) { return 0; }),
        rec::method("truncate", [](nb::handle, nb::handle) { return 0; }, nb::arg("size").none() = nb::none()),
        rec::method("writable", [](nb::handle) { return true; }),
        rec::method("writelines", [](nb::handle, nb::handle lines) {
            for (nb::handle line : lines) delegate_write(line);
        }),
        rec::method("__enter__", [](nb::handle) {}),
        rec::method("__exit__", [](nb::handle, nb::args, nb::kwargs) {}),
        // Nothing can be read back from standard error.
        rec::method("__iter__", [](nb::handle) { return nb::iter(nb::tuple()); }),
        rec::method("__next__", [](nb::handle) -> nb::object {
            qn::raise_object(PyExc_StopIteration);
        }),
        rec::method("write", [](nb::handle, nb::handle text) { return delegate_write(text); },
                 nb::arg("out_text").none()),
        rec::property("buffer", [](nb::handle) -> nb::object { return stderr_now().attr("buffer"); }),
        rec::property("encoding", [](nb::handle) -> nb::object { return stderr_now().attr("encoding"); }),
        rec::property("line_buffering", [](nb::handle) {
            return PyObject_IsTrue(stderr_now().attr("line_buffering").ptr()) == 1;
        }),
        rec::property("errors", [](nb::handle) { return nb::none(); }),
        rec::property("newlines", [](nb::handle) -> nb::object { return stderr_now().attr("newlines"); }),
    })}).at("StderrProxy");
}

} // namespace

nb::object redirect_stderr(bool use_proxy) { return make_stderr_swap(use_proxy); }
nb::object suppress_warnings() { return make_warn_swap(); }

void bind_streams(nb::module_ &m) {
    nb::class_<Swap>(m, "_ScopedSwap")
        .def("__enter__", [](Swap &s) { s.enter(); })
        .def("__exit__", [](Swap &s, nb::args) { return s.exit(); });
    nb::class_<DiscardSink>(m, "_DiscardSink")
        .def("write", &DiscardSink::write, nb::arg("text").none())
        .def("flush", &DiscardSink::flush)
        .def("__getattr__", &DiscardSink::getattr, nb::arg("name"));

    g_sys_dict = PyModule_GetDict(qn::import("sys").ptr());
    g_proxy_class = build_proxy_class(m).release();

    m.def("redirect_stderr", [](nb::handle use_proxy, nb::handle proxy) {
        nb::handle flag = use_proxy.is_none() ? proxy : use_proxy;
        return make_stderr_swap(flag.is_none() || PyObject_IsTrue(flag.ptr()) == 1);
    }, nb::arg("use_proxy").none() = nb::none(), nb::kw_only(), nb::arg("proxy").none() = nb::none());
    m.def("real_stderr", [] {
        nb::object swap = make_swap(qn::import("sys"), "stderr", nb::none());
        nb::cast<Swap &>(swap).initial_stderr = true;
        return swap;
    });
    m.def("suppress_warnings", [] { return make_warn_swap(); });
    m.def("temp_attr", [](nb::handle obj, nb::str attr_name, nb::handle target) {
        return make_swap(obj, attr_name.c_str(), nb::borrow(target), false);
    }, nb::arg("obj").none(), nb::arg("attr_name").none(), nb::arg("target").none());
}

} // namespace quillon::tarvine::utils::common
