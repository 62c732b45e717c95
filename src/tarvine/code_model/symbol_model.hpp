// quillon.tarvine.code_model.symbol_model: the typed tree of symbols that
// describes one source file, the node information each symbol carries, and
// the module and code caches.
//
// The symbols and records are Python records (the analysers subclass
// nothing here, but pickling, multiple inheritance and generated
// initialisers make them Python classes); their operations are these C++
// functions over `self`. Every comparison, walk and lookup of a tree runs
// here, over the C API, without calling back into Python per symbol.
#pragma once

#include "qn/record.hpp"

#include <nanobind/nanobind.h>

#include <vector>

namespace quillon::tarvine::code_model::symbol_model {

namespace nb = nanobind;

// Interned attribute names; called by the module's init.
void init();

// The classes the operations test against, set once they are built.
struct Classes {
    nb::handle Symbol, Container, NodeInfo, SymbolKey, SymbolTrace, Module, CachedCode;
    // Made with the node records.
    nb::handle Function, Lambda, Class, Method, PropertyMethod, Variable, Dictionary, DictionaryItem, Imported,
        ModuleInfo;
};
Classes &classes();
// The same, the module made first (for a reader that may come before it).
Classes &loaded_classes();
// The same, with the node records and the kinds made with them.
Classes &node_classes();
// Makes the node records and the symbol kinds besides the module's, which
// the module's import leaves for their first use (NodeInfo is set
// then). The face defines the classes and hands its
// maker over at the module's init, so the model never calls into its face.
void make_node_classes();
void set_node_class_maker(void (*make)());

// ---- node information

// What every node record holds (`NodeInfo` and its kinds); the kinds' own
// fields (a function's arguments, a lambda's texts) stay in the record's
// dict. `start_line` and `end_line` are unset until the record computes
// them.
struct NodeInfoKernel : qn::record::Kernel {
    nb::object raw_node; // the syntax node
    nb::object lines;    // the source's lines (a list)
    nb::object start_line, end_line;
    nb::object options;  // the node's comment options (a set)
    QN_KERNEL_MEMBERS(qn::record::Kernel, raw_node, lines, start_line, end_line, options)
};
// The kernel of a node record, or nullptr for anything else.
inline NodeInfoKernel *node_info_kernel(nb::handle info) { return qn::record::kernel<NodeInfoKernel>(info); }

void node_info_post_init(nb::handle self);       // compute_line_range, dispatched
void compute_line_range(nb::handle self);        // start_line, end_line from the node
void definition_compute_line_range(nb::handle self);
void code_block_end_line(nb::handle self);       // compute_end_line, dispatched
void compute_end_line(nb::handle self);
void function_info_fields(nb::handle self);      // collect_args, then the name
void collect_args(nb::handle self);
void lambda_info_texts(nb::handle self);         // compute_text, then compute_body
void compute_text(nb::handle self);
void compute_body(nb::handle self);
void module_info_post_init(nb::handle self);
nb::object block_content(nb::handle self);      // the block's lines, trailing space removed
nb::object block_text_lines(nb::handle self);
// Whether two records' `content` are equal: for block records whose content
// is the block's lines, the lines are compared without joining them.
bool same_content(nb::handle a, nb::handle b);
nb::object module_content(nb::handle self);
nb::object module_lines_copy(nb::handle self);
nb::object module_info_create(nb::handle cls, nb::handle path);
nb::dict node_info_getstate(nb::handle self);
// The text split into lines with their ends kept, at "\n" only (the
// tokenizer's lines: a form feed or U+2028 inside a line stays in it).
nb::list split_lines(nb::handle text);

// ---- symbols

// What every symbol holds (`Symbol` and its kinds), and what a container
// holds besides. The kinds' own fields (a module's path, a property
// method's accessor) stay in the record's dict. A member that is not valid
// is unset: read through the attribute, it is an AttributeError, or, for a
// stored tree whose body is not read yet, the read that loads it.
struct SymbolKernel : qn::record::Kernel {
    nb::object raw_node_info; // the node record
    nb::object key, tracing, local_trace;
    nb::object parent;           // the container, None for a module
    nb::object ordered_children; // the later definitions of the same name (a list)
    nb::object original_trace, original_type;
    QN_KERNEL_MEMBERS(qn::record::Kernel, raw_node_info, key, tracing, local_trace, parent, ordered_children,
                      original_trace, original_type)
};
struct ContainerKernel : SymbolKernel {
    nb::object children; // by key (a dict)
    QN_KERNEL_MEMBERS(SymbolKernel, children)
};
// The kernel of a symbol (a container), or nullptr for anything else.
inline SymbolKernel *symbol_kernel(nb::handle symbol) { return qn::record::kernel<SymbolKernel>(symbol); }
inline ContainerKernel *container_kernel(nb::handle symbol) { return qn::record::kernel<ContainerKernel>(symbol); }

void symbol_post_init(nb::handle self);
bool symbol_eq(nb::handle self, nb::handle other);
Py_hash_t symbol_hash(nb::handle self);
Py_hash_t dictionary_item_hash(nb::handle self);
nb::object symbol_repr(nb::handle self);
nb::object symbol_str(nb::handle self);
nb::dict symbol_event_data(nb::handle self);
bool is_renamed(nb::handle self);
void append_symbol(nb::handle self, nb::handle symbol);
nb::object original(nb::handle self);
nb::object create_symbol(nb::handle self, nb::handle node, nb::handle container, nb::handle symbol_class,
                         nb::handle name);
bool is_no_reload(nb::handle self);
bool has_option(nb::handle self, nb::handle option_class);
void symbol_source_lines(nb::handle self, nb::handle lines);
nb::object module_of(nb::handle self);
nb::object full_name(nb::handle self);
nb::object local_name(nb::handle self);
nb::object symbol_name(nb::handle self);

// ---- containers

void add_child(nb::handle self, nb::handle symbol);
nb::dict container_event_data(nb::handle self);
void sort_children(nb::handle self);
nb::object lookup(nb::handle self, nb::handle tracing);
void container_source_lines(nb::handle self, nb::handle lines);
// A lazy walk below a container: every child, then each container child's
// walk, in `children` order.
class SymbolWalk {
public:
    explicit SymbolWalk(nb::handle root);
    nb::object next(); // raises StopIteration at the end
    nb::object step(); // invalid at the end
    // What the collector must see (qn::gc_slots_visited).
    template <class Visit>
    void visit(Visit &&v) const {
        for (const Frame &f : frames_) v(f.kids);
    }
    void clear() { frames_.clear(); }

private:
    struct Frame {
        nb::object kids; // a list of the children, taken when the frame starts
        Py_ssize_t index = 0;
        bool descending = false;
    };
    void push(nb::handle container);
    std::vector<Frame> frames_;
};

// Every symbol below `root`, in the walk's order (what `root.walk()` gives).
std::vector<nb::object> walk_symbols(nb::handle root);

// ---- definitions

nb::object function_name(nb::handle self);
bool is_coroutine(nb::handle self);
void property_method_post_init(nb::handle self);

// ---- the module symbol

void module_post_init(nb::handle self);
nb::object resolve_relative(nb::handle self, nb::handle level);
bool is_no_reload_node(nb::handle self, nb::handle node);
nb::dict module_getstate(nb::handle self);
nb::object module_name(nb::handle self);

// ---- the fields, as C++ reads them
//
// What the engine and the other subsystems read of a symbol and its node
// record; the callers name no attribute. `symbol` is any symbol (a class
// of this family or a subclass).

nb::object node_info_of(nb::handle symbol);  // its node record (`node_info`)
nb::object info_node(nb::handle info);    // a node record's syntax node (`node`)
nb::object symbol_node(nb::handle symbol);   // the symbol's syntax node
nb::object start_line_of(nb::handle symbol); // its record's first and last line (ints)
nb::object end_line_of(nb::handle symbol);
long start_line_number(nb::handle symbol);
nb::object info_start_line(nb::handle info);
nb::object info_end_line(nb::handle info);
nb::object decorators_of(nb::handle symbol); // the definition's decorator nodes
nb::object lines_of(nb::handle symbol);      // its record's source lines
nb::object parent_of(nb::handle symbol);     // the container, None for a module
nb::object key_of(nb::handle symbol);
nb::object tracing_of(nb::handle symbol);
nb::object local_trace_of(nb::handle symbol);
// A container's children by key (a dict); None for a symbol that has none.
nb::object children_of(nb::handle symbol);
// The later definitions of the same name (a list).
nb::object ordered_children_of(nb::handle symbol);
// `name`: the function's own name, the module's dotted name, the key's text.
nb::object name_of(nb::handle symbol);
nb::object accessor_type_of(nb::handle symbol); // a PropertyMethod's "getter", "setter", "deleter"
nb::object kind_of(nb::handle symbol);          // the kind's label ("Function", "Module", ...)
// A module symbol's fields.
nb::object path_of_module(nb::handle module_symbol);
// The same for a symbol that may be None or hold no path: None then.
nb::object path_of_module_or_none(nb::handle module_symbol);
nb::object extra_symbols_of(nb::handle module_symbol);
bool exports_from_all(nb::handle module_symbol); // its exports are fixed by __all__
nb::object node_options_of(nb::handle module_symbol); // None when it has none
bool is_function(nb::handle symbol);
bool is_lambda(nb::handle symbol);
bool is_class(nb::handle symbol);
bool is_method(nb::handle symbol);
bool is_property_method(nb::handle symbol);
bool is_variable(nb::handle symbol);
bool is_module(nb::handle symbol);
bool is_container(nb::handle symbol);

// ---- syntax trees in the module cache (symbol_model_stored_tree.cpp)

// The shared syntax contexts the loaded trees use; called by init().
void init_stored_trees();

// A dispatch table that pickles every class of `ast` as (rebuild_node,
// (class, attribute dict)): one call per node on loading, no initialiser
// and no attribute-by-attribute restore.
nb::dict node_pickle_dispatch();
// How symbols and node records are stored in a tree's state (the cache's
// StateForms), given once at init.
void set_stored_forms();
// The function pickles call to rebuild a node, named `module_name.rebuild_node`.
nb::object make_rebuild_node(const char *module_name);
// Inside a symbol tree's second part, the module's syntax tree is one blob
// that `module_name.load_blob` reads, and the symbols' nodes are
// `module_name.node_at(module node, place)` (the very nodes of that tree).
nb::object make_load_blob(const char *module_name);
nb::object make_node_at(const char *module_name);

// ---- cached code

nb::object cached_code_from_code(nb::handle cls, nb::handle path, nb::handle code, nb::handle source);
nb::object load_code(nb::handle self);

} // namespace quillon::tarvine::code_model::symbol_model
