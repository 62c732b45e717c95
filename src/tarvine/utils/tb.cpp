/*
 * Walks a traceback chain from its outermost entry inwards to find the last one that ran in a
 * given file. Absolute paths are compared first, and the file keys are worked out only when those
 * differ.
 */
#include "tarvine/utils/tb.hpp"

#include "qn/pylib.hpp"
#include "qn/module.hpp"

namespace quillon::tarvine::utils::tb {

namespace {

// One file under any spelling: made absolute, links and ".." resolved.
nb::object file_key(nb::handle path) {
    return qn::os_path::same_file_key(path);
}

} // namespace

nb::object tb_for_file(nb::handle tb, nb::handle path) {
    nb::object found = nb::none();
    nb::object current = nb::borrow(tb);
    // With no traceback `path` is never touched, so it may be None then.
    if (!PyObject_IsTrue(current.ptr())) return found;
    nb::object Path = qn::kept_module("pathlib").attr("Path");
    nb::object wanted = path.attr("absolute")();
    // Filled at the first mismatch and reused for the rest of the chain.
    nb::object wanted_key;
    while (PyObject_IsTrue(current.ptr())) {
        nb::object file = current.attr("tb_frame").attr("f_code").attr("co_filename");
        nb::object here = Path(file).attr("absolute")();
        bool same = here.equal(wanted);
        if (!same) {
            if (!wanted_key) wanted_key = file_key(wanted);
            same = file_key(here).equal(wanted_key);
        }
        // No early exit, since a deeper match must win: for frames in a.py, b.py, a.py, a search
        // for a.py gives the third.
        if (same) found = current;
        current = current.attr("tb_next");
    }
    return found;
}

nb::object tb_lineno_of(nb::handle tb) {
    if (PyObject_IsTrue(tb.ptr())) return tb.attr("tb_lineno");
    return nb::int_(-1);
}

} // namespace quillon::tarvine::utils::tb
