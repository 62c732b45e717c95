#include "tarvine/utils/code.hpp"

#include "qn/compat/frame_access.hpp"
#include "qn/context.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"

#include <string_view>
#include "qn/pyattr.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/tracing.hpp"

#include <utility>
#include <vector>

namespace quillon::tarvine::utils::code {

namespace {

nb::handle g_code_args; // the module's CODE_ARGS list, kept for the process

nb::object replace_code_fields(nb::handle base_code, nb::handle replacements) {
    if (!PyCode_Check(base_code.ptr())) qn::raise<qn::TypeError>("a code object is required");
    nb::dict kwargs;
    for (nb::handle key : replacements) {
        // The same error list.index gives for an unknown field (co_lnotab too).
        if (PySequence_Contains(g_code_args.ptr(), key.ptr()) != 1) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::str msg = nb::str("{!r} is not in list").format(key);
            qn::raise<qn::ValueError>(msg.c_str());
        }
        kwargs[key] = replacements[key];
    }
    return base_code.attr("replace")(**kwargs);
}

// Post-order walk of nested code objects, with an explicit stack.
struct CodeWalk {
    struct Level {
        nb::object code;
        Py_ssize_t next = 0;
    };
    std::vector<Level> stack;

    nb::object next() {
        while (!stack.empty()) {
            Level &top = stack.back();
            PyObject *consts = qn::compat::code_consts(top.code); // borrowed
            bool pushed = false;
            while (top.next < PyTuple_GET_SIZE(consts)) {
                PyObject *c = PyTuple_GET_ITEM(consts, top.next++);
                if (PyCode_Check(c)) {
                    stack.push_back({nb::borrow(c), 0});
                    pushed = true;
                    break;
                }
            }
            if (pushed) continue;
            nb::object done = std::move(stack.back().code);
            stack.pop_back();
            return done;
        }
        qn::raise_object(PyExc_StopIteration);
    }
};

struct PairWalk {
    nb::object table;
    Py_ssize_t i = 0;

    nb::object next() {
        Py_ssize_t n = PySequence_Size(table.ptr());
        if (n < 0) throw nb::python_error();
        if (i >= n) {
            qn::raise_object(PyExc_StopIteration);
        }
        nb::object a = table[i];
        nb::object b = table[i + 1]; // IndexError at an incomplete last pair
        i += 2;
        return nb::make_tuple(a, b);
    }
};

nb::object find_code(nb::handle code, nb::handle full_name) {
    nb::object current = nb::borrow(code);
    for (nb::handle part : full_name.attr("split")(".")) {
        nb::object found;
        for (nb::handle c : current.attr("co_consts")) {
            if (PyCode_Check(c.ptr()) && c.attr("co_name").equal(part)) {
                found = nb::borrow(c);
                break;
            }
        }
        if (!found) qn::raise<qn::RuntimeError>("Cannot get code");
        current = found;
    }
    return current;
}

nb::object referrers_of(nb::handle ns) { return qn::call_at_use("gc", "get_referrers", ns); }

} // namespace

nb::object functions_using(nb::handle code, nb::handle global_ns) {
    nb::object result = nb::steal(PySet_New(nullptr));
    for (nb::handle ref : referrers_of(global_ns)) {
        if (!PyFunction_Check(ref.ptr())) continue;
        if (PyFunction_GET_CODE(ref.ptr()) != code.ptr()) continue;
        if (PyFunction_GET_GLOBALS(ref.ptr()) != global_ns.ptr()) continue;
        PySet_Add(result.ptr(), ref.ptr());
    }
    return result;
}

nb::dict functions_by_code(nb::handle global_ns) {
    nb::dict buckets;
    for (nb::handle ref : referrers_of(global_ns)) {
        if (!PyFunction_Check(ref.ptr()) || PyFunction_GET_GLOBALS(ref.ptr()) != global_ns.ptr()) continue;
        nb::handle code = PyFunction_GET_CODE(ref.ptr());
        PyObject *bucket = PyDict_GetItemWithError(buckets.ptr(), code.ptr());
        if (!bucket) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object fresh = nb::steal(PySet_New(nullptr));
            buckets[code] = fresh;
            bucket = fresh.ptr();
        }
        PySet_Add(bucket, ref.ptr());
    }
    return buckets;
}

nb::object compile_source(nb::handle source, nb::handle filename, nb::handle mode) {
    nb::object name = nb::borrow(filename);
    if (PyBytes_Check(name.ptr())) name = nb::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(name.ptr())));
    else name = nb::str(name);
    nb::object result;
    qn::with_context(common::redirect_stderr(true), [&] {
        // From C++ the current frame is the caller's: its future imports must
        // not leak into the compiled code.
        result = qn::call_at_use("builtins", "compile", source, name, mode, 0, true);
    });
    return result;
}

// CodeFields: every field of CODE_ARGS, plus co_lnotab as declared.
nb::object make_code_fields() {
    nb::module_ typing = qn::import("typing");
    nb::handle int_t = reinterpret_cast<PyObject *>(&PyLong_Type);
    nb::handle bytes_t = reinterpret_cast<PyObject *>(&PyBytes_Type);
    nb::handle str_t = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    nb::object any_tuple = typing.attr("Tuple")[nb::make_tuple(typing.attr("Any"), nb::ellipsis())];
    nb::object str_tuple = typing.attr("Tuple")[nb::make_tuple(str_t, nb::ellipsis())];
    nb::dict fields;
    for (const char *n : {"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
                          "co_stacksize", "co_flags", "co_firstlineno"})
        fields[n] = int_t;
    fields["co_code"] = bytes_t;
    fields["co_consts"] = any_tuple;
    fields["co_names"] = str_tuple;
    fields["co_varnames"] = str_tuple;
    fields["co_filename"] = str_t;
    fields["co_name"] = str_t;
    fields["co_qualname"] = str_t;
    fields["co_lnotab"] = bytes_t;
    fields["co_freevars"] = any_tuple;
    fields["co_cellvars"] = any_tuple;
    fields["co_linetable"] = bytes_t;
    fields["co_exceptiontable"] = bytes_t;
    nb::object typed_dict = qn::import("typing_extensions").attr("TypedDict");
    nb::object code_fields = typed_dict("CodeFields", fields, nb::arg("total").none() = false);
    nb::setattr(code_fields, "__module__", nb::str("quillon.tarvine.utils.code"));
    return code_fields;
}

} // namespace quillon::tarvine::utils::code

QUILLON_MODULE_INIT(tarvine, utils_code) {
    using namespace quillon::tarvine::utils::code;
    qn::mark_runtime(m);
    qn::import("types");
    qn::import("gc");
    nb::list args;
    for (const char *n : qn::compat::kCodeConstructorFields) args.append(nb::str(n));
    m.attr("CODE_ARGS") = args;
    g_code_args = nb::object(args).release();
    m.attr("LINETABLE_ATTR") = qn::compat::kLineTableField;

    // CodeFields is built on first use: typing_extensions costs several
    // milliseconds of start-up and nothing needs the type before then.
    m.def("__getattr__", [](nb::str name) -> nb::object {
        if (std::string_view(name.c_str()) != "CodeFields") {
            qn::raise<qn::AttributeError>("module 'quillon.tarvine.utils.code' has no attribute {!r}", name);
        }
        nb::object code_fields = make_code_fields();
        qn::import("quillon.tarvine.utils.code").attr("CodeFields") = code_fields;
        return code_fields;
    }, nb::arg("name"));

    nb::class_<CodeWalk>(m, "_CodeWalk")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &CodeWalk::next);
    nb::class_<PairWalk>(m, "_PairWalk")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &PairWalk::next);

    m.def("replace_code_fields", &replace_code_fields, nb::arg("base_code").none(), nb::arg("replacements").none());
    m.def("iter_linetable_pairs", [](nb::handle table) { return PairWalk{nb::borrow(table), 0}; },
          nb::arg("linetable").none());
    m.def("iter_codes", [](nb::handle code) {
        if (!PyCode_Check(code.ptr())) qn::raise<qn::TypeError>("a code object is required");
        CodeWalk w;
        w.stack.push_back({nb::borrow(code), 0});
        return w;
    }, nb::arg("code").none());
    nb::handle mod = m;
    m.def("code_linetable", [mod](nb::handle code) {
        return nb::getattr(code, mod.attr("LINETABLE_ATTR"));
    }, nb::arg("code").none());
    m.def("linetable_fields", [mod](nb::handle table) {
        nb::dict d;
        d[mod.attr("LINETABLE_ATTR")] = table;
        return d;
    }, nb::arg("linetable").none());
    m.def("exec_code", [](nb::handle code_or_source, nb::handle global_ns, nb::handle local_ns) {
        qn::with_context(quillon::tarvine::utils::common::redirect_stderr(true), [&] {
            quillon::tarvine::utils::tracing::Suspended untraced;
            qn::call_at_use("builtins", "exec", code_or_source, global_ns, local_ns);
        });
    }, nb::arg("code_or_source").none(), nb::arg("global_ns").none() = nb::none(), nb::arg("local_ns").none() = nb::none());
    m.def("compile_source", &compile_source, nb::arg("source").none(), nb::arg("filename").none(),
          nb::arg("mode").none() = "exec");
    m.def("find_code", &find_code, nb::arg("code").none(), nb::arg("full_name").none());
    m.def("functions_using", &functions_using, nb::arg("code").none(), nb::arg("global_ns").none());
    m.def("functions_by_code", &functions_by_code, nb::arg("global_ns").none());
    qn::set_all(m, {"replace_code_fields", "iter_linetable_pairs", "iter_codes", "code_linetable",
                    "linetable_fields", "exec_code", "compile_source", "find_code", "functions_using"});
}
