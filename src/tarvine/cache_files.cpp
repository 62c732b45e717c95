// Cache files and folders: private to the user, files written atomically.
#include "tarvine/cache.hpp"

#include "qn/exceptions.hpp"
#include "qn/module.hpp"
#include "qn/names.hpp"
#include "tarvine/utils/path.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::tarvine::cache {

namespace {

[[noreturn]] void raise_errno(const std::string &path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw nb::python_error();
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    nb::object exc = nb::steal(PyObject_CallFunction(PyExc_PermissionError, "iss", EACCES,
                                                     ("refused: " + why).c_str(), path.c_str()));
    if (!exc.is_valid()) throw nb::python_error();
    qn::raise_object(exc);
}

bool private_stat(const struct stat &st, bool want_dir, std::string &why) {
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = want_dir ? "not a folder" : "not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = "owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by other users";
        return false;
    }
    return true;
}

} // namespace

// ---- files and folders

bool folder_is_private(const std::string &dir, std::string &why) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return false;
    }
    return private_stat(st, true, why);
}

void make_private_dirs(const std::string &dir) {
    if (dir.empty()) return;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            raise_errno(dir);
        }
        return;
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_private_dirs(dir.substr(0, slash));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_errno(dir);
}

namespace {

// An open cache file of this user's that no one else can write, or none
// when it does not exist; `size` is its size when opened.
std::optional<int> open_private(const std::string &path, size_t &size) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) refuse(path, "a symbolic link");
        raise_errno(path);
    }
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        raise_errno(path);
    }
    if (!private_stat(st, false, why)) {
        close(fd);
        refuse(path, why);
    }
    size = static_cast<size_t>(st.st_size);
    return fd;
}

// Reads up to `size` bytes into `into`; the count read (a failed read ends
// it short, and the entry then fails to load). Closes `fd`.
size_t read_and_close(int fd, char *into, size_t size) {
    int error = 0;
    size_t done = utils::path::read_up_to(fd, into, size, error);
    close(fd);
    return done;
}

} // namespace

std::optional<std::string> read_private_file(const std::string &path) {
    size_t size = 0;
    std::optional<int> fd = open_private(path, size);
    if (!fd) return std::nullopt;
    std::string bytes;
    bytes.resize(size);
    bytes.resize(read_and_close(*fd, bytes.data(), size));
    return bytes;
}

std::optional<nb::bytes> read_private_bytes(const std::string &path, size_t limit, size_t *whole) {
    size_t size = 0;
    std::optional<int> fd = open_private(path, size);
    if (!fd) return std::nullopt;
    if (whole) *whole = size;
    size = std::min(size, limit);
    // Read straight into the bytes object the unpickler takes.
    PyObject *data = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)); // new reference
    if (!data) {
        close(*fd);
        throw nb::python_error();
    }
    nb::bytes owned = nb::steal<nb::bytes>(data);
    size_t done = read_and_close(*fd, PyBytes_AS_STRING(data), size);
    // Cut short (a file being replaced is never written in place, so only
    // by another writer): what was read, which will fail to load.
    if (done != size) return nb::bytes(PyBytes_AS_STRING(data), done);
    return owned;
}

void write_atomic(const std::string &path, std::string_view bytes) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%d.%016llx.tmp", static_cast<int>(getpid()),
                      static_cast<unsigned long long>(rng()));
        tmp = path + suffix;
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) raise_errno(tmp);
    }
    if (fd < 0) raise_errno(tmp);
    int error = 0;
    {
        nb::gil_scoped_release nogil;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // No fsync: what a crash leaves cut short or empty fails to load and
        // is a miss, as a .pyc the interpreter wrote is; the rename alone
        // keeps readers from ever seeing a part.
        if (close(fd) != 0 && !error) error = errno;
        if (!error && rename(tmp.c_str(), path.c_str()) != 0) error = errno;
        if (error) unlink(tmp.c_str());
    }
    if (error) {
        errno = error;
        raise_errno(path);
    }
}

void remove_folder(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        raise_errno(dir);
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link or a file where the folder should be: remove only it.
        if (unlink(dir.c_str()) != 0 && errno != ENOENT) raise_errno(dir);
        return;
    }
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".old.%d.%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(rng()));
    std::string aside = dir + suffix;
    if (rename(dir.c_str(), aside.c_str()) != 0) {
        if (errno == ENOENT) return; // someone else moved it first
        raise_errno(dir);
    }
    qn::import("shutil").attr(qn::name<"rmtree">())(nb::str(aside.c_str()), nb::arg("ignore_errors") = true);
}

} // namespace quillon::tarvine::cache
