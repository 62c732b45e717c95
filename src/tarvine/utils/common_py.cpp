// quillon.tarvine.utils.common: the Python face of the shared helpers.
#include "tarvine/utils/common.hpp"

#include "module_names.hpp"
#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/pyclass.hpp"
#include "qn/record.hpp"
#include "seams.hpp"

#include <string>

// Builds the Python module for the shared helpers, mostly as thin wrappers over the C++ functions,
// with defaults and alternate keyword spellings settled here before the call goes through. The
// stream swaps come from bind_streams, Stopwatch is a native class whose result appears when its
// block ends, and MainName is a str subclass made by the record builder. The list of public names
// is set last, after the code that adds them.
QUILLON_MODULE_INIT(tarvine, utils_common) {
    using namespace quillon::tarvine::utils::common;
    qn::mark_runtime(m);
    m.attr("iter_frames") = quillon::seams::reexported(quillon::modules::tarvine_utils_frame, "iter_frames");
    m.attr("print_message") = quillon::seams::reexported(quillon::modules::tarvine_utils_console, "print_message");

    m.def("pause", [](nb::handle val) { pause(val); }, nb::arg("val").none());

    // Besides adding names, this sets the proxy class and the sys dictionary that redirect_stderr
    // and the proxy's write rely on.
    bind_streams(m);

    m.def("exit_process", [](nb::handle code) { exit_process(code); }, nb::arg("code").none());
    m.def("fatal_exit", [] { fatal_exit(); });

    m.def("module_name_of", &module_name_of, nb::arg("path").none(), nb::arg("root").none());
    m.def("load_module_from_file", [](nb::handle path, nb::handle root, nb::handle dotted_name,
                                      nb::handle name) {
        // The keyword-only name counts only when dotted_name is None. With both None, the helper
        // derives the module name from the path below root.
        return load_module_from_file(path, root, dotted_name.is_none() ? name : dotted_name);
    }, nb::arg("path").none(), nb::arg("root").none(), nb::arg("dotted_name").none() = nb::none(), nb::kw_only(),
       nb::arg("name").none() = nb::none());
    m.def("package_dir", &package_dir);
    // Python callers get a bool telling whether the member was found, not the member itself.
    m.def("getattr_static", &has_static_attr, nb::arg("obj").none(), nb::arg("member_name").none());
    m.def("is_dunder", [](nb::str name) { return is_dunder(name.c_str()); }, nb::arg("name").none());
    m.def("split_dotted", [](nb::handle full_name) { return full_name.attr("split")("."); },
          nb::arg("full_name").none());
    m.def("join_dotted", [](nb::handle parts) { return nb::borrow<nb::str>(nb::str(".").attr("join")(parts)); },
          nb::arg("name_parts").none());
    m.def("parse_bool", &parse_bool, nb::arg("bool_text").none());
    m.def("is_function", &is_function, nb::arg("py_obj").none());
    m.def("is_method", &is_method, nb::arg("py_obj").none());
    m.def("is_runtime_path", [](nb::handle p) { return is_runtime_path(p); }, nb::arg("path").none());
    m.def("is_pydev_path", [](nb::handle p) { return is_pydev_path(p); }, nb::arg("path").none());
    m.def("sync_class_dict", [](nb::handle cls, nb::handle ns, nb::handle delete_missing, nb::handle del) {
        // delete_missing wins over the keyword delete: True with delete=False still deletes. With
        // neither given, the flag stays None and missing names are deleted.
        nb::handle flag = delete_missing.is_none() ? del : delete_missing;
        sync_class_dict(cls, ns, flag.is_none() || PyObject_IsTrue(flag.ptr()) == 1);
    }, nb::arg("target_class").none(), nb::arg("class_namespace").none(), nb::arg("delete_missing").none() = nb::none(),
       nb::kw_only(), nb::arg("delete").none() = nb::none());
    m.def("is_uuid4", &is_uuid4, nb::arg("content").none());
    m.def("build_architecture", [] { return build_architecture(); });
    // PY_VERSION is a macro fixed at build time, so this can differ from the patch release of the
    // running interpreter.
    m.def("build_python_version", [] { return PY_VERSION; });

    nb::class_<Stopwatch>(m, "Stopwatch")
        .def(nb::init<>())
        .def_rw("launch", &Stopwatch::launch)
        .def_prop_rw("val", [](Stopwatch &s) {
            // Raising AttributeError makes hasattr(s, "val") false until the block ends or someone
            // assigns val.
            if (!s.val) qn::raise<qn::AttributeError>("'Stopwatch' object has no attribute 'val'");
            return *s.val;
        }, [](Stopwatch &s, double v) { s.val = v; })
        .def("__enter__", [](nb::handle self) {
            nb::cast<Stopwatch &>(self).launch = perf_counter();
            return nb::borrow(self);
        })
        .def("__exit__", [](Stopwatch &s, nb::args) {
            // With launch 10.0 and now 12.5, val becomes 2.5. Nothing is returned, so an exception
            // from the block propagates.
            double now = perf_counter();
            s.val = now - s.launch;
        });

    // A plain handle suffices for the lambdas to capture by value: str is a static type and
    // outlives them.
    nb::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    namespace rec = qn::record;
    rec::build(m, quillon::modules::tarvine_utils_common, {rec::plain("MainName", {rec::Base(str_type)}, {
        rec::staticmethod("__new__", [str_type](nb::handle cls, nb::handle data) {
            return str_type.attr("__new__")(cls, data);
        }),
        rec::property("__class__", [str_type](nb::handle) { return nb::borrow(str_type); }),
        rec::method("__hash__", [](nb::handle self) {
            // Needed because a Python class that defines __eq__ without __hash__ is unhashable.
            // The hash is that of the text actually held.
            Py_hash_t h = PyUnicode_Type.tp_hash(self.ptr());
            // -1 signals failure only together with a pending error.
            if (h == -1 && PyErr_Occurred()) throw nb::python_error();
            return h;
        }),
        rec::method("__eq__", [](nb::handle, nb::handle other) {
            // The held text plays no part: MainName("pkg.mod") equals "__main__" and does not
            // equal "pkg.mod".
            return nb::borrow(other).equal(nb::str("__main__"));
        }),
    })});

    qn::set_all(m, {"pause", "StderrProxy", "redirect_stderr", "real_stderr", "suppress_warnings",
                    "temp_attr", "exit_process", "fatal_exit", "module_name_of",
                    "load_module_from_file", "package_dir", "getattr_static", "is_dunder",
                    "split_dotted", "join_dotted", "parse_bool", "is_function", "is_method",
                    "is_runtime_path", "is_pydev_path", "sync_class_dict", "is_uuid4",
                    "build_architecture", "build_python_version", "Stopwatch", "MainName"});
}
