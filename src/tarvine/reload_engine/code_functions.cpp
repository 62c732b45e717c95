#include "tarvine/reload_engine/code_functions.hpp"
#include "tarvine/reload_engine/module_objects.hpp"

#include "fast/instrumentation/injector.hpp"
#include "qn/compat/frame_access.hpp"
#include "qn/exceptions.hpp"
#include "qn/names.hpp"
#include "tarvine/utils/code.hpp"

#include <algorithm>
#include <utility>

namespace quillon::tarvine::reload_engine::code_functions {

namespace {

// Reads the engine module: its `code` weak reference, called (the code or None).
nb::object module_code(nb::handle module) {
    if (auto *k = qn::record::kernel<module_objects::ModuleKernel>(module)) return k->code();
    return module.attr(qn::name<"code">())();
}
// Reads the engine module: its live namespace.
nb::object module_namespace(nb::handle module) {
    if (qn::record::kernel<module_objects::ModuleKernel>(module)) return reload_objects::get_namespace(module);
    return module.attr(qn::name<"get_namespace">())();
}

// Sweeps of dead entries run once the indexes have doubled since the last.
constexpr size_t kSweepFloor = 64;

PyCodeObject *as_code(PyObject *obj) { return reinterpret_cast<PyCodeObject *>(obj); }
int first_line(PyCodeObject *code) { return qn::compat::code_firstlineno(code); }
bool named(PyCodeObject *code, const char *name) {
    return PyUnicode_CompareWithASCIIString(qn::compat::code_name(code), name) == 0;
}
bool is_module_body(PyCodeObject *code) { return named(code, "<module>"); }

// Code that the instrumentation generated inside a definition: its lines
// sit a handler offset or more below the definition's first line.
bool injected(PyCodeObject *parent, PyCodeObject *child) {
    return !is_module_body(parent) &&
           first_line(child) >= first_line(parent) + fast::instrumentation::injector::kHandlerLineOffset;
}

// Calls visit(code) on `root` and on every code object nested in it, nested
// ones first, in the order of co_consts, leaving out generated code. The
// pointers are borrowed from `root`'s constants; `visit` answers true to stop.
template <class Visit>
void walk_codes(PyCodeObject *root, Visit &&visit) {
    struct Level {
        PyCodeObject *code;
        Py_ssize_t next;
    };
    std::vector<Level> stack{{root, 0}};
    while (!stack.empty()) {
        PyCodeObject *parent = stack.back().code;
        PyObject *consts = qn::compat::code_consts(parent); // borrowed
        PyCodeObject *child = nullptr;
        while (!child && stack.back().next < PyTuple_GET_SIZE(consts)) {
            PyObject *c = PyTuple_GET_ITEM(consts, stack.back().next++); // borrowed
            if (PyCode_Check(c) && !injected(parent, as_code(c))) child = as_code(c);
        }
        if (child) {
            stack.push_back({child, 0});
            continue;
        }
        stack.pop_back();
        if (visit(parent)) return;
    }
}

nb::object weak(nb::handle obj) {
    PyObject *ref = PyWeakref_NewRef(obj.ptr(), nullptr); // new reference
    if (!ref) throw nb::python_error();
    return nb::steal(ref);
}

// What a weak reference leads to, or nullptr once it died; borrowed.
PyObject *target(const nb::object &ref) {
    PyObject *obj = PyWeakref_GET_OBJECT(ref.ptr()); // borrowed
    return obj == Py_None ? nullptr : obj;
}

// Whether a line entry still names a live function whose code starts there.
bool starts_at(const nb::object &ref, int line) {
    PyObject *f = target(ref); // borrowed
    return f && first_line(as_code(PyFunction_GET_CODE(f))) == line;
}

} // namespace

void CodeFunctionMap::rescan() {
    nb::object code = module_code(module);
    if (!code.is_none()) scan(code, false);
}

void CodeFunctionMap::add_function(nb::handle code, nb::handle function) {
    if (!PyCode_Check(code.ptr()))
        qn::raise<qn::TypeError>("add_function() needs a code object, not {}", Py_TYPE(code.ptr())->tp_name);
    if (!PyFunction_Check(function.ptr()))
        qn::raise<qn::TypeError>("add_function() needs a function, not {}", Py_TYPE(function.ptr())->tp_name);
    CodeEntry entry{weak(code), weak(function)}; // made before the indexes are touched: making them can run code
    codes_[code.ptr()] = std::move(entry);
    sweep_when_grown();
}

void CodeFunctionMap::register_function(nb::handle function) {
    if (!PyFunction_Check(function.ptr()))
        qn::raise<qn::TypeError>("register() needs a function, not {}", Py_TYPE(function.ptr())->tp_name);
    nb::handle code = PyFunction_GET_CODE(function.ptr());
    CodeEntry entry{weak(code), weak(function)}; // made first: making a reference can run code
    nb::object line_entry = entry.function;
    auto before_code = registered_code_.find(function.ptr());
    if (before_code != registered_code_.end() && before_code->second != code.ptr()) {
        auto old = codes_.find(before_code->second);
        // The function no longer runs that code: the entry could never answer.
        if (old != codes_.end() && target(old->second.function) == function.ptr()) codes_.erase(old);
    }
    registered_code_[function.ptr()] = code.ptr();
    codes_[code.ptr()] = std::move(entry);
    // One entry per function and line: registering again makes it the latest.
    std::vector<nb::object> &entries = lines_[first_line(as_code(code.ptr()))];
    size_t before = entries.size();
    std::erase_if(entries, [&](const nb::object &ref) {
        PyObject *f = target(ref); // borrowed
        return !f || f == function.ptr();
    });
    entries.push_back(std::move(line_entry));
    line_entries_ = line_entries_ - before + entries.size();
    sweep_when_grown();
}

nb::object CodeFunctionMap::get_function(nb::handle code, nb::handle globals_dict) {
    // An address can be reused by a new code object once the old one died:
    // the entry counts only while it names this very code and the function
    // still runs it in that namespace.
    auto found = codes_.find(code.ptr());
    if (found != codes_.end() && target(found->second.code) == code.ptr()) {
        PyObject *f = target(found->second.function); // borrowed
        if (f && PyFunction_GET_CODE(f) == code.ptr() && PyFunction_GET_GLOBALS(f) == globals_dict.ptr())
            return nb::borrow(f);
    }
    for (const nb::object &f : utils::code::functions_with_globals(globals_dict)) {
        if (PyFunction_GET_CODE(f.ptr()) != code.ptr()) continue;
        add_function(code, f);
        return f;
    }
    qn::raise<qn::RuntimeError>("Could not retrieve fun");
}

void CodeFunctionMap::scan_code(nb::handle code) {
    if (!PyCode_Check(code.ptr()))
        qn::raise<qn::TypeError>("scan_code() needs a code object, not {}", Py_TYPE(code.ptr())->tp_name);
    scan(code, true);
}

bool CodeFunctionMap::known(PyObject *function) const {
    PyObject *code = PyFunction_GET_CODE(function);
    auto found = codes_.find(code);
    return found != codes_.end() && target(found->second.code) == code && target(found->second.function) == function;
}

void CodeFunctionMap::scan(nb::handle code, bool again) {
    sweep();
    std::vector<PyCodeObject *> wanted; // borrowed from `code`
    walk_codes(as_code(code.ptr()), [&](PyCodeObject *c) {
        if (!is_module_body(c)) wanted.push_back(c);
        return false;
    });
    if (wanted.empty()) return;
    nb::object ns;
    try {
        ns = module_namespace(module);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_RuntimeError)) return; // no namespace: nothing to find
        throw;
    }
    // One heap walk for all the nested code, then registration in walk order.
    std::vector<nb::object> functions = utils::code::functions_with_globals(ns);
    std::unordered_map<PyObject *, std::vector<size_t>> by_code;
    for (size_t i = 0; i < functions.size(); ++i) by_code[PyFunction_GET_CODE(functions[i].ptr())].push_back(i);
    for (PyCodeObject *c : wanted) {
        auto it = by_code.find(reinterpret_cast<PyObject *>(c));
        if (it == by_code.end()) continue;
        // The module's own code still holds the code of functions a reload
        // replaced since; one still alive (a rollback record holds it) must
        // not come back as the latest of its line.
        for (size_t i : it->second)
            if (again || !known(functions[i].ptr())) register_function(functions[i]);
    }
}

nb::object CodeFunctionMap::code_for_line(int line, nb::handle outer_code) const {
    if (!PyCode_Check(outer_code.ptr()))
        qn::raise<qn::TypeError>("code_for_line() needs a code object, not {}", Py_TYPE(outer_code.ptr())->tp_name);
    PyCodeObject *found = nullptr; // borrowed from outer_code
    walk_codes(as_code(outer_code.ptr()), [&](PyCodeObject *c) {
        if (first_line(c) == line) found = c;
        return found != nullptr;
    });
    if (!found) qn::raise<qn::RuntimeError>("Could not get code for line {}", line);
    return nb::borrow(reinterpret_cast<PyObject *>(found));
}

nb::object CodeFunctionMap::function_at_line(int line) {
    auto found = lines_.find(line);
    if (found == lines_.end()) return nb::none();
    // The latest registration wins, except that a lambda never hides the def
    // it belongs to: a def shares its first line with the lambdas of its
    // decorators and defaults, which are registered before it.
    PyObject *lambda = nullptr; // borrowed
    const std::vector<nb::object> &entries = found->second;
    for (size_t i = entries.size(); i-- > 0;) {
        if (!starts_at(entries[i], line)) continue;
        PyObject *f = target(entries[i]); // borrowed
        if (!named(as_code(PyFunction_GET_CODE(f)), "<lambda>")) return nb::borrow(f);
        if (!lambda) lambda = f;
    }
    return lambda ? nb::borrow(lambda) : nb::none();
}

// The views copy the entries first: filling a dict can run code that
// changes the map.
nb::dict CodeFunctionMap::by_code() const {
    std::vector<std::pair<PyObject *, nb::object>> items;
    items.reserve(codes_.size());
    for (const auto &[address, entry] : codes_) items.emplace_back(address, entry.function);
    nb::dict out;
    for (const auto &[address, ref] : items) {
        nb::object key = nb::steal(PyLong_FromVoidPtr(address));
        if (!key.is_valid()) throw nb::python_error();
        out[key] = ref;
    }
    return out;
}

nb::dict CodeFunctionMap::by_line() const {
    std::vector<std::pair<int, nb::object>> items;
    for (const auto &[line, entries] : lines_)
        if (!entries.empty()) items.emplace_back(line, entries.back());
    nb::dict out;
    for (const auto &[line, ref] : items) out[nb::int_(line)] = ref;
    return out;
}

void CodeFunctionMap::sweep() {
    std::erase_if(codes_, [](const auto &item) { return !target(item.second.code) || !target(item.second.function); });
    std::erase_if(registered_code_, [this](const auto &item) {
        auto entry = codes_.find(item.second);
        return entry == codes_.end() || target(entry->second.function) != item.first;
    });
    line_entries_ = 0;
    for (auto it = lines_.begin(); it != lines_.end();) {
        int line = it->first;
        std::erase_if(it->second, [line](const nb::object &ref) { return !starts_at(ref, line); });
        line_entries_ += it->second.size();
        it = it->second.empty() ? lines_.erase(it) : std::next(it);
    }
}

void CodeFunctionMap::sweep_when_grown() {
    if (codes_.size() + line_entries_ <= sweep_at_) return;
    sweep();
    sweep_at_ = std::max(kSweepFloor, 2 * (codes_.size() + line_entries_));
}

} // namespace quillon::tarvine::reload_engine::code_functions
