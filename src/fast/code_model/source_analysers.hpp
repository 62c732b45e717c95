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

} // namespace quillon::fast::code_model::source
