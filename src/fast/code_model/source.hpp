// quillon.fast.code_model.source: the runtime's record of each watched user
// module and the pipeline that carries it from its file to a running module
// with a symbol tree — load (module cache, or read, parse and analyse),
// compile (code cache, or the injector, or a plain compile), execute in the
// module's namespace, process (imports, exports, sort, store) — and the
// registry that owns the source modules, their published trees and the three
// disk caches.
//
// The symbol tree, its caches and the comment options are quillon.tarvine's
// Python classes; this module calls them through Python (once per file that
// is parsed), and the Core through its C table.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillon::fast::code_model::source {

namespace nb = nanobind;

struct ReusedTree;

struct SourceModule {
    nb::object path;         // absolute file path
    nb::object full_name;    // the dotted name it is imported under (text)
    nb::object object_kinds; // the registry that owns it (not owned here)
    nb::object mutex;        // a threading.RLock, held while the text is parsed; made on first use
    nb::object tree = nb::none();
    nb::object symbol;       // unset until load()
    nb::object option_errors = nb::list();
    nb::object code;         // unset until compile_source()
    nb::object name;         // the last part of full_name
    nb::object source_text = nb::none(); // the file's text as last parsed
    bool loaded = false;
    bool processing = false;
    // A loader's own rewrite of the tree that is compiled (pytest's of its
    // asserts), called on a copy; None for none. Code so rewritten is not
    // cached: it belongs to that loader.
    nb::object tree_rewriter = nb::none();
    // Set by the loader while the module is being imported: a syntax error
    // reaches the import statement as itself, as under python3, instead of
    // as the user error a reload shows.
    bool importing = false;
    // The symbols whose values load() left to reference counting, so that
    // process() walks only the module's own and those added since.
    // Identities only, never read: one freed meanwhile whose address a new
    // symbol takes leaves that symbol to the collector, which costs a walk.
    std::unordered_set<PyObject *> settled;
    // The module symbol of the file's last analysis, whose unchanged
    // statements the next load keeps instead of parsing them again; None
    // to parse the whole text.
    nb::object base = nb::none();

    SourceModule(nb::handle path, nb::handle full_name);
    // The lock, made the first time it is asked for: a module read from the
    // cache never parses.
    nb::object lock();
    virtual ~SourceModule() = default;

    // The two steps a shadow replaces.
    // With `text`, the cached tree must be of that text of the file.
    virtual nb::object core_lookup(nb::handle text = nb::handle());
    virtual void push();

    void load();
    void load_source();
    // load_source of the text just read.
    void load_source(nb::handle raw);
    nb::object apply_source_passes(nb::handle tree);
    // The names of the passes apply_source_passes runs now.
    static nb::object source_passes();
    // The passes of a reused tree's new statements.
    void apply_passes_to_new(const ReusedTree &reused);
    nb::object fix_super(nb::handle tree);
    nb::object add_object_tracker(nb::handle tree);
    nb::object add_handled_exceptions(nb::handle tree);
    virtual void add_to_parent_package();
    void report_option_errors();
    void store();
    void compile_source(bool store = true);
    void exec_code(nb::handle target_module);
    void process(bool store = true);

    // `symbol` and `code` read before they are set: AttributeError.
    nb::object get_symbol() const;
    nb::object get_code() const;

    // The analysers' steps over the tree.
    void build_symbols(nb::handle tree);
    void collect_imports(nb::handle tree);
    void collect_exports(nb::handle tree);
};

// A one-off parse of a saved file: never from the module cache, never
// published in the registry.
struct ShadowSourceModule : SourceModule {
    ShadowSourceModule(nb::handle path, nb::handle full_name, nb::handle base = nb::handle());
    nb::object core_lookup(nb::handle text = nb::handle()) override;
    void push() override;
    // A saved file's parse leaves the package's published tree alone.
    void add_to_parent_package() override;
};

struct SourceModuleRegistry {
    nb::object core;
    nb::object cache;            // "sources": module symbol trees
    nb::object sources;          // path -> SourceModule
    nb::object module_objects;   // path -> the newest published Module symbol
    nb::object code_cache;       // "run": plain code
    nb::object debug_code_cache; // "debug": instrumented code
    nb::object paths_by_name;    // full name -> path
    // path -> a package's tree that gained modules since it was stored,
    // whole in memory until it is written (see store_changed_packages).
    nb::object changed_packages;
    // Per package path: modules added to its tree in this run, and how many
    // of them its last write held.
    struct Additions {
        size_t added = 0, written = 0;
    };
    std::unordered_map<std::string, Additions> package_additions;

    explicit SourceModuleRegistry(nb::handle core);

    nb::object create(nb::handle path, nb::handle full_name);
    void push(nb::handle module);
    nb::object getitem(nb::handle path) const;
    nb::object get_module_by_name(nb::handle name) const;
    nb::object get_source_module_by_name(nb::handle name) const;
    nb::object get_main_module() const;
    nb::object get_module_symbol(nb::handle path) const;
    nb::object get_source_module(nb::handle path) const;
    nb::object find_module_for_trace(nb::handle trace) const;
    nb::object lookup_trace(nb::handle symbol) const;
    nb::object collect_trace_nodes(nb::handle trace) const;
    void reset();
    // A loaded package's tree gained a module.
    void package_changed(nb::handle tree);
    // The package trees that changed, to their cache files (a failed write
    // is the cache's warning, never the importer's error). Unless `all`,
    // only those whose additions doubled since their last write: a run of
    // N imports of a package's modules writes (and reads back) its tree
    // about log2(N) times, and a write holds at least half of what was
    // imported.
    void store_changed_packages(bool all);
};

// The symbol tree of the watched module at `path` analysed again from
// `text`, as a saved file's shadow is: never from the cache, never published.
// With `base`, the module's tree of its last analysis, kept where the text
// did not change.
nb::object analysed_tree(nb::handle path, nb::handle text, nb::handle base = nb::handle());

// The C++ objects behind Python ones, when exactly of these classes.
SourceModule *as_source_module(nb::handle obj);
SourceModuleRegistry *as_registry(nb::handle obj);

// registry.create(path, full_name), through C++ when the registry is ours.
nb::object create_source_module(nb::handle registry, nb::handle path, nb::handle full_name);

// The exception that ends a module body early, and the hook that raises it.
nb::handle return_from_module_type();
[[noreturn]] void return_from_module();

// Called by the module's init: the classes and functions of quillon.tarvine
// the pipeline calls, the exception class, and the bound classes.
void init(nb::module_ &m);
void set_classes(nb::handle source_module, nb::handle shadow, nb::handle registry);
// The capsule of the table quillon.tarvine calls these through (source_api.cpp).
nb::object source_api_capsule();

} // namespace quillon::fast::code_model::source
