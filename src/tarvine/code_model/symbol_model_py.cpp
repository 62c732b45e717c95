// Python face of quillon.tarvine.code_model.symbol_model: the family table.
#include "tarvine/code_model/symbol_model.hpp"
#include "tarvine/code_model/symbol_api.hpp"

#include "module_names.hpp"
#include "qn/compat/type_version.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/record.hpp"
#include "qn/scope.hpp"
#include "seams.hpp"
#include "tarvine/cache.hpp"
#include "tarvine/code_model/options.hpp"
#include "tarvine/log_manager.hpp"

#include <iterator>
#include <utility>

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
namespace cache = quillon::tarvine::cache;
using namespace quillon::tarvine::code_model::symbol_model;

// Both batches of classes, the logger and the stored tree's functions are made under this one
// name. Pickles find `rebuild_node` and its companions through it, so it must be the name the
// module is imported by.
const char *const kSymbolModule = quillon::modules::tarvine_code_model_symbol_model;

// Describes a field without naming a kernel slot, so a kind's own field lives in the record's
// dict. An empty `nb::object` means no default at all, while `nb::none()` is a real default of
// None: `kwarg` starts as None, but `name` on the same record has no value until the hook sets it.
// Mutable defaults go in as a `factory`, so that records don't share one list or set.
rec::FieldDef symbol_field(const char *name, bool init = true, nb::object default_value = {}, nb::object factory = {}) {
    rec::FieldDef f{name};
    f.init = init;
    f.default_value = std::move(default_value);
    f.default_factory = std::move(factory);
    return f;
}

// A kernel field out of the initialiser with no default: unset (an
// AttributeError) until the record sets it.
template <auto M>
rec::FieldDef unset_later(const char *name) {
    // The slot binds the attribute to the kernel member `M`, so what a C++ operation writes there
    // is what Python reads under `name`. Nothing checks that the string and the member agree; each
    // call has to pair them correctly.
    return {.name = name, .init = false, .slot = rec::slot<M>()};
}

// `kind`: out of the initialiser, with the kind's label (or none yet).
rec::FieldDef kind(const char *label = nullptr) {
    // Without a label the object stays empty, which symbol_field takes as no default rather than
    // None. Symbol, Container and PropertyMethod use that form, since their rows fix no label.
    return symbol_field("kind", false, label ? nb::object(nb::str(label)) : nb::object());
}

using qn::builtin;

// The identity every symbol kind restates: equal nodes and traces, hash of
// the trace.
std::vector<rec::Member> identity() {
    // The two go together because Python sets `__hash__` to None on a class that defines `__eq__`
    // alone, and symbols must stay usable in sets and as dict keys. `.none()` admits None as the
    // other operand, so a comparison with None reaches symbol_eq. DictionaryItem doesn't use this
    // list: it pairs the same equality with its own hash.
    return {rec::method("__eq__", [](nb::handle self, nb::handle other) { return symbol_eq(self, other); },
                        nb::arg("other").none()),
            rec::method("__hash__", [](nb::handle self) { return symbol_hash(self); })};
}

// The record stores `raw_node_info`; `node_info` is a view worked out at each read by
// node_info_of, the reader that C++ callers use too, so both sides get the same answer.
rec::Member raw_info_view() {
    return rec::property("node_info", [](nb::handle self) { return node_info_of(self); });
}

// Does for a node record what raw_info_view does for a symbol: the stored field is `raw_node`, and
// reads of `node` go through info_node.
rec::Member raw_node_view() {
    return rec::property("node", [](nb::handle self) { return info_node(self); });
}

// Puts the members of `b` after those of `a`. Nothing is merged, so a name present in both lists
// would appear twice. Both vectors are copies, which leaves the caller's lists as they were.
std::vector<rec::Member> symbol_with(std::vector<rec::Member> a, std::vector<rec::Member> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Three members in this order: `node_info`, `__eq__`, `__hash__`.
std::vector<rec::Member> view_and_identity() { return symbol_with({raw_info_view()}, identity()); }

// A symbol kind that only labels its base: the kind's text, the view of its
// node info and the identity.
rec::ClassDef symbol_kind_row(const char *name, rec::Base base) {
    // `name` serves twice, as the class name and as the default of `kind`, so the row for "Lambda"
    // yields symbols whose `kind` is "Lambda". The pointer is kept in the row, so it has to
    // outlive the build; the callers pass literals. A base from the same batch is given by name,
    // one made at import through first().
    return {.name = name, .bases = {base}, .fields = {kind(name)}, .members = view_and_identity(), .repr = false,
            .eq = false};
}

// The node info of such a kind: its base's, with the view of its node.
rec::ClassDef info_row(const char *name, rec::Base base) {
    // No fields and no hook are given, so construction is the base's. Unlike the symbol rows, this
    // one leaves `.eq` at its default.
    return {.name = name, .bases = {base}, .members = {raw_node_view()}, .repr = false};
}

// The hook calls `compute_line_range` through Python's method lookup, so DefinitionInfo's own
// version takes effect without a hook of its own.
void node_info_hook(nb::handle self) { node_info_post_init(self); }
// The factory behind a module's `node_options`. It runs when a module symbol needs its default,
// not at import, so loaded_classes() is not called until then, and each call creates a new options
// object.
nb::object node_options_default() {
    return nb::handle(quillon::tarvine::code_model::options::loaded_classes().node_options)();
}

// The family's classes a stored module tree's first part names (the module
// symbol's own and its bases), with the caches', are made at import. The
// node records and the other symbol kinds, which only a parse or a tree's
// body needs, are made on their first use: a run that changes nothing and
// reads its trees from the cache never makes them.
const char *const kLater[] = {
    "NodeInfo", "AssignInfo", "Variable", "BlockInfo", "CodeBlockInfo", "DefinitionInfo", "DefinitionSymbol",
    "FunctionInfo", "Function", "LambdaInfo", "Lambda", "PropertyMethod", "DictionaryItem", "DictionaryInfo",
    "Dictionary", "ImportInfo", "Import", "StarImportInfo", "StarImport", "ImportFromInfo", "Imported",
    "ClassInfo", "Class", "Method", "ModuleInfo"};

// This module, kept by its init (the module outlives every use).
nb::handle g_module;

// A class made at import, as a base of one made later.
rec::Base first(const char *name) { return rec::Base(qn::bound_global(g_module, name)); }

namespace options = quillon::tarvine::code_model::options;
// The lazy globals for the option classes go through here, so the options are asked for at the
// first read of such a name and not while this module initialises.
options::Classes &options_classes() { return options::loaded_classes(); }

// Two flags, because "done" and "under way" need different care: the first makes later calls free,
// the second stops a lookup made during the build from starting a second build inside the first.
bool g_later_made = false, g_making_later = false;

// Makes the whole second batch at once. It is reached in two ways: from Python, by reading one of
// the `kLater` names, and from C++, through the pointer given to set_node_class_maker. It builds
// the classes, fills the handles the operations test against, then links symbol kinds to their
// record kinds. Repeated calls return at once. A call that re-enters during the build also
// returns, and its caller finds just the names bound so far.
void make_later_classes() {
    if (g_later_made || g_making_later) return;
    g_making_later = true;
    // Clears the flag on an exception as well. Since `g_later_made` is set at the very end, a
    // failed build is tried again at the next use instead of being taken for done or for still
    // running.
    auto done = qn::on_scope_exit([] { g_making_later = false; });
    // No collection meanwhile, so no finalizer runs and no other thread
    // takes the GIL while the classes are half made.
    qn::GcPause paused;
    nb::handle m = g_module;
    // These are the types themselves, used as factories: calling `list` for each record gives it a
    // list of its own.
    nb::object list = builtin("list"), set = builtin("set"), dict = builtin("dict");
    // NotImplemented marks an argument that was not given, so a missing `accessor_type` can be
    // told from an explicit None.
    nb::object not_set = nb::borrow(Py_NotImplemented);
    std::vector<rec::ClassDef> later = {
        {.name = "NodeInfo",
         .fields = {rec::given<&NodeInfoKernel::raw_node>("raw_node"), rec::given<&NodeInfoKernel::lines>("lines"),
                    unset_later<&NodeInfoKernel::start_line>("start_line"),
                    unset_later<&NodeInfoKernel::end_line>("end_line"),
                    {.name = "options", .default_factory = set, .init = false,
                     .slot = rec::slot<&NodeInfoKernel::options>()}},
         .members = {rec::method("compute_line_range", &compute_line_range),
                     raw_node_view(),
                     rec::method("__getstate__", [](nb::handle self) { return node_info_getstate(self); })},
         .post_init = node_info_hook,
         .repr = false,
         .kernel = rec::kernel_def<NodeInfoKernel>("NodeInfoKernel")},
        info_row("AssignInfo", "NodeInfo"),
        symbol_kind_row("Variable", first("Symbol")),
        {.name = "BlockInfo",
         .bases = {"NodeInfo"},
         .members = {rec::property("text_lines", [](nb::handle self) { return block_text_lines(self); }),
                     rec::property("content", [](nb::handle self) { return block_content(self); })},
         .repr = false},
        {.name = "CodeBlockInfo",
         .bases = {"BlockInfo"},
         .members = {rec::method("compute_end_line", &compute_end_line)},
         .post_init = code_block_end_line,
         .repr = false},
        {.name = "DefinitionInfo",
         .bases = {"CodeBlockInfo"},
         .members = {raw_node_view(),
                     rec::property("decorators",
                                   [](nb::handle self) { return nb::object(info_node(self).attr("decorator_list")); }),
                     rec::method("compute_line_range", &definition_compute_line_range)},
         .repr = false},
        {.name = "DefinitionSymbol", .bases = {first("CodeScope")}, .members = view_and_identity(), .repr = false,
         .eq = false},
        {.name = "FunctionInfo",
         .bases = {"DefinitionInfo"},
         .fields = {symbol_field("args", false, {}, list), symbol_field("kwonly_args", false, {}, list),
                    symbol_field("kwarg", false, nb::none()), symbol_field("name", false)},
         .members = {raw_node_view(), rec::method("collect_args", [](nb::handle self) { collect_args(self); })},
         .post_init = function_info_fields,
         .repr = false},
        {.name = "Function",
         .bases = {"DefinitionSymbol"},
         .fields = {kind("Function")},
         .members = symbol_with(identity(),
                         {raw_info_view(), rec::property("name", [](nb::handle self) { return function_name(self); }),
                          rec::method("is_coroutine", [](nb::handle self) { return is_coroutine(self); })}),
         .repr = false,
         .eq = false},
        {.name = "LambdaInfo",
         .bases = {"NodeInfo"},
         .fields = {symbol_field("content", false), symbol_field("body", false)},
         .members = {raw_node_view(), rec::method("compute_text", [](nb::handle self) { compute_text(self); }),
                     rec::method("compute_body", [](nb::handle self) { compute_body(self); })},
         .post_init = lambda_info_texts,
         .repr = false},
        symbol_kind_row("Lambda", first("CodeSymbol")),
        {.name = "PropertyMethod",
         .bases = {"Function"},
         .fields = {symbol_field("accessor_type", true, not_set), kind()},
         .members = identity(),
         .post_init = property_method_post_init,
         .post_init_alone = true,
         .repr = false,
         .eq = false},
        {.name = "DictionaryItem",
         .bases = {first("Container")},
         .fields = {kind("DictionaryItem")},
         .members = {rec::method("__hash__", [](nb::handle self) { return dictionary_item_hash(self); }),
                     rec::method("__eq__", [](nb::handle self, nb::handle other) { return symbol_eq(self, other); },
                                 nb::arg("other").none())},
         .repr = false,
         .eq = false},
        info_row("DictionaryInfo", "BlockInfo"),
        {.name = "Dictionary", .bases = {first("Container")}, .fields = {symbol_field("children", false, {}, dict), kind("Dictionary")},
         .members = view_and_identity(), .repr = false, .eq = false},
        info_row("ImportInfo", "NodeInfo"),
        symbol_kind_row("Import", first("Symbol")),
        info_row("StarImportInfo", "NodeInfo"),
        symbol_kind_row("StarImport", first("Symbol")),
        info_row("ImportFromInfo", "NodeInfo"),
        symbol_kind_row("Imported", first("Symbol")),
        info_row("ClassInfo", "DefinitionInfo"),
        symbol_kind_row("Class", "DefinitionSymbol"),
        {.name = "Method", .bases = {"Function"}, .fields = {kind("Method")}, .members = identity(), .repr = false,
         .eq = false},
        {.name = "ModuleInfo",
         .bases = {"CodeBlockInfo"},
         .fields = {symbol_field("end_line", false)},
         .members = {raw_node_view(),
                     rec::property("text_lines", [](nb::handle self) { return module_lines_copy(self); }),
                     rec::property("content", [](nb::handle self) { return module_content(self); }),
                     rec::property("all_lines", [](nb::handle self) { return module_lines_copy(self); }),
                     rec::property("body", [](nb::handle self) { return module_content(self); }),
                     rec::classmethod(
                         "create", [](nb::handle cls, nb::handle path) { return module_info_create(cls, path); },
                         nb::arg("cls"), nb::arg("path"))},
         .post_init = module_info_post_init,
         .post_init_alone = true}
    };
    // Rows name their bases by string, and each such base stands earlier in the list; keep that
    // order when adding a row. A new class here also needs its name in `kLater`, otherwise reading
    // it from the module before the batch is made would not set off the making.
    auto built = rec::build(m, kSymbolModule, later);

    // Borrowed: the module holds every one of them.
    Classes &c = classes();
    // These handles are unset before this point, so C++ code that tests against them has to come
    // through node_classes(), which makes the batch first. Kinds with no member in `Classes`, such
    // as Import and StarImport, are reached by name through the module.
    c.NodeInfo = built.at("NodeInfo");
    c.Function = built.at("Function");
    c.Lambda = built.at("Lambda");
    c.Class = built.at("Class");
    c.Method = built.at("Method");
    c.PropertyMethod = built.at("PropertyMethod");
    c.Variable = built.at("Variable");
    c.Dictionary = built.at("Dictionary");
    c.DictionaryItem = built.at("DictionaryItem");
    c.Imported = built.at("Imported");
    c.ModuleInfo = built.at("ModuleInfo");

    // The record kind each symbol kind's analysers build.
    const std::pair<const char *, const char *> info_types[] = {
        {"Symbol", "NodeInfo"},          {"Variable", "AssignInfo"},  {"Container", "BlockInfo"},
        {"CodeScope", "CodeBlockInfo"},  {"DefinitionSymbol", "DefinitionInfo"},
        {"Function", "FunctionInfo"},    {"Lambda", "LambdaInfo"},    {"Dictionary", "DictionaryInfo"},
        {"Import", "ImportInfo"},        {"StarImport", "StarImportInfo"},
        {"Imported", "ImportFromInfo"},  {"Class", "ClassInfo"}};
    // Symbol, Container and CodeScope were made at import but get their `node_info_type` here,
    // because the record classes did not exist earlier. Kinds missing from the table inherit the
    // value: Method and PropertyMethod get FunctionInfo from Function, and DictionaryItem gets
    // BlockInfo from Container.
    for (auto [symbol, info] : info_types) nb::setattr(m.attr(symbol), "node_info_type", m.attr(info));
    // Set last, once the classes, the handles and the links are all in place.
    g_later_made = true;
}

// The making runs no Python code, so no other thread sees it half done;
// the class is read from the module's dict, not through its __getattr__.
template <size_t I>
nb::object later_class() {
    // The class is chosen by the template index, since the entry takes no argument that says which
    // name was read. `later_class<0>` returns NodeInfo, yet its first call makes the other classes
    // too.
    make_later_classes();
    return qn::bound_global(g_module, kLater[I]);
}

template <size_t... I>
std::vector<std::pair<const char *, qn::LazyGlobal>> later_globals(std::index_sequence<I...>) {
    // Expands to one pair for each entry of `kLater`, for instance {"NodeInfo", &later_class<0>},
    // so a name added to that array gets its lazy global with no change here.
    return {{kLater[I], &later_class<I>}...};
}

} // namespace

// Sets the module up in an order that matters: the interned names and `g_module` come first, as
// the operations and the late making rely on them; then the lazy names, the classes from other
// modules, the import-time family and the handles to it; last, the functions and forms for storing
// syntax trees. An exception at any step leaves the import failed.
QUILLON_MODULE_INIT(tarvine, code_model_symbol_model) {
    init();
    // A borrowed handle. It must be set before anything can ask for a later class, because first()
    // and later_class() read the module's dict through it.
    g_module = m;
    // Just the pointer is handed over; no class of the second batch is made here.
    set_node_class_maker(&make_later_classes);
    // Needed at once, not lazily: Cacheable, DiskCache and NullCache are bases of classes built
    // below.
    nb::module_ cache_module = quillon::seams::own_module(quillon::modules::tarvine_cache);
    // PyModule_AddObjectRef takes its own reference, so the temporary import result may go away
    // after the call. On failure it returns a negative number with the Python error set, which
    // nb::python_error picks up.
    for (const char *name : {"ast", "marshal"})
        if (PyModule_AddObjectRef(m.ptr(), name, qn::import(name).ptr()) < 0) throw nb::python_error();
    // inspect and re cost milliseconds at start-up and most runs never read
    // them here; the comment options and the tree comparison are read only
    // by a parse or a reload.
    auto lazy = later_globals(std::make_index_sequence<std::size(kLater)>());
    // Each function runs when its name is looked up and not found in the module. The option
    // classes are held as plain handles, so nb::borrow adds the reference that the returned object
    // will own.
    lazy.insert(lazy.end(), {
        {"inspect", [] { return nb::object(qn::import("inspect")); }},
        {"re", [] { return nb::object(qn::import("re")); }},
        {"ast_equal", [] { return quillon::seams::ast_equal_function(); }},
        {"NoReloadOption", [] { return nb::borrow(options_classes().kinds[static_cast<int>(options::Kind::NoReload)]); }},
        {"Option", [] { return nb::borrow(options_classes().option); }},
        {"NodeOptions", [] { return nb::borrow(options_classes().node_options); }}});
    qn::lazy_globals(m, lazy);
    nb::object symbol_key = quillon::seams::symbol_key_class("SymbolKey");
    nb::object symbol_trace = quillon::seams::symbol_key_class("SymbolTrace");
    // Binds a value with a reference owned by the module, which is what keeps objects alive that
    // `Classes` merely borrows, such as SymbolKey and SymbolTrace.
    auto add = [&](const char *name, nb::handle value) {
        if (PyModule_AddObjectRef(m.ptr(), name, value.ptr()) < 0) throw nb::python_error();
    };
    add("SymbolKey", symbol_key);
    add("SymbolTrace", symbol_trace);
    add("cache", cache_module);
    add("_symbol_api", symbol_api_capsule());
    qn::mark_runtime(m);
    // Several of these names are lazy, so a star import of this module reads them and thereby
    // makes the whole second batch. Names left out, such as NullModuleCache, can still be read as
    // attributes.
    qn::set_all(m, {"Symbol", "Lambda", "Function", "CodeSymbol", "Class", "Container", "Dictionary", "Variable",
                    "DictionaryItem", "Import", "StarImport", "Imported", "CodeBlockInfo", "PropertyMethod", "Method",
                    "CodeScope", "Module", "ModuleInfo", "ModuleCache", "CodeCache", "CachedCode"});
    add("logger", quillon::tarvine::log_manager::create(kSymbolModule));

    // The walk's frames own Python lists of symbols, and symbols refer back to their parents, so
    // the type shows its frames to the collector; otherwise a cycle through an unfinished walk
    // could not be freed. `__iter__` returns the walk itself, so it can be run through once, and a
    // second pass needs a new `walk()`.
    nb::class_<SymbolWalk>(m, "SymbolWalk", qn::gc_slots_visited<SymbolWalk>())
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &SymbolWalk::next);

    nb::object list = builtin("list"), set = builtin("set"), dict = builtin("dict");
    nb::object not_set = nb::borrow(Py_NotImplemented);
    nb::object cacheable = cache_module.attr("Cacheable");

    // The behaviour common to all symbols. The rows below turn off `.repr` and `.eq`, and the
    // functions listed here supply them instead.
    std::vector<rec::Member> symbol_members = symbol_with(
        {rec::method("__repr__", [](nb::handle self) { return symbol_repr(self); }),
         // Pickled in the form a record that kept its fields in its dict had.
         rec::method("__getstate__", [](nb::handle self) { return rec::state_of(self); }),
         rec::method("__str__", [](nb::handle self) { return symbol_str(self); }),
         raw_info_view(),
         rec::method("event_data", [](nb::handle self) { return symbol_event_data(self); }),
         rec::method("is_renamed", [](nb::handle self) { return is_renamed(self); }),
         rec::method("append_symbol", [](nb::handle self, nb::handle s) { append_symbol(self, s); },
                     nb::arg("symbol")),
         rec::method("original", [](nb::handle self) { return original(self); }),
         rec::method("create_symbol",
                     [](nb::handle self, nb::handle node, nb::handle container, nb::handle cls, nb::handle name) {
                         // The C++ parameter is the class of the symbol to create, but the keyword
                         // Python callers use for it is `get_owner_class`. `name` may be left out
                         // and then arrives as None.
                         return create_symbol(self, node, container, cls, name);
                     },
                     nb::arg("node"), nb::arg("container"), nb::arg("get_owner_class"),
                     nb::arg("name").none() = nb::none()),
         rec::method("is_no_reload", [](nb::handle self) { return is_no_reload(self); }),
         rec::method("has_option", [](nb::handle self, nb::handle option) { return has_option(self, option); },
                     nb::arg("option")),
         rec::method("source_lines", [](nb::handle self, nb::handle lines) { symbol_source_lines(self, lines); },
                     nb::arg("lines")),
         rec::property("module", [](nb::handle self) { return module_of(self); }),
         rec::property("full_name", [](nb::handle self) { return full_name(self); }),
         rec::property("local_name", [](nb::handle self) { return local_name(self); }),
         rec::property("name", [](nb::handle self) { return symbol_name(self); })},
        identity());

    // Restates `event_data` and `source_lines` with the container versions and adds the operations
    // on children. `walk` merely creates the iterator; each container's children are listed when
    // its frame starts, so later additions to that container are not seen. For children A and B,
    // where A contains x, the order is A, B, x.
    std::vector<rec::Member> container_members = symbol_with(
        {raw_info_view(),
         rec::method("add_child", [](nb::handle self, nb::handle s) { add_child(self, s); }, nb::arg("symbol")),
         rec::method("event_data", [](nb::handle self) { return container_event_data(self); }),
         rec::method("sort_children", &sort_children),
         rec::method("lookup", [](nb::handle self, nb::handle t) { return lookup(self, t); }, nb::arg("tracing")),
         rec::method("source_lines", [](nb::handle self, nb::handle lines) { container_source_lines(self, lines); },
                     nb::arg("lines")),
         rec::method("walk", [](nb::handle self) { return nb::cast(SymbolWalk(self)); })},
        identity());

    // CodeScope inherits from both Container and CodeSymbol. That works because CodeSymbol adds no
    // kernel: ContainerKernel extends SymbolKernel, so one layout serves both sides. Module
    // declares `tracing` and `parent` again to give them defaults, which lets a module symbol be
    // made without a container.
    std::vector<rec::ClassDef> family = {
        {.name = "Symbol",
         .fields = {rec::given<&SymbolKernel::raw_node_info>("raw_node_info"), rec::given<&SymbolKernel::key>("key"),
                    unset_later<&SymbolKernel::tracing>("tracing"),
                    unset_later<&SymbolKernel::local_trace>("local_trace"),
                    rec::given<&SymbolKernel::parent>("parent"),
                    {.name = "ordered_children", .default_factory = list, .init = false,
                     .slot = rec::slot<&SymbolKernel::ordered_children>()},
                    kind(), unset_later<&SymbolKernel::original_trace>("original_trace"),
                    unset_later<&SymbolKernel::original_type>("original_type")},
         .members = symbol_members,
         .post_init = symbol_post_init,
         .repr = false,
         .eq = false,
         .kernel = rec::kernel_def<SymbolKernel>("SymbolKernel")},
        {.name = "Container",
         .bases = {"Symbol"},
         .fields = {kind(), {.name = "children", .default_factory = dict, .init = false,
                             .slot = rec::slot<&ContainerKernel::children>()}},
         .members = container_members,
         .repr = false,
         .eq = false,
         .kernel = rec::kernel_def<ContainerKernel>("ContainerKernel")},
        {.name = "CodeSymbol", .bases = {"Symbol"}, .members = identity(), .repr = false, .eq = false},
        {.name = "CodeScope", .bases = {"Container", "CodeSymbol"}, .members = view_and_identity(), .repr = false,
         .eq = false},
        {.name = "Module",
         .bases = {rec::Base(cacheable), "CodeScope"},
         .fields = {symbol_field("tracing", true, not_set), symbol_field("parent", true, nb::none()), kind("Module"),
                    symbol_field("path", true, not_set), symbol_field("source_registry", true, not_set),
                    symbol_field("extra_symbols", false, {}, set), symbol_field("exports_from_all", false, nb::bool_(false)),
                    symbol_field("trace_nodes", false, {},
                          nb::cpp_function([] { return qn::kept_module("collections").attr("defaultdict")(builtin("set")); })),
                    symbol_field("import_from_nodes", false, {}, dict),
                    symbol_field("node_options", false, {}, nb::cpp_function(&node_options_default)),
                    // The loader's passes the tree went through (names), or
                    // None where not known: a later load keeps its
                    // statements only after the same passes.
                    symbol_field("source_passes", false, nb::none())},
         .members = {raw_info_view(),
                     rec::method("resolve_relative", [](nb::handle self, nb::handle level) {
                         return resolve_relative(self, level);
                     }, nb::arg("level")),
                     rec::method("is_no_reload_node", [](nb::handle self, nb::handle node) {
                         return is_no_reload_node(self, node);
                     }, nb::arg("node")),
                     rec::method("__getstate__", [](nb::handle self) { return module_getstate(self); }),
                     rec::property("name", [](nb::handle self) { return module_name(self); }),
                     rec::method("__repr__", [](nb::handle self) { return symbol_repr(self); }),
                     rec::method("__str__", [](nb::handle self) { return symbol_str(self); }),
                     rec::method("__hash__", [](nb::handle self) { return symbol_hash(self); }),
                     rec::method("__eq__", [](nb::handle self, nb::handle other) { return symbol_eq(self, other); },
                                 nb::arg("other").none())},
         .post_init = module_post_init,
         .post_init_alone = true,
         .repr = false,
         .eq = false},
        {.name = "ModuleCache", .bases = {rec::Base(cache_module.attr("DiskCache"))}},
        {.name = "NullModuleCache", .bases = {rec::Base(cache_module.attr("NullCache"))}},
        {.name = "CachedCode",
         .bases = {rec::Base(cacheable)},
         .fields = {symbol_field("data", false)},
         .members = {rec::classmethod("from_code",
                                      [](nb::handle cls, nb::handle path, nb::handle code, nb::handle source) {
                                          // `source` may be omitted, in which case
                                          // cached_code_from_code receives None and not a null
                                          // handle. `cls` is the class the call was made on.
                                          return cached_code_from_code(cls, path, code, source);
                                      },
                                      nb::arg("cls"), nb::arg("path"), nb::arg("code"),
                                      nb::arg("source").none() = nb::none()),
                     rec::method("load_code", [](nb::handle self) { return load_code(self); })}},
        {.name = "CodeCache", .bases = {rec::Base(cache_module.attr("DiskCache"))}},
        {.name = "NullCodeCache", .bases = {rec::Base(cache_module.attr("NullCache"))}}
    };
    // Binds the family in the module's dict. The second batch depends on this, since first() looks
    // up Symbol, Container, CodeSymbol and CodeScope there.
    auto built = rec::build(m, kSymbolModule, family);

    // Borrowed: the module holds every one of them.
    Classes &c = classes();
    // Fills the import-time handles alone. NodeInfo and the kinds made with it stay unset until
    // make_later_classes has run.
    c.Symbol = built.at("Symbol");
    c.Container = built.at("Container");
    c.Module = built.at("Module");
    c.CachedCode = built.at("CachedCode");
    // The references held here by local objects end with this function; the handles stay valid
    // because add() bound both classes in the module above.
    c.SymbolKey = symbol_key;
    c.SymbolTrace = symbol_trace;

    // Syntax trees go into the module cache in a form that loads back fast.
    nb::object rebuild = make_rebuild_node(kSymbolModule);
    add("rebuild_node", rebuild);
    add("load_blob", make_load_blob(kSymbolModule));
    add("node_at", make_node_at(kSymbolModule));
    set_stored_forms();
    // Passes the function and not its result, so the table covering the `ast` classes is not built
    // by this line but when the cache calls for it.
    cache::set_pickle_dispatch(&node_pickle_dispatch);
}
