/*
 * Answers the IDE's completion commands with suggestions for an expression, an import or a
 * from-import. perform runs one gatherer on a separate runtime thread, which adds candidates to a
 * shared collection, and waits for a bounded time; then the collection is closed and what it holds
 * is filtered, sorted and put into the reply. Describing a value can run the program's own code,
 * so many helpers turn a Python error into an empty text, None or a skipped name. The candidates
 * are handled under the GIL, while a mutex and a condition variable announce the end.
 */
#include "tarvine/ide/commands/completion.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/ide/main_module.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/runtime_config.hpp"
#include "tarvine/services.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/frame.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/library_calls.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/gc_pause.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace quillon::tarvine::ide::commands::completion {

namespace {

namespace rc = quillon::tarvine::runtime_config;

const log_manager::ModuleLogger &logger() {
    return log_manager::module_logger(modules::tarvine_ide_commands_completion);
}

qn::ModuleState<Classes> g_classes(modules::tarvine_ide_commands_completion);

nb::str text(const char *s) { return nb::str(s); }

// text.strip(" \t")
nb::object strip_blanks(nb::handle text) {
    Py_ssize_t start = 0, end = PyUnicode_GetLength(text.ptr());
    if (end < 0) throw nb::python_error();
    auto blank = [&](Py_ssize_t i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        return c == ' ' || c == '\t';
    };
    while (start < end && blank(start)) ++start;
    while (end > start && blank(end - 1)) --end;
    PyObject *out = PyUnicode_Substring(text.ptr(), start, end); // new reference
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// text.replace(old, new)
nb::object replaced(nb::handle text, const char *old, const char *now) {
    PyObject *out = PyUnicode_Replace(text.ptr(), nb::str(old).ptr(), nb::str(now).ptr(), -1); // new reference
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// os.getcwd()
nb::object working_folder() {
    // getcwd fails with ERANGE while the buffer is too small, so the size doubles from 4096 until
    // the path fits. Any other failure, such as a folder that was deleted, becomes an OSError.
    std::string buffer(4096, '\0');
    while (!getcwd(buffer.data(), buffer.size())) {
        if (errno != ERANGE) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw nb::python_error();
        }
        buffer.resize(buffer.size() * 2);
    }
    PyObject *out = PyUnicode_DecodeFSDefault(buffer.c_str()); // new reference
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// Python's truth of `v`; false for an error (cleared).
bool truthy(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) {
        PyErr_Clear();
        return false;
    }
    return t == 1;
}

// A direction of -1 makes PyUnicode_Tailmatch test the start, and 1 in ends_with the end. What is
// not a str does not match, and an error is cleared and counts as no match.
bool starts_with(nb::handle s, const char *prefix) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}
bool ends_with(nb::handle s, const char *suffix) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), nb::str(suffix).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// An invalid object stands for any failed read, not just a missing attribute, and the error is
// cleared; callers test is_valid().
nb::object attr_or_invalid(nb::handle obj, const char *name) {
    PyObject *v = PyObject_GetAttrString(obj.ptr(), name); // new reference
    if (!v) {
        PyErr_Clear();
        return {};
    }
    return nb::steal(v);
}

// Calls the method without arguments. Unlike attr_or_invalid, it throws a failure on to the
// caller.
nb::object call_method(nb::handle obj, const char *name) {
    PyObject *r = PyObject_CallMethod(obj.ptr(), name, nullptr); // new reference
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object re_sub(const char *pattern, nb::handle repl, nb::handle textv) {
    return qn::import("re").attr("sub")(nb::str(pattern), repl, textv);
}

// Bounds a description to 128 characters plus "...": a text of 130 characters comes out 131 long,
// one of 128 is returned as it is.
nb::object cut(nb::handle t) {
    Py_ssize_t n = PyUnicode_GetLength(t.ptr());
    if (n < 0) throw nb::python_error();
    if (n <= 128) return nb::borrow(t);
    nb::object head = nb::steal(PyUnicode_Substring(t.ptr(), 0, 128));
    if (!head.is_valid()) throw nb::python_error();
    return nb::str(head) + nb::str("...");
}

// repr() of the first items of a long builtin container: its first 128
// characters are the whole repr's, at a bounded cost.
nb::object bounded_repr(nb::handle obj) {
    PyObject *o = obj.ptr();
    Py_ssize_t n = -1;
    // Exact types only: a subclass may have a repr of its own, so for it n stays -1 and the full
    // repr is taken.
    if (PyList_CheckExact(o)) n = PyList_GET_SIZE(o);
    else if (PyTuple_CheckExact(o)) n = PyTuple_GET_SIZE(o);
    else if (PyDict_CheckExact(o)) n = PyDict_GET_SIZE(o);
    if (n <= 64) return nb::steal(PyObject_Repr(o));
    // Renders growing heads of the container. With 1000 items the slices hold 64 and then 256
    // items, and since 1024 is past the end the whole container comes last. The first repr over
    // 200 characters is enough, because cut keeps 128 and the closing bracket of the slice lies
    // beyond them.
    for (Py_ssize_t k = 64; k < n; k *= 4) {
        nb::object part;
        if (PyList_CheckExact(o)) part = nb::steal(PyList_GetSlice(o, 0, k));
        else if (PyTuple_CheckExact(o)) part = nb::steal(PyTuple_GetSlice(o, 0, k));
        else {
            part = nb::steal(PyDict_New());
            Py_ssize_t pos = 0, i = 0;
            PyObject *key, *value;
            while (i < k && PyDict_Next(o, &pos, &key, &value)) {
                if (PyDict_SetItem(part.ptr(), key, value) < 0) throw nb::python_error();
                ++i;
            }
        }
        if (!part.is_valid()) throw nb::python_error();
        nb::object r = nb::steal(PyObject_Repr(part.ptr()));
        // The invalid object leaves the Python error pending; safe_repr clears it.
        if (!r.is_valid()) return r;
        if (PyUnicode_GetLength(r.ptr()) > 200) return r;
    }
    return nb::steal(PyObject_Repr(o));
}

} // namespace

Classes &classes() { return g_classes.get(); }
// Installs an empty table and returns it, so that the caller can fill in the members afterwards.
Classes &install_classes(nb::handle module) { return g_classes.install(module, std::make_unique<Classes>()); }

CompletionKernel &completion_kernel(nb::handle command) {
    return rec::kernel_of<CompletionKernel>(command, "completion command");
}

// Returns false only once the collection is closed, which tells a gatherer to stop. A duplicate or
// an unhashable name is dropped but still returns true, so the walk goes on. The first candidate
// with a given name wins, so the order in which a gatherer visits its sources decides which type
// and description are shown.
bool Gathered::add(nb::handle name, nb::handle py_type, nb::handle type_text, nb::handle tail_text) {
    if (closed) return false;
    int has = PySet_Contains(seen.ptr(), name.ptr());
    if (has < 0) {
        PyErr_Clear();
        return true; // an unhashable name is no name
    }
    if (has) return true;
    if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw nb::python_error();
    items.push_back({nb::borrow(name), nb::borrow(py_type), nb::borrow(type_text), nb::borrow(tail_text)});
    return true;
}

// ---- value descriptions

nb::object safe_getattr(nb::handle obj, nb::handle name) {
    // Stays invalid unless the read succeeds, and callers skip the name in that case. Reading an
    // attribute can run a property's code, so stderr and warnings are handled around this one read
    // and restored after it.
    nb::object value;
    try {
        qn::with_context(utils::common::redirect_stderr(false), [&] {
            qn::with_context(utils::common::suppress_warnings(), [&] {
                PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr()); // new reference
                if (!v) throw nb::python_error();
                value = nb::steal(v);
            });
        });
    } catch (nb::python_error &e) {
        // A failed read is no news: nothing is reported.
        PyErr_Clear();
        return {};
    }
    return value;
}

// None, and not an empty text, marks a failed repr; describe_value passes it on as a missing
// description.
nb::object safe_repr(nb::handle obj) {
    nb::object r = bounded_repr(obj);
    if (!r.is_valid()) {
        PyErr_Clear();
        return nb::none();
    }
    return r;
}

nb::object display_type_name(nb::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // A static type's __class__ is its own (but for proxies, which pass it
    // on) and its name fixed: no lookups.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && type != &PyCFunction_Type && !PyWeakref_CheckProxy(obj.ptr())) {
        nb::object name = nb::steal(PyType_GetName(type));
        if (name.is_valid()) return name;
        PyErr_Clear();
    }
    // Asks for __class__ and not for the real type, so an object that presents itself as another
    // class is named after that one. Failures step down from __name__ to the repr of the class and
    // then to an empty text.
    PyObject *cls = PyObject_GetAttr(obj.ptr(), qn::name<"__class__">().ptr()); // new reference
    if (!cls) {
        PyErr_Clear();
        return text("");
    }
    nb::object held = nb::steal(cls);
    PyObject *name = PyObject_GetAttr(cls, qn::name<"__name__">().ptr()); // new reference
    if (!name) {
        PyErr_Clear();
        name = PyObject_Repr(cls);
        if (!name) {
            PyErr_Clear();
            return text("");
        }
    }
    nb::object n = nb::steal(name);
    if (!PyUnicode_Check(n.ptr())) {
        PyObject *s = PyObject_Str(n.ptr());
        if (!s) {
            PyErr_Clear();
            return text("");
        }
        n = nb::steal(s);
    }
    // This replacement is why PyCFunction_Type is kept off the short path above, which would
    // return the long name unchanged.
    if (PyUnicode_CompareWithASCIIString(n.ptr(), "builtin_function_or_method") == 0) return text("builtin_fun");
    return n;
}

namespace {
// The annotation's __name__ when it is truthy and has one, else invalid.
nb::object annotation_name(nb::handle ann) {
    if (!ann.is_valid() || ann.is_none() || !truthy(ann)) return {};
    PyObject *n = PyObject_GetAttr(ann.ptr(), qn::name<"__name__">().ptr()); // new reference
    if (!n) {
        // Only a missing __name__ counts as having no name; other errors go to the caller. An
        // annotation written as a text, such as "int", is a str without __name__, so its parameter
        // is shown without a type.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return {};
    }
    return nb::steal(n);
}
} // namespace

nb::object signature_text(nb::handle obj) {
    nb::object spec;
    try {
        spec = qn::import("inspect").attr("getfullargspec")(obj);
    } catch (nb::python_error &e) {
        // inspect raises TypeError for a callable it cannot describe, which gives an empty text
        // here; other errors are thrown on.
        if (!e.matches(PyExc_TypeError)) throw;
        return text("");
    }
    nb::dict params; // name -> annotation, in order
    // Positional parameters come first, then the annotated names not among them, such as
    // keyword-only ones. For def f(self, a, b: int, *, c: str) -> bool the dict holds self, a, b,
    // c and return, and the text becomes "(a, b: int, c: str) -> bool".
    for (nb::handle a : nb::getattr(spec, "args")) params[a] = nb::none();
    nb::object anns = nb::getattr(spec, "annotations");
    for (nb::handle k : anns) params[k] = anns[k];
    if (params.contains("self")) PyDict_DelItemString(params.ptr(), "self");
    nb::object ret;
    // The return annotation shares the dict with the parameters. "return" is a keyword and cannot
    // name a parameter, so the entry can be taken out without losing one.
    if (params.contains("return")) {
        ret = params["return"];
        PyDict_DelItemString(params.ptr(), "return");
    }
    nb::list parts;
    for (auto [name, ann] : params) {
        nb::object tn = annotation_name(ann);
        if (tn.is_valid() && truthy(tn)) parts.append(nb::str(name) + nb::str(": ") + nb::str(tn));
        else parts.append(nb::str(name));
    }
    nb::object joined_parts = nb::steal(PyUnicode_Join(nb::str(", ").ptr(), parts.ptr()));
    if (!joined_parts.is_valid()) throw nb::python_error();
    nb::object out = nb::str("(") + joined_parts + nb::str(")");
    nb::object rn = annotation_name(ret);
    if (rn.is_valid()) out = nb::str(out) + nb::str(" -> ") + nb::str(rn);
    return out;
}

nb::object doc_summary(nb::handle obj) {
    PyObject *doc = PyObject_GetAttr(obj.ptr(), qn::name<"__doc__">().ptr()); // new reference
    if (!doc) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return text("");
    }
    nb::object d = nb::steal(doc);
    if (!PyUnicode_Check(doc) || PyUnicode_GetLength(doc) == 0) return text("");
    nb::object stripped = call_method(d, "strip");
    nb::object lines = nb::steal(PyUnicode_Splitlines(stripped.ptr(), 0));
    if (!lines.is_valid()) throw nb::python_error();
    nb::list kept;
    for (nb::handle l : lines)
        if (PyUnicode_GetLength(l.ptr()) > 0) kept.append(l);
    // The lines are joined with line ends first, so that a sentence end can be told from a plain
    // break: the lines "Adds.", "Fast" and "Small" become "Adds. Fast; Small".
    nb::object joined = nb::steal(PyUnicode_Join(nb::str("\n").ptr(), kept.ptr()));
    if (!joined.is_valid()) throw nb::python_error();
    nb::object a = nb::steal(PyUnicode_Replace(joined.ptr(), nb::str(".\n").ptr(), nb::str(". ").ptr(), -1));
    if (!a.is_valid()) throw nb::python_error();
    nb::object b = nb::steal(PyUnicode_Replace(a.ptr(), nb::str("\n").ptr(), nb::str("; ").ptr(), -1));
    if (!b.is_valid()) throw nb::python_error();
    return b;
}

nb::object doc_signature(nb::handle obj) {
    PyObject *doc = PyObject_GetAttr(obj.ptr(), qn::name<"__doc__">().ptr()); // new reference
    if (!doc) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return text("()");
    }
    nb::object d = nb::steal(doc);
    if (!truthy(d)) return text("()");
    nb::object t = doc_summary(obj);
    nb::object name = nb::getattr(obj, "__name__", nb::str(""));
    nb::module_ re = qn::import("re");
    // Drops an optional dotted prefix and the object's name and keeps the text from the opening
    // parenthesis on. With the name f, "mod.f(x) -> int" becomes "(x) -> int". The name is escaped
    // because it goes into a pattern, and a text that does not match stays as it is.
    nb::object pattern = nb::str("^(?:.*?\\.)?") + nb::str(re.attr("escape")(nb::str(name))) + nb::str("\\s*(\\(.*\\).*)");
    t = re.attr("sub")(pattern, nb::str("\\1"), t);
    t = call_method(t, "strip");
    t = re.attr("sub")(nb::str(" +"), nb::str(" "), t);
    nb::str s(t);
    // A text with a parenthesis anywhere is kept, with a space in front unless it starts with one,
    // so "Return it (fast)" becomes " Return it (fast)". A text without any says nothing about
    // arguments, and "()" stands in for it.
    if (PyUnicode_FindChar(s.ptr(), '(', 0, PY_SSIZE_T_MAX, 1) >= 0 ||
        PyUnicode_FindChar(s.ptr(), ')', 0, PY_SSIZE_T_MAX, 1) >= 0) {
        if (starts_with(s, "(")) return s;
        return nb::str(" ") + s;
    }
    return text("()");
}

namespace {
// Whether obj's description depends only on what it is: a C function (its
// own, not a bound method of some object) or a type that is not a heap type.
bool fixed_description(PyObject *o) {
    // A module as self marks a module-level function such as len. For [].append self is the list,
    // so it is not a fixed case.
    if (PyCFunction_CheckExact(o)) {
        PyObject *self = PyCFunction_GET_SELF(o);
        return !self || PyModule_Check(self);
    }
    return PyType_Check(o) && !(reinterpret_cast<PyTypeObject *>(o)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}
} // namespace

nb::object describe_value(nb::handle obj, nb::handle key) {
    // A variable called self is offered without a description, before its object is looked at.
    if (key.is_valid() && PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "self") == 0)
        return nb::none();
    PyObject *o = obj.ptr();
    // The cache is used only for objects that pass fixed_description; for others the pointer is
    // null and each request describes the object afresh. The stored text is already cut but not
    // yet masked for test mode, so a cached text is masked on each read.
    PyObject *fixed = fixed_description(o) ? classes().fixed_descriptions.ptr() : nullptr;
    if (fixed) {
        PyObject *known = PyDict_GetItemWithError(fixed, o); // borrowed
        if (known) {
            nb::object t = nb::borrow(known);
            if (rc::test_mode()) t = re_sub("(object at )(:?0x.*?)>", nb::str("\\1HASH>"), t);
            return t;
        }
        if (PyErr_Occurred()) PyErr_Clear();
    }
    // The start of the text differs by kind: a function has its signature, a module a space and
    // its summary, and a plain value "=" with its repr, so the int 5 reads "=5".
    nb::object t;
    if (PyFunction_Check(o) || PyMethod_Check(o)) {
        nb::object sig = signature_text(obj), doc = doc_summary(obj);
        t = truthy(sig) && truthy(doc) ? nb::object(nb::str(sig) + nb::str("; ") + nb::str(doc)) : sig;
    } else if (PyModule_Check(o)) {
        t = nb::str(" ") + nb::str(doc_summary(obj));
    } else if (PyType_Check(o)) {
        nb::object sig = text("");
        nb::object init = attr_or_invalid(obj, "__init__");
        // A C type's initialiser slot has the text signature (self, /, *args,
        // **kwargs), which reads "()": empty, without asking inspect.
        if (init.is_valid() && Py_TYPE(init.ptr()) != reinterpret_cast<PyTypeObject *>(classes().slot_wrapper.ptr()))
            sig = signature_text(init);
        // An initialiser with no parameter besides self has nothing to show, so its "()" is
        // dropped and the class summary stands alone.
        if (PyUnicode_Check(sig.ptr()) && PyUnicode_CompareWithASCIIString(sig.ptr(), "()") == 0) sig = text("");
        nb::object doc = doc_summary(obj);
        if (truthy(sig) && truthy(doc)) t = nb::str(sig) + nb::str("; ") + nb::str(doc);
        else if (truthy(sig)) t = sig;
        else t = nb::str(" ") + nb::str(doc);
    } else if (PyCFunction_Check(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(classes().method_wrapper.ptr())) {
        t = doc_signature(obj);
    } else {
        nb::object r = safe_repr(obj);
        if (r.is_none()) return nb::none();
        if (!PyUnicode_Check(r.ptr())) r = nb::str(r);
        t = nb::steal(PyUnicode_Concat(qn::name<"=">().ptr(), r.ptr()));
        if (!t.is_valid()) throw nb::python_error();
    }
    t = cut(t);
    // A failed store is cleared, since the description itself is complete and the next request can
    // make it again.
    if (fixed && PyDict_SetItem(fixed, o, t.ptr()) < 0) PyErr_Clear();
    // Addresses differ from run to run, so in test mode "object at 0x7f10" at the end of a repr
    // becomes "object at HASH".
    if (rc::test_mode()) t = re_sub("(object at )(:?0x.*?)>", nb::str("\\1HASH>"), t);
    return t;
}

// A Python error while describing costs only the tail text: the callers still offer the name, with
// None in its place.
nb::object guarded_description(nb::handle obj, nb::handle key) {
    try {
        return describe_value(obj, key);
    } catch (nb::python_error &e) {
        return nb::none();
    }
}

// ---- filtering and sorting

namespace {
// How many of the text's first two characters are underscores (the second
// counts only after the first); 0 for what is not a str.
int leading_underscores(nb::handle s) {
    if (!PyUnicode_Check(s.ptr())) return 0;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    if (n < 1 || PyUnicode_READ(kind, data, 0) != '_') return 0;
    return n >= 2 && PyUnicode_READ(kind, data, 1) == '_' ? 2 : 1;
}
} // namespace

// The typed prompt decides how many underscores may show. With an empty prompt "_x" is hidden;
// with "_" it shows but "__x" does not; with "__" both show, and a name that also ends in two
// underscores needs show_dunder as well. The two tests ahead of the prompt hide their names
// whatever was typed. A name without a leading underscore is kept, and what is not a str is
// hidden.
bool is_hidden(nb::handle name, nb::handle prompt, bool show_dunder) {
    if (!PyUnicode_Check(name.ptr())) return true;
    int under = leading_underscores(name);
    if (!under) return false; // none of the rules below hides it
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "__debug__") == 0) return true;
    if (starts_with(name, "__vd_")) return true;
    int prompt_under = leading_underscores(prompt);
    if (prompt_under == 0) return true;
    if (under == 2 && prompt_under < 2) return true;
    if (!show_dunder && under == 2 && ends_with(name, "__")) return true;
    return false;
}

std::vector<Candidate> filter_and_sort(const std::vector<Candidate> &items, nb::handle prompt) {
    bool show_dunder = truthy(rc::value("completion", "show_dunder_names"));
    struct Keyed {
        std::string key, name;
        const Candidate *c;
    };
    std::vector<Keyed> kept;
    kept.reserve(items.size());
    for (const Candidate &c : items) {
        if (is_hidden(c.name, prompt, show_dunder)) continue;
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(c.name.ptr(), &size);
        if (!utf8) {
            PyErr_Clear(); // a lone surrogate: not a name the IDE can show
            continue;
        }
        std::string name(utf8, static_cast<size_t>(size)), key;
        key.reserve(name.size());
        // Each underscore counts as ten z letters in the sort key, which moves such names behind
        // their plain neighbours: "a_b" is compared as "azzzzzzzzzzb" and so comes after "ab" and
        // "az".
        for (char ch : name) {
            if (ch == '_') key += "zzzzzzzzzz";
            else key += ch;
        }
        // The pointer refers into items, which has to stay unchanged until the chosen candidates
        // are copied into out.
        kept.push_back({std::move(key), std::move(name), &c});
    }
    // UTF-8 bytes compare as code points do. Places are sorted, not the
    // keys themselves, which would be moved at every step.
    std::vector<std::uint32_t> order(kept.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const Keyed &a = kept[x], &b = kept[y];
        // Two names can share a key, as "_" and ten z letters do, so the name itself breaks the
        // tie and the order does not depend on how the items arrived.
        if (int c = a.key.compare(b.key)) return c < 0;
        return a.name < b.name;
    });
    std::vector<Candidate> out;
    out.reserve(kept.size());
    for (std::uint32_t i : order) out.push_back(*kept[i].c);
    return out;
}

nb::object make_suggestion(const Candidate &c) {
    return classes().Suggestion(c.name, c.py_type, c.type_text, c.tail_text);
}

// ---- expression completion

bool trusted_peer(nb::handle self) {
    nb::handle ide = completion_kernel(self).ide;
    services::Peer<main_module::IdeClient> peer;
    peer.set(nb::borrow(ide));
    // A typed client answers through its auth member, and 2 is the one value accepted. For any
    // other object the authenticated attribute has to be True itself, so a merely truthy value
    // such as 1 is turned down.
    if (peer.typed) return peer.typed->auth == 2;
    // A stand-in client (tests, extensions) says so itself.
    nb::object said = attr_or_invalid(ide, "authenticated");
    return said.is_valid() && said.is(nb::handle(Py_True));
}

// Evaluates the parent expression in the command's scope. None is returned when the peer check
// fails or the evaluation raises, and an expression whose value is None looks the same to the
// caller, which then offers nothing. The AssertionError is raised outside the try block, so a
// missing or empty owner reaches the caller as an error.
nb::object evaluate_parent(nb::handle self) {
    CompletionKernel &k = completion_kernel(self);
    if (!PyUnicode_Check(k.owner.ptr()) || PyUnicode_GetLength(k.owner.ptr()) == 0) {
        PyErr_SetString(PyExc_AssertionError, "evaluate_parent needs a parent expression");
        throw nb::python_error();
    }
    if (!trusted_peer(self)) return nb::none();
    PyObject *scope = k.scope.ptr();
    try {
        // Py_CompileString would take leading blanks as an indent and report a syntax error, so
        // they are stripped first.
        nb::object source = strip_blanks(k.owner);
        // Gives the scope the interpreter's builtins when it has none, so the text can use names
        // such as len. A scope with its own __builtins__ keeps it, and an added entry stays in the
        // dict after the evaluation.
        if (PyDict_GetItemString(scope, "__builtins__") == nullptr) {
            if (PyDict_SetItemString(scope, "__builtins__", PyEval_GetBuiltins()) < 0) throw nb::python_error();
        }
        const char *utf8 = PyUnicode_AsUTF8(source.ptr());
        if (!utf8) throw nb::python_error();
        nb::object code = nb::steal(Py_CompileString(utf8, "<string>", Py_eval_input));
        if (!code.is_valid()) throw nb::python_error();
        PyObject *r = PyEval_EvalCode(code.ptr(), scope, scope); // new reference
        if (!r) throw nb::python_error();
        return nb::steal(r);
    } catch (nb::python_error &e) {
        // Whatever the text did (a syntax error, a NameError, an exit request),
        // it ends here.
        PyErr_Clear();
        return nb::none();
    }
}

void scope_suggestions(nb::handle scope, Gathered &out) {
    // The pairs held first, as a copy of the items would be, without a
    // tuple each: the descriptions run the program's code.
    std::vector<std::pair<nb::object, nb::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(scope.ptr())));
    {
        Py_ssize_t pos = 0;
        PyObject *key, *value; // borrowed
        while (PyDict_Next(scope.ptr(), &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    }
    for (auto &[name, value] : items) {
        if (!PyUnicode_Check(name.ptr())) continue;
        nb::object tail = guarded_description(value, name);
        nb::object py_type = display_type_name(value);
        if (!out.add(name, py_type, py_type, tail)) return;
    }
}

namespace {

// Offers each name from dir(value) whose read succeeds. For a module the type text is the type
// name alone; for other values the name of a class that lists the attribute follows it, as in "int
// Base". If dir() itself fails, nothing is added.
void attribute_suggestions(nb::handle value, Gathered &out) {
    nb::object names = nb::steal(PyObject_Dir(value.ptr()));
    if (!names.is_valid()) {
        PyErr_Clear();
        return;
    }
    bool is_module = PyModule_Check(value.ptr());
    nb::object mro_reversed, own_name;
    std::vector<std::pair<nb::object, nb::object>> hierarchy; // (dir set, __name__), root first
    if (!is_module) {
        nb::object cls = attr_or_invalid(value, "__class__");
        nb::object mro = cls.is_valid() ? attr_or_invalid(cls, "__mro__") : nb::object();
        own_name = cls.is_valid() ? attr_or_invalid(cls, "__name__") : nb::object();
        if (!own_name.is_valid()) own_name = text("");
        if (mro.is_valid() && PyTuple_Check(mro.ptr())) {
            // The method resolution order is walked from its end, so object comes first and the
            // search below stops at the most basic class that lists a name. If B derives from A
            // and both define run, the name is shown under A. A class whose dir() fails is left
            // out.
            for (Py_ssize_t i = PyTuple_GET_SIZE(mro.ptr()) - 1; i >= 0; --i) {
                nb::handle c = PyTuple_GET_ITEM(mro.ptr(), i);
                nb::object listing = nb::steal(PyObject_Dir(c.ptr()));
                if (!listing.is_valid()) {
                    PyErr_Clear();
                    continue;
                }
                nb::object as_set = nb::steal(PySet_New(listing.ptr()));
                if (!as_set.is_valid()) {
                    PyErr_Clear();
                    continue;
                }
                nb::object cname = attr_or_invalid(c, "__name__");
                hierarchy.emplace_back(as_set, cname.is_valid() ? cname : text(""));
            }
        }
    }
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        nb::object attr = safe_getattr(value, name);
        if (!attr.is_valid()) continue;
        nb::object tail = guarded_description(attr);
        nb::object py_type = display_type_name(attr);
        if (is_module) {
            if (!out.add(name, py_type, py_type, tail)) return;
            continue;
        }
        // A name that no class lists, such as an attribute set on the instance, keeps the name of
        // the value's own class.
        nb::object owner_name = own_name;
        for (auto &[listing, cname] : hierarchy) {
            int has = PySet_Contains(listing.ptr(), name.ptr());
            if (has < 0) PyErr_Clear();
            if (has == 1) {
                owner_name = cname;
                break;
            }
        }
        nb::object type_text = nb::str(py_type) + nb::str(" ") + nb::str(owner_name);
        if (!out.add(name, py_type, type_text, tail)) return;
    }
}

// Offers the positions from 0 to n - 1, cut off at kMaxIndexes, and then the variables whose value
// is a valid index. For a list of 3 items a variable holding -3 or 2 qualifies and one holding 3
// does not. bool is a subclass of int, so a variable holding True passes as 1.
void index_suggestions(nb::handle value, nb::handle scope, Gathered &out) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) {
        PyErr_Clear();
        return;
    }
    nb::object int_text = text("int");
    for (Py_ssize_t i = 0; i < n && i < kMaxIndexes; ++i) {
        nb::object name = nb::steal(PyUnicode_FromFormat("%zd", i));
        if (!out.add(name, int_text, int_text, nb::none())) return;
    }
    // Names holding an index of the value: -n <= v < n.
    nb::object items = nb::steal(PyDict_Items(scope.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), v = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(name.ptr()) || !PyLong_Check(v.ptr())) continue;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // An int that does not fit a long long cannot be an index of the value. A result of -1 is
        // an error only if an exception is pending, since -1 is also a proper value.
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            continue;
        }
        if (x < n && x >= -static_cast<long long>(n))
            if (!out.add(name, int_text, int_text, nb::none())) return;
    }
}

// A text key as a Python literal between double quotes.
nb::object quoted_key(nb::handle key) {
    nb::str k = nb::borrow<nb::str>(key);
    // A printable key without a double quote or a backslash needs no escapes, so it only gets its
    // quotes.
    bool plain = truthy(call_method(k, "isprintable")) && PyUnicode_FindChar(k.ptr(), '"', 0, PY_SSIZE_T_MAX, 1) < 0 &&
                 PyUnicode_FindChar(k.ptr(), '\\', 0, PY_SSIZE_T_MAX, 1) < 0;
    if (plain) return nb::str("\"") + k + nb::str("\"");
    nb::str r = nb::steal<nb::str>(PyObject_Repr(k.ptr()));
    // repr uses double quotes when the text has a single quote and no double one, and that form
    // can be returned as it is.
    if (starts_with(r, "\"")) return r;
    // Turns a single-quoted repr into a double-quoted one: the outer quotes are cut off, double
    // quotes inside get a backslash, and escaped single quotes lose theirs. The key a"b has the
    // repr 'a"b' and ends as "a\"b".
    nb::object inner = r[nb::slice(nb::int_(1), nb::int_(-1), nb::none())];
    inner = replaced(replaced(inner, "\"", "\\\""), "\\'", "'");
    return nb::str("\"") + nb::str(inner) + nb::str("\"");
}

void key_suggestions(nb::handle value, nb::handle scope, nb::handle prompt, Gathered &out) {
    nb::object items;
    // The items of a plain dict are copied directly, while a subclass is asked through its items
    // method, which it may have overridden.
    if (PyDict_CheckExact(value.ptr())) items = nb::steal(PyDict_Items(value.ptr()));
    else {
        PyObject *r = PyObject_CallMethod(value.ptr(), "items", nullptr); // new reference
        if (r) {
            items = nb::steal(PySequence_List(r));
            Py_DECREF(r);
        }
    }
    // A failed items call counts as an empty mapping, so the names in scope can still be offered
    // below.
    if (!items.is_valid()) {
        PyErr_Clear();
        items = nb::list();
    }
    for (nb::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) continue;
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), v = PyTuple_GET_ITEM(item.ptr(), 1);
        nb::object tail = guarded_description(v);
        nb::object py_type = display_type_name(key);
        nb::object name;
        // A text key is offered as a quoted literal, any other key as its str(); a key whose str()
        // fails is skipped.
        if (PyUnicode_Check(key.ptr())) name = quoted_key(key);
        else {
            PyObject *s = PyObject_Str(key.ptr());
            if (!s) {
                PyErr_Clear();
                continue;
            }
            name = nb::steal(s);
        }
        if (!out.add(name, py_type, py_type, tail)) return;
    }
    // A double quote in the prompt means that a text key is being typed, so variables are left
    // out. Otherwise they follow the keys, and add drops one whose name a key has already taken.
    if (!PyUnicode_Check(prompt.ptr()) || PyUnicode_FindChar(prompt.ptr(), '"', 0, PY_SSIZE_T_MAX, 1) < 0)
        scope_suggestions(scope, out);
}

} // namespace

// Without an owner the names in scope are offered; with one it is evaluated and its value looked
// into. A mode value of 1 asks for an item, which gives indexes for a list or tuple, keys for a
// dict and nothing for other types, and any other mode asks for attributes. An absent or empty
// scope ends the work at once, before anything is evaluated.
void gather_expression(nb::handle self, Gathered &out) {
    CompletionKernel &k = completion_kernel(self);
    nb::object scope = k.scope;
    if (!scope.is_valid() || !PyDict_Check(scope.ptr()) || PyDict_GET_SIZE(scope.ptr()) == 0) return;
    if (!k.owner.is_valid() || k.owner.is_none() || !truthy(k.owner)) {
        scope_suggestions(scope, out);
        return;
    }
    nb::object value = evaluate_parent(self);
    if (value.is_none()) return;
    nb::object mode_value = nb::getattr(k.mode, "value");
    bool item = nb::cast<long>(mode_value) == 1;
    if (!item) attribute_suggestions(value, out);
    else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) index_suggestions(value, scope, out);
    else if (PyDict_Check(value.ptr())) key_suggestions(value, scope, k.prompt, out);
}

// ---- namespaces

nb::object global_namespace(nb::handle self) {
    CompletionKernel &k = completion_kernel(self);
    nb::object core = nb::getattr(seams::core_state(), "core");
    nb::object registry = nb::getattr(core, "module_registry");
    services::Peer<reload_engine::module_objects::ModuleRegistry> peer;
    peer.set(registry);
    // The registry's C++ method is called directly when the peer has a typed object; otherwise the
    // Python method of the same name answers.
    nb::object modules = peer.typed ? nb::object(peer.typed->get_by_path(k.file)) : registry.attr("get_by_path")(k.file);
    nb::dict ns;
    // With no module known for the file the namespace is empty and does not even get the builtins.
    if (nb::len(modules) == 0) return ns;
    // Builtins go in before the module's names, so a module that defines its own print or open
    // shows that one.
    if (truthy(rc::value("completion", "builtin_hooks")))
        if (PyDict_Update(ns.ptr(), PyEval_GetBuiltins()) < 0) throw nb::python_error();
    nb::object module = nb::getattr(modules[0], "py_obj");
    nb::object dict = nb::getattr(module, "__dict__");
    nb::object snapshot = nb::steal(PyDict_Copy(dict.ptr()));
    if (!snapshot.is_valid()) throw nb::python_error();
    if (PyDict_Update(ns.ptr(), snapshot.ptr()) < 0) throw nb::python_error();
    return ns;
}

namespace {

// Lays the frame's locals over the module's names, so a local hides a global of the same name as
// it does in the running code. Without a frame the globals alone are returned.
nb::object over_globals(nb::handle self, nb::handle frame) {
    nb::object ns = global_namespace(self);
    if (!frame.is_valid() || frame.is_none()) return ns;
    nb::dict out = nb::steal<nb::dict>(PyDict_Copy(ns.ptr()));
    nb::object locals = qn::compat::frame_locals(frame);
    if (!locals.is_valid()) throw nb::python_error();
    // The locals may be a mapping that is not a dict. The last argument of PyDict_Merge, 1, lets
    // its entries replace existing ones too.
    if (PyDict_Check(locals.ptr())) {
        if (PyDict_Update(out.ptr(), locals.ptr()) < 0) throw nb::python_error();
    } else if (PyDict_Merge(out.ptr(), locals.ptr(), 1) < 0) {
        throw nb::python_error();
    }
    return out;
}

// ident -> thread, for the live threads that are the program's own.
nb::dict program_threads() {
    nb::dict out;
    for (nb::handle t : qn::lib::live_threads()) {
        if (utils::thread::is_runtime_thread(t)) continue;
        // A thread that has not started running has None as its ident and so cannot be matched
        // with a stack.
        nb::object ident = nb::getattr(t, "ident", nb::none());
        if (!ident.is_none()) out[ident] = t;
    }
    return out;
}

nb::object absolute(nb::handle path) { return qn::lib::abspath(path); }

} // namespace

nb::object find_local_frame(nb::handle self) {
    CompletionKernel &k = completion_kernel(self);
    if (!k.frame_name.is_valid() || k.frame_name.is_none() || !truthy(k.frame_name)) return nb::none();
    nb::dict threads = program_threads();
    nb::dict frames = qn::lib::current_frames();
    nb::object wanted_file = absolute(nb::str(k.file));
    bool by_thread = k.thread_id.is_valid() && !k.thread_id.is_none() && truthy(k.thread_id);
    long prompt_line = nb::cast<long>(k.prompt_line);
    nb::object best;
    long best_distance = 0;
    for (auto [ident, top] : frames) {
        PyObject *thread = PyDict_GetItemWithError(threads.ptr(), ident.ptr()); // borrowed
        if (!thread) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue; // unknown, or one of the runtime's threads
        }
        // When the command names a thread, frames of other threads do not count, even for the same
        // function. A thread whose id cannot be read is passed over.
        if (by_thread) {
            if (!utils::thread::wait_for_pydevd_id(thread)) continue;
            nb::object id = attr_or_invalid(thread, "__pydevd_id__");
            if (!id.is_valid() || !id.equal(k.thread_id)) continue;
        }
        for (nb::handle f : utils::frame::iter_frames(top)) {
            PyFrameObject *pf = qn::compat::as_frame(f);
            PyCodeObject *code = qn::compat::frame_code_borrowed(pf);
            // The name is compared before the file, which spares the path work for frames of other
            // functions.
            int same_name = PyObject_RichCompareBool(qn::compat::code_name(code), k.frame_name.ptr(), Py_EQ);
            if (same_name < 0) throw nb::python_error();
            if (!same_name) continue;
            if (!absolute(nb::handle(qn::compat::code_filename(code))).equal(wanted_file)) continue;
            int line = qn::compat::frame_lineno(pf);
            // Without a line number no distance to the prompt can be taken.
            if (line < 0) continue;
            long distance = std::labs(line - prompt_line);
            if (!best.is_valid() || distance < best_distance) {
                best = nb::borrow(f);
                best_distance = distance;
            }
        }
    }
    return best.is_valid() ? best : nb::none();
}

// When no frame matches, the result is the same as that of global_namespace.
nb::object local_namespace(nb::handle self) { return over_globals(self, find_local_frame(self)); }

nb::object frame_namespace(nb::handle self) {
    CompletionKernel &k = completion_kernel(self);
    // Like FrameCommand.find_frame, but never a frame of the runtime's threads.
    nb::dict threads = program_threads();
    nb::dict frames = qn::lib::current_frames();
    nb::object found;
    for (auto [ident, top] : frames) {
        if (!threads.contains(ident)) continue;
        for (nb::handle f : utils::frame::iter_frames(top)) {
            nb::object id = nb::steal(PyLong_FromVoidPtr(f.ptr()));
            if (id.equal(k.frame_id)) {
                found = nb::borrow(f);
                break;
            }
        }
        // The break above leaves only the inner loop, so this one ends the walk over the threads.
        if (found.is_valid()) break;
    }
    // found is still invalid when the frame has already ended, and then the globals alone are the
    // answer.
    return over_globals(self, found);
}

// ---- import completion

nb::object get_module(nb::handle self, nb::handle name) {
    try {
        // A module that is already loaded is returned from sys.modules before the peer check,
        // because handing it out runs no import.
        PyObject *modules = PyImport_GetModuleDict(); // borrowed
        PyObject *m = PyDict_GetItemWithError(modules, name.ptr()); // borrowed
        if (m) return nb::borrow(m);
        if (PyErr_Occurred()) throw nb::python_error();
        // Importing runs the module's code: only for the plugin that proved itself.
        if (!trusted_peer(self)) return nb::none();
        nb::object imported = nb::steal(PyImport_Import(name.ptr()));
        if (!imported.is_valid()) throw nb::python_error();
        // The module is read back from sys.modules under the full name that was asked for; an
        // import that leaves no entry there gives None.
        m = PyDict_GetItemWithError(modules, name.ptr()); // borrowed
        if (!m) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::none();
        }
        return nb::borrow(m);
    } catch (nb::python_error &e) {
        // Whatever the import raises, errors from the module's own code included, ends as None,
        // which the gatherers take as nothing to offer.
        PyErr_Clear();
        return nb::none();
    }
}

namespace {

// A package is told from a module by a __path__ that is present and not None.
nb::object package_or_module(nb::handle module) {
    nb::object path = attr_or_invalid(module, "__path__");
    return text(path.is_valid() && !path.is_none() ? "package" : "module");
}

void loaded_module_suggestions(nb::handle prefix, Gathered &out) {
    // A copy: another thread may import while we walk.
    nb::object items = nb::steal(PyDict_Items(PyImport_GetModuleDict()));
    if (!items.is_valid()) throw nb::python_error();
    // Without a prefix only keys free of dots pass, so json is considered and json.decoder is not.
    // With the prefix "json." it is the other way round, and the dot at its end keeps out a module
    // called jsonx.
    bool top_level = !prefix.is_valid() || prefix.is_none() || !truthy(prefix);
    for (nb::handle item : items) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), module = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) continue;
        if (top_level) {
            if (PyUnicode_FindChar(key.ptr(), '.', 0, PY_SSIZE_T_MAX, 1) >= 0) continue;
        } else if (PyUnicode_Tailmatch(key.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1) != 1) {
            PyErr_Clear();
            continue;
        }
        if (module.is_none()) continue; // a blocked import
        // The module's own __name__ is offered and not its key, so a module loaded under two keys
        // turns up once.
        nb::object name = attr_or_invalid(module, "__name__");
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) continue;
        if (!out.add(name, package_or_module(module))) return;
    }
}

void listed_modules(nb::handle folders, Gathered &out, nb::handle py_type) {
    // iter_modules lists what the folders contain without importing the modules it finds.
    nb::object listing = qn::import("pkgutil").attr("iter_modules")(folders);
    for (nb::handle entry : listing) {
        nb::object name = nb::getattr(entry, "name");
        // A given py_type replaces the words package and module; gather_import passes the parent's
        // name for submodules.
        nb::object type = py_type.is_valid() ? nb::borrow(py_type)
                                             : text(truthy(nb::getattr(entry, "ispkg")) ? "package" : "module");
        if (!out.add(name, type)) return;
    }
}

} // namespace

// With an owner its submodules are offered, first those found in its folders and then the loaded
// ones whose keys start with its name and a dot. Without an owner the folders of the search path
// are listed, followed by the loaded top-level modules. Since add keeps the first entry of a name,
// the listing in folders takes precedence.
void gather_import(nb::handle self, Gathered &out) {
    CompletionKernel &k = completion_kernel(self);
    if (k.owner.is_valid() && !k.owner.is_none() && truthy(k.owner)) {
        nb::object module = get_module(self, k.owner);
        if (module.is_none()) return;
        nb::object path = attr_or_invalid(module, "__path__");
        if (!path.is_valid() || path.is_none()) return; // no submodules
        nb::object name = attr_or_invalid(module, "__name__");
        if (!name.is_valid() || !PyUnicode_Check(name.ptr())) return;
        // A namespace package has a special iterable as its __path__, so it is turned into a plain
        // list first. A __path__ that cannot be iterated ends the search quietly.
        nb::object folders = nb::steal(PySequence_List(path.ptr()));
        if (!folders.is_valid()) {
            PyErr_Clear();
            return;
        }
        listed_modules(folders, out, name);
        loaded_module_suggestions(nb::str(name) + nb::str("."), out);
        return;
    }
    nb::list folders;
    nb::object seen = nb::steal(PySet_New(nullptr));
    nb::object cwd = working_folder();
    PyObject *search_path = PySys_GetObject("path"); // borrowed
    if (!search_path) {
        PyErr_SetString(PyExc_AttributeError, "module 'sys' has no attribute 'path'");
        throw nb::python_error();
    }
    for (nb::handle entry : nb::handle(search_path)) {
        // An empty entry in sys.path stands for the working folder. Entries that are not str are
        // skipped, and a folder named twice is listed once.
        nb::object folder = (PyUnicode_Check(entry.ptr()) && PyUnicode_GetLength(entry.ptr()) == 0)
                                ? cwd
                                : nb::borrow(entry);
        if (!PyUnicode_Check(folder.ptr())) continue;
        if (PySet_Contains(seen.ptr(), folder.ptr()) == 1) continue;
        PySet_Add(seen.ptr(), folder.ptr());
        folders.append(folder);
    }
    // The working folder is searched even if sys.path does not have it, and in that case it comes
    // last.
    if (PySet_Contains(seen.ptr(), cwd.ptr()) != 1) folders.append(cwd);
    listed_modules(folders, out, nb::handle());
    loaded_module_suggestions(nb::handle(), out);
}

void gather_from_import(nb::handle self, Gathered &out) {
    CompletionKernel &k = completion_kernel(self);
    nb::object module = get_module(self, k.from_module);
    if (module.is_none()) return;
    nb::object dict = attr_or_invalid(module, "__dict__");
    if (!dict.is_valid() || !PyDict_Check(dict.ptr())) return;
    // The copy stays the same while the descriptions below run code that may change the module's
    // names.
    nb::object snapshot = nb::steal(PyDict_Copy(dict.ptr()));
    PyObject *exported = PyDict_GetItemString(snapshot.ptr(), "__all__"); // borrowed
    // A missing or empty __all__ turns the filter off, so every text key is offered and only the
    // later is_hidden step sorts out names with underscores.
    bool filter = exported && truthy(exported);
    nb::object exported_held = exported ? nb::borrow(exported) : nb::object();
    nb::object items = nb::steal(PyDict_Items(snapshot.ptr()));
    for (nb::handle item : items) {
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(name.ptr())) continue;
        if (filter) {
            // __all__ can be any container. A failed membership test is cleared and counts as not
            // exported.
            int in = PySequence_Contains(exported_held.ptr(), name.ptr());
            if (in < 0) PyErr_Clear();
            if (in != 1) continue;
        }
        nb::object py_type = display_type_name(value);
        if (!out.add(name, py_type, py_type, guarded_description(value))) return;
    }
}

// ---- performing: gather on a thread of its own, answer within the bound

namespace {

// Shared by the waiting and the gathering thread through a shared_ptr, so it lives until the later
// of them lets go. out is used under the GIL, while done is set under m and announced through cv.
struct Job {
    Gathered out;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// The gathering thread's body, a method of the job's capsule so that
// nothing of it hides from the collector.
void run_job(nb::handle capsule, nb::handle self, nb::handle which) {
    // The name has to be the one given to PyCapsule_New, or the pointer is refused with an error.
    auto *held = static_cast<std::shared_ptr<Job> *>(PyCapsule_GetPointer(capsule.ptr(), "completion.job"));
    if (!held) throw nb::python_error();
    // This thread takes a share of its own, so the job stays alive even after the waiting side has
    // returned.
    std::shared_ptr<Job> job = *held;
    // Breakpoints in the program's code must not stop this thread.
    PyEval_SetTrace(nullptr, nullptr);
    PyEval_SetProfile(nullptr, nullptr);
    auto finish = [&] {
        {
            // The GIL is released before the mutex is requested, and the lock is destroyed before
            // nogil, so the mutex is free again when the GIL is taken back. This thread therefore
            // does not hold both at once.
            nb::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(job->m);
            job->done = true;
        }
        job->cv.notify_all();
    };
    try {
        long kind = nb::cast<long>(which);
        if (kind == 0) gather_expression(self, job->out);
        else if (kind == 1) gather_import(self, job->out);
        else gather_from_import(self, job->out);
    } catch (nb::python_error &e) {
        // Exits and interrupts leave the thread as they would any other, but the waiter is told
        // first; without that it would sit out its whole time.
        if (!qn::is_exception(e)) {
            finish();
            throw;
        }
        // The program's objects failed us: the reply has what was gathered.
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope scope(exc);
        logger().debug("Completion stopped early", {.exc_info = true});
    }
    finish();
}

} // namespace

// Returns a copy of the candidates that were added within the given seconds. A thread that runs
// late is not stopped: once the collection is closed its next add returns false, and the walk that
// made the call ends. The copy matters because that thread can still hold the job after this
// function has returned.
std::vector<Candidate> gather_bounded(nb::handle self, long kind, double seconds) {
    auto job = std::make_shared<Job>();
    // The capsule owns a heap copy of the shared_ptr, and its destructor deletes that copy, which
    // gives up one share of the job.
    nb::object capsule = nb::steal(PyCapsule_New(new std::shared_ptr<Job>(job), "completion.job", [](PyObject *c) {
        delete static_cast<std::shared_ptr<Job> *>(PyCapsule_GetPointer(c, "completion.job"));
    }));
    if (!capsule.is_valid()) throw nb::python_error();
    nb::object body = nb::cpp_function(&run_job, nb::name("gather"));
    // The partial object holds the capsule, the command and the kind, so they stay alive for as
    // long as the thread needs its target.
    nb::object target = qn::import("functools").attr("partial")(body, capsule, self, nb::int_(kind));
    nb::object thread =
        utils::thread::runtime_thread_class()(nb::arg("target") = target, nb::arg("name") = "completion");
    utils::thread::runtime_thread_start(thread); // a RuntimeThread
    {
        // The gathering thread needs the GIL to get anywhere, so it is released for the wait. The
        // predicate covers a thread that finished before the wait began as well as spurious
        // wake-ups.
        nb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> lock(job->m);
        job->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return job->done; });
    }
    // Under the GIL: the gathering thread adds nothing from here on.
    job->out.closed = true;
    if (!job->done) logger().debug("Completion took too long: answering with what it had");
    return job->out.items;
}

// Kind 0 completes an expression, 1 an import and any other value a from-import, as run_job reads
// it. A gatherer that fails or runs late still leads to a reply, made of the candidates added so
// far.
nb::object perform(nb::handle self, long kind) {
    std::vector<Candidate> items = gather_bounded(self, kind, kGatherSeconds);
    // From here on no code of the program runs: only records are made, and
    // thousands of them would start collections that find nothing.
    qn::GcPause paused;
    nb::object reply = classes().Return(nb::list());
    // The reply is constructed with an empty list; the sorted candidates are then stored in its
    // kernel as they are, and suggestions is made invalid.
    ReturnKernel &k = rec::kernel_of<ReturnKernel>(reply, "completion reply");
    k.items = filter_and_sort(items, completion_kernel(self).prompt);
    k.suggestions = nb::object();
    return reply;
}

} // namespace quillon::tarvine::ide::commands::completion
