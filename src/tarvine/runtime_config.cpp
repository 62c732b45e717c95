/*
 * Keeps the settings as two layers, a constant table of defaults and a dict of overrides per
 * group, and merges them into one effective dict per group whenever the overrides change. Readers
 * in C++ take values or cached flags straight from that merge, as long as the module's get_config
 * is still the registered one; otherwise they call the replacement and read its result. Python
 * readers get a fresh top-level object whose groups are shared objects, rewritten from the merge
 * on demand. install must run before anything else here, and set_factory before the first read.
 */
#include "tarvine/runtime_config.hpp"

#include "module_names.hpp"
#include "seams.hpp"

#include "qn/pylib.hpp"
#include "qn/compat.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <memory>
#include <string>

namespace quillon::tarvine::runtime_config {

namespace {

// What checked() accepts for a field. The Opt kinds and TestType also take None, while Int and
// Number refuse it. Negative values are refused for Int, Number and OptNumber, but not for OptInt.
enum class Kind { OptBool, Int, Number, OptInt, OptNumber, OptPath, OptText, TestType };
// Defaults are tags rather than Python objects so that the tables can be constexpr;
// default_value() makes the object once the interpreter runs. A new default value needs a tag here
// and a case there.
enum class Default { None, True, False, Int5, Int50, Int30 };

// One row of a settings table: the kind decides which overrides are accepted, and the default
// applies while there is none. Defaults do not pass through checked(), so a row has to pair a kind
// with a default it allows.
struct FieldDef {
    const char *name;
    Kind kind;
    Default value;
};

// Top-level fields, in the order get_config() writes them.
constexpr FieldDef kTop[] = {
    {"test_type", Kind::TestType, Default::None},
    {"home_override", Kind::OptPath, Default::None},
    {"debug", Kind::OptBool, Default::None},
    {"sanitize", Kind::OptBool, Default::True},
    {"import_watcher", Kind::OptBool, Default::True},
    {"log_file", Kind::OptPath, Default::None},
    {"mock_debugger", Kind::OptBool, Default::None},
};

// Each of these defaults to None, which test_switch() reads as off, so an ordinary run has none of
// them active.
constexpr FieldDef kTest[] = {
    {"attach_debugger", Kind::OptBool, Default::None},
    {"debugger_port", Kind::OptInt, Default::None},
    {"test_server_port", Kind::OptInt, Default::None},
    {"start_test_server", Kind::OptBool, Default::None},
    {"test_server_timeout", Kind::OptNumber, Default::None},
    {"fail_source_load", Kind::OptBool, Default::None},
    {"fail_injection", Kind::OptBool, Default::None},
    {"raise_error", Kind::OptBool, Default::None},
    {"fail_module_lookup", Kind::OptBool, Default::None},
    {"fail_reload", Kind::OptBool, Default::None},
    {"fail_frame_reload", Kind::OptBool, Default::None},
    {"send_empty_run", Kind::OptBool, Default::None},
    {"bad_service_url", Kind::OptBool, Default::None},
    {"send_empty_reload", Kind::OptBool, Default::None},
    {"exit_delay", Kind::OptNumber, Default::None},
    {"create_run_delay", Kind::OptNumber, Default::None},
    // The names the test harness reads for the same two switches.
    {"connect_debugger", Kind::OptBool, Default::None},
    {"unreachable_usage_service", Kind::OptBool, Default::None},
    // A usage service of the tests' own: its address, the certificate
    // authority that signed its certificate, plain HTTP, and the wait of
    // one request (seconds).
    {"usage_service_url", Kind::OptText, Default::None},
    {"usage_service_ca", Kind::OptPath, Default::None},
    {"usage_service_plain_http", Kind::OptBool, Default::None},
    {"usage_service_timeout", Kind::OptNumber, Default::None},
};

// The debug here is separate from the top-level debug: the first feeds log_debug(), the second
// debug(). The two capacities and the interval cannot be overridden with None.
constexpr FieldDef kLog[] = {
    {"log_verbose", Kind::OptBool, Default::False},
    {"buffer_capacity", Kind::Int, Default::Int5},
    {"max_buffer_capacity", Kind::Int, Default::Int50},
    {"flush_interval", Kind::Number, Default::Int30},
    {"debug", Kind::OptBool, Default::False},
};

constexpr FieldDef kCompletion[] = {
    {"builtin_hooks", Kind::OptBool, Default::True},
    {"show_dunder_names", Kind::OptBool, Default::True},
};

// Matching is exact and case-sensitive, and the error text in checked() repeats this list, so the
// two change together.
constexpr const char *kTestTypes[] = {"unit", "integr", "e2e", "cluster"};

// The top level comes first so that loops over the named groups can start at kTestGroup. kGroups
// is 4 and must equal the length of SettingsOverride::previous, which is indexed by the same
// numbers.
enum GroupId { kTopGroup = 0, kTestGroup, kLogGroup, kCompletionGroup, kGroups };

// One group with its table, its two layers and the record of what was last written to its shared
// object.
struct GroupState {
    const char *name; // attribute of RuntimeConfig; "" for the top level
    const FieldDef *defs;
    size_t count;
    nb::object shared;    // the one shared group object (none for the top level)
    // Holds checked values alone, and just for the names that were overridden; a name absent here
    // falls back to its default.
    nb::dict overrides;   // name -> value set through override()
    // Has an entry for each row of the table. It is replaced as a whole, not edited, when the
    // overrides change, which lets write_group() notice a change by identity.
    nb::dict effective;   // name -> default, or its override
    // The shared object's dict and its version right after the last rewrite:
    // while both are unchanged, the group already holds `effective`.
    PyObject *written_dict = nullptr;
    uint64_t written_version = 0;
};

// Everything that lives as long as the module. The flags at the end are copies of values in the
// effective dicts, so code that changes a dict's truth values must call refresh_flags().
struct State {
    GroupState groups[kGroups];
    nb::object config_type;
    nb::object factory; // our get_config, to tell a replaced one
    // The module's live dict and an interned key make the check for a replaced get_config a single
    // dict lookup.
    nb::dict module_dict;
    nb::object key_get_config;
    // Derived from `effective` whenever the override layer changes.
    bool log_debug = false, log_verbose = false, debug = false, test_mode = false,
         sanitize = true;
};

// Owned by the module, so it goes with the module at interpreter shutdown.
qn::ModuleState<State> g_state(modules::tarvine_runtime_config);

nb::object default_value(Default d) {
    switch (d) {
    case Default::None: return nb::none();
    case Default::True: return nb::bool_(true);
    case Default::False: return nb::bool_(false);
    case Default::Int5: return nb::int_(5);
    case Default::Int50: return nb::int_(50);
    case Default::Int30: return nb::int_(30);
    }
    return nb::none();
}

State &state() { return g_state.get(); }

using qn::truthy;

// Reads by fixed names, so these five fields must stay in their tables. A test_type of 'unit'
// makes test_mode true, None makes it false.
void refresh_flags(State &s) {
    nb::dict &top = s.groups[kTopGroup].effective;
    nb::dict &log = s.groups[kLogGroup].effective;
    s.log_debug = truthy(log["debug"]);
    s.log_verbose = truthy(log["log_verbose"]);
    s.debug = truthy(top["debug"]);
    s.test_mode = truthy(top["test_type"]);
    s.sanitize = truthy(top["sanitize"]);
}

// Merges defaults and overrides for each group. With an override of 10 for buffer_capacity the
// merge holds 10, and max_buffer_capacity beside it keeps its default of 50.
void rebuild_effective(State &s) {
    for (GroupState &g : s.groups) {
        nb::dict eff;
        for (size_t i = 0; i < g.count; ++i) {
            nb::str key(g.defs[i].name);
            eff[key] = g.overrides.contains(key) ? nb::object(g.overrides[key])
                                                 : default_value(g.defs[i].value);
        }
        g.effective = eff;
        // Forgetting the written dict makes the next write_group() copy the new values, even if
        // nobody touched the shared object meanwhile.
        g.written_dict = nullptr;
    }
    refresh_flags(s);
}

// A shallow copy: the new dict can change without affecting the source, but the values are the
// same objects.
nb::dict copy_dict(nb::handle mapping) {
    nb::dict out;
    if (PyDict_Update(out.ptr(), mapping.ptr()) < 0) throw nb::python_error();
    return out;
}

std::string tp_name_of(nb::handle v) { return Py_TYPE(v.ptr())->tp_name; }

[[noreturn]] void bad_value(const std::string &qual, const char *wants, nb::handle v) {
    qn::raise<qn::TypeError>(
              "setting '" + qual + "' takes " + wants + ", not " + tp_name_of(v));
}

// In Python bool is a subclass of int, so without the second test True would pass as the number 1.
bool is_int(nb::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }
bool is_number(nb::handle v) { return is_int(v) || PyFloat_Check(v.ptr()); }

// The comparison gives -1 when it raised, 1 when the value is below zero and 0 otherwise; zero
// itself is accepted.
void require_non_negative(const std::string &qual, nb::handle v) {
    nb::object zero = nb::int_(0);
    int lt = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    if (lt) qn::raise<qn::ValueError>("setting '" + qual + "' must not be negative");
}

// The value to store for `v`, or a TypeError/ValueError naming the setting.
nb::object checked(const FieldDef &def, const std::string &qual, nb::handle v) {
    bool none = v.is_none();
    switch (def.kind) {
    case Kind::OptBool:
        if (!none && !PyBool_Check(v.ptr())) bad_value(qual, "a bool or None", v);
        return nb::borrow(v);
    case Kind::Int:
        if (!is_int(v)) bad_value(qual, "an int", v);
        require_non_negative(qual, v);
        return nb::borrow(v);
    case Kind::Number:
        if (!is_number(v)) bad_value(qual, "a number", v);
        require_non_negative(qual, v);
        return nb::borrow(v);
    case Kind::OptInt:
        if (!none && !is_int(v)) bad_value(qual, "an int or None", v);
        return nb::borrow(v);
    case Kind::OptNumber:
        if (none) return nb::none();
        if (!is_number(v)) bad_value(qual, "a number or None", v);
        require_non_negative(qual, v);
        return nb::borrow(v);
    case Kind::OptPath: {
        if (none) return nb::none();
        PyObject *fs = PyOS_FSPath(v.ptr());
        if (!fs) {
            // The error from the failed conversion is dropped so that the user sees one naming the
            // setting instead.
            PyErr_Clear();
            bad_value(qual, "a path or None", v);
        }
        nb::object text = nb::steal(fs);
        // A path object may also yield bytes, which are refused here; text goes on to become a
        // path object, so a str override is not stored as given.
        if (!PyUnicode_Check(fs)) bad_value(qual, "a text path or None", v);
        return qn::make_path(text);
    }
    case Kind::OptText:
        if (!none && !PyUnicode_Check(v.ptr())) bad_value(qual, "a str or None", v);
        return nb::borrow(v);
    case Kind::TestType: {
        if (none) return nb::none();
        if (PyUnicode_Check(v.ptr())) {
            for (const char *t : kTestTypes)
                if (PyUnicode_CompareWithASCIIString(v.ptr(), t) == 0) return nb::borrow(v);
        }
        qn::raise<qn::ValueError>(
                  "setting 'test_type' takes one of 'unit', 'integr', 'e2e', 'cluster' or None, "
                  "not " + std::string(nb::repr(v).c_str()));
    }
    }
    return nb::borrow(v);
}

// Compares the characters, not the pointers, and gives null for an unknown name so that each
// caller can word its own error.
const FieldDef *find(const GroupState &g, const char *name) {
    for (size_t i = 0; i < g.count; ++i)
        if (std::string_view(g.defs[i].name) == name) return &g.defs[i];
    return nullptr;
}

// Skips the top level, whose name is the empty string, so that an empty group name is not found.
// Gives -1 when nothing matches.
int group_index(const char *name) {
    for (int i = kTestGroup; i < kGroups; ++i)
        if (std::string_view(state().groups[i].name) == name) return i;
    return -1;
}

// Checks every value first, so a bad one leaves the layer as it was.
void apply_overrides(State &s, nb::handle values) {
    // New values go into copies that start from the current overrides, so layers add up:
    // overriding log_settings.debug keeps an earlier override of flush_interval.
    nb::dict staged[kGroups];
    for (int i = 0; i < kGroups; ++i) staged[i] = copy_dict(s.groups[i].overrides);
    // Iterating over a private copy matters because checking a value can run Python code, such as
    // a __fspath__ method, that might change the caller's dict. The copy also keeps the keys
    // alive, and with them the text that name points to.
    nb::dict items = copy_dict(values);
    for (auto [key, value] : items) {
        if (!PyUnicode_Check(key.ptr())) qn::raise<qn::TypeError>("setting names are texts");
        const char *name = nb::borrow<nb::str>(key).c_str();
        // Top-level names are tried before group names. For debug=True the value is stored at
        // once, while for log_settings={'debug': True} the lookup fails and the dict is unpacked
        // below.
        if (const FieldDef *def = find(s.groups[kTopGroup], name)) {
            staged[kTopGroup][key] = checked(*def, name, value);
            continue;
        }
        int gi = group_index(name);
        if (gi < 0) qn::raise<qn::TypeError>(std::string("unknown setting '") + name + "'");
        if (!PyDict_Check(value.ptr()))
            qn::raise<qn::TypeError>(
                      std::string("setting group '") + name + "' takes a dict of its fields");
        for (auto [fkey, fvalue] : nb::borrow<nb::dict>(value)) {
            if (!PyUnicode_Check(fkey.ptr())) qn::raise<qn::TypeError>("setting names are texts");
            const char *fname = nb::borrow<nb::str>(fkey).c_str();
            std::string qual = std::string(name) + "." + fname;
            const FieldDef *def = find(s.groups[gi], fname);
            if (!def) qn::raise<qn::TypeError>("unknown setting '" + qual + "'");
            staged[gi][fkey] = checked(*def, qual, fvalue);
        }
    }
    // Nothing above has touched the state, so a throw before this point leaves it whole. The merge
    // has to follow at once, since readers see the effective dicts and not the overrides.
    for (int i = 0; i < kGroups; ++i) s.groups[i].overrides = staged[i];
    rebuild_effective(s);
}

// A test_type given as text becomes the test harness's TestType member once
// that module is loaded; the settings module itself does not import it.
nb::object resolved_test_type(State &s) {
    nb::dict &eff = s.groups[kTopGroup].effective;
    nb::object tt = eff["test_type"];
    // Only a plain str still needs converting. None and an already resolved member return here,
    // which makes repeated calls cheap.
    if (tt.is_none() || !PyUnicode_CheckExact(tt.ptr())) return tt;
    // Looks in sys.modules without importing. Null with no error set means the harness is not
    // loaded yet, so the text is returned and the next call tries again.
    PyObject *harness = PyImport_GetModule(nb::str(modules::tarvine_test_harness).ptr());
    if (!harness) {
        if (PyErr_Occurred()) throw nb::python_error();
        return tt;
    }
    nb::object h = nb::steal(harness);
    nb::object enum_type = nb::getattr(h, "TestType", nb::none());
    if (enum_type.is_none()) return tt;
    nb::object member = enum_type(tt);
    // The member goes into both layers: the effective dict for the readers, and the overrides so
    // that the next merge does not bring the text back.
    eff["test_type"] = member;
    s.groups[kTopGroup].overrides["test_type"] = member;
    return member;
}

// The instance dict of a settings object (made on first use).
nb::object instance_dict(nb::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr); // new reference
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// Brings a shared group object in line with the effective dict. Fields of the table that someone
// set by hand are overwritten, while other attributes stay, because the update does not clear the
// dict.
void write_group(GroupState &g) {
    nb::object owned = instance_dict(g.shared);
    PyObject *dict = owned.ptr();
    // Both tests are needed: the object may have been given another dict, or the same dict may
    // have been changed in place.
    if (dict == g.written_dict && qn::compat::dict_version(dict) == g.written_version) return;
    nb::dict values = g.effective; // kept alive should a released old value run code
    if (PyDict_Update(dict, values.ptr()) < 0) throw nb::python_error();
    // Replacing old values can run code that layers new overrides. The values just written are
    // then out of date, so the group is not marked as written and the next call writes it again.
    if (!values.is(g.effective)) return;
    g.written_dict = dict;
    // Read after the update, because the update itself may change the version.
    g.written_version = qn::compat::dict_version(dict);
}

} // namespace

// The runtime's own settings factory: a new object with the top-level
// fields, and the shared groups rewritten to the defaults plus overrides.
nb::object make_config() {
    State &s = state();
    // Has to come before the top-level fields are copied, or the new object would carry the text
    // in place of the enum member.
    resolved_test_type(s);
    nb::object cfg = s.config_type();
    write_group(s.groups[kTestGroup]);
    // The fields go straight into the instance's own dict. The groups are not copied: they are
    // found through the class attributes, so two settings objects show the same group objects.
    if (PyDict_Update(instance_dict(cfg).ptr(), s.groups[kTopGroup].effective.ptr()) < 0)
        throw nb::python_error();
    write_group(s.groups[kLogGroup]);
    write_group(s.groups[kCompletionGroup]);
    return cfg;
}

namespace {

// True while the module's get_config is the runtime's own, so the override
// layer is what any reader would see.
bool factory_is_ours(State &s) {
    // A borrowed reference compared by identity. A deleted get_config gives null and counts as
    // replaced once the factory is set.
    PyObject *f = PyDict_GetItemWithError(s.module_dict.ptr(), s.key_get_config.ptr());
    return f == s.factory.ptr();
}

} // namespace

// Puts back the whole saved layer, not just the names this token changed, so nested tokens must be
// restored last first. If A and then B were applied, restoring A first also drops B's values, and
// restoring B afterwards brings A's back.
void SettingsOverride::restore() {
    if (restored) return;
    restored = true;
    State &s = state();
    for (int i = 0; i < kGroups; ++i) s.groups[i].overrides = previous[i];
    rebuild_effective(s);
}

SettingsOverride *override_settings(nb::handle values) {
    State &s = state();
    // The snapshot is taken before the values are applied. If one is refused, the unique_ptr frees
    // the token; otherwise the caller owns it and must delete it.
    auto token = std::make_unique<SettingsOverride>();
    for (int i = 0; i < kGroups; ++i) token->previous[i] = copy_dict(s.groups[i].overrides);
    apply_overrides(s, values);
    return token.release();
}

nb::object get_config() {
    State &s = state();
    if (factory_is_ours(s)) return make_config();
    return seams::get_config();
}

nb::object value(const char *group, const char *name) {
    State &s = state();
    // With a replaced factory the cached layers say nothing about what it returns, so it is called
    // for each read.
    if (!factory_is_ours(s)) {
        nb::object cfg = get_config();
        return group && *group ? cfg.attr(group).attr(name) : cfg.attr(name);
    }
    if (!group || !*group) {
        if (std::string_view(name) == "test_type") return resolved_test_type(s);
        // A borrowed reference that is null for an unknown name. The read then goes through a real
        // settings object, so a missing field raises the usual attribute error.
        PyObject *v = PyDict_GetItemString(s.groups[kTopGroup].effective.ptr(), name);
        if (v) return nb::borrow(v);
        return make_config().attr(name);
    }
    int gi = group_index(group);
    if (gi < 0) return make_config().attr(group).attr(name);
    // Reads the effective dict rather than the shared object, so the result does not depend on
    // whether the group has been written since the last override.
    PyObject *v = PyDict_GetItemString(s.groups[gi].effective.ptr(), name);
    return v ? nb::borrow(v) : nb::object(s.groups[gi].shared.attr(name));
}

// The first argument names both the function and the State flag it returns, so the two must be
// spelled alike, and refresh_flags() must fill that flag from the same group and field as given
// here.
#define QN_FLAG(fn, group, field)                                   \
    bool fn() {                                                     \
        State &s = state();                                         \
        if (factory_is_ours(s)) return s.fn;                        \
        return truthy(value(group, field));                         \
    }
QN_FLAG(log_debug, "log_settings", "debug")
QN_FLAG(log_verbose, "log_settings", "log_verbose")
QN_FLAG(debug, "", "debug")
QN_FLAG(test_mode, "", "test_type")
QN_FLAG(sanitize, "", "sanitize")
#undef QN_FLAG

nb::object test_type() { return value("", "test_type"); }

// Unlike value(), an unknown name does not raise: the lookup falls back to the shared object and
// then to None, which is off.
bool test_switch(const char *name) {
    State &s = state();
    if (!factory_is_ours(s)) return truthy(nb::getattr(get_config().attr("test_settings"), name, nb::none()));
    PyObject *v = PyDict_GetItemString(s.groups[kTestGroup].effective.ptr(), name); // borrowed
    if (v) return truthy(v);
    return truthy(nb::getattr(s.groups[kTestGroup].shared, name, nb::none()));
}

void install(nb::handle module, const Classes &classes) {
    State *s = &g_state.install(module, std::make_unique<State>());
    s->config_type = classes.config;
    s->groups[kTopGroup] = {"", kTop, std::size(kTop), nb::none(), nb::dict(), nb::dict()};
    s->groups[kTestGroup] = {"test_settings", kTest, std::size(kTest), classes.test_settings(), nb::dict(),
                             nb::dict()};
    s->groups[kLogGroup] = {"log_settings", kLog, std::size(kLog), classes.log_settings(), nb::dict(),
                            nb::dict()};
    s->groups[kCompletionGroup] = {"completion", kCompletion, std::size(kCompletion), classes.completion(),
                                   nb::dict(), nb::dict()};
    // The three groups are shared by every settings object.
    for (int gi = kTestGroup; gi < kGroups; ++gi)
        nb::setattr(classes.config, s->groups[gi].name, s->groups[gi].shared);
    // This is the live dict and not a copy, so assigning a new get_config to the module later
    // shows up in factory_is_ours().
    s->module_dict = nb::borrow<nb::dict>(nb::getattr(module, "__dict__"));
    s->key_get_config = nb::steal(PyUnicode_InternFromString("get_config"));
    rebuild_effective(*s);
    // Gives the shared groups their defaults right away, so they can be read before the first
    // get_config(). This does not count as written, so the first write_group() still copies the
    // values.
    for (int gi = kTestGroup; gi < kGroups; ++gi) {
        GroupState &g = s->groups[gi];
        for (auto [key, value] : g.effective) nb::setattr(g.shared, key, value);
    }
}

// Takes the very object the module holds under get_config, because the check is by identity; a
// fresh wrapper around the same function would look like a replacement.
void set_factory(nb::handle factory) { state().factory = nb::borrow(factory); }

void apply_preset() {
    PyObject *preset = PyImport_GetModule(nb::str("quillon_test_settings").ptr()); // new reference
    if (!preset && PyErr_Occurred()) throw nb::python_error();
    if (!preset) return;
    nb::object p = nb::steal(preset);
    nb::object values = nb::getattr(p, "OVERRIDES", nb::none());
    // Deleting the token does not restore anything, since restore() runs only when called. The
    // preset therefore stays in force as the lowest layer, and later overrides return to it.
    if (!values.is_none()) delete override_settings(values);
}

} // namespace quillon::tarvine::runtime_config
