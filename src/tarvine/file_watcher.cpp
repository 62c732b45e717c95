#include "tarvine/file_watcher.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/core.hpp"
#include "tarvine/debugger_bridge.hpp"
#include "tarvine/fast_debug.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/reload_engine/module_objects.hpp"
#include "tarvine/sanitizing.hpp"
#include "tarvine/source_cache.hpp"
#include "tarvine/utils/ast_utils.hpp"
#include "tarvine/utils/common.hpp"
#include "tarvine/utils/console.hpp"
#include "tarvine/utils/path.hpp"
#include "tarvine/errors.hpp"
#include "tarvine/utils/platform_info.hpp"
#include "tarvine/utils/thread.hpp"

#include "qn/compat/type_version.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/library_calls.hpp"
#include "qn/module.hpp"
#include "qn/paths.hpp"
#include "qn/pylib.hpp"
#include "qn/scope.hpp"
#include "qn/names.hpp"
#include "qn/ownership.hpp"
#include "qn/values.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>
#include <string_view>
#include <unistd.h>

namespace quillon::tarvine::file_watcher {

namespace errors = tarvine::errors;

// ---- shared pieces of the module, whose init hands over what they read

namespace {
nb::handle g_logger;          // owned by the module (`logger`)
std::vector<std::weak_ptr<Worker>> g_workers; // guarded by the GIL
// The overridable operations (these run per imported module and per file
// event): the C++ road while the producer's class keeps the builder's member.
rec::Override<IsWatched> g_is_watched("is_watched");
rec::Override<IsFastFile> g_is_fast_file("is_fast_file");
rec::Override<OnFile> g_on_file_modified("on_file_modified");
rec::Override<RunHandler> g_run_handler("run_handler");
rec::Override<void(nb::handle)> g_rebuild_globs("rebuild_globs");
} // namespace

void set_logger(nb::handle logger) { g_logger = logger; }

nb::handle logger() { return g_logger; }

const log_manager::ModuleLogger &log() { return *nb::inst_ptr<log_manager::ModuleLogger>(g_logger); }

ProducerKernel &producer_kernel(nb::handle producer) {
    if (ProducerKernel *k = rec::kernel<ProducerKernel>(producer)) return *k;
    qn::raise(PyExc_TypeError, "not a file event producer");
}

QueueKernel &queue_kernel(nb::handle queue) {
    if (QueueKernel *k = rec::kernel<QueueKernel>(queue)) return *k;
    qn::raise(PyExc_TypeError, "not an event queue");
}

bool is_event_queue(nb::handle queue) { return rec::kernel<QueueKernel>(queue) != nullptr; }

IsWatched *direct_is_watched(nb::handle producer) { return g_is_watched.direct(producer); }
IsFastFile *direct_is_fast_file(nb::handle producer) { return g_is_fast_file.direct(producer); }
OnFile *direct_on_file_modified(nb::handle producer) { return g_on_file_modified.direct(producer); }
RunHandler *direct_run_handler(nb::handle producer) { return g_run_handler.direct(producer); }

void call_rebuild_globs(nb::handle producer) {
    if (auto *direct = g_rebuild_globs.direct(producer)) return direct(producer);
    qn::call_method(producer, g_rebuild_globs.name());
}

void track(const std::shared_ptr<Worker> &worker) {
    bool known = false;
    std::erase_if(g_workers, [&](const std::weak_ptr<Worker> &w) {
        auto live = w.lock();
        known |= live == worker;
        return !live;
    });
    if (!known) g_workers.push_back(worker);
}

void stop_all() {
    std::vector<nb::object> threads;
    for (auto &weak : g_workers) {
        auto w = weak.lock();
        if (!w) continue;
        w->request_stop();
        if (w->thread.is_valid()) threads.push_back(w->thread);
    }
    nb::object current = qn::lib::current_thread();
    for (nb::object &t : threads)
        // A thread that never started has nothing to finish (join would raise).
        if (!t.is(current) && qn::threading::is_alive(t)) qn::threading::join(t, 0.5);
    stop_all_observers();
}

namespace {

// Below every watched path.
constexpr const char *kDefaultExcludes[] = {
    "**/.*", "**/.*/**/*", "**/venv/**/*", "**/*~", "**/__pycache__", "**/__pycache__/**/*",
    "**/quillon_config.py",
};

nb::object field(nb::handle self, const char *name) { return nb::getattr(self, name); }

std::string join_pattern(const std::string &base, const char *rest) {
    if (!base.empty() && base.back() == '/') return base + rest;
    return base + "/" + rest;
}

// The path text as a pattern that matches only itself: each character that
// would be a wildcard in a class of its own.
std::string escaped(nb::handle path) {
    std::string text = nb::cast<std::string>(nb::str(path)), out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') out += {'[', c, ']'};
        else out += c;
    }
    return out;
}

// The stat of a path (links followed), as pathlib's is_dir() and exists()
// take it: false for a file that is not there (or a text no file can
// have); any other failure raised as pathlib raises it.
bool stat_path(nb::handle p, struct stat &st) {
    nb::object fs = qn::fs_path(p);
    if (PyUnicode_Check(fs.ptr())) fs = qn::checked_new(PyUnicode_EncodeFSDefault(fs.ptr()));
    const char *text = PyBytes_AS_STRING(fs.ptr());
    if (std::strlen(text) != static_cast<size_t>(PyBytes_GET_SIZE(fs.ptr()))) return false;
    if (::stat(text, &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw nb::python_error();
}

bool path_is_dir(nb::handle p) {
    struct stat st;
    return stat_path(p, st) && S_ISDIR(st.st_mode);
}
bool path_exists(nb::handle p) {
    struct stat st;
    return stat_path(p, st);
}

// Path(entry).absolute().resolve() for each entry of a list setting.
nb::list resolved_paths(nb::handle entries) {
    nb::list out;
    for (nb::handle entry : entries) out.append(qn::lib::resolved_path(qn::lib::absolute_path(entry)));
    return out;
}

// Path(path).suffix == ".py": the last part of the path names a Python file.
bool has_py_suffix(nb::handle path) {
    nb::object fs = qn::fs_path(path);
    if (!PyUnicode_Check(fs.ptr())) qn::make_path(path); // pathlib's TypeError for bytes
    nb::object utf8 = qn::checked_new(PyUnicode_AsEncodedString(fs.ptr(), "utf-8", "surrogatepass"));
    std::string_view text(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
    // The name: the last part that is neither empty nor ".".
    std::string_view name;
    while (!text.empty()) {
        size_t slash = text.find_last_of('/');
        std::string_view part = slash == std::string_view::npos ? text : text.substr(slash + 1);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
        if (!part.empty() && part != ".") {
            name = part;
            break;
        }
    }
    return name.size() > 3 && name.substr(name.size() - 3) == ".py";
}


std::string realpath_keeping_tail(const std::string &path, int depth) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) return buf;
    int err = errno;
    if (err == ELOOP || depth > 64) qn::raise(PyExc_RuntimeError, "Symlink loop from '" + path + "'");
    // A missing (or unreadable) tail stays as written, like os.path.realpath.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return path;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    std::string head = realpath_keeping_tail(parent, depth + 1);
    if (name.empty() || name == ".") return head;
    if (name == "..") {
        size_t up = head.find_last_of('/');
        return up == 0 || up == std::string::npos ? "/" : head.substr(0, up);
    }
    return head == "/" ? "/" + name : head + "/" + name;
}

} // namespace

// ---- paths ------------------------------------------------------------------

std::string fs_text(nb::handle path) {
    nb::object owned = qn::fs_path(path);
    PyObject *fs = owned.ptr();
    if (PyBytes_Check(fs)) return std::string(PyBytes_AS_STRING(fs), PyBytes_GET_SIZE(fs));
    PyObject *bytes = PyUnicode_EncodeFSDefault(fs); // new reference
    if (!bytes) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}

nb::object path_object(const std::string &text) { return qn::make_path(text_object(text)); }

std::string resolve(nb::handle file) {
    std::string text = fs_text(file);
    if (text.empty() || text[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) qn::raise(PyExc_OSError, "cannot read the working directory");
        text = text.empty() ? std::string(cwd) : std::string(cwd) + "/" + text;
    }
    return realpath_keeping_tail(text, 0);
}

nb::str text_object(const std::string &text) {
    PyObject *s = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size())); // new reference
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// ---- rules --------------------------------------------------------------------

nb::list parse_path_list(nb::handle value) {
    // os.pathsep
    nb::str sep(quillon::tarvine::utils::platform_info::is_windows() ? ";" : ":");
    nb::list parts;
    // Every empty part goes: an empty one would become the working
    // directory, and "$QUILLONIGNORE:/x" with the variable unset would
    // ignore the whole project.
    for (nb::handle part : qn::checked_new(PyUnicode_Split(value.ptr(), sep.ptr(), -1)))
        if (qn::truthy(part)) parts.append(part);
    return resolved_paths(parts);
}

namespace {

// A name against a pattern whose only wildcard is "*" (a name holds no "/").
bool name_matches(std::string_view name, std::string_view pattern) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return name == pattern;
    std::string_view head = pattern.substr(0, star);
    size_t last = pattern.rfind('*');
    std::string_view tail = pattern.substr(last + 1);
    if (name.size() < head.size() + tail.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - tail.size()) != tail)
        return false;
    size_t at = head.size(), end = name.size() - tail.size();
    // The pieces between the stars, each found at its first place after the last.
    for (size_t from = star + 1; from <= last;) {
        size_t next = pattern.find('*', from);
        std::string_view piece = pattern.substr(from, next - from);
        from = next + 1;
        if (piece.empty()) continue;
        size_t found = name.substr(0, end).find(piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
    }
    return true;
}

// A path as a literal glob holds it: without its trailing "/" (the root aside).
PathGlob exact(const std::string &path) {
    size_t end = path.find_last_not_of('/');
    return {PathGlob::Exact, end == std::string::npos ? path : path.substr(0, end + 1), {}};
}

// The glob `rest` below the folder `base` ("**/*", "**/name", "**/name/**/*"
// with "*" the name's only wildcard) in C++ form; a list given any other
// glob is left to glob_match.
void add_below(GlobList &list, const std::string &base, std::string_view rest) {
    std::string folder = base.empty() || base.back() != '/' ? base + "/" : base;
    constexpr std::string_view any = "**/", inside = "/**/*";
    if (rest == "**/*") {
        list.globs.push_back({PathGlob::Below, std::move(folder), {}});
        return;
    }
    if (rest.substr(0, any.size()) != any) {
        list.native = false;
        return;
    }
    std::string_view name = rest.substr(any.size());
    PathGlob::Kind kind = PathGlob::LastName;
    if (name.size() > inside.size() && name.substr(name.size() - inside.size()) == inside) {
        name.remove_suffix(inside.size());
        kind = PathGlob::FolderName;
    }
    if (name.empty() || name.find_first_of("?[/") != std::string_view::npos ||
        name.find("**") != std::string_view::npos) {
        list.native = false;
        return;
    }
    list.globs.push_back({kind, std::move(folder), std::string(name)});
}

} // namespace

bool PathGlob::matches(const std::string &path) const {
    if (kind == Exact) {
        // As a literal glob: the path, or the path with one "/" after it.
        std::string_view p(path);
        if (p.size() > base.size() && p.back() == '/') p.remove_suffix(1);
        return p == base;
    }
    if (path.compare(0, base.size(), base) != 0) return false;
    if (kind == Below) return true;
    std::string_view rest = std::string_view(path).substr(base.size());
    if (kind == LastName) {
        if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        size_t cut = rest.rfind('/');
        return name_matches(cut == std::string_view::npos ? rest : rest.substr(cut + 1), name);
    }
    // A folder: every name followed by a "/".
    for (size_t at = 0, cut; (cut = rest.find('/', at)) != std::string_view::npos; at = cut + 1)
        if (name_matches(rest.substr(at, cut - at), name)) return true;
    return false;
}

bool GlobList::matches(const std::string &path) const {
    for (const PathGlob &g : globs)
        if (g.matches(path)) return true;
    return false;
}

bool GlobList::matches(const std::string &path, const nb::tuple &patterns) const {
    return native ? matches(path) : qn::truthy(seams::glob_match(text_object(path), patterns));
}

void rebuild_globs(nb::handle self) {
    nb::list exclude, include;
    auto rules = std::make_shared<WatchRules>();
    // dict.fromkeys: each path once, in order.
    nb::dict ignored;
    for (nb::handle p : field(self, "ignored_paths"))
        if (PyDict_SetItem(ignored.ptr(), p.ptr(), Py_None) < 0) throw nb::python_error();
    for (auto [p, none] : ignored) {
        std::string text = escaped(p), plain = fs_text(p);
        // A path that does not exist yet is excluded with whatever it will
        // hold, so a folder the program creates later stays ignored.
        if (!path_is_dir(p)) {
            exclude.append(nb::str(text.c_str()));
            rules->exclude.globs.push_back(exact(plain));
        }
        exclude.append(nb::str(join_pattern(text, "**/*").c_str()));
        add_below(rules->exclude, plain, "**/*");
    }
    nb::list watched = nb::borrow<nb::list>(field(self, "watched_paths"));
    for (nb::handle w : watched) {
        std::string base = escaped(w), plain = fs_text(w);
        for (const char *rest : kDefaultExcludes) {
            exclude.append(nb::str(join_pattern(base, rest).c_str()));
            add_below(rules->exclude, plain, rest);
        }
    }
    nb::object extensions = field(self, "watched_extensions");
    for (nb::handle w : watched) {
        std::string base = escaped(w), plain = fs_text(w);
        if (path_is_dir(w) || !path_exists(w)) {
            for (nb::handle ext : extensions) {
                std::string rest = "**/*." + nb::cast<std::string>(nb::str(ext));
                include.append(nb::str((join_pattern(base, "") + rest).c_str()));
                add_below(rules->include, plain, rest);
            }
        } else {
            include.append(nb::str(base.c_str()));
            rules->include.globs.push_back(exact(plain));
        }
    }
    rules->exclude_globs = nb::tuple(exclude);
    rules->include_globs = nb::tuple(include);
    // Rules the C++ form cannot hold ask the matcher, loaded before they are
    // in place so that its import is not asked of them.
    if (!rules->exclude.native || !rules->include.native) qn::ensure_imported("quillon.lib.globmatch");
    for (nb::handle f : field(self, "extra_files")) rules->extra_files.insert(fs_text(f));
    nb::setattr(self, "exclude_globs", exclude);
    nb::setattr(self, "include_globs", include);
    producer_kernel(self).rules = std::move(rules);
}

void post_init_base(nb::handle self) {
    nb::object core = field(self, "core");
    nb::object config = core.attr("config");
    nb::object env = seams::env();
    nb::setattr(self, "source_modules", core.attr("source_modules"));
    nb::list watched = resolved_paths(config.attr("watched_paths"));
    nb::list ignored = resolved_paths(config.attr("ignored_paths"));
    nb::setattr(self, "ignored_paths", ignored);
    nb::list extensions = nb::borrow<nb::list>(field(self, "watched_extensions"));
    for (nb::handle ext : config.attr("watched_extensions")) extensions.append(ext);
    if (qn::truthy(env.attr("watch_cwd"))) watched.insert(0, qn::lib::absolute_path(nb::str(".")));
    for (nb::handle p : parse_path_list(env.attr("quillonpath"))) watched.append(p);
    nb::object extra = field(self, "extra_files");
    for (nb::handle p : parse_path_list(env.attr("extra_watched_files"))) {
        if (PySet_Add(extra.ptr(), p.ptr()) < 0) throw nb::python_error();
    }
    for (nb::handle p : parse_path_list(env.attr("quillonignore"))) ignored.append(p);
    watched.sort();
    nb::setattr(self, "watched_paths", watched);
    // The rest of the producer relies on the rebuild that the caller asks for
    // through the attribute, so a derived producer's rebuild is used.
    call_rebuild_globs(self);
}

// ---- the three tests -----------------------------------------------------------

bool is_watched_resolved(nb::handle self, const std::string &resolved) {
    std::shared_ptr<const WatchRules> rules = producer_kernel(self).rules;
    if (rules->extra_files.count(resolved)) return true;
    nb::object core = self.attr(qn::name<"core">());
    core::Core *typed = core::as_core(core);
    if (typed && typed->debugger.typed && !typed->debugger.typed->is_debugging()) return false;
    nb::object debugger = core.attr(qn::name<"debugger">());
    if (!qn::truthy(debugger.attr(qn::name<"is_debugging">()))) return false;
    if (!qn::truthy(seams::env().attr(qn::name<"watch_files_with_breakpoints">()))) return false;
    nb::object breakpoints = debugger.attr(qn::name<"py_db">()).attr(qn::name<"breakpoints">());
    nb::str key = text_object(resolved);
    if (quillon::tarvine::utils::platform_info::is_windows())
        key = nb::borrow<nb::str>(key.attr(qn::name<"lower">())());
    return PySequence_Contains(breakpoints.ptr(), key.ptr()) == 1;
}

bool is_watched(nb::handle self, nb::handle file) { return is_watched_resolved(self, resolve(file)); }

bool is_fast_file(nb::handle self, nb::handle file, bool check_watched) {
    std::string resolved = resolve(file);
    if (check_watched) {
        IsWatched *direct = g_is_watched.direct(self);
        bool watched = direct == &is_watched ? is_watched_resolved(self, resolved)
                       : direct             ? direct(self, file)
                                            : qn::truthy(self.attr(qn::name<"is_watched">())(file));
        if (watched) return true;
    }
    nb::object core = self.attr(qn::name<"core">());
    core::Core *typed = core::as_core(core);
    // The runtime's own services are asked directly; stand-ins through
    // their attributes.
    if (!typed || !typed->fast_debug.typed || typed->fast_debug.typed->is_debugging()) {
        nb::object fast_debug = core.attr(qn::name<"fast_debug">());
        if (qn::truthy(fast_debug.attr(qn::name<"is_debugging">())))
            return qn::truthy(fast_debug.attr(qn::name<"is_fast_file">())(path_object(resolved)));
    }
    std::shared_ptr<const WatchRules> rules = producer_kernel(self).rules;
    auto known = rules->fast_files.find(resolved);
    if (known != rules->fast_files.end()) return known->second;
    bool fast = !rules->exclude.matches(resolved, rules->exclude_globs) &&
                rules->include.matches(resolved, rules->include_globs);
    constexpr size_t kMaxKnown = 1 << 14;
    if (rules->fast_files.size() < kMaxKnown) rules->fast_files.emplace(resolved, fast);
    return fast;
}

bool is_relevant(nb::handle self, nb::handle file) {
    IsWatched *watched_direct = g_is_watched.direct(self);
    bool watched = watched_direct ? watched_direct(self, file)
                                  : qn::truthy(self.attr(qn::name<"is_watched">())(file));
    if (!watched) return false;
    if (IsFastFile *direct = g_is_fast_file.direct(self)) return !direct(self, file, false);
    return !qn::truthy(self.attr(qn::name<"is_fast_file">())(file, nb::arg("check_watched") = false));
}

void report_loaded_modules(nb::handle self, nb::handle count) {
    if (!qn::truthy(seams::env().attr("print_logo"))) return;
    // sorted(set(include_globs))
    nb::object unique = nb::steal(PySet_New(field(self, "include_globs").ptr())); // new reference
    if (!unique.is_valid()) throw nb::python_error();
    nb::object patterns = nb::steal(PySequence_List(unique.ptr())); // new reference
    if (!patterns.is_valid() || PyList_Sort(patterns.ptr()) < 0) throw nb::python_error();
    nb::object text = seams::consts_value("user_msg").attr("loaded_modules")(patterns, count);
    utils::console::print_text(nb::str(text));
}

nb::dict event_fields(nb::handle event) {
    nb::dict d;
    d["event_type"] = event.attr("event_type");
    d["src_path"] = sanitizing::path_of(event.attr("src_path"));
    return d;
}

// ---- classification -------------------------------------------------------------

nb::object module_symbol(nb::handle self, nb::handle path) {
    peers::SourceModulesPeer sources(field(self, "source_modules"));
    nb::object symbol = sources.published_symbol(path);
    if (!symbol.is_none()) return symbol;
    // The event may name a link to a file the program imported by its
    // resolved path.
    nb::object resolved;
    try {
        resolved = path_object(resolve(path));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return nb::none();
    }
    if (!resolved.equal(path)) {
        symbol = sources.published_symbol(resolved);
        if (!symbol.is_none()) return symbol;
    }
    // Or the resolved file of a module imported through a linked folder:
    // the engine registry knows each filed module's resolved file.
    core::Core *core = core::as_core(field(self, "core"));
    if (!core || !core->module_registry.typed) return symbol;
    nb::list filed = core->module_registry.typed->get_by_path(path);
    if (nb::len(filed) == 0) return symbol;
    nb::object imported = filed[0].attr("symbol");
    return imported.is_none() ? imported : sources.published_symbol(imported.attr("path"));
}

void wire_events(nb::handle producer, nb::handle hooks, peers::FileEvents &events) {
    ProducerKernel &k = producer_kernel(producer);
    k.wired_hooks = nb::borrow(hooks);
    k.events = &events;
}

namespace {

std::string loggable(nb::handle path) { return nb::cast<std::string>(nb::str(sanitizing::path_of(path))); }

void info(const std::string &text) { log().info(text); }

bool exists_now(nb::handle path) { return utils::path::exists(path); }

// The hook `name` of the producer's hooks: the Core's own member while the
// hooks are those it wired, else the record's field, read at the call.
void fire(nb::handle self, void (peers::FileEvents::*typed)(nb::handle), const char *name, nb::handle path) {
    ProducerKernel &k = producer_kernel(self);
    nb::object hooks = field(self, "hooks");
    if (k.events && k.wired_hooks.is_valid() && hooks.is(k.wired_hooks)) (k.events->*typed)(path);
    else hooks.attr(name)(path);
}

struct FileState {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtime_ns, ctime_ns;
    bool operator==(const FileState &) const = default;
};

std::optional<FileState> file_state(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec &t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return FileState{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Text no module is made of while its writer may be at it: empty, or cut
// where it does not parse.
bool looks_cut(nb::handle text, nb::handle path) {
    if (nb::len(text) == 0) return true;
    try {
        utils::ast_utils::parse_source(text, nb::str(path), nb::str("exec"));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))
            return true;
        throw;
    }
    return false;
}

// The text of `path` once its writer has left it whole: read with the file
// unchanged across the read, and, when empty or (unless its writer was seen
// to close it: a parse costs more than the reload) unparsable, only after it
// stayed so for a settle. Nothing when a newer event of the file waits in
// the queue: that event reloads it.
std::optional<nb::object> settled_text(nb::handle queue, nb::handle path, nb::handle event_path) {
    std::string file = fs_text(path), named = fs_text(event_path);
    double settle = std::max(merge_period(queue), 0.05);
    std::optional<FileState> settled_on;
    for (int tries = 0;; ++tries) {
        if (write_pending(queue, named) || (file != named && write_pending(queue, file))) return std::nullopt;
        // Closed by its writer, and unchanged across the read: whole.
        bool closed = write_closed(queue, named) || (file != named && write_closed(queue, file));
        std::optional<FileState> before = file_state(file);
        nb::object text = source_cache::instance().lookup(path);
        std::optional<FileState> after = file_state(file);
        // A file gone meanwhile takes the delete road; a file that keeps
        // changing for this long is taken as it is now.
        if (!before || !after || tries >= 50) return text;
        if (*before == *after) {
            if ((closed && nb::len(text) > 0) || !looks_cut(text, path) || settled_on == after) return text;
            settled_on = after;
        }
        utils::common::pause(nb::float_(settle));
    }
}

void classify_modified(nb::handle self, nb::handle event_path) {
    nb::object symbol = module_symbol(self, event_path);
    // The reload goes by the path the module was imported by.
    nb::object path = symbol.is_none() ? nb::borrow(event_path) : symbol.attr("path");
    // A file that vanished meanwhile would read as empty text: its deletion
    // takes the delete road instead.
    if (!exists_now(path)) {
        info("File " + loggable(path) + " no longer exists, ignoring modify event.");
        return;
    }
    if (symbol.is_none()) {
        if (has_py_suffix(path)) {
            info("Handling not loaded modify event for " + loggable(path) + ".");
            fire(self, &peers::FileEvents::on_not_loaded_modified, "not_loaded_file_modified", path);
        } else {
            info("Handling other source modify event for " + loggable(path) + ".");
            fire(self, &peers::FileEvents::on_other_modified, "other_file_modified", path);
        }
        return;
    }
    // A file from disk (not from the IDE) is reloaded from the one text
    // found whole: every read of it in the reload gives that text.
    nb::object queue = nb::getattr(self, "event_queue", nb::none());
    source_cache::SourceCache &cache = source_cache::instance();
    bool pinning = is_event_queue(queue) && PyDict_GET_SIZE(cache.source_cache.ptr()) == 0;
    std::optional<nb::object> text;
    if (pinning) {
        text = settled_text(queue, path, event_path);
        if (!text) {
            info("File " + loggable(path) + " has a newer event waiting, ignoring this one.");
            return;
        }
        cache.pin(path, *text);
    }
    auto unpin = qn::on_scope_exit([&] {
        if (pinning) cache.unpin(path);
    });
    if (qn::truthy(symbol.attr("outdated"))) {
        info("Handling python file modify event for " + loggable(path) + ".");
        fire(self, &peers::FileEvents::on_python_modified, "python_file_modified", path);
    } else {
        info("Symbol for " + loggable(path) + " not stale, ignoring.");
    }
}

void classify_deleted(nb::handle self, nb::handle event_path) {
    nb::object symbol = module_symbol(self, event_path);
    if (symbol.is_none()) return;
    nb::object path = symbol.attr("path");
    // An editor's save renames the file away and back: a file that is there
    // again was saved, not deleted.
    if (exists_now(path)) {
        classify_modified(self, path);
        return;
    }
    info("Handling delete event for " + loggable(path) + ".");
    fire(self, &peers::FileEvents::on_deleted, "file_deleted", path);
}

// One step of the event-handler thread: the oldest waiting handler, run
// under the handler lock. False when none waits.
bool serve_handler(nb::handle self, Worker &) {
    ProducerKernel &k = producer_kernel(self);
    if (k.handlers.empty()) {
        k.urgency.give_back();
        return false;
    }
    nb::object handler = std::move(k.handlers.front());
    k.handlers.pop_front();
    qn::PyLockGuard held(field(self, "handler_lock"));
    // One failing handler must not hold back those after it.
    errors::run_error_guarded([&] { handler(); });
    return true;
}

} // namespace

void run_handler(nb::handle self, nb::handle handler) {
    ProducerKernel &k = producer_kernel(self);
    track(k.worker);
    k.handlers.push_back(nb::borrow(handler));
    if (k.worker->stop_requested()) return;
    k.urgency.take();
    if (k.worker->thread.is_valid()) {
        k.worker->signal();
        return;
    }
    try {
        start_worker(self, k.worker, "event-handler", &serve_handler);
    } catch (nb::python_error &) {
        k.handlers.pop_back();
        k.urgency.give_back();
        throw;
    }
}

namespace {

// Hands `classify(self, path)` to the producer's handler thread. The handler
// waits in the producer's own kernel: it holds the producer where the
// collector sees it.
template <void (*classify)(nb::handle, nb::handle)>
void hand_to_handler(nb::handle self, nb::handle path, const char *name) {
    nb::object fn = nb::cpp_function([](nb::handle args) { classify(args[0], args[1]); }, nb::name(name));
    nb::object handler = qn::bind_args(fn, nb::make_tuple(self, path));
    if (RunHandler *direct = g_run_handler.direct(self)) direct(self, handler);
    else self.attr("run_handler")(handler);
}

} // namespace

void on_file_modified(nb::handle self, nb::handle path) {
    hand_to_handler<classify_modified>(self, path, "handle_modified");
}

void on_file_deleted(nb::handle self, nb::handle path) {
    hand_to_handler<classify_deleted>(self, path, "handle_deleted");
}

// ---- worker state ------------------------------------------------------------------

void start_worker(nb::handle owner, const std::shared_ptr<Worker> &worker, const char *name,
                  bool (*step)(nb::handle, Worker &)) {
    // The thread holds its owner weakly: when the owner goes, the thread ends.
    nb::object on_gone = nb::cpp_function([worker](nb::handle) { worker->request_stop(); });
    PyObject *ref = PyWeakref_NewRef(owner.ptr(), on_gone.ptr()); // new reference
    if (!ref) throw nb::python_error();
    nb::object weak = nb::steal(ref);
    nb::object body = nb::cpp_function([weak, worker, step] {
        struct Release {
            Worker &w;
            ~Release() { w.thread = nb::object(); }
        } release{*worker};
        for (;;) {
            if (worker->stop_requested()) return;
            bool worked;
            {
                nb::object owner = nb::borrow(PyWeakref_GetObject(weak.ptr())); // borrowed
                if (owner.is_none()) return;
                worked = step(owner, *worker);
            }
            if (!worked && !worker->wait_for_work()) return;
        }
    }, nb::name("serve"));
    qn::ensure_imported(modules::tarvine_utils_thread);
    nb::object thread = utils::thread::runtime_thread_class()(nb::arg("target") = body, nb::arg("name") = name);
    worker->thread = thread;
    try {
        qn::threading::start(thread);
    } catch (nb::python_error &) {
        worker->thread = nb::object();
        throw;
    }
}

void Worker::request_stop() {
    {
        qn::LockedNoGil<std::mutex> g(m);
        stopping = true;
    }
    wake.notify_all();
}

void Worker::signal() {
    {
        qn::LockedNoGil<std::mutex> g(m);
        signalled = true;
    }
    wake.notify_all();
}

bool Worker::wait_for_work() {
    nb::gil_scoped_release nogil;
    std::unique_lock<std::mutex> g(m);
    wake.wait(g, [this] { return signalled || stopping.load(); });
    signalled = false;
    return !stopping.load();
}

bool Worker::wait_for_work(double seconds) {
    nb::gil_scoped_release nogil;
    std::unique_lock<std::mutex> g(m);
    wake.wait_for(g, std::chrono::duration<double>(seconds), [this] { return signalled || stopping.load(); });
    signalled = false;
    return !stopping.load();
}

bool Worker::wait(double seconds) {
    // No period, no wait: letting go of the interpreter would only queue
    // this thread behind a busy one to get it back.
    if (seconds <= 0) return !stopping.load();
    nb::gil_scoped_release nogil;
    std::unique_lock<std::mutex> g(m);
    wake.wait_for(g, std::chrono::duration<double>(seconds), [this] { return stopping.load(); });
    return !stopping.load();
}

} // namespace quillon::tarvine::file_watcher
