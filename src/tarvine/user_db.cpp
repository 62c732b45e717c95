/*
 * Keeps a user's id in a small JSON file and loads it when the record object is made. db_post_init
 * removes a broken file, has db_refresh write a new one if none is left, and lets db_update read
 * the result back. Text from disk passes a UTF-8 check, the Reader and the dict checks before it
 * becomes the record, and writes go through a temporary file. If an Exception breaks that start,
 * the object switches to in_memory and later stores leave the disk alone. db_update and db_store
 * share one lock.
 */
#include "tarvine/user_db.hpp"

#include "module_names.hpp"
#include "seams.hpp"
#include "tarvine/consts.hpp"
#include "tarvine/log_manager.hpp"
#include "tarvine/sanitizing.hpp"

#include "qn/pylib.hpp"
#include "qn/exceptions.hpp"
#include "qn/gil.hpp"
#include "qn/module.hpp"
#include "qn/values.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::tarvine::user_db {

namespace {

Classes g_classes;

const log_manager::ModuleLogger &logger() { return log_manager::module_logger(modules::tarvine_user_db); }

UserDbKernel &kernel(nb::handle self) { return rec::kernel_of<UserDbKernel>(self, "user record"); }

// ---- the file's JSON, read and written here: the start of a run imports
// no json module for one small record.

// A reader of one JSON text that keeps only the record's id: the text must
// be valid JSON, an object whose "user" is an object whose "uuid" is a
// string; anything else is not a user record.
class Reader {
public:
    explicit Reader(const std::string &text) : s_(text) {}

    // The id, or an error text.
    bool read(std::string &uuid, std::string &error) {
        // The parsing methods report bad input by throwing a std::string; it ends here as false
        // plus the text in error.
        try {
            skip();
            bool found = false;
            if (peek() != '{') throw std::string("config.json does not hold an object");
            // Takes user at the outer level and lets value() skip other members: in {"v": 1,
            // "user": {"uuid": "x"}} the 1 is skipped and x kept. A repeated uuid is read again,
            // so the last one wins.
            object([&](const std::string &key, int depth) {
                if (depth == 0 && key == "user") {
                    if (peek() != '{') throw std::string("the user record is not an object");
                    bool has = false;
                    object([&](const std::string &inner, int) {
                        if (inner == "uuid") {
                            if (peek() != '"') throw std::string("the user record's uuid is not a text");
                            uuid = string();
                            has = true;
                            return true;
                        }
                        return false;
                    }, 1);
                    if (!has) throw std::string("the user record has no uuid");
                    found = true;
                    return true;
                }
                return false;
            }, 0);
            skip();
            if (i_ != s_.size()) throw std::string("text after the JSON value");
            if (!found) throw std::string("config.json has no user record");
            return true;
        } catch (const std::string &e) {
            error = e;
            return false;
        }
    }

private:
    char peek() {
        skip();
        if (i_ >= s_.size()) throw std::string("unexpected end of the JSON text");
        return s_[i_];
    }
    void expect(char c) {
        if (peek() != c) throw std::string("invalid JSON");
        ++i_;
    }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // `member(key, depth)` reads the value itself and answers true, or
    // answers false to have it skipped.
    template <typename F>
    void object(F &&member, int depth) {
        expect('{');
        if (peek() == '}') {
            ++i_;
            return;
        }
        while (true) {
            if (peek() != '"') throw std::string("invalid JSON");
            std::string key = string();
            expect(':');
            // A callback that answers true must have consumed its whole value, since the next
            // character has to be a comma or the closing brace.
            if (!member(key, depth)) value();
            if (peek() == ',') {
                ++i_;
                // The loop then wants a quote, so a trailing comma as in {"a": 1,} is refused.
                continue;
            }
            expect('}');
            return;
        }
    }
    void value() {
        // Bounds the recursion: 200 values inside one another pass and the 201st throws. A throw
        // ends the reading, so the count need not be restored then.
        if (++nesting_ > 200) throw std::string("JSON nested too deep");
        char c = peek();
        // The callback refuses each key, so a user or uuid deeper in the text is skipped and not
        // taken for the record.
        if (c == '{') object([](const std::string &, int) { return false; }, 2);
        else if (c == '[') {
            ++i_;
            if (peek() == ']') ++i_;
            else
                while (true) {
                    value();
                    if (peek() == ',') { ++i_; continue; }
                    expect(']');
                    break;
                }
        } else if (c == '"') string();
        else if (literal("true") || literal("false") || literal("null")) {}
        else number();
        --nesting_;
    }
    bool literal(const char *word) {
        size_t n = std::strlen(word);
        // What follows the word is left to the caller: after true in trueX it meets the X where a
        // comma or closing bracket must stand, and throws.
        if (s_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    void number() {
        size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        auto digits = [&] {
            size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ - from;
        };
        // A leading 0 ends the integer part, so 01 leaves the 1 behind for the caller to refuse,
        // while 0.5 goes on to the fraction.
        if (i_ < s_.size() && s_[i_] == '0') ++i_;
        else if (digits() == 0) throw std::string("invalid JSON");
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (digits() == 0) throw std::string("invalid JSON");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) throw std::string("invalid JSON");
        }
        if (i_ == start) throw std::string("invalid JSON");
    }
    // A string's text; escapes other than those of an ASCII id are kept
    // escaped (the id is checked as canonical text afterwards).
    std::string string() {
        expect('"');
        std::string out;
        while (true) {
            if (i_ >= s_.size()) throw std::string("unterminated JSON string");
            unsigned char c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return out;
            if (c < 0x20) throw std::string("control character in a JSON string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size()) throw std::string("unterminated JSON string");
            char e = s_[i_++];
            if (std::strchr("\"\\/bfnrt", e)) {
                out += '\\';
                out += e;
            } else if (e == 'u') {
                if (i_ + 4 > s_.size()) throw std::string("invalid JSON escape");
                for (int k = 0; k < 4; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) throw std::string("invalid JSON escape");
                // The escape stays as six characters, so an id with one letter written this way is
                // 41 long instead of 36 and fails is_canonical_uuid.
                out += "\\u" + s_.substr(i_, 4);
                i_ += 4;
            } else {
                throw std::string("invalid JSON escape");
            }
        }
    }

    // A reference, so the text must outlive the Reader; parse uses a temporary Reader within one
    // statement.
    const std::string &s_;
    size_t i_ = 0;
    int nesting_ = 0;
};

bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte announces: 0xC3 >> 5 is 6, so 1;
        // 0xE2 >> 4 is 14, so 2; 0xF0 >> 3 is 30, so 3. A stray 0x80 matches none and gives -1.
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // Stops before reading past the end: with 0xC3 as the last byte, i + 1 equals the size and
        // the text is refused.
        if (n < 0 || i + static_cast<size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += static_cast<size_t>(n) + 1;
    }
    return true;
}

std::string path_text(nb::handle path) { return nb::cast<std::string>(nb::str(path)); }

[[noreturn]] void raise_os_error(const std::string &path) {
    // Uses errno as it stands, so callers that clean up first must save and restore it. Python
    // picks the subclass from it: ENOENT becomes FileNotFoundError.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

// The file's text; nothing when it does not exist.
std::optional<std::string> read_text(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        raise_os_error(path);
    }
    std::string out;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            raise_os_error(path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // A user record is a few dozen bytes; anything this large is not one.
        if (out.size() > (1 << 16)) {
            ::close(fd);
            // Refused above 65536 bytes, checked after each block, so a huge file is not read to
            // its end.
            qn::raise<qn::ValueError>("config.json is too large to be a user record");
        }
    }
    ::close(fd);
    return out;
}

// Writes `text` to a new temporary file beside `path`, then puts it in
// place: linked only when no file is there yet (`exclusive`), otherwise
// renamed over it. Returns false when `exclusive` and a file was there.
bool write_atomic(const std::string &path, const std::string &text, bool exclusive) {
    // The same folder as the target, so link and rename stay within one file system. mkstemp
    // replaces the six X in place, leaving the real name in tmp.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) raise_os_error(path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = saved;
            raise_os_error(path);
        }
        done += static_cast<size_t>(n);
    }
    // The data is forced to disk before the file gets its final name, so that a crash does not
    // leave the name on unfinished text.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        raise_os_error(path);
    }
    ::chmod(tmp.c_str(), 0644);
    if (exclusive) {
        // link fails with EEXIST if the name is taken, so of two processes starting together just
        // one puts its file there. Removing tmp afterwards drops the extra name, not the linked
        // file.
        int r = ::link(tmp.c_str(), path.c_str());
        int saved = errno;
        ::unlink(tmp.c_str());
        if (r == 0) return true;
        if (saved == EEXIST) return false;
        if (saved != EPERM && saved != ENOTSUP && saved != EOPNOTSUPP) {
            errno = saved;
            raise_os_error(path);
        }
        // A file system without hard links: the rename is atomic still.
        return write_atomic(path, text, false);
    }
    // Replaces the old file in one step, so a reader finds either the old text or the new one,
    // whole.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        raise_os_error(path);
    }
    return true;
}

// The record's own folder, never its parents: a home that is missing
// costs the record, not the program (as the Core makes its home folder).
void make_folders(const std::string &folder) {
    // folder_of gives an empty text for a file directly under the root, such as /config.json, and
    // there is no folder to make then.
    if (folder.empty()) return;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(folder);
}

std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The content the text holds; raises ValueError (or the decoder's error)
// for anything that is not a user record.
nb::object parse(const std::string &text) {
    if (!valid_utf8(text)) qn::raise<qn::ValueError>("config.json is not UTF-8 text");
    std::string uuid, error;
    if (!Reader(text).read(uuid, error)) qn::raise<qn::ValueError>(error);
    nb::dict user;
    user["uuid"] = nb::str(uuid.c_str(), uuid.size());
    nb::dict data;
    data["user"] = user;
    // The id goes through a fresh dict so that content_from_dict applies its own checks,
    // is_canonical_uuid among them; Reader alone accepts other strings too.
    return content_from_dict(g_classes.content, data);
}

void log_info(const char *text) { logger().info(text); }

nb::object make_content(nb::handle uuid) {
    nb::object content = nb::handle(g_classes.content)();
    kernel(kernel(content).user).uuid = nb::borrow(uuid);
    return content;
}

// The two forms json.dumps gives the record: compact, and indented by 2.
// The id is canonical UUID text, so it needs no escape.
std::string dumps(nb::handle data, bool indented) {
    // Reader and content_from_dict look for the literal key user, so json_key has to stay equal to
    // it or the file cannot be read back.
    std::string key = nb::cast<std::string>(nb::str(nb::getattr(g_classes.user, "json_key")));
    std::string uuid = nb::cast<std::string>(nb::str(kernel(kernel(data).user).uuid));
    if (indented) return "{\n  \"" + key + "\": {\n    \"uuid\": \"" + uuid + "\"\n  }\n}";
    return "{\"" + key + "\": {\"uuid\": \"" + uuid + "\"}}";
}

} // namespace

void set_classes(Classes classes) { g_classes = classes; }

const Classes &loaded_classes() {
    if (!g_classes.db.is_valid()) seams::own_module(modules::tarvine_user_db);
    return g_classes;
}

nb::object stored_uuid(nb::handle db) {
    // An exact type match reads the state directly; a subclass or another object goes through its
    // Python attributes, so its overrides count. Before the classes are set the handle is null and
    // matches no type.
    if (reinterpret_cast<PyObject *>(Py_TYPE(db.ptr())) == g_classes.db.ptr()) {
        UserDbKernel &k = kernel(db);
        return kernel(kernel(k.data).user).uuid;
    }
    return db.attr("data").attr("user").attr("uuid");
}

void store_uuid(nb::handle db, nb::handle uuid) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(db.ptr())) == g_classes.db.ptr()) {
        kernel(kernel(kernel(db).data).user).uuid = nb::borrow(uuid);
        db_store(db);
        return;
    }
    db.attr("data").attr("user").attr("uuid") = uuid;
    db.attr("store")();
}

bool is_canonical_uuid(nb::handle value) {
    if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    if (size != 36) return false;
    for (Py_ssize_t i = 0; i < 36; ++i) {
        char c = text[i];
        // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make 36 characters. Capital hex
        // digits are refused.
        bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string new_uuid4() {
    std::random_device rd;
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        unsigned int r = rd();
        std::memcpy(b + i, &r, 4);
    }
    // Sets the version digit to 4: 0xab becomes 0x4b. The next line sets the variant bits, so 0xff
    // becomes 0xbf and that group starts with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

nb::object user_from_dict(nb::handle cls, nb::handle data) {
    if (!PyDict_Check(data.ptr())) qn::raise<qn::TypeError>("the user record is not an object");
    PyObject *uuid = PyDict_GetItemString(data.ptr(), "uuid"); // borrowed
    if (!uuid) qn::raise<qn::KeyError>("uuid");
    if (!is_canonical_uuid(uuid)) qn::raise<qn::ValueError>("the user record's uuid is not a UUID");
    return cls(nb::arg("uuid") = nb::handle(uuid));
}

nb::object user_to_dict(nb::handle self) {
    nb::dict out;
    out["uuid"] = kernel(self).uuid;
    return out;
}

nb::object content_from_dict(nb::handle cls, nb::handle data) {
    if (!PyDict_Check(data.ptr())) qn::raise<qn::TypeError>("config.json does not hold an object");
    PyObject *user = PyDict_GetItemString(data.ptr(), "user"); // borrowed
    if (!user) qn::raise<qn::KeyError>("user");
    nb::object content = cls();
    kernel(content).user = user_from_dict(g_classes.user, user);
    return content;
}

nb::object content_to_dict(nb::handle self) {
    nb::dict out;
    out[nb::getattr(g_classes.user, "json_key")] = user_to_dict(kernel(self).user);
    return out;
}

nb::object db_new_user_id(nb::handle) {
    nb::object from_env = seams::env().attr("user_id");
    // An id from the environment that is missing or malformed is passed over without a message,
    // and a random one is made.
    if (is_canonical_uuid(from_env)) {
        log_info("Using user id from env");
        return from_env;
    }
    std::string id = new_uuid4();
    return nb::str(id.c_str(), id.size());
}

void db_drop_if_corrupted(nb::handle self) {
    std::string path = path_text(kernel(self).file);
    try {
        std::optional<std::string> text = read_text(path);
        if (!text) return;
        // Called for its exceptions; the parsed content is dropped, and db_update reads the file
        // again.
        parse(*text);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit are not Exception, so they pass on and the file stays.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object exc = qn::take_exception(e);
        qn::HandlingScope handling(exc);
        logger().warning("Corrupted, deleting.", {.exc_info = true});
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) raise_os_error(path);
    }
}

void db_refresh(nb::handle self) {
    UserDbKernel &k = kernel(self);
    logger().info(nb::str("Db file location: ") + nb::str(sanitizing::path_of(k.file)));
    // Held just long enough to be written: k.data is left alone, and db_update loads whatever the
    // file ends up with.
    nb::object content = make_content(db_new_user_id(self));
    // Another process that made the record first wins: both then read its id.
    write_atomic(path_text(k.file), dumps(content, false), true);
}

void db_update(nb::handle self) {
    UserDbKernel &k = kernel(self);
    // Shared with db_store; neither calls the other while holding it.
    qn::PyLockGuard hold(k.mutex);
    log_info("Updating db");
    std::string path = path_text(k.file);
    std::optional<std::string> text = read_text(path);
    if (!text) {
        // read_text reports a missing file without an error, so errno is set by hand to raise
        // FileNotFoundError.
        errno = ENOENT;
        raise_os_error(path);
    }
    k.data = parse(*text);
}

void db_store(nb::handle self) {
    UserDbKernel &k = kernel(self);
    qn::PyLockGuard hold(k.mutex);
    log_info("Saving db");
    // After the fallback in db_post_init a store just logs and returns, and the id lasts for this
    // run.
    if (k.in_memory) {
        log_info("Saving db not possible: the record is kept in memory");
        return;
    }
    // dumps writes the id without escaping, so the check has to come first.
    if (!is_canonical_uuid(kernel(kernel(k.data).user).uuid))
        qn::raise<qn::ValueError>("the user id to save is not a UUID");
    std::string text = dumps(k.data, true), path = path_text(k.file);
    std::optional<std::string> now = read_text(path);
    // Compares text, not ids: the compact form from db_refresh differs from the indented one, so
    // the first store rewrites the file even for the same id.
    if (now && *now == text) {
        log_info("Saving db not needed");
        return;
    }
    write_atomic(path, text, false);
    log_info("Saved");
}

void db_post_init(nb::handle self) {
    UserDbKernel &k = kernel(self);
    k.mutex = qn::threading::make_lock();
    if (!k.file.is_valid() || k.file.is_none()) k.file = consts::config_json_path();
    std::string path = path_text(k.file);
    try {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) db_drop_if_corrupted(self);
        // Asked again because db_drop_if_corrupted may just have removed the file; a missing and a
        // broken record thus take the same path.
        if (::stat(path.c_str(), &st) != 0) {
            make_folders(folder_of(path));
            db_refresh(self);
        }
        db_update(self);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A home folder that cannot keep the record, or a file another
        // process broke meanwhile: this run keeps a record of its own.
        nb::object exc = qn::take_exception(e);
        {
            qn::HandlingScope handling(exc);
            logger().warning("User record not kept: using one for this run only", {.exc_info = true});
        }
        k.in_memory = true;
        // Not read from disk, so a valid id from the environment is used here too, and otherwise
        // the id differs from run to run.
        k.data = make_content(db_new_user_id(self));
    }
}

} // namespace quillon::tarvine::user_db
