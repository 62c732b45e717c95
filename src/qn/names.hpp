// Interned attribute names for hot paths.
//
//   PyObject_GetAttr(obj, qn::name<"__dict__">())
//
// Each distinct text is interned once, on first use, and kept for the life of
// the process (deliberately immortal: the interpreter's own interned strings
// live as long). Interning never releases the GIL, so the function-local
// static below cannot deadlock against another thread's import.
#pragma once

#include <nanobind/nanobind.h>
#include <algorithm>
#include <cstddef>

namespace qn {

namespace nb = nanobind;

template <std::size_t N>
struct NameText {
    char text[N];
    consteval NameText(const char (&s)[N]) { std::copy_n(s, N, text); }
};

namespace detail {
inline PyObject *intern_forever(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text); // new reference, never released
    if (!s) throw nb::python_error();
    return s;
}
} // namespace detail

// The interned str object for `T`, borrowed.
template <NameText T>
inline nb::handle name() {
    static PyObject *const interned = detail::intern_forever(T.text);
    return interned;
}

} // namespace qn
