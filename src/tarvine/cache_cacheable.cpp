// Cacheable: the path and content hashes every cached object carries, and
// its pickled state.
#include "tarvine/cache_internal.hpp"

#include "qn/names.hpp"
#include "qn/record.hpp"
#include "tarvine/source_cache.hpp"
#include "tarvine/utils/hashing.hpp"

namespace quillon::tarvine::cache {

namespace {

nb::handle g_cacheable; // the Cacheable class, borrowed from the module that holds it

} // namespace

// ---- Cacheable

nb::object current_source(nb::handle path) { return source_cache::instance().lookup(path); }

void update_path_hash(nb::handle self) {
    nb::setattr(self, qn::name<"path_hash">(), utils::hashing::md5_hex(nb::str(nb::handle(self.attr(qn::name<"path">())))));
}

// The digest of a text, remembered for the last text hashed: a module's
// tree lookup and its code lookup (or code store) hash the one text its
// load read. Kept by identity, so only for exact str and bytes (immutable).
nb::object text_digest(nb::handle text) {
    static PyObject *last_text = nullptr;   // owned, kept to the end of the process
    static PyObject *last_digest = nullptr; // owned, kept to the end of the process
    if (last_text && text.ptr() == last_text) return nb::borrow(last_digest);
    nb::object digest = utils::hashing::md5_hex(text);
    if (PyUnicode_CheckExact(text.ptr()) || PyBytes_CheckExact(text.ptr())) {
        Py_XSETREF(last_text, Py_NewRef(text.ptr()));
        Py_XSETREF(last_digest, Py_NewRef(digest.ptr()));
    }
    return digest;
}

void update_content_hash(nb::handle self, nb::handle text) {
    nb::object source =
        text.is_valid() && !text.is_none() ? nb::borrow(text) : current_source(self.attr(qn::name<"path">()));
    nb::setattr(self, qn::name<"content_hash">(), text_digest(source));
}

namespace {
thread_local nb::handle t_initial_text; // borrowed from the live InitialText's caller
} // namespace

InitialText::InitialText(nb::handle text) : previous_(t_initial_text) { t_initial_text = text; }
InitialText::~InitialText() { t_initial_text = previous_; }
nb::handle InitialText::current() { return t_initial_text; }

void cacheable_post_init(nb::handle self, nb::handle text) {
    update_path_hash(self);
    update_content_hash(self, text);
}

bool outdated(nb::handle self) {
    nb::object now = utils::hashing::md5_hex(current_source(self.attr(qn::name<"path">())));
    return !now.equal(self.attr(qn::name<"content_hash">()));
}

// The state in the form of a dict record's attribute dict, whether a kernel
// holds some of the fields (a module symbol) or none: cache files written
// either way read the same.
nb::dict cacheable_getstate(nb::handle self) {
    load_tree(self);
    return qn::record::state_of(self);
}

void cacheable_setstate(nb::handle self, nb::handle state) {
    if (qn::record::detail::kernel_ptr(self.ptr())) return qn::record::replace_state(self, state);
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    PyDict_Clear(d.ptr());
    if (PyDict_Update(d.ptr(), state.ptr()) < 0) throw nb::python_error();
}

void set_cacheable_type(nb::handle type) { g_cacheable = type; }

nb::handle cacheable_type() { return g_cacheable; }

} // namespace quillon::tarvine::cache
