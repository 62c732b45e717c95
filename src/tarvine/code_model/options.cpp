/*
 * Finds option comments in source lines and works out which options are in force on the nodes of a
 * syntax tree. Group marker comments are first rewritten into calls, so that they survive parsing
 * and can be met in the tree. Two walks share the comment and list parsing: `Collector`, with its
 * explicit stack, and the visitor functions near the end, which call through Python attributes;
 * `collector_launch` picks one. Options are stored as sets under a node's type, line and column,
 * and errors are gathered in a list. Lines must be cut as the parser cuts them, or the line
 * numbers do not meet.
 */
#include "tarvine/code_model/options.hpp"
#include "tarvine/code_model/syntax_nodes.hpp"

#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/names.hpp"
#include "qn/scope.hpp"
#include "module_names.hpp"
#include "seams.hpp"

#include <algorithm>

namespace quillon::tarvine::code_model::options {

namespace {

// `find_option_comment` steps over this text by its length, written there as 8, so the two must
// change together.
constexpr const char *kProduct = "quillon:";

namespace sn = syntax_nodes;

PyObject *start_name() { return qn::name<"__vd_option_group_start__">().ptr(); }
PyObject *end_name() { return qn::name<"__vd_option_group_end__">().ptr(); }

nb::object node_attr(nb::handle node, PyObject *name) { return sn::attr(node, name); }

// An integer position, or nothing when missing or not an int.
std::optional<long> node_int(nb::handle node, PyObject *name) {
    nb::object v = node_attr(node, name);
    if (!v.is_valid() || !PyLong_Check(v.ptr())) return std::nullopt;
    long r = PyLong_AsLong(v.ptr());
    // -1 is also a valid value, so only a pending exception marks a failure. A number too large
    // for `long` counts as missing, and the error has to be cleared or it would surface in a
    // later, unrelated call.
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return r;
}

// Hands `f` the characters as units of 1, 2 or 4 bytes, so that a scan can index code points
// directly whatever the storage. `f` is compiled for each width and must return the same type for
// all three; the pointer it gets is good only while `s` lives.
template <typename F>
decltype(auto) with_data(PyObject *s, F &&f) {
    const void *data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1 *>(data));
    case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2 *>(data));
    default: return f(static_cast<const Py_UCS4 *>(data));
    }
}

PyObject *require_str(nb::handle v, const char *what) {
    if (!PyUnicode_Check(v.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(v.ptr())->tp_name);
        throw nb::python_error();
    }
    return v.ptr();
}

// Tells whether `lit` stands at index `at`. `n` is an end index, not a length counted from `at`,
// so a caller can stop at the end of a line as well as of the text. A text that ends inside `lit`
// does not match, and an empty `lit` matches everywhere.
template <typename C>
bool has_ascii(const C *d, Py_ssize_t at, Py_ssize_t n, const char *lit) {
    for (Py_ssize_t k = 0; lit[k]; ++k)
        if (at + k >= n || d[at + k] != static_cast<unsigned char>(lit[k])) return false;
    return true;
}

nb::object substring(PyObject *s, Py_ssize_t b, Py_ssize_t e) {
    PyObject *r = PyUnicode_Substring(s, b, e); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool contains(PyObject *text, nb::handle needle) {
    Py_ssize_t at = PyUnicode_Find(text, needle.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    return at >= 0;
}

nb::object new_set() {
    PyObject *s = PySet_New(nullptr); // new reference
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

void set_add(nb::handle s, nb::handle v) {
    if (PySet_Add(s.ptr(), v.ptr()) < 0) throw nb::python_error();
}

} // namespace

// These strings are both what `match_kind` looks for in a comment and the names shown in unclosed
// group errors. A new kind needs its case here: the empty string at the end would match every
// item.
const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::NoReload: return "no_reload";
    case Kind::BeforeReload: return "before_reload";
    case Kind::AfterReload: return "after_reload";
    }
    return "";
}

Classes &classes() {
    static Classes c; // plain pointers only, filled at init
    return c;
}

Classes &loaded_classes() {
    Classes &c = classes();
    if (!c.node_options) seams::own_module(modules::tarvine_code_model_options);
    return c;
}

// ---- lines --------------------------------------------------------------

std::vector<std::pair<Py_ssize_t, Py_ssize_t>> line_spans(PyObject *text) {
    // The ranges are half-open and include the line break: "a\r\nb" gives (0, 3) and (3, 4). Only
    // \n, \r and \r\n end a line, unlike in Python's `str.splitlines`, which also cuts at form
    // feeds and other characters.
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> spans;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    with_data(text, [&](auto *d) {
        Py_ssize_t begin = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto c = d[i];
            if (c == '\n' || c == '\r') {
                if (c == '\r' && i + 1 < n && d[i + 1] == '\n') ++i;
                spans.emplace_back(begin, i + 1);
                begin = i + 1;
            }
        }
        // The last line may lack a break. A text that ends with one gets no extra empty line, and
        // an empty text has no lines at all.
        if (begin < n) spans.emplace_back(begin, n);
        return 0;
    });
    return spans;
}

nb::list split_source_lines(nb::handle text) {
    PyObject *s = require_str(text, "text");
    nb::list out;
    for (auto [b, e] : line_spans(s)) out.append(substring(s, b, e));
    return out;
}

// Gives back the same list object when every line but the last ends in \n or \r. Otherwise the
// lines were cut where `line_spans` sees no break, so they are joined and cut again: ["a\f",
// "b\n"] becomes the single line "a\fb\n".
nb::list parser_lines(nb::handle lines) {
    if (!PyList_Check(lines.ptr())) qn::raise<qn::TypeError>("lines must be a list of str");
    nb::list list = nb::borrow<nb::list>(lines);
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    bool whole = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *line = require_str(PyList_GET_ITEM(list.ptr(), i), "each line"); // borrowed
        if (i == n - 1) break;
        Py_ssize_t len = PyUnicode_GET_LENGTH(line);
        Py_UCS4 last = len ? PyUnicode_READ_CHAR(line, len - 1) : 0;
        if (last != '\n' && last != '\r') whole = false;
    }
    if (whole) return list;
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("").ptr(), list.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    return split_source_lines(joined);
}

// ---- one comment ----------------------------------------------------------

std::optional<std::pair<Py_ssize_t, Py_ssize_t>> find_option_comment(PyObject *line, bool at_start) {
    // With `at_start` the first character after leading whitespace decides, so code before the
    // comment rules the line out. Without it each `#` is tried in turn, so an option comment may
    // follow another comment on the same line.
    Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    return with_data(line, [&](auto *d) -> std::optional<std::pair<Py_ssize_t, Py_ssize_t>> {
        Py_ssize_t i = 0;
        if (at_start)
            while (i < n && Py_UNICODE_ISSPACE(d[i])) ++i;
        for (; i < n; ++i) {
            if (d[i] != '#') {
                if (at_start) return std::nullopt;
                continue;
            }
            Py_ssize_t j = i + 1;
            while (j < n && Py_UNICODE_ISSPACE(d[j])) ++j;
            if (has_ascii(d, j, n, kProduct)) {
                // In "x = 1  # quillon: no_reload" the `#` is at 7 and "quillon:" at 9, so the
                // list starts at 17, its leading space included. The range stops before \n; a \r
                // left at its end goes with the whitespace that `parse_list` trims.
                Py_ssize_t b = j + 8, e = b;
                while (e < n && d[e] != '\n') ++e;
                return std::make_pair(b, e);
            }
            if (at_start) return std::nullopt;
        }
        return std::nullopt;
    });
}

// A matching prefix is enough: "no_reload (slow)" is NoReload, and callers keep the whole item as
// the option's text. Leading whitespace is not skipped, so items must come trimmed.
std::optional<Kind> match_kind(PyObject *item) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(item);
    return with_data(item, [&](auto *d) -> std::optional<Kind> {
        for (Kind k : kEntries)
            if (has_ascii(d, 0, n, kind_name(k))) return k;
        return std::nullopt;
    });
}

// Cuts [begin, end) at commas and trims the pieces. The first unknown piece goes into `bad` and
// ends the parse, while the items before it stay in `items`, so callers must look at `bad` first.
ParsedList parse_list(PyObject *text, Py_ssize_t begin, Py_ssize_t end) {
    ParsedList out;
    with_data(text, [&](auto *d) {
        Py_ssize_t piece = begin;
        while (true) {
            Py_ssize_t comma = piece;
            while (comma < end && d[comma] != ',') ++comma;
            Py_ssize_t b = piece, e = comma;
            while (b < e && Py_UNICODE_ISSPACE(d[b])) ++b;
            while (e > b && Py_UNICODE_ISSPACE(d[e - 1])) --e;
            // An empty piece is an unknown item too, so an empty list or a trailing comma sets
            // `bad` to an empty string.
            nb::object item = substring(text, b, e);
            std::optional<Kind> kind = match_kind(item.ptr());
            if (!kind) {
                out.bad = std::move(item);
                return 0;
            }
            // A kind counts once and its first text is kept: "no_reload x, no_reload y" gives the
            // one item "no_reload x".
            bool seen = std::any_of(out.items.begin(), out.items.end(),
                                    [&](auto &it) { return it.first == *kind; });
            if (!seen) out.items.emplace_back(*kind, std::move(item));
            if (comma >= end) return 0;
            piece = comma + 1;
        }
    });
    return out;
}

// Looks at the line itself and then at the one above, which counts only when nothing but
// whitespace precedes its comment; a comment after code therefore does not reach the next line. A
// comment on the line itself wins even if its list is bad. `line` records where the comment stood,
// and callers test it to learn whether there was one.
LineComment read_line_comment(nb::handle lines, long start_line) {
    if (start_line < 1) qn::raise<qn::ValueError>("line numbers start at 1");
    if (!PyList_Check(lines.ptr())) qn::raise<qn::TypeError>("lines must be a list of str");
    Py_ssize_t count = PyList_GET_SIZE(lines.ptr());
    if (start_line > count) qn::raise<qn::IndexError>("list index out of range");
    PyObject *own = require_str(PyList_GET_ITEM(lines.ptr(), start_line - 1), "each line"); // borrowed
    LineComment out;
    if (auto hit = find_option_comment(own, false)) {
        out.line = start_line;
        out.list = parse_list(own, hit->first, hit->second);
        return out;
    }
    if (start_line >= 2) {
        PyObject *above = require_str(PyList_GET_ITEM(lines.ptr(), start_line - 2), "each line"); // borrowed
        if (auto hit = find_option_comment(above, true)) {
            out.line = start_line - 1;
            out.list = parse_list(above, hit->first, hit->second);
        }
    }
    return out;
}

// `kinds` is indexed by the enum's value, so it must be filled in the order of `Kind`.
nb::object make_option(Kind kind, long line, nb::handle text) {
    return nb::handle(classes().kinds[static_cast<int>(kind)])(line, text);
}

nb::object make_unknown_error(long line, nb::handle name) {
    return nb::handle(classes().unknown_error)(line, name);
}

// The raising form: one unknown item voids the whole line, even if the kinds before it were valid.
// `Collector::own_options` reads the same comment but records the error and goes on.
nb::object parse_line(nb::handle lines, long start_line) {
    LineComment c = read_line_comment(lines, start_line);
    nb::object result = new_set();
    if (!c.line) return result;
    if (c.list.bad.is_valid()) qn::raise_object(make_unknown_error(c.line, c.list.bad));
    for (auto &[kind, text] : c.list.items) set_add(result, make_option(kind, c.line, text));
    return result;
}

nb::object parse_option(nb::handle val, long line) {
    std::optional<Kind> kind = match_kind(require_str(val, "option text"));
    if (!kind) qn::raise_object(make_unknown_error(line, val));
    return make_option(*kind, line, val);
}

// ---- group markers ------------------------------------------------------------

nb::object rewrite_group_markers(nb::handle data) {
    PyObject *text = require_str(data, "data");
    // The end marker is a prefix of no other text than itself and the begin
    // marker shares "# quillon " with it: one search tells if any is present.
    if (!contains(text, qn::name<"# quillon ">())) return nb::borrow(data);
    nb::list pieces;
    bool changed = false;
    const Py_ssize_t begin_len = static_cast<Py_ssize_t>(std::char_traits<char>::length(kGroupBeginComment));
    for (auto [b, e] : line_spans(text)) {
        bool begin = false, end = false;
        with_data(text, [&](auto *d) {
            begin = has_ascii(d, b, e, kGroupBeginComment);
            end = !begin && has_ascii(d, b, e, kGroupEndComment);
            return 0;
        });
        if (begin) {
            // The list: the text after the colon, trailing whitespace removed.
            Py_ssize_t lb = b + begin_len, le = e;
            with_data(text, [&](auto *d) {
                while (le > lb && Py_UNICODE_ISSPACE(d[le - 1])) --le;
                return 0;
            });
            nb::object list = substring(text, lb, le);
            // `repr` quotes and escapes the text, so that a quote or backslash in the list cannot
            // end the generated literal early. A leading space survives here and is trimmed later
            // by `parse_list`.
            nb::object literal = nb::steal(PyObject_Repr(list.ptr()));
            if (!literal.is_valid()) throw nb::python_error();
            // A marker line is replaced by exactly one line, so the lines after it keep their
            // numbers, and errors and comments still point at the right place in the user's
            // source.
            pieces.append(nb::str("{}({})\n").format(nb::str(kGroupStartName), literal));
            changed = true;
        } else if (end) {
            pieces.append(nb::str("{}()\n").format(nb::str(kGroupEndName)));
            changed = true;
        } else {
            pieces.append(substring(text, b, e));
        }
    }
    if (!changed) return nb::borrow(data);
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), pieces.ptr()); // new reference
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

// ---- the collector ----------------------------------------------------------

nb::object option_key(nb::handle node) {
    // A node is known by type, line and column rather than by identity, so the same source parsed
    // again leads to the same entry. A node without a position has no key. `Collector::enter`
    // builds this tuple itself, and the two must stay alike for lookups to work.
    nb::object col = node_attr(node, qn::name<"col_offset">().ptr());
    if (!col.is_valid()) return nb::none();
    nb::object line = node_attr(node, qn::name<"lineno">().ptr());
    if (!line.is_valid()) return nb::none();
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), line, col);
}

// The first options for a key are copied into a new set, so a later change to `options` does not
// reach the store. Further ones are added to the set already there.
void store_update(nb::handle by_node, nb::handle node, nb::handle options) {
    nb::object key = option_key(node);
    if (key.is_none()) return;
    PyObject *present = PyDict_GetItemWithError(by_node.ptr(), key.ptr()); // borrowed
    if (!present) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object fresh = new_set();
        for (nb::handle o : options) set_add(fresh, o);
        if (PyDict_SetItem(by_node.ptr(), key.ptr(), fresh.ptr()) < 0) throw nb::python_error();
        return;
    }
    nb::object keep = nb::borrow(present);
    for (nb::handle o : options) set_add(keep, o);
}

// A hit returns the stored set itself, not a copy; a miss returns a new empty set that is not
// stored.
nb::object store_lookup(nb::handle by_node, nb::handle node) {
    nb::object key = option_key(node);
    if (!key.is_none()) {
        PyObject *present = PyDict_GetItemWithError(by_node.ptr(), key.ptr()); // borrowed
        if (present) return nb::borrow(present);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return new_set();
}

// Returns 1 for a group start call, -1 for an end call and 0 for anything else. The identity tests
// are a shortcut for interned names; the comparison settles equal strings that are different
// objects.
int group_call_kind(nb::handle expr) {
    sn::Types &n = sn::types();
    nb::object call = node_attr(expr, qn::name<"value">().ptr());
    if (!call.is_valid() || !PyObject_TypeCheck(call.ptr(), n.call)) return 0;
    nb::object func = node_attr(call, qn::name<"func">().ptr());
    if (!func.is_valid() || !PyObject_TypeCheck(func.ptr(), n.name))
        return 0;
    nb::object id = node_attr(func, qn::name<"id">().ptr());
    if (!id.is_valid() || !PyUnicode_Check(id.ptr())) return 0;
    if (id.ptr() == start_name() || PyUnicode_Compare(id.ptr(), start_name()) == 0) return 1;
    if (id.ptr() == end_name() || PyUnicode_Compare(id.ptr(), end_name()) == 0) return -1;
    return 0;
}

// Call this only after `group_call_kind` returned 1, which has shown that `value` is a call. The
// errors raised here are not option errors, so both walks let them through and stop.
nb::object group_text(nb::handle expr) {
    sn::Types &n = sn::types();
    nb::object call = node_attr(expr, qn::name<"value">().ptr());
    nb::object args = node_attr(call, qn::name<"args">().ptr());
    if (!args.is_valid() || !PyList_Check(args.ptr()) || PyList_GET_SIZE(args.ptr()) == 0)
        qn::raise<qn::TypeError>("option group start needs one text argument");
    nb::handle first = PyList_GET_ITEM(args.ptr(), 0); // borrowed
    if (!PyObject_TypeCheck(first.ptr(), n.constant))
        qn::raise<qn::RuntimeError>("Unknown arg type");
    nb::object value = node_attr(first, qn::name<"value">().ptr());
    if (!value.is_valid() || !PyUnicode_Check(value.ptr()))
        qn::raise<qn::TypeError>("option group start needs one text argument");
    return value;
}

nb::object parse_group(nb::handle text, long line) {
    PyObject *s = text.ptr();
    ParsedList list = parse_list(s, 0, PyUnicode_GET_LENGTH(s));
    if (list.bad.is_valid()) qn::raise_object(make_unknown_error(line, list.bad));
    nb::object result = new_set();
    for (auto &[kind, item] : list.items) set_add(result, make_option(kind, line, item));
    return result;
}

// Gives one error per kind and group, on the line its option carries, which is that of the group's
// start call. An empty group, such as one voided by an unknown item, yields none.
void report_unclosed(nb::handle groups, nb::handle errors) {
    for (nb::handle group : groups) {
        // Kinds in the parser's order, so the report does not follow hashing.
        for (Kind k : kEntries) {
            for (nb::handle option : group) {
                if (!PyObject_TypeCheck(option.ptr(), reinterpret_cast<PyTypeObject *>(classes().kinds[static_cast<int>(k)])))
                    continue;
                nb::object line = nb::getattr(option, "line");
                nb::object err = nb::handle(classes().unclosed_error)(line, nb::str(kind_name(k)));
                if (PyList_Append(errors.ptr(), err.ptr()) < 0) throw nb::python_error();
                break;
            }
        }
    }
}

// The walk: an explicit stack, so trees deeper than the recursion limit
// (which the 3.11 parser builds) are walked like any other.
struct Collector::Frame {
    nb::object node;
    const TypeInfo *info;
    Py_ssize_t field = 0;
    nb::object list; // the list field being walked
    Py_ssize_t item = 0;
    // Holds one bit per kind number, so kinds 0 and 2 give 5. Leaving the node clears just these
    // from `active_`; kinds that an outer node put in force stay.
    uint8_t added = 0; // kinds this node put in force
};

Collector::Collector(nb::list lines, nb::dict by_node, nb::list errors)
    : lines_(std::move(lines)), by_node_(std::move(by_node)), errors_(std::move(errors)) {
    // Without "quillon:" anywhere no line has an option comment; without the
    // group names no statement is a group call (the parser folds non-ASCII
    // identifiers to NFKC, so only an ASCII text can be ruled out this way).
    any_comment_ = false;
    may_have_groups_ = false;
    for (nb::handle line : lines_) {
        PyObject *text = require_str(line, "each line");
        if (!any_comment_ && contains(text, qn::name<"quillon:">())) any_comment_ = true;
        if (!may_have_groups_ && (!PyUnicode_IS_ASCII(text) || contains(text, qn::name<"__vd_option_group_">())))
            may_have_groups_ = true;
        if (any_comment_ && may_have_groups_) break;
    }
    // There is one slot more than there are lines, so that line numbers, which start at 1, index
    // directly; slot 0 stays unused. State 0 means not read yet, 1 read with nothing to give, and
    // 2 that `memo_` holds the options.
    memo_state_.assign(static_cast<size_t>(PyList_GET_SIZE(lines_.ptr())) + 1, 0);
    memo_.resize(memo_state_.size());
}

// A node type is examined once and then found by its pointer. The index and the frames keep
// pointers to the entries, so `types_` must leave its elements in place as it grows.
const Collector::TypeInfo &Collector::type_info(PyTypeObject *type) {
    auto found = type_index_.find(type);
    if (found != type_index_.end()) return *found->second;
    nb::handle cls(reinterpret_cast<PyObject *>(type));
    nb::object fields = nb::getattr(cls, nb::handle(qn::name<"_fields">().ptr()), nb::tuple());
    nb::object attributes = nb::getattr(cls, nb::handle(qn::name<"_attributes">().ptr()), nb::tuple());
    if (!PyTuple_Check(fields.ptr())) fields = nb::tuple(fields);
    bool inert = PyTuple_GET_SIZE(fields.ptr()) == 0 && nb::len(attributes) == 0;
    types_.push_back(TypeInfo{std::move(fields), inert});
    type_index_.emplace(type, &types_.back());
    return types_.back();
}

void Collector::report(nb::object error) {
    // A line's error is reported once, however many nodes start on it.
    for (nb::handle e : errors_) {
        int eq = PyObject_RichCompareBool(e.ptr(), error.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        if (eq) return;
    }
    if (PyList_Append(errors_.ptr(), error.ptr()) < 0) throw nb::python_error();
}

// Parses a line's comment on the first request only, and nodes that start on the same line share
// the option objects. The range test keeps out the line numbers on which `read_line_comment` would
// raise. Null means the line gives no options.
const Collector::Slots *Collector::own_options(long lineno) {
    if (!any_comment_ || lineno < 1 || static_cast<size_t>(lineno) >= memo_state_.size()) return nullptr;
    int8_t &state = memo_state_[static_cast<size_t>(lineno)];
    if (state == 0) {
        LineComment c = read_line_comment(lines_, lineno);
        state = 1;
        if (c.line && c.list.bad.is_valid()) {
            // The line's options are void, and reported; the walk goes on.
            report(make_unknown_error(c.line, c.list.bad));
        } else if (c.line && !c.list.items.empty()) {
            Slots &slots = memo_[static_cast<size_t>(lineno)];
            for (auto &[kind, text] : c.list.items) slots[static_cast<int>(kind)] = make_option(kind, c.line, text);
            state = 2;
        }
    }
    return state == 2 ? &memo_[static_cast<size_t>(lineno)] : nullptr;
}

// Keeps `groups_` in step with the markers: a start pushes a group, an end pops the innermost one,
// and an end with nothing open is reported and changes nothing.
void Collector::group_call(nb::handle expr) {
    int kind = group_call_kind(expr);
    if (kind == 0) return;
    if (kind < 0) {
        if (groups_.empty()) {
            std::optional<long> line = node_int(expr, qn::name<"lineno">().ptr());
            report(nb::handle(classes().unopened_error)(line.value_or(0)));
            return;
        }
        groups_.pop_back();
        return;
    }
    nb::object text = group_text(expr);
    long line = node_int(expr, qn::name<"lineno">().ptr()).value_or(0);
    ParsedList list = parse_list(text.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()));
    Slots group;
    if (list.bad.is_valid()) {
        // An empty group keeps the markers paired: its end closes it, not an outer one.
        report(make_unknown_error(line, list.bad));
    } else {
        for (auto &[k, item] : list.items) group[static_cast<int>(k)] = make_option(k, line, item);
    }
    groups_.push_back(std::move(group));
}

// A kind already in force from an ancestor stays as it is. Otherwise the line's own option comes
// first, then the open groups from the outermost inwards. Say an outer group has no_reload and an
// inner one no_reload and after_reload: a node without its own comment takes no_reload from the
// outer group and after_reload from the inner.
void Collector::enter(nb::handle node, Frame &frame) {
    nb::object line_obj = node_attr(node, qn::name<"lineno">().ptr());
    std::optional<long> lineno;
    if (line_obj.is_valid() && PyLong_Check(line_obj.ptr())) {
        long v = PyLong_AsLong(line_obj.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else lineno = v;
    }
    const Slots *own = (lineno && *lineno > 0) ? own_options(*lineno) : nullptr;
    for (int k = 0; k < kKindCount; ++k) {
        if (active_[k].is_valid()) continue;
        nb::handle candidate;
        if (own && (*own)[k].is_valid()) candidate = (*own)[k];
        for (size_t g = 0; !candidate && g < groups_.size(); ++g)
            if (groups_[g][k].is_valid()) candidate = groups_[g][k];
        if (candidate) {
            active_[k] = nb::borrow(candidate);
            frame.added |= static_cast<uint8_t>(1u << k);
        }
    }
    bool any = false;
    for (auto &a : active_) any = any || a.is_valid();
    // A node without a line gets no entry, but kinds it took from a group stay in force for its
    // children.
    if (!any || !lineno) return;
    nb::object col = node_attr(node, qn::name<"col_offset">().ptr());
    if (!col.is_valid()) return;
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()));
    nb::object key = nb::steal(PyTuple_Pack(3, type, line_obj.ptr(), col.ptr())); // new reference
    if (!key.is_valid()) throw nb::python_error();
    PyObject *set = PyDict_GetItemWithError(by_node_.ptr(), key.ptr()); // borrowed
    nb::object fresh;
    if (!set) {
        if (PyErr_Occurred()) throw nb::python_error();
        fresh = new_set();
        if (PyDict_SetItem(by_node_.ptr(), key.ptr(), fresh.ptr()) < 0) throw nb::python_error();
        set = fresh.ptr();
    }
    for (auto &a : active_)
        if (a.is_valid() && PySet_Add(set, a.ptr()) < 0) throw nb::python_error();
}

// Walks depth first, with fields in `_fields` order and lists in item order, because start and end
// calls pair up by the order in which they are met. Returns the groups still open, outermost
// first, as sets.
std::vector<nb::object> Collector::launch(nb::handle tree) {
    sn::Types &n = sn::types();
    auto *ast_type = n.ast;
    auto *expr_type = n.expr;
    std::vector<Frame> stack;
    auto visit = [&](nb::handle node) {
        const TypeInfo &info = type_info(Py_TYPE(node.ptr()));
        if (info.inert) return; // contexts and operators: no position, no children
        // The marker is handled before `enter`, so the node of a start call already takes its
        // group's options, and that of an end call no longer looks at the group it closed.
        if (PyObject_TypeCheck(node.ptr(), expr_type)) group_call(node);
        Frame frame{nb::borrow(node), &info};
        enter(node, frame);
        stack.push_back(std::move(frame));
    };
    // Nothing to find: no option comment and no group call.
    if (!any_comment_ && !may_have_groups_) return {};
    // The walk makes many small sets and no cycles, over a tree that is itself
    // tens of thousands of tracked objects: a collection triggered here would
    // rescan that tree again and again. No other thread runs meanwhile (the
    // walk never releases the GIL), so the pause is not seen outside.
    qn::GcPause paused;
    if (PyObject_TypeCheck(tree.ptr(), ast_type)) visit(tree);
    while (!stack.empty()) {
        // `top` is good only until `visit` pushes a frame, which may move the vector's contents.
        // That is why `visit(child)` comes last in the loop, and why `field` and `item` are
        // advanced before it.
        Frame &top = stack.back();
        nb::object child;
        if (top.list.is_valid()) {
            if (top.item < PyList_GET_SIZE(top.list.ptr())) {
                child = nb::borrow(PyList_GET_ITEM(top.list.ptr(), top.item++)); // borrowed, then owned
            } else {
                top.list.reset();
            }
        } else if (top.field < PyTuple_GET_SIZE(top.info->fields.ptr())) {
            PyObject *name = PyTuple_GET_ITEM(top.info->fields.ptr(), top.field++); // borrowed
            nb::object value = node_attr(top.node, name);
            if (value.is_valid()) {
                if (PyList_Check(value.ptr())) {
                    top.list = std::move(value);
                    top.item = 0;
                } else {
                    child = std::move(value);
                }
            }
        } else {
            for (int k = 0; k < kKindCount; ++k)
                if (top.added & (1u << k)) active_[k].reset();
            stack.pop_back();
            continue;
        }
        if (child.is_valid() && PyObject_TypeCheck(child.ptr(), ast_type)) visit(child);
    }
    std::vector<nb::object> open;
    for (auto &g : groups_) {
        nb::object s = new_set();
        for (auto &o : g)
            if (o.is_valid()) set_add(s, o);
        open.push_back(std::move(s));
    }
    return open;
}

namespace {
nb::object by_node(nb::handle self) { return nb::getattr(self, "by_node"); }
long as_line(nb::handle line) {
    long v = PyLong_AsLong(line.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}
// ---- the collector's methods, for the Python road ------------------------------

nb::object errors_of(nb::handle self) { return nb::getattr(self, "option_errors"); }

void append_error(nb::handle self, nb::handle error) {
    nb::object errors = errors_of(self);
    for (nb::handle e : errors)
        if (e.equal(error)) return; // a line's error counts once
    nb::borrow<nb::list>(errors).append(error);
}

bool is_option_error(nb::python_error &e) { return e.matches(classes().option_error); }


// The C++ walk stands for the Python methods unless a subclass replaced one.
bool native_walk(nb::handle self) {
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    nb::handle ours(classes().collector);
    if (type.is(ours)) return true;
    // The names are looked up on both types, so an override anywhere in between shows as a
    // different object. Replacing any one of them sends the whole tree through the Python methods.
    for (const char *name : {"visit", "generic_visit", "visit_with_options", "visit_Expr", "visit_FunctionDef",
                             "visit_AsyncFunctionDef", "line_options", "options"})
        if (!nb::getattr(type, name).is(nb::getattr(ours, name))) return false;
    return true;
}

} // namespace

// Comments are looked up by the tree's line numbers, so the lines are cut again here, before any
// walk reads them.
void collector_post_init(nb::handle self) { nb::setattr(self, "lines", parser_lines(nb::getattr(self, "lines"))); }

// The native walk works on the instance's own lists and dict, so entries and errors land there
// directly, and only the groups left open have to be appended. On the Python road `visit_expr`
// keeps `group_stack` itself. In both cases what remains on the stack is then reported as
// unclosed.
nb::object collector_launch(nb::handle self, nb::handle tree) {
    nb::object stack = nb::getattr(self, "group_stack");
    if (native_walk(self)) {
        Collector walk(nb::borrow<nb::list>(nb::getattr(self, "lines")),
                            nb::borrow<nb::dict>(by_node(nb::getattr(self, "node_options"))),
                            nb::borrow<nb::list>(errors_of(self)));
        for (nb::object &g : walk.launch(tree)) stack.attr("append")(g);
    } else {
        self.attr("visit")(tree);
    }
    report_unclosed(stack, errors_of(self));
    return nb::borrow(self);
}

// A node without an integer line, with one below 1 or with one past the end of the list has no
// options. An unknown option still raises, and `visit_with_options` records it.
nb::object collector_line_options(nb::handle self, nb::handle node) {
    nb::object lineno = nb::getattr(node, "lineno", nb::none());
    if (!PyLong_Check(lineno.ptr())) return nb::set();
    long line = as_line(lineno);
    if (line <= 0) return nb::set();
    try {
        return parse_line(nb::getattr(self, "lines"), line);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        return nb::set();
    }
}

// `options(...)`: the scope that puts options in force for one node.
nb::object scope_enter(nb::handle self) {
    // Only options that were absent are added and noted: if one of two given options is already
    // active, `added` holds just the other. `scope_exit` then removes that one and leaves what an
    // outer scope put there. The set returned is the shared one, not a copy.
    nb::object active = nb::getattr(self, "active");
    nb::list added;
    for (nb::handle o : nb::getattr(self, "options")) {
        int present = PySet_Contains(active.ptr(), o.ptr());
        if (present < 0) throw nb::python_error();
        if (present) continue;
        if (PySet_Add(active.ptr(), o.ptr()) < 0) throw nb::python_error();
        added.append(o);
    }
    nb::setattr(self, "added", added);
    return active;
}
bool scope_exit(nb::handle self) {
    nb::object active = nb::getattr(self, "active");
    for (nb::handle o : nb::getattr(self, "added"))
        if (PySet_Discard(active.ptr(), o.ptr()) < 0) throw nb::python_error();
    return false;
}
nb::object options_scope(nb::handle self, nb::handle options) {
    return nb::handle(classes().scope)(nb::getattr(self, "active"), options);
}

// Does for one node what `Collector::enter` and the stack loop do together. Calls go through
// `self`, so that a subclass's `line_options`, `options` and `visit` take part.
void visit_with_options(nb::handle self, nb::handle node) {
    nb::object own;
    try {
        own = self.attr("line_options")(node);
    } catch (nb::python_error &e) {
        if (!is_option_error(e)) throw;
        // The line's options are void and reported; the walk goes on.
        append_error(self, qn::take_exception(e));
        own = nb::set();
    }
    nb::object in_force = nb::set();
    for (nb::handle o : own) PySet_Add(in_force.ptr(), o.ptr());
    for (nb::handle group : nb::getattr(self, "group_stack"))
        for (nb::handle o : group)
            if (PySet_Add(in_force.ptr(), o.ptr()) < 0) throw nb::python_error();
    nb::object scope = self.attr("options")(in_force);
    nb::object active = scope.attr("__enter__")();
    bool ok = false;
    try {
        // A node with nothing in force gets no entry. `active` is the scope's live set and shrinks
        // again on exit, so the store must be updated while the scope is open.
        if (nb::len(active) != 0) nb::getattr(self, "node_options").attr("update")(node, active);
        nb::object visit = self.attr("visit");
        nb::handle ast_base(reinterpret_cast<PyObject *>(quillon::tarvine::code_model::syntax_nodes::types().ast));
        for (nb::handle field : nb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))), "_fields", nb::tuple())) {
            nb::object value = nb::getattr(node, field, nb::none());
            if (PyList_Check(value.ptr())) {
                for (nb::handle item : nb::list(value))
                    if (PyObject_IsInstance(item.ptr(), ast_base.ptr()) == 1) visit(item);
            } else if (PyObject_IsInstance(value.ptr(), ast_base.ptr()) == 1) {
                visit(value);
            }
        }
        ok = true;
    } catch (nb::python_error &e) {
        // The scope is left on this road too, or its options would stay in force for the nodes
        // visited afterwards; then the same exception goes on.
        nb::object exc = qn::take_exception(e);
        scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
        qn::rethrow(exc);
    }
    if (ok) scope.attr("__exit__")(nb::none(), nb::none(), nb::none());
}


// The stack changes before `generic_visit` runs, the same order as in `Collector::launch`, so a
// start call's own node falls inside its group.
void visit_expr(nb::handle self, nb::handle node) {
    int kind = group_call_kind(node);
    nb::object stack = nb::getattr(self, "group_stack");
    long line = 0;
    if (kind != 0) line = as_line(nb::getattr(node, "lineno", nb::int_(0)));
    if (kind > 0) {
        nb::object text = group_text(node);
        nb::object group;
        try {
            group = parse_group(text, line);
        } catch (nb::python_error &e) {
            if (!is_option_error(e)) throw;
            append_error(self, qn::take_exception(e));
            group = nb::set(); // keeps the markers paired
        }
        stack.attr("append")(group);
    } else if (kind < 0) {
        if (nb::len(stack) == 0)
            append_error(self, nb::handle(classes().unopened_error)(line));
        else
            stack.attr("pop")();
    }
    self.attr("generic_visit")(node);
}

} // namespace quillon::tarvine::code_model::options
