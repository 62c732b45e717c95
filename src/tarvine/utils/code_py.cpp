// quillon.tarvine.utils.code: the Python face of the code-object helpers.
#include "tarvine/utils/code.hpp"

#include "module_names.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "seams.hpp"

#include <string_view>

QUILLON_MODULE_INIT(tarvine, utils_code) {
    using namespace quillon::tarvine::utils::code;
    qn::mark_runtime(m);
    qn::import("types");
    qn::import("gc");
    nb::list args;
    for (const char *n : qn::compat::kCodeConstructorFields) args.append(nb::str(n));
    m.attr("CODE_ARGS") = args;
    // The same list object as CODE_ARGS, not a copy, so a change Python code makes to that list
    // also changes what replace_code_fields accepts.
    set_code_args(args);
    m.attr("LINETABLE_ATTR") = qn::compat::kLineTableField;

    // CodeFields is built on first use: typing_extensions costs several
    // milliseconds of start-up and nothing needs the type before then.
    m.def("__getattr__", [](nb::str name) -> nb::object {
        // Python calls a module's __getattr__ only after normal lookup has failed, so other
        // missing names must raise AttributeError here for hasattr and getattr defaults to work.
        if (std::string_view(name.c_str()) != "CodeFields") {
            qn::raise<qn::AttributeError>("module 'quillon.tarvine.utils.code' has no attribute {!r}", name);
        }
        nb::object code_fields = make_code_fields();
        // Stored as a real attribute, so later reads find it directly and keep getting the same
        // type object.
        quillon::seams::own_module(quillon::modules::tarvine_utils_code).attr("CodeFields") = code_fields;
        return code_fields;
    }, nb::arg("name"));

    // Both iterators return themselves from __iter__, so they are single-pass: a second loop over
    // the same object goes on from where the first stopped.
    nb::class_<CodeWalk>(m, "_CodeWalk")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &CodeWalk::next);
    nb::class_<PairWalk>(m, "_PairWalk")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &PairWalk::next);

    m.def("replace_code_fields", &replace_code_fields, nb::arg("base_code").none(), nb::arg("replacements").none());
    // Nothing is checked here; a table without a length raises at the first step of the iteration.
    m.def("iter_linetable_pairs", [](nb::handle table) { return PairWalk{nb::borrow(table), 0}; },
          nb::arg("linetable").none());
    m.def("iter_codes", [](nb::handle code) {
        // CodeWalk::next uses the level's code without checking its type, so the check has to come
        // before the push.
        if (!PyCode_Check(code.ptr())) qn::raise<qn::TypeError>("a code object is required");
        CodeWalk w;
        w.stack.push_back({nb::borrow(code), 0});
        return w;
    }, nb::arg("code").none());
    // Captured as a borrowed handle: an owning reference would tie the module and its own
    // functions into a cycle.
    nb::handle mod = m;
    m.def("code_linetable", [mod](nb::handle code) {
        // The attribute name is read from the module at each call, so assigning a new
        // LINETABLE_ATTR takes effect at once.
        return nb::getattr(code, mod.attr("LINETABLE_ATTR"));
    }, nb::arg("code").none());
    // Gives a one-entry dict in the form replace_code_fields takes, so callers need not know the
    // name of the line table field.
    m.def("linetable_fields", [mod](nb::handle table) {
        nb::dict d;
        d[mod.attr("LINETABLE_ATTR")] = table;
        return d;
    }, nb::arg("linetable").none());
    m.def("exec_code", &exec_code, nb::arg("code_or_source").none(), nb::arg("global_ns").none() = nb::none(), nb::arg("local_ns").none() = nb::none());
    m.def("compile_source", &compile_source, nb::arg("source").none(), nb::arg("filename").none(),
          nb::arg("mode").none() = "exec");
    m.def("find_code", &find_code, nb::arg("code").none(), nb::arg("full_name").none());
    m.def("functions_using", &functions_using, nb::arg("code").none(), nb::arg("global_ns").none());
    m.def("functions_by_code", &functions_by_code, nb::arg("global_ns").none());
    qn::set_all(m, {"replace_code_fields", "iter_linetable_pairs", "iter_codes", "code_linetable",
                    "linetable_fields", "exec_code", "compile_source", "find_code", "functions_using"});
}
