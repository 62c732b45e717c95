// Python face of quillon.tarvine.cache.
#include "tarvine/cache.hpp"

#include "module_names.hpp"
#include "qn/pylib.hpp"
#include "qn/module.hpp"
#include "qn/record.hpp"
#include "tarvine/log_manager.hpp"

namespace {

namespace nb = nanobind;
namespace rec = qn::record;
using namespace quillon::tarvine::cache;

// The logger and both record builds get the module's name from here, so the three cannot drift
// apart.
const char *const kModule = quillon::modules::tarvine_cache;


// Imports `typing` on demand; repeated calls get the module already in `sys.modules`. A name it
// lacks raises AttributeError, which would stop the module's init.
nb::object typing(const char *name) { return nb::module_::import_("typing").attr(name); }

// The hook receives the object alone, so the text it was made from arrives through
// `InitialText::current()` instead of an argument.
void cacheable_hook(nb::handle self) { cacheable_post_init(self, InitialText::current()); }
// Does no work, so the fields DiskCache declares with `later` get no value from it.
void null_hook(nb::handle) {}

// An omitted default or factory is a null `nb::object`, which is not the same as Python's None.
// `field("path_hash", false)` carries neither, while `field("from_cache", false,
// nb::bool_(false))` carries False.
rec::FieldDef field(const char *name, bool init, nb::object default_value = {}, nb::object factory = {}) {
    rec::FieldDef f{name};
    f.init = init;
    f.default_value = std::move(default_value);
    f.default_factory = std::move(factory);
    return f;
}

// A kernel field outside __init__ with no default: unset until the
// post-init (or a later step) sets it.
template <auto M>
rec::FieldDef later(const char *name) {
    // The Python name and the member `M` are given separately and not compared here, so a rename
    // must change both.
    return {.name = name, .init = false, .slot = rec::slot<M>()};
}

} // namespace

// Builds the module in dependency order: Cacheable first, then T, which is bound to it, then
// `Generic[T]`, and last the cache classes that are generic over T. Moving a step up would use an
// object that does not exist yet.
QUILLON_MODULE_INIT(tarvine, cache) {
    qn::mark_runtime(m);
    // `logger`, `T` and `CacheInfo` are added to the module as well but stay out of this list.
    qn::set_all(m, {"DiskCache", "NullCache"});
    qn::add_constant(m, "logger", quillon::tarvine::log_manager::create(kModule));
    init_paths(m);

    // Only `path` is a constructor argument. `from_cache` starts as False, and the two hashes have
    // neither an argument nor a default.
    std::vector<rec::ClassDef> cacheable = {
        {.name = "Cacheable",
         .fields = {field("path", true), field("from_cache", false, nb::bool_(false)), field("path_hash", false),
                    field("content_hash", false)},
         .members = {rec::method("__getstate__", [](nb::handle self) { return cacheable_getstate(self); }),
                     rec::method("__setstate__", [](nb::handle self, nb::handle state) {
                         cacheable_setstate(self, state);
                     }, nb::arg("state")),
                     rec::property("outdated", [](nb::handle self) { return outdated(self); }),
                     // With the text the object was made from, the hash is of
                     // that text rather than of a second read of the file.
                     rec::method("update_content_hash", [](nb::handle self, nb::handle text) {
                         update_content_hash(self, text);
                     }, nb::arg("text").none() = nb::none()),
                     rec::method("update_path_hash", [](nb::handle self) { update_path_hash(self); })},
         .post_init = cacheable_hook},
    };
    // Built apart from the caches because the finished class object is needed below as T's bound.
    nb::object cacheable_cls = rec::build(m, kModule, cacheable).at("Cacheable");
    set_cacheable_type(cacheable_cls);

    // The bound speaks to static type checkers; subscripting DiskCache at run time does not
    // enforce it.
    nb::object T = typing("TypeVar")("T", nb::arg("bound") = cacheable_cls);
    qn::add_constant(m, "T", T);
    // The functional form of TypedDict takes a dict of key to type. Both keys are required for a
    // type checker, but at run time a CacheInfo is a plain dict whose contents are not checked.
    nb::dict info_fields;
    info_fields["version"] = qn::builtin("str");
    info_fields["python_version"] = qn::builtin("str");
    qn::add_constant(m, "CacheInfo", typing("TypedDict")("CacheInfo", info_fields));
    // As `class DiskCache(Generic[T])` leaves it: Generic the base, the
    // subscripted form the original base, so DiskCache[Module] works.
    nb::object generic = typing("Generic");
    // `typing` reads `__orig_bases__` from the class's own namespace while the class is being
    // created, so it has to be among the members. A bare Generic base without it is refused with a
    // TypeError; with `(Generic[T],)` the class takes one parameter, T.
    nb::object original_bases = nb::make_tuple(generic[T]);

    // NullCache names its base by string and follows DiskCache in the list. It overrides only
    // storing and lookup: both stores drop the item and each lookup returns None, a miss.
    // `refresh`, `recreate` and the serializers are still DiskCache's.
    std::vector<rec::ClassDef> caches = {
        {.name = "DiskCache",
         .bases = {rec::Base(generic)},
         .fields = {rec::given<&DiskCacheKernel::project_root>("project_root"),
                    rec::given<&DiskCacheKernel::name>("name"), later<&DiskCacheKernel::cache_dir>("cache_dir"),
                    later<&DiskCacheKernel::info_path>("info_path"), later<&DiskCacheKernel::info>("info"),
                    later<&DiskCacheKernel::cache_logger>("cache_logger")},
         .members = {rec::attribute("__orig_bases__", original_bases),
                     rec::method("refresh", [](nb::handle self) { refresh(self); }),
                     rec::method("on_reset", [](nb::handle) {}),
                     rec::method("recreate", [](nb::handle self) { recreate(self); }),
                     rec::method("serialize", [](nb::handle, nb::handle item) { return serialize(item); },
                                 nb::arg("item")),
                     rec::method("deserialize", [](nb::handle, nb::handle data) { return deserialize(data); },
                                 nb::arg("data")),
                     rec::method("store", [](nb::handle self, nb::handle item) { store(self, item); },
                                 nb::arg("item")),
                     // A looked-up item changed since (a package that gained
                     // a module): written although it came from the cache.
                     rec::method("store_changed", [](nb::handle self, nb::handle item) { store_changed(self, item); },
                                 nb::arg("item")),
                     rec::method("core_lookup", [](nb::handle self, nb::handle path, nb::handle text) {
                         // A symbol tree may come back with only its small fields loaded. Reading
                         // another field later goes to the cache file, or analyses the text again
                         // if the file no longer holds the same tree.
                         return core_lookup(self, path, text);
                     }, nb::arg("path"), nb::arg("text").none() = nb::none())},
         .post_init = disk_post_init,
         .kernel = rec::kernel_def<DiskCacheKernel>("DiskCacheKernel")},
        {.name = "NullCache",
         .bases = {"DiskCache"},
         .members = {rec::method("store", [](nb::handle, nb::handle) {}, nb::arg("item")),
                     rec::method("store_changed", [](nb::handle, nb::handle) {}, nb::arg("item")),
                     rec::method("core_lookup", [](nb::handle, nb::handle, nb::handle) { return nb::none(); },
                                 nb::arg("path"), nb::arg("text").none() = nb::none())},
         .post_init = null_hook,
         .post_init_alone = true},
    };
    rec::build(m, kModule, caches);
}
