#include "qn/process.hpp"

#include "qn/exceptions.hpp"
#include "qn/names.hpp"
#include "seams.hpp"

namespace qn {

bool flush_std_streams() {
    bool ok = true;
    for (nb::handle name : {name<"stdout">(), name<"stderr">(), name<"__stdout__">(), name<"__stderr__">()}) {
        PyObject *stream = PySys_GetObject(PyUnicode_AsUTF8(name.ptr())); // borrowed
        if (!stream || stream == Py_None) continue;
        PyObject *r = PyObject_CallMethodNoArgs(stream, qn::name<"flush">().ptr()); // new reference
        if (r) {
            Py_DECREF(r);
            continue;
        }
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        ok = false;
    }
    return ok;
}

int exit_status_of(nb::handle code) {
    if (!code.is_valid() || code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        return overflow ? 1 : static_cast<int>(v);
    }
    PyObject *err = PySys_GetObject("stderr"); // borrowed
    if (err && err != Py_None) {
        try {
            nb::handle(err).attr("write")(nb::str("{}\n").format(nb::str(code)));
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    return 1;
}

void exit_process(int status) {
    flush_std_streams();
    quillon::seams::os_exit(status);
}

} // namespace qn
