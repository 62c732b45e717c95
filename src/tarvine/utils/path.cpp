#include "tarvine/utils/path.hpp"

#include "qn/module.hpp"
#include "qn/scope.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::tarvine::utils::path {

namespace {

// The file-system form of `path` (str or os.PathLike), as os.open takes it.
nb::bytes fs_bytes(nb::handle path) {
    nb::object fs = nb::steal(PyOS_FSPath(path.ptr()));
    if (!fs.is_valid()) throw nb::python_error();
    if (PyBytes_Check(fs.ptr())) return nb::borrow<nb::bytes>(fs);
    PyObject *encoded = PyUnicode_EncodeFSDefault(fs.ptr()); // new reference
    if (!encoded) throw nb::python_error();
    return nb::steal<nb::bytes>(encoded);
}

[[noreturn]] void raise_errno(int error, nb::handle path) {
    errno = error;
    nb::object name = nb::steal(PyOS_FSPath(path.ptr()));
    if (!name.is_valid()) throw nb::python_error();
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

// The whole file, or none when nothing is there to open.
std::optional<std::string> read_file(nb::handle path) {
    nb::bytes fs = fs_bytes(path);
    const char *name = PyBytes_AS_STRING(fs.ptr());
    // A name with a NUL in it names no file (os.path.exists says False).
    if (std::strlen(name) != static_cast<size_t>(PyBytes_GET_SIZE(fs.ptr()))) return std::nullopt;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        if (stat(name, &st) != 0) return std::nullopt;
        raise_errno(error, path);
    }
    auto closer = qn::on_scope_exit([fd] { close(fd); });
    struct stat st;
    if (fstat(fd, &st) != 0) raise_errno(errno, path);
    if (S_ISDIR(st.st_mode)) raise_errno(EISDIR, path);
    std::string bytes;
    // One byte more than the size read, to see the end in the same call.
    bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096);
    size_t done = 0;
    int error = 0;
    for (;;) {
        done += read_up_to(fd, bytes.data() + done, bytes.size() - done, error);
        if (error || done < bytes.size()) break;
        bytes.resize(bytes.size() * 2); // more than its size said: it grew, or has no size
    }
    if (error) raise_errno(error, path);
    bytes.resize(done);
    return bytes;
}

// Universal newlines as the import system's newline decoder gives them for
// a whole file read at once: CR LF and CR become LF, and a CR that ends the
// text is held back (it could begin a CR LF) and so is dropped.
void translate_newlines(std::string &bytes) {
    if (bytes.find('\r') == std::string::npos) return;
    size_t out = 0, n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
        char c = bytes[i];
        if (c != '\r') {
            bytes[out++] = c;
            continue;
        }
        if (i + 1 == n) break;
        bytes[out++] = '\n';
        if (bytes[i + 1] == '\n') ++i;
    }
    bytes.resize(out);
}

// The first two lines of `bytes` as the encoding detection reads them.
std::string_view first_two_lines(std::string_view bytes) {
    size_t end = bytes.find('\n');
    if (end != std::string_view::npos) end = bytes.find('\n', end + 1);
    return end == std::string_view::npos ? bytes : bytes.substr(0, end + 1);
}

// Decodes the text of a file without a coding declaration, as UTF-8 (after
// its BOM); none when the file asks for more than that.
std::optional<nb::object> decode_plain(const std::string &raw) {
    std::string_view text(raw);
    size_t skip = text.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
    // A declaration (or a line that could hold one) goes the long way.
    if (first_two_lines(text.substr(skip)).find("coding") != std::string_view::npos) return std::nullopt;
    std::string translated;
    if (text.find('\r') != std::string_view::npos) {
        translated = raw;
        translate_newlines(translated);
        text = translated;
    }
    PyObject *s = PyUnicode_DecodeUTF8(text.data() + skip, static_cast<Py_ssize_t>(text.size() - skip),
                                       "strict"); // new reference
    if (!s) {
        // Not UTF-8: the long way raises the import system's own error.
        PyErr_Clear();
        return std::nullopt;
    }
    return nb::steal(s);
}

nb::object decode_long_way(const std::string &bytes) {
    nb::bytes data(bytes.data(), bytes.size());
    return decode_source(data);
}

} // namespace

size_t read_up_to(int fd, char *into, size_t size, int &error) {
    error = 0;
    std::optional<nb::gil_scoped_release> nogil;
    if (size > (1 << 20)) nogil.emplace();
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

nb::object decode_source(nb::handle data) {
    return qn::kept_module("importlib._bootstrap_external").attr("decode_source")(data);
}

bool exists(nb::handle path) {
    nb::bytes fs = fs_bytes(path);
    const char *name = PyBytes_AS_STRING(fs.ptr());
    if (std::strlen(name) != static_cast<size_t>(PyBytes_GET_SIZE(fs.ptr()))) return false;
    struct stat st;
    if (stat(name, &st) == 0) return true;
    int error = errno;
    // What Path.exists takes for "nothing there"; any other failure is raised.
    if (error == ENOENT || error == ENOTDIR || error == EBADF || error == ELOOP) return false;
    raise_errno(error, path);
}

nb::object working_folder() {
    // A program that put its own os.getcwd in place gets it asked.
    nb::object asked = qn::kept_module("os").attr("getcwd");
    if (!asked.is(qn::kept_module("posix").attr("getcwd"))) return asked();
    std::string buffer(4096, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            PyObject *text = PyUnicode_DecodeFSDefault(buffer.c_str()); // new reference
            if (!text) throw nb::python_error();
            return nb::steal(text);
        }
        if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
        buffer.resize(buffer.size() * 2);
    }
    // A folder that is gone, or one that cannot be read: os.getcwd raises
    // its own error for it.
    return asked();
}

std::optional<nb::object> read_source_if_exists(nb::handle path) {
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) return std::nullopt;
    if (std::optional<nb::object> text = decode_plain(*bytes)) return text;
    return decode_long_way(*bytes);
}

nb::object read_source(nb::handle path) {
    std::optional<nb::object> text = read_source_if_exists(path);
    if (!text) raise_errno(ENOENT, path);
    return *text;
}

} // namespace quillon::tarvine::utils::path
