/*
 * Rebuilds, searches and walks code objects, finds the live functions that run them, and compiles
 * or executes source with stderr redirected. Field replacement checks its keys against a list that
 * set_code_args must have stored first. Both function lookups go through the same heap scan and
 * differ in how they match code: one by identity, the other through dict keys. The two walk
 * structs keep their position between calls and end with StopIteration, as Python iterators do.
 */
#include "tarvine/utils/code.hpp"

#include "module_names.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/heap.hpp"
#include "qn/module.hpp"
#include "seams.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/tracing.hpp"

#include <utility>
#include <vector>

namespace quillon::tarvine::utils::code {

namespace {

// Null until set_code_args runs, so replace_code_fields must not be called before that.
nb::handle g_code_args; // the module's CODE_ARGS list, kept for the process

} // namespace

// release() hands the reference to the bare handle, so no destructor tries to drop the list after
// the interpreter has shut down.
void set_code_args(nb::handle args) { g_code_args = nb::borrow(args).release(); }

nb::object replace_code_fields(nb::handle base_code, nb::handle replacements) {
    if (!PyCode_Check(base_code.ptr())) qn::raise<qn::TypeError>("a code object is required");
    nb::dict kwargs;
    // Iteration gives the keys, so replacements has to be a mapping. The first unknown key raises
    // before a new code object is made.
    for (nb::handle key : replacements) {
        // The same error list.index gives for an unknown field (co_lnotab too).
        if (PySequence_Contains(g_code_args.ptr(), key.ptr()) != 1) {
            // PySequence_Contains gives -1 with an error set when a comparison fails, and 0 when
            // the key is merely absent. The first case passes its own error on.
            if (PyErr_Occurred()) throw nb::python_error();
            nb::str msg = nb::str("{!r} is not in list").format(key);
            qn::raise<qn::ValueError>(msg.c_str());
        }
        kwargs[key] = replacements[key];
    }
    // Code objects are immutable: replace returns a new one and base_code stays as it was.
    return base_code.attr("replace")(**kwargs);
}

// Each call resumes where the last one stopped and returns a code object once its nested ones are
// done. For a module whose constants are (f, 1, g), with h nested in f, the calls return h, f, g,
// the module, and then raise StopIteration.
nb::object CodeWalk::next() {
    while (!stack.empty()) {
        Level &top = stack.back();
        PyObject *consts = qn::compat::code_consts(top.code); // borrowed
        bool pushed = false;
        while (top.next < PyTuple_GET_SIZE(consts)) {
            // The index moves on before the child is pushed, so the parent later resumes after
            // that child instead of entering it again.
            PyObject *c = PyTuple_GET_ITEM(consts, top.next++);
            if (PyCode_Check(c)) {
                // push_back may move the vector's storage and leave top dangling, so the inner
                // loop ends at once and the next round fetches top afresh.
                stack.push_back({nb::borrow(c), 0});
                pushed = true;
                break;
            }
        }
        if (pushed) continue;
        // Moved out before pop_back destroys the level, so the reference goes to the caller.
        nb::object done = std::move(stack.back().code);
        stack.pop_back();
        return done;
    }
    qn::raise_object(PyExc_StopIteration);
}

nb::object PairWalk::next() {
    Py_ssize_t n = PySequence_Size(table.ptr());
    if (n < 0) throw nb::python_error();
    // With b"abcd" the calls give (97, 98) and (99, 100), then StopIteration. With three bytes the
    // second call still passes this test, and its read of table[3] fails.
    if (i >= n) {
        qn::raise_object(PyExc_StopIteration);
    }
    nb::object a = table[i];
    nb::object b = table[i + 1]; // IndexError at an incomplete last pair
    // Advanced after both reads have succeeded, so a failed read leaves the position unchanged.
    i += 2;
    return nb::make_tuple(a, b);
}

// The path starts below code and leaves out its own name: on a module's code, "A.run" first finds
// the class body A among the constants, then run among A's. Parts are compared with co_name, so
// the "<locals>" of a __qualname__ matches no function or class.
nb::object find_code(nb::handle code, nb::handle full_name) {
    nb::object current = nb::borrow(code);
    for (nb::handle part : full_name.attr("split")(".")) {
        nb::object found;
        for (nb::handle c : current.attr("co_consts")) {
            if (PyCode_Check(c.ptr()) && c.attr("co_name").equal(part)) {
                // The first match in co_consts wins when one scope defines the same name twice.
                found = nb::borrow(c);
                break;
            }
        }
        if (!found) qn::raise<qn::RuntimeError>("Cannot get code");
        current = found;
    }
    return current;
}


std::vector<nb::object> functions_with_globals(nb::handle global_ns) {
    std::vector<PyObject *> found; // borrowed until the walk is over
    PyObject *ns = global_ns.ptr();
    // The callback only compares pointers and grows a C++ vector, so it creates no Python objects
    // while the heap is being walked.
    qn::heap::for_each_tracked([&](PyObject *obj) {
        if (PyFunction_Check(obj) && PyFunction_GET_GLOBALS(obj) == ns) found.push_back(obj);
    });
    std::vector<nb::object> owned;
    owned.reserve(found.size());
    // The pointers become owned references before any caller runs Python code that could free one
    // of the functions.
    for (PyObject *f : found) owned.push_back(nb::borrow(f));
    return owned;
}

nb::object functions_using(nb::handle code, nb::handle global_ns) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.is_valid()) throw nb::python_error();
    for (const nb::object &f : functions_with_globals(global_ns)) {
        // Code objects compare by value in Python, so identity is tested here: a separately
        // compiled but equal code object does not match.
        if (PyFunction_GET_CODE(f.ptr()) != code.ptr()) continue;
        if (PySet_Add(result.ptr(), f.ptr()) < 0) throw nb::python_error();
    }
    return result;
}

nb::dict functions_by_code(nb::handle global_ns) {
    nb::dict buckets;
    for (const nb::object &f : functions_with_globals(global_ns)) {
        nb::handle code = PyFunction_GET_CODE(f.ptr());
        // Dict lookup uses hash and equality, so functions whose code objects are equal but
        // distinct share a bucket, where functions_using tells them apart.
        PyObject *bucket = PyDict_GetItemWithError(buckets.ptr(), code.ptr()); // borrowed
        if (!bucket) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object fresh = nb::steal(PySet_New(nullptr));
            if (!fresh.is_valid()) throw nb::python_error();
            buckets[code] = fresh;
            // The dict now holds its own reference to the set, which keeps this borrowed pointer
            // valid after fresh goes out of scope.
            bucket = fresh.ptr();
        }
        if (PySet_Add(bucket, f.ptr()) < 0) throw nb::python_error();
    }
    return buckets;
}

nb::object compile_source(nb::handle source, nb::handle filename, nb::handle mode) {
    nb::object name = nb::borrow(filename);
    // Bytes are decoded with the filesystem encoding, because str() on b"a.py" would give the text
    // "b'a.py'". Other types, such as Path, go through str().
    if (PyBytes_Check(name.ptr())) name = nb::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(name.ptr())));
    else name = nb::str(name);
    nb::object result;
    qn::with_context(common::redirect_stderr(true), [&] {
        // From C++ the current frame is the caller's: its future imports must
        // not leak into the compiled code.
        result = seams::builtin("compile")(source, name, mode, 0, true);
    });
    return result;
}

void exec_code(nb::handle code_or_source, nb::handle global_ns, nb::handle local_ns) {
    qn::with_context(common::redirect_stderr(true), [&] {
        // Declared inside the callback, so it is gone before the stderr redirection ends.
        tracing::Suspended untraced;
        seams::builtin("exec")(code_or_source, global_ns, local_ns);
    });
}

nb::object make_code_fields() {
    nb::module_ typing = qn::import("typing");
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle bytes_t = reinterpret_cast<PyObject *>(&PyBytes_Type);
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::object any_tuple = typing.attr("Tuple")[nb::make_tuple(typing.attr("Any"), nb::ellipsis())];
    nb::object str_tuple = typing.attr("Tuple")[nb::make_tuple(str_t, nb::ellipsis())];
    enum Type { Int, Bytes, Str, AnyTuple, StrTuple };
    // Indexed by the enum above, so both must keep the same order. The last two entries are
    // borrowed from any_tuple and str_tuple, which have to stay alive until the loop is over.
    const nb::handle types[] = {int_t, bytes_t, str_t, any_tuple, str_tuple};
    static constexpr std::pair<const char *, Type> kFields[] = {
        {"co_argcount", Int},     {"co_posonlyargcount", Int}, {"co_kwonlyargcount", Int},
        {"co_nlocals", Int},      {"co_stacksize", Int},       {"co_flags", Int},
        {"co_firstlineno", Int},  {"co_code", Bytes},          {"co_consts", AnyTuple},
        {"co_names", StrTuple},   {"co_varnames", StrTuple},   {"co_filename", Str},
        {"co_name", Str},         {"co_qualname", Str},        {"co_lnotab", Bytes},
        {"co_freevars", AnyTuple}, {"co_cellvars", AnyTuple},  {"co_linetable", Bytes},
        {"co_exceptiontable", Bytes},
    };
    nb::dict fields;
    for (auto [name, type] : kFields) fields[name] = types[type];
    nb::object typed_dict = qn::import("typing_extensions").attr("TypedDict");
    // total=False makes each key optional, so a dict with just the fields to replace fits the
    // type.
    nb::object code_fields = typed_dict("CodeFields", fields, nb::arg("total").none() = false);
    // The functional form of TypedDict takes its module from the calling Python frame, which is
    // not this module when called from C++, so the name is set by hand.
    nb::setattr(code_fields, "__module__", nb::str(modules::tarvine_utils_code));
    return code_fields;
}

} // namespace quillon::tarvine::utils::code
