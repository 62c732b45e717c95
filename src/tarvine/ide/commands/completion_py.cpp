// quillon.tarvine.ide.commands.completion: the face of the completion commands.
#include "tarvine/ide/commands/completion.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/runtime_config.hpp"

#include "qn/paths.hpp"
#include "tarvine/sanitizing.hpp"
#include "qn/library_calls.hpp"
#include "qn/compat/presized_dict.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"

namespace nb = nanobind;
namespace rec = qn::record;
namespace base = quillon::tarvine::ide::base;
namespace commands = quillon::tarvine::ide::commands;
using commands::command_log_fields;
using commands::frame_command_post_init;
namespace seams = quillon::seams;
using namespace quillon::tarvine::ide::commands::completion;

namespace {

// A copy of `base` with `key`'s value passed through the sanitizer's `what`.
nb::object sanitized(nb::object fields, const char *key, nb::object (*how)(nb::handle)) {
    // borrow takes a second reference to the same dict, so the entry is replaced in the dict that
    // was passed in and that dict is returned. This lets the log-field functions nest, each
    // cleaning one more key. A key that is absent is left absent, not added.
    nb::dict d = nb::borrow<nb::dict>(fields);
    if (d.contains(key)) d[key] = how(d[key]);
    return d;
}

// For the fields a command cannot do without. Post-initialisation calls it so that a missing field
// fails while the command is being built, not later in perform.
nb::object completion_field(nb::handle self, const char *key) {
    return completion_kernel(self).fields[key]; // KeyError when missing
}
// For optional fields. A missing key and an explicit None come out alike, so callers treat both as
// "not given".
nb::object field_or_none(nb::handle self, const char *key) {
    PyObject *v = PyDict_GetItemString(completion_kernel(self).fields.ptr(), key); // borrowed
    return v ? nb::borrow(v) : nb::none();
}

// Candidates as a set of Suggestion records, for the Python face.
nb::object as_set(const std::vector<Candidate> &items) {
    // Suggestion hashes and compares by name alone, so of two candidates with one name the set
    // keeps the first. The set has no order; get_suggestions sorts again after gathering.
    nb::object s = nb::steal(PySet_New(nullptr));
    for (const Candidate &c : items)
        if (PySet_Add(s.ptr(), make_suggestion(c).ptr()) < 0) throw nb::python_error();
    return s;
}
// The way back from a record to a Candidate. get_suggestions needs it because gather_suggestions
// hands over Python records while filter_and_sort works on candidates.
Candidate of_suggestion(nb::handle s) {
    return {nb::getattr(s, "name"), nb::getattr(s, "py_type"), nb::getattr(s, "type_text"),
            nb::getattr(s, "tail_text")};
}

// ---- post-initialisation, each in its own order

void completion_post_init(nb::handle self) {
    // A missing or None prompt becomes the empty text, so later readers of the kernel's prompt
    // never meet None.
    nb::object prompt = field_or_none(self, "prompt");
    completion_kernel(self).prompt = prompt.is_none() ? nb::str("") : prompt;
}

// The namespace is asked for last, and through the attribute, so the method of the concrete class
// answers. Everything that method may read from the kernel has to be stored by then, which is why
// global_post_init and local_post_init set their own fields before they call down to here.
void expression_post_init(nb::handle self) {
    completion_post_init(self);
    CompletionKernel &k = completion_kernel(self);
    k.owner = field_or_none(self, "parent");
    // Calling the enum turns the raw number into a member: 0 gives ATTRIBUTE, 1 gives ITEM, and a
    // value such as 2 raises ValueError, which fails the command's construction.
    k.mode = classes().CompletionMode(completion_field(self, "mode"));
    k.scope = nb::borrow(self).attr("get_completion_namespace")();
}

// The file is stored before expression_post_init runs, because that call ends by asking for the
// completion namespace.
void global_post_init(nb::handle self) {
    completion_kernel(self).file = qn::posix_path_type()(completion_field(self, "file"));
    expression_post_init(self);
}

// Thread, line and frame name go in first, then the global part, whose last step calls
// get_completion_namespace and so reaches local_namespace for this command.
void local_post_init(nb::handle self) {
    CompletionKernel &k = completion_kernel(self);
    k.thread_id = field_or_none(self, "thread_id");
    // The value is dropped on purpose: the lookup is made for its KeyError. With both "file" and
    // "prompt_line" missing, the error names "file"; global_post_init reads the value itself
    // further down.
    completion_field(self, "file");
    k.prompt_line = completion_field(self, "prompt_line");
    k.frame_name = field_or_none(self, "frame_name");
    global_post_init(self);
}

// The frame part comes first, since global_post_init finishes by asking for the namespace, which
// for this command is frame_namespace.
void frame_post_init(nb::handle self) {
    frame_command_post_init(self);
    global_post_init(self);
}

// "parent" is optional here, and owner is None without it. No mode or scope is set, as the import
// commands have no namespace to evaluate in.
void import_post_init(nb::handle self) {
    completion_post_init(self);
    completion_kernel(self).owner = field_or_none(self, "parent");
}

// Unlike "parent" in a plain import completion, "from_module" is required, so its absence raises
// KeyError here.
void from_import_post_init(nb::handle self) {
    completion_post_init(self);
    completion_kernel(self).from_module = completion_field(self, "from_module");
}

// ---- log fields

nb::object completion_log_fields(nb::handle self) { return sanitized(command_log_fields(self), "prompt", &quillon::tarvine::sanitizing::name_of); }
// The log functions stack up the way the classes do: prompt first, then parent, then file, and
// frame_name for a local completion. A new text field that should not reach the log as received
// needs its own layer.
nb::object expression_log_fields(nb::handle self) {
    return sanitized(completion_log_fields(self), "parent", &quillon::tarvine::sanitizing::full_name_of);
}
nb::object global_log_fields(nb::handle self) { return sanitized(expression_log_fields(self), "file", &quillon::tarvine::sanitizing::path_of); }
nb::object local_log_fields(nb::handle self) {
    return sanitized(global_log_fields(self), "frame_name", &quillon::tarvine::sanitizing::full_name_of);
}
// The parent goes through name_of here, while expression completions send theirs through
// full_name_of.
nb::object import_log_fields(nb::handle self) { return sanitized(completion_log_fields(self), "parent", &quillon::tarvine::sanitizing::name_of); }
// The key is read without a test for its presence, unlike in sanitized; from_import_post_init has
// already insisted on it.
nb::object from_import_log_fields(nb::handle self) {
    nb::dict d = nb::borrow<nb::dict>(completion_log_fields(self));
    d["from_module"] = quillon::tarvine::sanitizing::name_of(d["from_module"]);
    return d;
}

// ---- Suggestion

void suggestion_post_init(nb::handle self) {
    // With py_type "int" and no type_text, type_text becomes "int" too. return_body repeats this
    // fallback for candidates that never become records.
    if (nb::getattr(self, "type_text").is_none()) nb::setattr(self, "type_text", nb::getattr(self, "py_type"));
}

nb::object suggestion_body(nb::handle self) {
    nb::dict body;
    for (const char *key : {"name", "py_type", "type_text", "tail_text"}) body[key] = nb::getattr(self, key);
    return body;
}

ReturnKernel &reply(nb::handle self) { return rec::kernel_of<ReturnKernel>(self, "completion reply"); }

// The records, made on first need.
nb::object reply_suggestions(ReturnKernel &k) {
    // The reply holds its content in one of two forms: candidates until the first read, the Python
    // list afterwards. A valid suggestions object marks the second form, and return_body and
    // return_log_fields make the same test.
    if (!k.suggestions.is_valid()) {
        // The list is built in a local first. If making a record throws, the candidates are
        // untouched and the next read starts afresh.
        nb::list made;
        for (const Candidate &c : k.items) made.append(make_suggestion(c));
        k.suggestions = made;
        // Python can now edit the list, so the candidates would go stale; dropping them leaves a
        // single source for the wire form and the count.
        k.items.clear();
    }
    return k.suggestions;
}

// Gives the "suggestions" field its own getter, setter and kernel test in place of plain storage,
// which is what lets reading it create the records. The Slot is static because the class
// definition keeps using the pointer.
const rec::Slot *suggestions_slot() {
    static const rec::Slot s{
        [](rec::Kernel *k, PyObject *) -> PyObject * {
            // The getter reports failure by a null result with a Python error set, so a Python
            // exception thrown in C++ is restored here and does not leave the function as a C++
            // one.
            try {
                return reply_suggestions(*static_cast<ReturnKernel *>(k)).release().ptr();
            } catch (nb::python_error &e) {
                e.restore();
                return nullptr;
            }
        },
        [](rec::Kernel *k, PyObject *, PyObject *value) -> int {
            // Assignment discards the candidates, so they cannot compete with the given list.
            // Deletion arrives as a null value and leaves both forms empty; the next read then
            // makes an empty list.
            auto &r = *static_cast<ReturnKernel *>(k);
            r.items.clear();
            r.suggestions = value ? nb::borrow(value) : nb::object();
            return 0;
        },
        [](const rec::Kernel *k) { return dynamic_cast<const ReturnKernel *>(k) != nullptr; }};
    return &s;
}

nb::object return_body(nb::handle self) {
    qn::GcPause paused; // one dict per suggestion, and nothing of the program runs
    ReturnKernel &k = reply(self);
    nb::list out;
    // Records, once they exist, may have been changed from Python, so they are asked for their own
    // bodies. Otherwise the dicts come straight from the candidates and no Suggestion is made at
    // all.
    if (k.suggestions.is_valid()) {
        for (nb::handle s : k.suggestions) out.append(base::message_body(s));
    } else {
        // The same keys in the same order as in suggestion_body, so a reply looks alike on the
        // wire whichever branch builds it. Keys and values are paired by index, so the two arrays
        // must change together.
        nb::handle keys[4] = {qn::name<"name">(), qn::name<"py_type">(), qn::name<"type_text">(),
                              qn::name<"tail_text">()};
        for (const Candidate &c : k.items) {
            // No record is made on this path, so suggestion_post_init does not run and its None
            // fallback has to be applied here.
            nb::handle values[4] = {c.name, c.py_type, c.type_text.is_none() ? c.py_type : c.type_text,
                                    c.tail_text};
            // The dict is a new reference that the steal takes over. An invalid result means the
            // allocation failed with the Python error already set.
            nb::object d = nb::steal(qn::compat::presized_dict(4));
            if (!d.is_valid()) throw nb::python_error();
            for (int i = 0; i < 4; ++i)
                if (PyDict_SetItem(d.ptr(), keys[i].ptr(), values[i].ptr()) < 0) throw nb::python_error();
            if (PyList_Append(out.ptr(), d.ptr()) < 0) throw nb::python_error();
        }
    }
    nb::dict body;
    body["suggestions"] = out;
    return body;
}

nb::object return_log_fields(nb::handle self) {
    ReturnKernel &k = reply(self);
    nb::dict d;
    // Counts whichever form is present, so logging a reply does not bring its records into being.
    d["suggestions_n"] = k.suggestions.is_valid() ? nb::len(k.suggestions) : k.items.size();
    return d;
}

bool completion_show_dunder() {
    // The truth test has three results: 1, 0, and -1 when the setting's own truth test raised. The
    // last must be thrown on, or the pending error would surface at some unrelated call.
    int t = PyObject_IsTrue(quillon::tarvine::runtime_config::value("completion", "show_dunder_names").ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

// Stands in for gather_suggestions and get_completion_namespace on the abstract classes; the
// concrete commands put their own methods over it.
nb::object not_implemented(nb::handle) {
    PyErr_SetString(PyExc_NotImplementedError, "");
    throw nb::python_error();
}

} // namespace

QUILLON_MODULE_INIT(tarvine, ide_commands_completion) {
    qn::mark_runtime(m);
    quillon::seams::own_module(quillon::modules::tarvine_utils_thread); // RuntimeThread
    qn::set_all(m, {"Suggestion", "ExpressionCompletion", "GetGlobalCompletion", "GetLocalCompletion",
                    "GetFrameCompletion", "GetImportCompletion", "GetFromImportCompletion", "CompletionMode"});
    nb::object logger = quillon::tarvine::log_manager::create(quillon::modules::tarvine_ide_commands_completion);
    if (PyModule_AddObjectRef(m.ptr(), "logger", logger.ptr()) < 0) throw nb::python_error();
    // The struct is filled in stages through this reference. Suggestion and Return come only after
    // the classes are built at the end, so nothing run during the set-up may make a suggestion.
    Classes &c = install_classes(m);
    c.fixed_descriptions = nb::dict();
    // The type is read off a live bound slot method, and the reference taken here keeps it after
    // that method object is gone.
    c.method_wrapper = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(nb::int_(1).attr("__add__").ptr())));
    c.slot_wrapper = nb::borrow(reinterpret_cast<PyObject *>(&PyWrapperDescr_Type)); // type(object.__init__)

    // Though an exception type, it serves as a marker: the Python safe_getattr returns an instance
    // of it for an attribute that cannot be read.
    nb::object no_value = nb::steal(
        PyErr_NewException("quillon.tarvine.ide.commands.completion.NoValue", PyExc_Exception, nullptr));
    if (!no_value.is_valid()) throw nb::python_error();
    if (PyModule_AddObjectRef(m.ptr(), "NoValue", no_value.ptr()) < 0) throw nb::python_error();
    c.NoValue = no_value;

    nb::list members;
    members.append(nb::make_tuple("ATTRIBUTE", 0));
    members.append(nb::make_tuple("ITEM", 1));
    // The numbers are the ones a command's "mode" field carries, so they are part of the protocol.
    // Passing the module name makes the enum report this module as its home.
    c.CompletionMode = qn::import("enum").attr("Enum")("CompletionMode", members,
                                                       nb::arg("module") = nb::getattr(m, "__name__"));
    if (PyModule_AddObjectRef(m.ptr(), "CompletionMode", c.CompletionMode.ptr()) < 0) throw nb::python_error();

    const commands::Classes &bases = commands::classes();
    nb::object abc = qn::lib::abc_base();
    nb::object hidden = nb::steal(PySet_New(nullptr));
    PySet_Add(hidden.ptr(), nb::str("__debug__").ptr());
    // Only the concrete Get... commands receive a type_id; CompletionCommand, ExpressionCompletion
    // and ImportCompletion are given none.
    auto type_id = [](const char *id) { return rec::attribute("type_id", nb::str(id)); };
    // One kernel type serves the whole family of commands. The subclass rows name no kernel of
    // their own, and their fields point at members of CompletionKernel, so a field for a new
    // subclass has to be added to that struct.
    const rec::KernelDef kernel = rec::kernel_def<CompletionKernel>("CompletionKernel");

    // Python methods over the free description functions. They ignore self and are added to
    // CompletionCommand, so every completion command inherits them.
    auto describe = std::vector<rec::Member>{
        rec::method("safe_getattr",
                    [](nb::handle, nb::handle obj, nb::handle name) -> nb::object {
                        // C++ marks an unreadable attribute with an invalid object, which Python
                        // cannot hold. The NoValue instance keeps that case apart from an
                        // attribute whose value really is None.
                        nb::object v = safe_getattr(obj, name);
                        return v.is_valid() ? v : classes().NoValue();
                    },
                    nb::arg("obj"), nb::arg("name")),
        rec::method("safe_repr", [](nb::handle, nb::handle obj) { return safe_repr(obj); }, nb::arg("obj")),
        rec::method("display_type_name", [](nb::handle, nb::handle obj) { return display_type_name(obj); },
                    nb::arg("obj")),
        rec::method("signature_text", [](nb::handle, nb::handle obj) { return signature_text(obj); }, nb::arg("obj")),
        rec::method("doc_summary", [](nb::handle, nb::handle obj) { return doc_summary(obj); }, nb::arg("obj")),
        rec::method("doc_signature", [](nb::handle, nb::handle obj) { return doc_signature(obj); }, nb::arg("obj")),
        rec::method("describe_value",
                    [](nb::handle, nb::handle obj, nb::handle key) {
                        // None from Python becomes the null handle that means "no key". A key that
                        // is itself None therefore counts as not given.
                        return describe_value(obj, key.is_none() ? nb::handle() : key);
                    },
                    nb::arg("obj"), nb::arg("key") = nb::none()),
    };
    std::vector<rec::Member> command_members = {
        rec::attribute("announce", nb::handle(Py_False)),
        rec::attribute("hidden_names", hidden),
        rec::method("log_fields", &completion_log_fields),
        rec::method("filter_suggestions",
                    [](nb::handle self, nb::handle suggestions) {
                        // The setting is read once before the loop, so one call judges all its
                        // suggestions by the same rule.
                        bool show_dunder = completion_show_dunder();
                        nb::handle prompt = completion_kernel(self).prompt;
                        // The result holds the very records that were passed in, without their
                        // order; sorting is left to get_suggestions.
                        nb::object out = nb::steal(PySet_New(nullptr));
                        for (nb::handle s : suggestions)
                            if (!is_hidden(nb::getattr(s, "name"), prompt, show_dunder))
                                if (PySet_Add(out.ptr(), s.ptr()) < 0) throw nb::python_error();
                        return out;
                    },
                    nb::arg("suggestions")),
        rec::method("gather_suggestions", &not_implemented),
        rec::method("get_suggestions",
                    [](nb::handle self) {
                        // Called through the attribute, so a gather_suggestions overridden in
                        // Python takes part. Its records are turned into candidates, filtered and
                        // sorted by the C++ pipeline, and come back as new Suggestion records in a
                        // list that keeps the reply's order.
                        nb::object gathered = nb::borrow(self).attr("gather_suggestions")();
                        std::vector<Candidate> items;
                        for (nb::handle s : gathered) items.push_back(of_suggestion(s));
                        nb::list out;
                        for (const Candidate &cand : filter_and_sort(items, completion_kernel(self).prompt))
                            out.append(make_suggestion(cand));
                        return out;
                    }),
    };
    // This has to happen before the rows are written, because the CompletionCommand row takes a
    // copy of the vector.
    command_members.insert(command_members.end(), describe.begin(), describe.end());

    // Each lambda spells its kind out and so captures nothing. The numbers are those of
    // gather_bounded: 0 for expressions, 1 for imports, and 2, the default case here, for
    // from-imports. They must agree with the number the same class passes to perform.
    auto gather_member = [](long kind) {
        switch (kind) {
        case 0:
            return rec::method("gather_suggestions",
                               [](nb::handle self) { return as_set(gather_bounded(self, 0, kGatherSeconds)); });
        case 1:
            return rec::method("gather_suggestions",
                               [](nb::handle self) { return as_set(gather_bounded(self, 1, kGatherSeconds)); });
        default:
            return rec::method("gather_suggestions",
                               [](nb::handle self) { return as_set(gather_bounded(self, 2, kGatherSeconds)); });
        }
    };

    // Rows refer to a base or an enclosing class of this table by its name, and each stands after
    // the row it names. Where post_init_alone is set, the post-init function itself calls the ones
    // it builds on, in the order it needs.
    std::vector<rec::ClassDef> rows = {
        {.name = "Suggestion",
         .fields = {{"name", rec::str_type},
                    {"py_type", rec::str_type},
                    {"type_text", nullptr, nb::none()},
                    {"tail_text", nullptr, nb::none()}},
         .members = {rec::method("message_body", &suggestion_body),
                     rec::method("__eq__",
                                 [](nb::handle self, nb::handle other) -> nb::object {
                                     // An object of another class compares unequal instead of
                                     // raising. Equality looks at the name only, in step with
                                     // hash_fields; changing one without the other would break the
                                     // sets these records are kept in.
                                     int same = PyObject_IsInstance(other.ptr(), classes().Suggestion.ptr());
                                     if (same < 0) throw nb::python_error();
                                     if (!same) return nb::bool_(false);
                                     return nb::bool_(nb::getattr(self, "name").equal(nb::getattr(other, "name")));
                                 },
                                 nb::arg("other"))},
         .post_init = &suggestion_post_init,
         .eq = false,
         .hash = rec::Hash::Fields,
         .hash_fields = {"name"}},
        {.name = "CompletionCommand",
         .bases = {rec::Base(bases.Command), rec::Base(abc)},
         .fields = {rec::set_later<&CompletionKernel::prompt>("prompt", nb::str(""))},
         .members = command_members,
         .post_init = &completion_post_init,
         .post_init_alone = true,
         .kernel = kernel},
        {.name = "Return",
         .bases = {rec::Base(bases.Return)},
         .fields = {{.name = "suggestions", .slot = suggestions_slot()}},
         .members = {rec::attribute("announce", nb::handle(Py_False)), rec::method("message_body", &return_body),
                     rec::method("log_fields", &return_log_fields)},
         .parent = "CompletionCommand",
         .kernel = rec::kernel_def<ReturnKernel>("ReturnKernel")},
        {.name = "ExpressionCompletion",
         .bases = {"CompletionCommand", rec::Base(abc)},
         .fields = {rec::set_later<&CompletionKernel::owner>("owner"), rec::set_later<&CompletionKernel::mode>("mode"),
                    rec::set_later<&CompletionKernel::scope>("scope")},
         .members = {rec::method("get_completion_namespace", &not_implemented),
                     rec::method("log_fields", &expression_log_fields),
                     rec::method("evaluate_parent", [](nb::handle self) { return evaluate_parent(self); }),
                     rec::method("scope_suggestions",
                                 [](nb::handle self) {
                                     // Runs on the calling thread over the scope stored at
                                     // post-initialisation, without the time bound that
                                     // gather_bounded puts on a full gathering.
                                     Gathered g;
                                     scope_suggestions(completion_kernel(self).scope, g);
                                     return as_set(g.items);
                                 }),
                     rec::method("member_type_text",
                                 [](nb::handle, nb::handle py_type, nb::handle class_name) {
                                     // The two texts joined by a space: "int" and "Point" give
                                     // "int Point".
                                     return nb::str(py_type) + nb::str(" ") + nb::str(class_name);
                                 },
                                 nb::arg("py_type"), nb::arg("class_name")),
                     gather_member(0), rec::method("perform", [](nb::handle self) { return perform(self, 0); })},
         .post_init = &expression_post_init,
         .post_init_alone = true},
        {.name = "GetGlobalCompletion",
         .bases = {"ExpressionCompletion"},
         .fields = {rec::set_later<&CompletionKernel::file>("file")},
         .members = {type_id("GetGlobalCompletion"), rec::method("log_fields", &global_log_fields),
                     rec::method("get_completion_namespace", [](nb::handle self) { return global_namespace(self); })},
         .post_init = &global_post_init,
         .post_init_alone = true},
        {.name = "GetLocalCompletion",
         .bases = {"GetGlobalCompletion"},
         .fields = {rec::set_later<&CompletionKernel::thread_id>("thread_id"),
                    rec::set_later<&CompletionKernel::prompt_line>("prompt_line"),
                    rec::set_later<&CompletionKernel::frame_name>("frame_name")},
         .members = {type_id("GetLocalCompletion"), rec::method("log_fields", &local_log_fields),
                     rec::method("get_completion_namespace", [](nb::handle self) { return local_namespace(self); }),
                     rec::method("find_local_frame", [](nb::handle self) { return find_local_frame(self); })},
         .post_init = &local_post_init,
         .post_init_alone = true},
        {.name = "GetFrameCompletion",
         .bases = {"GetGlobalCompletion", rec::Base(bases.FrameCommand)},
         .members = {type_id("GetFrameCompletion"),
                     rec::method("get_completion_namespace", [](nb::handle self) { return frame_namespace(self); })},
         .post_init = &frame_post_init,
         .post_init_alone = true},
        {.name = "ImportCompletion",
         .bases = {"CompletionCommand", rec::Base(abc)},
         .members = {rec::method("get_module",
                                 [](nb::handle self, nb::handle name) { return get_module(self, name); },
                                 nb::arg("target_module"))},
         .post_init_alone = true},
        {.name = "GetImportCompletion",
         .bases = {"ImportCompletion"},
         .fields = {rec::set_later<&CompletionKernel::owner>("owner")},
         .members = {type_id("GetImportCompletion"), rec::method("log_fields", &import_log_fields), gather_member(1),
                     rec::method("perform", [](nb::handle self) { return perform(self, 1); })},
         .post_init = &import_post_init,
         .post_init_alone = true},
        {.name = "GetFromImportCompletion",
         .bases = {"ImportCompletion"},
         .fields = {rec::set_later<&CompletionKernel::from_module>("from_module")},
         .members = {type_id("GetFromImportCompletion"), rec::method("log_fields", &from_import_log_fields),
                     gather_member(2), rec::method("perform", [](nb::handle self) { return perform(self, 2); })},
         .post_init = &from_import_post_init,
         .post_init_alone = true},
    };
    // Return was declared with CompletionCommand as its parent, so it is found under the dotted
    // name.
    rec::Built built = rec::build(m, rows);
    c.Suggestion = built.at("Suggestion");
    c.Return = built.at("CompletionCommand.Return");
}
