// A saved file read again from the analysis of its last text: the top-level
// statements whose lines did not change keep the nodes the last parse made
// (copies moved by the lines added or removed above them, where there are
// such lines), and only the lines between them are parsed. The tree is the
// one a parse of the whole text gives, once the new statements went through
// the source passes that the kept ones went through already.
//
// Why the lines between can be parsed alone: the kept statements before them
// end a line at top level (no other statement on it, no backslash after
// it), and the kept ones after start one, so the tokenizer meets the changed
// lines in the state it is in at the start of a file, and the statements
// after them from the state it had there last time. A change that reaches
// across (a string or bracket left open) makes the changed lines fail to
// parse alone, and then the whole text is parsed as before.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>

namespace quillon::fast::code_model::source {

namespace nb = nanobind;

struct ReusedTree {
    nb::object tree;      // the file's ast.Module
    Py_ssize_t first = 0; // body[first : first + count] are the statements just parsed
    Py_ssize_t count = 0;
};

// The tree of `lines` (the new text's lines as the parser counts them)
// from `base`, the module symbol of the file's last analysis; `parse(text)`
// parses text of the file (its lines before the changed ones left blank).
// Nothing when the last analysis gives nothing to keep or the changed lines
// do not parse alone: the caller parses the whole text.
std::optional<ReusedTree> reuse_tree(nb::handle base, nb::handle lines,
                                     const std::function<nb::object(nb::handle)> &parse);

// `value` (a node, a list of nodes or any other value) with every line of
// its nodes moved by `delta`; nodes without fields or positions (contexts,
// operators) are shared, as a parse shares them, and a line the passes left
// unset (-1) stays so.
nb::object moved_copy(nb::handle value, long delta);

// Takes out of a collector's `by_node` the entries of nodes the passes made
// without a position: a fresh parse has none, and the kept statements hold
// such nodes from their passes.
void drop_unplaced_options(nb::handle by_node);

} // namespace quillon::fast::code_model::source
