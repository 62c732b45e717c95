// The source analysers of quillon.fast.code_model.source: the walks that turn
// the parsed tree of one user module into its symbol tree (the symbol
// builder) and complete it with the module's imports and exports (the two
// collectors).
//
// The symbol kinds live in quillon.tarvine (no C++ link): symbols are made by
// calling their classes, resolved once and held by this module. The walks
// themselves are C++ over the C API and descend only where symbols can come
// from, so their cost follows the number of definitions, not of nodes.
//
// The pipeline calls the three functions below directly; the Python classes
// SourceAnalyser, SymbolBuilder, ImportCollector and ExportCollector (made by
// bind_analysers) are the same walks for Python callers. Nothing here catches
// an exception: failures propagate to the caller.
#pragma once

#include <nanobind/nanobind.h>

namespace quillon::fast::code_model::source {

namespace nb = nanobind;

// What the import collector asks of the registry of source modules. The
// registry implements it; `source` is always a source module that
// get_source_module_by_name returned.
class ImportSources {
public:
    virtual ~ImportSources() = default;
    // The symbol tree published for the module of that full dotted name, or None.
    virtual nb::object get_module_by_name(nb::handle name) = 0;
    // The registered source module of that full dotted name, or None.
    virtual nb::object get_source_module_by_name(nb::handle name) = 0;
    // Its processing is under way (further up this thread's call chain).
    virtual bool processing(nb::handle source) = 0;
    // Its processing has finished.
    virtual bool loaded(nb::handle source) = 0;
    // Processes it now (imports, exports, sort, store), as its own import does.
    virtual void process(nb::handle source) = 0;
    // Its full dotted name.
    virtual nb::object full_name(nb::handle source) = 0;
};

// ImportSources over any registry object, through its Python attributes
// (get_module_by_name, get_source_module_by_name, and each source module's
// processing, loaded, process() and full_name): for a registry that is not
// the pipeline's own C++ one.
class RegistryAttributes final : public ImportSources {
public:
    explicit RegistryAttributes(nb::handle registry) : registry_(nb::borrow(registry)) {}
    nb::object get_module_by_name(nb::handle name) override;
    nb::object get_source_module_by_name(nb::handle name) override;
    bool processing(nb::handle source) override;
    bool loaded(nb::handle source) override;
    void process(nb::handle source) override;
    nb::object full_name(nb::handle source) override;

private:
    nb::object registry_;
};

// Builds the symbol tree below `module` (a Module symbol whose node_options
// hold the file's comment options) from `tree`, the file's parsed ast.Module:
// classes, functions, methods, property accessors, variables, lambdas,
// dictionaries and their items, in source order (the tree is not sorted).
// Logs "Building symbols" at debug level.
void build_symbols(nb::handle module, nb::handle tree);

// Adds the imports found outside function and class definitions of `tree`
// to `module`: Import, Imported and StarImport symbols, linked to their
// definitions in loaded source modules, and the module's trace_nodes and
// import_from_nodes. May process other source modules (through `sources`).
// At an import cycle it raises SourceAnalysisError (see below); the symbols
// added before stay.
void collect_imports(nb::handle module, nb::handle tree, ImportSources &sources);

// Narrows module.extra_symbols to the names of the first literal `__all__`
// list assigned outside function and class definitions, and sets
// module.exports_from_all.
void collect_exports(nb::handle module, nb::handle tree);

// The exception class SourceAnalysisError, borrowed (the module holds it).
nb::handle source_analysis_error();
// True when `e` is a SourceAnalysisError (what process() drops).
bool is_source_analysis_error(nb::python_error &e);

// Binds the analyser classes and SourceAnalysisError into the module
// quillon.fast.code_model.source; its init calls this.
void bind_analysers(nb::module_ &m);
// Makes the analyser classes the module's globals made on first read; last
// in the module's init, as it gives the module a __getattr__.
void bind_lazy_analysers(nb::module_ &m);

// ---- the walks themselves, shared by the functions above and the Python face

// The open symbols of one analysis, innermost last; the target module stays
// at the bottom.
class SymbolStack {
public:
    virtual ~SymbolStack() = default;
    virtual void push(nb::handle symbol) = 0;
    virtual void pop() = 0;
    virtual nb::object top() = 0;
};

// One pass over one module's tree. Every handler attaches the symbol it
// makes to its container before it looks inside the node; a scope that is
// entered is left again only when its body ends normally (an exception
// leaves the stack as it was at the failure).
class Analysis {
public:
    // A keyword argument of a symbol's initialiser.
    struct Field {
        nb::handle name;
        nb::object value;
    };

    Analysis(nb::handle target_module, SymbolStack &stack);

    nb::object owner() { return stack_.top(); }
    // A new symbol of `kind` for `node`, not attached: its record is
    // kind.node_info_type(node, lines=...) with the node's comment options.
    // `parent` empty or None means the owner.
    nb::object add_symbol(nb::handle kind, nb::handle node, nb::handle parent, const Field *fields, size_t count);

    // The symbol builder.
    void build(nb::handle node);       // dispatch on the node's class
    void module(nb::handle node);
    void class_def(nb::handle node);
    void function_def(nb::handle node);
    void nested_function(nb::handle node);
    void assign(nb::handle node);
    void ann_assign(nb::handle node);
    void dict(nb::handle node);
    nb::object make_value_symbol(nb::handle name, nb::handle node, nb::handle value);

    // The collectors.
    void import(nb::handle node, ImportSources &sources);
    // The symbol `import a.b` binds where the module has a symbol tree.
    nb::object module_import(nb::handle tree, nb::handle node, nb::handle key_text, nb::handle full_name);
    void import_from(nb::handle node, ImportSources &sources);
    void export_assign(nb::handle node);
    // `node` narrowed to `alias`: a copy of the statement whose names list
    // holds that very alias node.
    static nb::object single_name_import(nb::handle node, nb::handle alias);

    nb::handle target_module() const { return module_; }

private:
    nb::handle lines();
    void entered(nb::handle symbol, void (Analysis::*body)(nb::handle), nb::handle node);
    void attach(nb::handle symbol);
    bool no_options();

    nb::object module_;
    SymbolStack &stack_;
    nb::object lines_, node_options_;
};

// The classes of the symbol kinds, resolved on first use (importing the
// symbol model then, not when this module is imported).
void ensure_kinds();

// Set by bind_analysers: the module that holds the analysers, and its
// SourceAnalysisError (both borrowed; the module outlives every walk).
void set_analyser_module(nb::handle module, nb::handle error);

} // namespace quillon::fast::code_model::source
