// Python-shaped classes (records with generated initialisers, multiple
// inheritance, nested classes, user subclasses) from one declarative table.
//
// A family is a list of ClassDef rows. build() turns each row into a real
// Python class made by type(name, bases, namespace) (ABCMeta when the row
// declares abstract methods), so multiple inheritance, user subclasses and
// pickling by class reference work as for classes written in Python.
// Instances keep their fields in their __dict__, as a dataclass does.
//
// Generated members are C++ functions reading the class's field table:
//   __init__      parameters are the init fields in field order; a default
//                 or factory makes one optional; then the __post_init__ chain
//   __post_init__ every hook of the family classes in the MRO, base first
//   __repr__      Name(f=..., ...) over the repr fields (unless repr=false)
//   __eq__        same class, then the compare fields in order (eq=false: none)
//   __hash__      None after a generated __eq__, or over hash_fields
//   __match_args__, and, built on first access (dataclasses is imported
//   only then), __dataclass_fields__, __dataclass_params__, __annotations__.
//
// Calling a class (its metaclass `type`) goes straight to the generated
// __init__ through the class's own vectorcall, with no argument tuple or
// keyword dict, while the class keeps that __init__ and object.__new__; what
// __init__ and __post_init__ resolve to is looked up once per type version
// tag, so a later patch of the class is seen. Subclasses made in Python are
// called the usual way.
//
// Methods are thin C++ functions (nb::cpp_function): they convert their
// arguments, call typed C++ and convert the result. C++ that calls such a
// method on an instance asks an Override whether the instance's class still
// has the builder's function; the answer is cached per type and version tag,
// so the C++ road is taken at once and a Python override is still honoured.
//
// A family whose C++ keeps state declares a kernel: a C++ struct derived
// from Kernel, allocated with each instance (the classes then derive from
// the C type KernelRecord, which holds it) and visited for the collector.
// Fields backed by a kernel member are data descriptors reading and writing
// that member; C++ reaches the kernel with kernel<K>(self), no name look-up.
#pragma once

#include "qn/gc_members.hpp"
#include "qn/names.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <tuple>
#include <typeinfo>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qn::record {

namespace nb = nanobind;

// A field's annotation: a value, or a function that makes it on first need
// (it may import typing).
using TypeFn = nb::object (*)();
struct Type {
    Type() = default;
    Type(std::nullptr_t) {}
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, TypeFn>>>
    Type(F f) : fn(f) {}
    Type(nb::handle v) : value(nb::borrow(v)) {}
    explicit operator bool() const { return fn || value.is_valid(); }
    nb::object get() const { return fn ? fn() : value.is_valid() ? value : nb::none(); }
    TypeFn fn = nullptr;
    nb::object value;
};

// The builtin types, as annotations (a Type takes the function itself) and
// as factories (the value: `.default_factory = rec::list_type()`).
inline nb::object builtin_type(PyTypeObject *type) { return nb::borrow(reinterpret_cast<PyObject *>(type)); }
inline nb::object int_type() { return builtin_type(&PyLong_Type); }
inline nb::object float_type() { return builtin_type(&PyFloat_Type); }
inline nb::object bool_type() { return builtin_type(&PyBool_Type); }
inline nb::object str_type() { return builtin_type(&PyUnicode_Type); }
inline nb::object list_type() { return builtin_type(&PyList_Type); }
inline nb::object set_type() { return builtin_type(&PySet_Type); }
inline nb::object dict_type() { return builtin_type(&PyDict_Type); }

// ---- kernels

// The C++ state of a record. Each level of a family derives from its base's
// kernel and lists its own Python objects once with QN_KERNEL_MEMBERS, so
// the collector sees every member exactly once.
struct Kernel {
    Kernel() = default;
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;
    virtual ~Kernel() = default;
    virtual int traverse(visitproc, void *) { return 0; }
    virtual void clear() {}
};

// In a kernel struct: `QN_KERNEL_MEMBERS(BaseKernel, a, b, c)` lists this
// level's members (nb::object, containers of them, or structs with
// `visit(visitproc, void *)`) after those of the base level.
#define QN_KERNEL_MEMBERS(Base, ...)                                                              \
    int traverse(visitproc visit_, void *arg_) override {                                         \
        if (int r_ = Base::traverse(visit_, arg_)) return r_;                                    \
        return ::qn::gc::visit_members(visit_, arg_, __VA_ARGS__);                              \
    }                                                                                             \
    void clear() override {                                                                       \
        Base::clear();                                                                            \
        ::qn::gc::clear_members(__VA_ARGS__);                                                     \
    }

// How the builder makes and recognises one kernel type.
struct KernelDef {
    Kernel *(*make)() = nullptr;
    bool (*accepts)(const Kernel *) = nullptr; // whether a kernel is of this type (or derived)
    const char *name = nullptr;
    explicit operator bool() const { return make != nullptr; }
};
template <class K>
KernelDef kernel_def(const char *name) {
    static_assert(std::is_base_of_v<Kernel, K>);
    return {[]() -> Kernel * { return new K(); },
            [](const Kernel *k) { return dynamic_cast<const K *>(k) != nullptr; }, name};
}

// A field stored in a kernel member: what its descriptor calls. get and
// set take a kernel that accepts() passes: the descriptor tests the
// instance's kernel first, and the builder tests each field of a class
// against the class's kernel when it makes the class.
struct Slot {
    PyObject *(*get)(Kernel *, PyObject *name); // new reference; nullptr with an error set
    int (*set)(Kernel *, PyObject *name, PyObject *value); // value nullptr: delete
    bool (*accepts)(const Kernel *);
};

namespace detail {
template <class M>
struct member_of;
template <class K, class T>
struct member_of<T K::*> {
    using kernel = K;
    using type = T;
};
PyObject *unset_attribute(PyObject *name); // raises AttributeError, returns nullptr
PyObject *wrong_kernel(PyObject *name);    // raises TypeError, returns nullptr
int undeletable(PyObject *name);           // raises TypeError, returns -1
// A C++ error while converting `value` for field `name`, as the Python error; nullptr.
PyObject *converted_error(PyObject *name, PyObject *value);
} // namespace detail

// The slot of kernel member M (`rec::slot<&ObjectKernel::parent>()`). An
// nb::object member that is not valid reads as a missing attribute; other
// member types convert through nanobind's casters (include the caster
// headers the member type needs where the slot is made).
template <auto M>
const Slot *slot() {
    using Info = detail::member_of<decltype(M)>;
    using K = typename Info::kernel;
    using T = typename Info::type;
    static const Slot s{
        [](Kernel *base, PyObject *name) -> PyObject * {
            K *k = static_cast<K *>(base); // accepts() passed: see Slot
            if constexpr (std::is_same_v<T, nb::object>) {
                if (!(k->*M).is_valid()) return detail::unset_attribute(name);
                return Py_NewRef((k->*M).ptr());
            } else {
                try {
                    return nb::cast(k->*M).release().ptr();
                } catch (...) {
                    return detail::converted_error(name, nullptr);
                }
            }
        },
        [](Kernel *base, PyObject *name, PyObject *value) -> int {
            K *k = static_cast<K *>(base); // accepts() passed: see Slot
            if constexpr (std::is_same_v<T, nb::object>) {
                nb::object old = std::move(k->*M); // released after the member holds the new value
                k->*M = value ? nb::borrow(value) : nb::object();
                return 0;
            } else {
                if (!value) return detail::undeletable(name);
                try {
                    k->*M = nb::cast<T>(nb::handle(value));
                    return 0;
                } catch (...) {
                    detail::converted_error(name, value);
                    return -1;
                }
            }
        },
        [](const Kernel *k) { return dynamic_cast<const K *>(k) != nullptr; }};
    return &s;
}

namespace detail {
PyTypeObject *kernel_record_type();
Kernel *kernel_ptr(PyObject *self); // nullptr unless self is a record with a kernel
} // namespace detail

// The kernel of `self` as a K, or nullptr when `self` is not a record whose
// kernel is (or derives from) K.
template <class K>
K *kernel(nb::handle self) {
    Kernel *k = detail::kernel_ptr(self.ptr());
    if (!k) return nullptr;
    if (&typeid(*k) == &typeid(K)) return static_cast<K *>(k); // the usual case, without a dynamic_cast
    return dynamic_cast<K *>(k);
}
// The same, raising TypeError for anything else.
[[noreturn]] void not_a_kernel_record(nb::handle self, const char *kernel_name);
template <class K>
K &kernel_of(nb::handle self, const char *kernel_name = "record") {
    if (K *k = kernel<K>(self)) return *k;
    not_a_kernel_record(self, kernel_name);
}

// A kernel record's state in the form a record kept in its attribute dict
// has: the kernel fields that are set, in field order, then the instance
// dict's items. Kernel records take it back through __setstate__ (or
// restore_item, one item at a time: its kernel member or the dict).
nb::dict state_of(nb::handle self);
void restore_item(nb::handle self, nb::handle name, nb::handle value);
// Items of a record's state, one at a time, whether its kernel or its dict
// holds them: whether `name` is set, and the item taken out (invalid when
// it was not set).
bool has_item(nb::handle self, nb::handle name);
nb::object take_item(nb::handle self, nb::handle name);
// The kernel's members unset (a record made to be filled later, as a
// stored tree read in two parts is), and the plain defaults of the fields
// still unset written again, as a new record has them.
void clear_kernel(nb::handle self);
void fill_kernel_defaults(nb::handle self);
// The whole state replaced by `state` (a dict in the form state_of gives):
// the kernel and dict cleared, the items restored, the defaults filled.
void replace_state(nb::handle self, nb::handle state);
// Kernel and dict both cleared, dropping what they hold.
void clear_state(nb::handle self);
// Whether `value` (a class attribute) is the descriptor of a kernel field.
bool is_kernel_field(nb::handle value);
// Whether `type`'s __setstate__ is the kernel records' own, which takes
// that form as well as its own (an unpickler may then be given either).
bool default_setstate(PyTypeObject *type);

struct FieldDef {
    const char *name;
    Type type = {};              // None when absent
    nb::object default_value{};  // invalid: no default
    nb::object default_factory{};
    bool init = true;
    bool repr = true;
    bool compare = true;
    // Stored in a kernel member: the class gets a data descriptor over it
    // in place of a class attribute, and a plain default is written into
    // each new instance's kernel.
    const Slot *slot = nullptr;
};

// A field outside __init__ that each instance gets new from its type
// (`field(default_factory=dict, init=False)`): `rec::made("changes", rec::dict_type)`.
inline FieldDef made(const char *name, TypeFn type) {
    return {.name = name, .type = type, .default_factory = type(), .init = false};
}

// Fields stored in kernel member M: an initialiser argument, or one the
// class fills after construction (not an argument; `value` until then).
template <auto M>
FieldDef given(const char *name) {
    return {.name = name, .slot = slot<M>()};
}
template <auto M>
FieldDef set_later(const char *name, nb::object value = nb::none()) {
    return {.name = name, .default_value = std::move(value), .init = false, .slot = slot<M>()};
}

// `f(self)`, run by the generated __post_init__.
using PostInit = void (*)(nb::handle self);

// A base of a row: a class of the same family by name, or any Python class.
struct Base {
    Base(const char *family_name) : name(family_name) {}
    Base(nb::handle cls) : cls(nb::borrow(cls)) {}
    const char *name = nullptr;
    nb::object cls;
};

// A member of the class namespace. `direct` is the C++ road that an
// Override of this name hands out while the class keeps this member.
struct Member {
    const char *name;
    nb::object value;
    void *direct = nullptr;
    const std::type_info *direct_type = nullptr; // the function pointer's type, checked by Override
};

enum class Hash { Unhashable, Fields, Inherit };

struct ClassDef {
    const char *name;
    std::vector<Base> bases;
    std::vector<FieldDef> fields;   // own fields; a redeclared one keeps its place
    std::vector<Member> members;    // methods, properties, class attributes
    std::vector<const char *> abstract; // abstract method names
    PostInit post_init = nullptr;
    // The hook stands for the whole chain: the bases' hooks do not run before
    // it (it calls those it needs itself, in its own order). Subclasses
    // chain after it as usual.
    bool post_init_alone = false;
    const char *parent = nullptr;   // nested: bound as parent.name
    const char *doc = nullptr;      // nullptr: "Name(f, ...)" as dataclasses writes it
    bool init = true;               // generate __init__
    bool repr = true;               // generate __repr__
    bool eq = true;                 // generate __eq__
    Hash hash = Hash::Unhashable;   // with eq; Inherit keeps the base's
    std::vector<const char *> hash_fields;
    bool dataclass = true;          // provide the dataclass attributes
    // The kernel of this class's instances; rows without one take their
    // bases' (which must then agree: one must derive from the others).
    KernelDef kernel = {};
};

// Builds every row in order and binds each class into `module` (nested ones
// into their parent). `module_name` is the classes' __module__. Returns the
// classes by row name (qualified name for nested ones), with `built`, the
// classes an earlier build of the family returned, which rows may name as
// bases and parents.
using Built = std::unordered_map<std::string, nb::object>;
Built build(nb::handle module, const char *module_name, const std::vector<ClassDef> &rows, Built built = {});
// The usual case, a face building its family into its own module: the
// classes' __module__ is the module's name, so they pickle by reference.
Built build(nb::handle module, const std::vector<ClassDef> &rows, Built built = {});

// One row built alone and bound nowhere: a class that C++ hands out.
inline nb::object build_class(const char *module_name, const ClassDef &row) {
    return build(nb::handle(), module_name, {row}).at(row.name);
}

// A row with no generated members and no dataclass face: the class a plain
// `class` statement with these members makes. For the classes that derive
// from an outside library's (a watchdog handler, an import loader, a thread,
// a logging class), and plain namespaces of constants. A kernel may be
// added (`row.kernel = ...`).
inline ClassDef plain(const char *name, std::vector<Base> bases, std::vector<Member> members = {}) {
    return {.name = name,
            .bases = std::move(bases),
            .members = std::move(members),
            .init = false,
            .repr = false,
            .eq = false,
            .hash = Hash::Inherit,
            .dataclass = false};
}

// A method member: `f` is callable as f(self, ...) from Python; with
// `direct`, also the function an Override hands to C++.
namespace detail {
// A lambda without captures (or a function): `+f` is a function pointer.
template <class F>
concept captureless = requires(std::decay_t<F> f) { +f; } &&
                      std::is_pointer_v<decltype(+std::declval<std::decay_t<F> &>())>;

// A named argument takes None as a Python parameter does: the member's C++
// decides what None means (an argument converted to a C++ type still
// refuses it). The other annotations pass as they are.
template <class E>
E none_allowed(const E &extra) {
    E copy = extra;
    if constexpr (std::is_base_of_v<nb::arg, E>) static_cast<nb::arg &>(copy).none(); // arg_v hides it
    return copy;
}
} // namespace detail

template <typename R, typename... A, typename... Extra>
Member method(const char *name, R (*f)(A...), const Extra &...extra) {
    return {name, nb::cpp_function(f, nb::is_method(), nb::name(name), detail::none_allowed(extra)...),
            reinterpret_cast<void *>(f), &typeid(f)};
}
// A lambda without captures is its function: it registers the C++ road too.
template <typename F, typename... Extra>
Member method(const char *name, F &&f, const Extra &...extra) {
    if constexpr (detail::captureless<F>)
        return method(name, +f, extra...);
    else
        return {name, nb::cpp_function(std::forward<F>(f), nb::is_method(), nb::name(name),
                                       detail::none_allowed(extra)...)};
}
namespace detail {
// `make(fn)`: PyStaticMethod_New or PyClassMethod_New of a function.
inline nb::object wrapped(PyObject *(*make)(PyObject *), nb::handle fn) {
    PyObject *w = make(fn.ptr()); // new reference
    if (!w) throw nb::python_error();
    return nb::steal(w);
}
} // namespace detail
// A static method member (`f(...)`) and a class method member (`f(cls, ...)`).
template <typename F, typename... Extra>
Member staticmethod(const char *name, F &&f, const Extra &...extra) {
    return {name, detail::wrapped(PyStaticMethod_New,
                                  nb::cpp_function(std::forward<F>(f), nb::name(name), detail::none_allowed(extra)...))};
}
// A class method registers its C++ road (for ClassOverride) when `f` is a
// function or a lambda without captures.
template <typename F, typename... Extra>
Member classmethod(const char *name, F &&f, const Extra &...extra) {
    void *direct = nullptr;
    const std::type_info *type = nullptr;
    if constexpr (detail::captureless<F>) {
        direct = reinterpret_cast<void *>(+f);
        type = &typeid(+f);
    }
    return {name,
            detail::wrapped(PyClassMethod_New,
                            nb::cpp_function(std::forward<F>(f), nb::name(name), detail::none_allowed(extra)...)),
            direct, type};
}
// A read-only property over `getter(self)`.
Member property(const char *name, nb::object getter);
// A getter without captures is also the C++ road an Override hands out.
template <typename G>
Member property(const char *name, G &&getter) {
    if constexpr (detail::captureless<G>) {
        auto f = +getter;
        Member m = property(name, nb::cpp_function(f, nb::is_method(), nb::name(name)));
        m.direct = reinterpret_cast<void *>(f);
        m.direct_type = &typeid(f);
        return m;
    } else {
        return property(name, nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name)));
    }
}
// A read-write property over `getter(self)` and `setter(self, value)`.
Member property(const char *name, nb::object getter, nb::object setter);
template <typename G, typename S>
Member property(const char *name, G &&getter, S &&setter) {
    return property(name, nb::cpp_function(std::forward<G>(getter), nb::is_method(), nb::name(name)),
                    nb::cpp_function(std::forward<S>(setter), nb::is_method(), nb::name(name)));
}
inline Member attribute(const char *name, nb::handle value) { return {name, nb::borrow(value)}; }

// Whether `cls` (or an instance's class) was made by the builder.
bool is_record_class(nb::handle cls);

// cls(*args, **kwargs) in vectorcall form: a class of the builder that the
// builder calls makes its instance here, as its call would, with no trip
// through the interpreter's call machinery; anything else is called.
nb::object make(nb::handle cls, PyObject *const *args, size_t nargsf, PyObject *kwnames);

// The field `name` of `self`, read the way Python reads it (names are
// interned once: qn::name<"parent">()).
inline nb::object get(nb::handle self, nb::handle name) {
    PyObject *v = PyObject_GetAttr(self.ptr(), name.ptr()); // new reference
    if (!v) throw nb::python_error();
    return nb::steal(v);
}
template <typename T>
T get(nb::handle self, nb::handle name) {
    return nb::cast<T>(get(self, name));
}
inline void set(nb::handle self, nb::handle name, nb::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
}

namespace detail {
// The C++ road of the member `type` resolves `name` to, when it is the
// builder's and registered a function of type `fn_type`.
void *resolve_direct(PyTypeObject *type, PyObject *name, const std::type_info &fn_type);
}

// The "not overridden" check for one method name. `direct(obj)` is the C++
// function that the builder registered for the member `obj`'s class
// resolves `name` to, or nullptr when a Python class overrides it (then call
// the attribute). One lookup per type; a change to the class or a base
// (new version tag) repeats it.
template <typename Fn>
class Override {
public:
    explicit Override(const char *name) : text_(name) {}

    Fn *direct(nb::handle obj) { return lookup(Py_TYPE(obj.ptr())); }
    // For a class operation (a class method): the C++ road while the class
    // `cls` itself still resolves the name to the builder's member.
    Fn *direct_class(nb::handle cls) { return lookup(reinterpret_cast<PyTypeObject *>(cls.ptr())); }

    // The interned name (for calling the override).
    PyObject *name() {
        if (!name_) name_ = qn::detail::intern_forever(text_);
        return name_;
    }

private:
    Fn *lookup(PyTypeObject *type) {
        unsigned int version = version_of(type);
        if (version != 0) {
            auto it = cache_.find(type);
            if (it != cache_.end() && it->second.version == version) return it->second.fn;
        }
        Fn *fn = reinterpret_cast<Fn *>(detail::resolve_direct(type, name(), typeid(Fn *)));
        version = version_of(type);
        if (version != 0) cache_[type] = {version, fn};
        return fn;
    }
    static unsigned int version_of(PyTypeObject *type);
    struct Entry {
        unsigned int version;
        Fn *fn;
    };
    const char *text_;
    PyObject *name_ = nullptr; // interned, process lifetime
    std::unordered_map<PyTypeObject *, Entry> cache_;
};

unsigned int type_version(PyTypeObject *type);

template <typename Fn>
unsigned int Override<Fn>::version_of(PyTypeObject *type) {
    return type_version(type);
}

} // namespace qn::record
