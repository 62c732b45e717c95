// The console and user-debug formatters: the line of a record, with its
// data, exception and stack after it.
#include "tarvine/log_manager_shared.hpp"

#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/values.hpp"
#include "seams.hpp"

#include <cstdio>

namespace quillon::tarvine::log_manager {

namespace {

nb::object elapsed_text(nb::handle self) {
    double start = PyFloat_AsDouble(nb::object(self.attr(qn::name<"start_time">())).ptr());
    double t = PyFloat_AsDouble(seams::time_now().ptr());
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid number, so the pending error
    // is tested and not the value.
    if (PyErr_Occurred()) throw nb::python_error();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.4f", t - start);
    return nb::steal(PyUnicode_FromStringAndSize(buf, n));
}

// An exact str comes back as the same object. Anything else, a str subclass included, goes through
// str(), so its own __str__ is honoured and the result can be passed to a %U format, which takes
// nothing but str objects.
nb::object text_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    nb::object s = nb::steal(PyObject_Str(value.ptr())); // new reference
    if (!s) throw nb::python_error();
    return s;
}

// formatter_format stores message on the record first, so the fallback to getMessage serves a
// formatMessage called directly on a record that was never formatted. An error other than
// AttributeError is passed on.
nb::object base_message(nb::handle record) {
    PyObject *message = PyObject_GetAttr(record.ptr(), qn::name<"message">().ptr()); // new reference
    if (!message) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return text_of(record.attr(qn::name<"getMessage">())());
    }
    return text_of(nb::steal(message));
}

// Missing, None or empty data leaves the line as it is. Otherwise the pretty-printed value starts
// on a new line: "hello" with {'a': 1} gives "hello\n{'a': 1}".
nb::object with_data(nb::object line, nb::handle record) {
    nb::object data = nb::getattr(record, qn::name<"data">(), nb::none());
    if (!qn::truthy(data)) return line;
    nb::object pretty = text_of(qn::import("pprint").attr("pformat")(data));
    nb::object out = nb::steal(PyUnicode_FromFormat("%U\n%U", line.ptr(), pretty.ptr())); // new reference
    if (!out) throw nb::python_error();
    return out;
}

// The formatter's line: its own formatMessage when a subclass replaced it.
nb::object format_line(nb::handle self, nb::handle record, bool console) {
    // The method found on the formatter's type is compared by identity with our own function. A
    // match allows the direct C++ call, and any other function is called through Python.
    PyObject *ours = console ? g_console_line : g_user_debug_line;
    nb::object current = nb::getattr(self.type(), qn::name<"formatMessage">());
    if (!current.is(nb::handle(ours))) return self.attr(qn::name<"formatMessage">())(record);
    return console ? handlers::console_format_message(self, record) : handlers::user_debug_format_message(self, record);
}

} // namespace

nb::object formatter_format(nb::handle self, nb::handle record, bool console) {
    nb::object fmt = nb::getattr(self, qn::name<"_fmt">(), nb::none());
    if (PyUnicode_Check(fmt.ptr())) {
        // PyUnicode_Find gives -1 for no match and -2 for an error. This function never sets
        // asctime on the record, so a format that mentions it is left to the standard
        // Formatter.format.
        Py_ssize_t at = PyUnicode_Find(fmt.ptr(), qn::name<"asctime">().ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw nb::python_error();
        if (at >= 0) return g_classes.logging.attr(qn::name<"Formatter">()).attr(qn::name<"format">())(self, record);
    }
    nb::object args = record.attr(qn::name<"args">());
    // With no arguments getMessage is just str(msg), so the call is skipped for a plain LogRecord.
    // A record subclass may have its own getMessage and is always asked.
    if (exact(record, g_classes.record_type) && PyTuple_CheckExact(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 0)
        record.attr(qn::name<"message">()) = text_of(record.attr(qn::name<"msg">()));
    else
        record.attr(qn::name<"message">()) = record.attr(qn::name<"getMessage">())();
    nb::object text = format_line(self, record, console);
    // Puts one newline between the parts unless the text already ends in one: "a" and "a\n"
    // followed by "b" both give "a\nb".
    auto append = [&](nb::handle more) {
        nb::str t = nb::borrow<nb::str>(nb::str(text));
        Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        if (!n || PyUnicode_READ_CHAR(t.ptr(), n - 1) != '\n') text = t + nb::str("\n");
        text = nb::str(text) + nb::str(more);
    };
    nb::object exc_info = nb::getattr(record, qn::name<"exc_info">(), nb::none());
    // The formatted traceback is kept on the record as exc_text, so the next formatter to see this
    // record reuses it.
    if (qn::truthy(exc_info) && !qn::truthy(nb::getattr(record, qn::name<"exc_text">(), nb::none())))
        record.attr(qn::name<"exc_text">()) = self.attr(qn::name<"formatException">())(exc_info);
    nb::object exc_text = nb::getattr(record, qn::name<"exc_text">(), nb::none());
    if (qn::truthy(exc_text)) append(exc_text);
    nb::object stack = nb::getattr(record, qn::name<"stack_info">(), nb::none());
    if (qn::truthy(stack)) append(self.attr(qn::name<"formatStack">())(stack));
    return text;
}

namespace handlers {

// Level INFO, name app, tags a and b, and message hello give "[INFO][app][a|b]:(1.2500)hello". A
// record without a tags attribute has no third bracket, while an empty tags list still prints
// "[]".
nb::object console_format_message(nb::handle self, nb::handle record) {
    nb::object level_name = text_of(record.attr(qn::name<"levelname">()));
    nb::object name = text_of(record.attr(qn::name<"name">()));
    nb::object tag_part;
    PyObject *tags = PyObject_GetAttr(record.ptr(), qn::name<"tags">().ptr()); // new reference
    if (tags) {
        nb::object t = nb::steal(tags);
        nb::object joined = nb::steal(PyUnicode_Join(qn::name<"|">().ptr(), t.ptr())); // new reference
        if (!joined) throw nb::python_error();
        tag_part = nb::steal(PyUnicode_FromFormat("[%U]", joined.ptr()));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        tag_part = nb::str("");
    }
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    nb::object line = nb::steal(PyUnicode_FromFormat("[%U][%U]%U:(%U)%U", level_name.ptr(), name.ptr(),
                                                     tag_part.ptr(), elapsed.ptr(), message.ptr()));
    if (!line) throw nb::python_error();
    return with_data(std::move(line), record);
}

// Gives "(1.2500) hello", with no level, name or tags; data still follows on its own lines.
nb::object user_debug_format_message(nb::handle self, nb::handle record) {
    nb::object elapsed = elapsed_text(self);
    nb::object message = base_message(record);
    nb::object line = nb::steal(PyUnicode_FromFormat("(%U) %U", elapsed.ptr(), message.ptr())); // new reference
    if (!line) throw nb::python_error();
    return with_data(std::move(line), record);
}

nb::object console_format(nb::handle self, nb::handle record) { return formatter_format(self, record, true); }
nb::object user_debug_format(nb::handle self, nb::handle record) { return formatter_format(self, record, false); }

} // namespace handlers

} // namespace quillon::tarvine::log_manager
