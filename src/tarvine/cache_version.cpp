// The version record of a cache folder (info.json): a cache written by
// another runtime, interpreter or file layout is recreated.
#include "tarvine/cache_internal.hpp"

#include "qn/names.hpp"
#include "seams.hpp"

#include <string>

namespace quillon::tarvine::cache {

// ---- the version record

namespace {

// `text` as json.dumps writes a str (ASCII only, its default), appended to `out`.
void append_json_text(std::string &out, nb::handle text) {
    static const char kHex[] = "0123456789abcdef";
    auto unit = [&](Py_UCS4 c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
    };
    PyObject *s = text.ptr(); // borrowed
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out += '"';
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= ' ' && c <= '~') {
                out += static_cast<char>(c);
            } else if (c >= 0x10000) {
                c -= 0x10000;
                unit(0xd800 | (c >> 10));
                unit(0xdc00 | (c & 0x3ff));
            } else {
                unit(c);
            }
        }
    }
    out += '"';
}

} // namespace

// The layout of cache files; a cache of another layout is recreated.
// 2: symbol trees stored in two parts, the second read when used.
// 3: paths stored as their text.
// 4: a tree's first part holds only its path and hashes.
// 5: a module's syntax tree stored as one blob.
// 6: a tree's second part follows the pickle of its first.
// 7: a tree's symbols, keys and records written with its syntax tree in one blob.
constexpr int kFormat = 7;

// Written and compared on every start of every cache: the record of texts
// and numbers is made here, without the json package; a version that is
// not a plain text goes through json, as it is written and read back.
VersionRecord version_record() {
    nb::object version = seams::runtime_version();
    nb::str python_version(Py_GetVersion());
    long magic = PyImport_GetMagicNumber();
    nb::dict info;
    info["version"] = version;
    info["python_version"] = python_version;
    info["bytecode_magic"] = nb::int_(magic);
    info["format"] = nb::int_(kFormat);
    if (!PyUnicode_CheckExact(version.ptr())) {
        nb::str dumped = nb::borrow<nb::str>(json().attr(qn::name<"dumps">())(info));
        return {nb::borrow<nb::dict>(json().attr(qn::name<"loads">())(dumped)), dumped};
    }
    std::string text = "{\"version\": ";
    append_json_text(text, version);
    text += ", \"python_version\": ";
    append_json_text(text, python_version);
    text += ", \"bytecode_magic\": " + std::to_string(magic) + ", \"format\": " + std::to_string(kFormat) + "}";
    return {info, nb::str(text.c_str(), text.size())};
}

nb::str version_record_text() { return version_record().text; }

bool record_matches(nb::handle info, const nb::dict &expected) {
    if (!PyDict_Check(info.ptr())) return false;
    for (auto [key, value] : expected) {
        PyObject *have = PyDict_GetItemWithError(info.ptr(), key.ptr()); // borrowed
        if (!have) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (!nb::handle(have).equal(value)) return false;
    }
    return true;
}

bool version_record_matches(nb::handle info) { return record_matches(info, version_record().info); }

} // namespace quillon::tarvine::cache
