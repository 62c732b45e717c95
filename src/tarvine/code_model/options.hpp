// quillon.tarvine.code_model.options: comment options in user sources.
//
// A comment `# quillon: no_reload` on a statement's line (or on a comment line
// right above it) gives options to that statement; `# quillon begin: ...` and
// `# quillon end` at column 0 bracket a group of statements. The loader turns
// group markers into calls of two no-op builtins before parsing, then runs one
// OptionCollector over the tree; the collector's store and errors go to the
// module's symbol and error list.
//
// Everything here runs per watched import, so the scanning and the walk are
// C++ over the unicode data and the tree, with no regular expression.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::tarvine::code_model::options {

namespace nb = nanobind;

// The option kinds, in the order the parser tries them.
enum class Kind : uint8_t { NoReload = 0, BeforeReload = 1, AfterReload = 2 };
inline constexpr int kKindCount = 3;
inline constexpr std::array<Kind, kKindCount> kEntries{Kind::NoReload, Kind::BeforeReload,
                                                       Kind::AfterReload};
const char *kind_name(Kind kind);

inline constexpr const char *kGroupBeginComment = "# quillon begin:";
inline constexpr const char *kGroupEndComment = "# quillon end";
inline constexpr const char *kGroupStartName = "__vd_option_group_start__";
inline constexpr const char *kGroupEndName = "__vd_option_group_end__";

// The Python classes made by the faces of this module and of option_errors.
// Filled once when the modules are first imported; they live as long as the
// process (the modules keep them too), so the kernel holds them borrowed.
struct Classes {
    std::array<PyObject *, kKindCount> kinds{}; // NoReloadOption, BeforeReloadOption, AfterReloadOption
    PyObject *option = nullptr;                 // Option
    PyObject *option_error = nullptr;           // OptionError
    PyObject *unknown_error = nullptr;          // UnknownOptionError(line, name)
    PyObject *unclosed_error = nullptr;         // UnclosedOptionGroupError(line, name)
    PyObject *unopened_error = nullptr;         // OptionGroupEndWithoutStartError(line)
    PyObject *node_options = nullptr;           // NodeOptions
    PyObject *collector = nullptr;              // OptionCollector
    PyObject *scope = nullptr;                  // the scope that options() answers
};
Classes &classes();
// classes(), with the module made first if it is not yet.
Classes &loaded_classes();

// ---- lines --------------------------------------------------------------

// Spans [begin, end) of the lines of `text` as the parser counts them: a line
// ends after "\r\n", "\r" or "\n" (form feeds and the other characters that
// str.splitlines breaks at do not end a line). The terminator is part of the
// span. No empty span follows a final terminator.
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> line_spans(PyObject *text);

// The lines of `text`, terminators kept, as the parser counts them.
nb::list split_source_lines(nb::handle text);

// `lines` as the parser counts them: the list itself when every element but
// the last ends a line, else the joined text split again. Lines cut at form
// feeds (str.splitlines) would give other statements' lines.
nb::list parser_lines(nb::handle lines);

// ---- one comment ----------------------------------------------------------

// The text after "quillon:" of the first option comment in `line`: a "#",
// optional whitespace, "quillon:", then everything up to a line feed. With
// `at_start`, only whitespace may come before the "#" (a comment line).
// Answers [begin, end) in code points, or nothing.
std::optional<std::pair<Py_ssize_t, Py_ssize_t>> find_option_comment(PyObject *line, bool at_start);

// The kind whose name `item` starts with (case-sensitive), if any.
std::optional<Kind> match_kind(PyObject *item);

// One comma-separated list, parsed. `items` holds one (kind, trimmed text)
// per kind, the first of each; `bad` the first trimmed item that named no
// kind (then `items` is what came before it).
struct ParsedList {
    std::vector<std::pair<Kind, nb::object>> items;
    nb::object bad;
};
ParsedList parse_list(PyObject *text, Py_ssize_t begin, Py_ssize_t end);

// What the comment of line `start_line` (or of the comment line above it)
// says: the line the options count from (0 when there is no comment) and its
// list. Raises IndexError for a line past the end, as the list lookup does,
// and ValueError for a line number below 1.
struct LineComment {
    long line = 0;
    ParsedList list;
};
LineComment read_line_comment(nb::handle lines, long start_line);

// New records of the module's classes.
nb::object make_option(Kind kind, long line, nb::handle text);
nb::object make_unknown_error(long line, nb::handle name);

// The options of one comment as a set of records; raises the
// UnknownOptionError of the first unknown item.
nb::object parse_line(nb::handle lines, long start_line);
// The option for one trimmed item; raises UnknownOptionError.
nb::object parse_option(nb::handle val, long line);

// ---- group markers ------------------------------------------------------------

// `data` with every group marker line turned into a call of a builtin; other
// lines unchanged. The option list is passed as a string literal (its repr),
// so no comment text can end the literal or run. With no marker, `data`
// itself.
nb::object rewrite_group_markers(nb::handle data);

// ---- the collector ----------------------------------------------------------

// The store key of a node: (exact class, lineno, col_offset), or None.
nb::object option_key(nb::handle node);
// NodeOptions operations on its `by_node` dict.
void store_update(nb::handle by_node, nb::handle node, nb::handle options);
nb::object store_lookup(nb::handle by_node, nb::handle node);

// The state of one collection, seen by the C++ walk. `by_node` and `errors`
// are the collector's own `node_options.by_node` and `option_errors`.
class Collector {
public:
    Collector(nb::list lines, nb::dict by_node, nb::list errors);

    // The whole walk over `tree`, then the report of groups left open; the
    // groups still open are returned, oldest first, as sets.
    std::vector<nb::object> launch(nb::handle tree);

private:
    struct Frame;
    struct TypeInfo {
        nb::object fields; // tuple of field names
        bool inert;        // no fields and no positions: nothing to do
    };
    using Slots = std::array<nb::object, kKindCount>;

    const TypeInfo &type_info(PyTypeObject *type);
    // Own-line options of `lineno` (memoised); records a line's error once.
    const Slots *own_options(long lineno);
    void group_call(nb::handle expr);
    void enter(nb::handle node, Frame &frame);
    void report(nb::object error);

    nb::list lines_;
    nb::dict by_node_;
    nb::list errors_;
    Slots active_;
    std::vector<Slots> groups_;
    std::vector<int8_t> memo_state_; // per line: 0 unknown, 1 none, 2 options
    std::vector<Slots> memo_;
    std::deque<TypeInfo> types_; // frames point into it
    std::unordered_map<PyTypeObject *, const TypeInfo *> type_index_;
    bool any_comment_ = true;
    bool may_have_groups_ = true;
};

// The group's option list of a group-start call expression statement; raises
// for calls that no marker produces ("Unknown arg type" and the like).
nb::object group_text(nb::handle call);
// Parses a group's list at `line`: the set of options, or raises the
// UnknownOptionError of the first unknown item.
nb::object parse_group(nb::handle text, long line);

// Which group call an expression statement is: 1 start, -1 end, 0 none.
int group_call_kind(nb::handle expr);

// The UnclosedOptionGroupErrors for the groups left open, oldest first.
void report_unclosed(nb::handle groups, nb::handle errors);

// The OptionCollector's methods over its record `self`. `collector_launch`
// takes the C++ walk unless a subclass replaced one of the visiting methods;
// the others are the steps of the Python road, each calling the next through
// the instance, so that an override is honoured.
void collector_post_init(nb::handle self);
nb::object collector_launch(nb::handle self, nb::handle tree);
nb::object collector_line_options(nb::handle self, nb::handle node);
nb::object options_scope(nb::handle self, nb::handle options);
nb::object scope_enter(nb::handle scope);
bool scope_exit(nb::handle scope);
void visit_with_options(nb::handle self, nb::handle node);
void visit_expr(nb::handle self, nb::handle node);

} // namespace quillon::tarvine::code_model::options
