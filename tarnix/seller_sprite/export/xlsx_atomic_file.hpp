// A file written aside and put in place only once complete: the earlier file
// at the path stays byte for byte until then, and a failed or interrupted
// save leaves nothing of its own behind.
//
// What a plain save into the path would keep is kept: a symbolic link is
// written through (the link stays, the file it leads to gets the workbook),
// a file with several hard links is overwritten in place so that every name
// sees the new workbook, devices and pipes are written into, and a file the
// user may not write is refused before anything is made. Every error names
// the path as the caller gave it, never the temporary file, so it reads as
// the error of writing that path.
#pragma once
#include <tnx/tnx.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace xlsx_parts {
using tnx::Raised;

// Sets OSError (the subclass errno selects) naming `name` and throws.
[[noreturn]] inline void raise_os_error(PyObject* name) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    throw Raised{};
}

// The folder part of a path ("." for a bare name, "/" for the root's files).
inline std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

class AtomicFile {
public:
    // Longest chain of symbolic links followed, as the kernel's own limit.
    static constexpr int kMaxLinks = 40;

    explicit AtomicFile(std::string target) : given_(std::move(target)) {
        name_ = tnx::check(PyUnicode_DecodeFSDefaultAndSize(given_.data(), static_cast<Py_ssize_t>(given_.size())));
        real_ = follow_links(given_);
        struct stat st;
        const bool exists = ::stat(real_.c_str(), &st) == 0;
        if (!exists && errno != ENOENT) fail();
        if (exists && S_ISDIR(st.st_mode)) fail(EISDIR);
        if (exists && S_ISREG(st.st_mode)) {
            // Refused as opening it for writing would refuse it: nothing is made.
            const int probe = ::open(real_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (probe < 0) fail();
            ::close(probe);
        }
        in_place_ = exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1);
        // Beside the file, so the rename stays within one file system; a
        // device's folder (/dev) is no place for it.
        if (!exists || S_ISREG(st.st_mode)) {
            if (!create_in(folder_of(real_), 0666)) {
                // A folder the user may not write, around a file they may:
                // the file is written in place, from a copy made elsewhere.
                if (!exists || (errno != EACCES && errno != EPERM && errno != EROFS)) fail();
                in_place_ = true;
            }
        }
        if (fd_ < 0 && !create_in(temp_folder(), 0600)) fail();
        if (exists && !in_place_) {
            // The new file takes over the old one's owner (when allowed) and mode.
            if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)::fchown(fd_, st.st_uid, st.st_gid);
            (void)::fchmod(fd_, st.st_mode & 07777);
        }
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return temp_; }

    // Raises the OSError of errno (or `error`) as writing the target would.
    [[noreturn]] void fail(int error = 0) const {
        if (error) errno = error;
        raise_os_error(name_.get());
    }

    // Lets a writer that opens the temporary path itself do the writing.
    void close_fd() {
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            fail();
        }
        fd_ = -1;
    }

    // Data on disk, then the file put in place.
    void commit() {
        if (fd_ < 0) {
            fd_ = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) fail();
        }
        if (in_place_) {
            copy_into_place();
            discard();
            return;
        }
        if (::fsync(fd_) != 0) fail();
        if (::rename(temp_.c_str(), real_.c_str()) != 0) {
            // Another user's file in a shared folder with the sticky bit
            // (/tmp): only its owner may replace it, anyone allowed may write it.
            const int error = errno;
            struct stat st;
            if ((error != EPERM && error != EACCES) || ::stat(real_.c_str(), &st) != 0) fail(error);
            copy_into_place();
            discard();
            return;
        }
        close_fd();
        done_ = true;
        const int dir = ::open(folder_of(real_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);  // best effort: the rename is already visible
            ::close(dir);
        }
    }

    // Removes the temporary file (no error of its own: the save's error is the one to report).
    void discard() noexcept {
        if (done_) return;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!temp_.empty()) ::unlink(temp_.c_str());
        done_ = true;
    }

private:
    // The file a write through `path` reaches: symbolic links followed one
    // by one, so that a link to a file not yet made leads to that file.
    std::string follow_links(std::string path) const {
        for (int hops = 0;; ++hops) {
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno == ENOENT) return path;
                fail();
            }
            if (!S_ISLNK(st.st_mode)) return path;
            if (hops == kMaxLinks) fail(ELOOP);
            std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
            const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
            if (n < 0) fail();
            if (static_cast<size_t>(n) == link.size()) continue;  // grew meanwhile: read it again
            std::string to(link.data(), static_cast<size_t>(n));
            path = to.front() == '/' || path.find('/') == std::string::npos ? to : folder_of(path) + "/" + to;
        }
    }

    // A short name of fixed length, so that any name the target may have fits.
    // Beside the target the file is made as a plain save makes a new file
    // (0666 less the umask, or the folder's default ACL); a copy made in the
    // temporary folder stays private to its user.
    bool create_in(const std::string& folder, mode_t mode) {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char random[6];
            if (::getentropy(random, sizeof random) != 0) return false;
            std::string name = folder + "/.tnx-";
            for (const unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
            name += ".tmp";
            fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                temp_ = std::move(name);
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;  // errno is EEXIST
    }

    // The interpreter's temporary folder (TMPDIR and the rest, as tempfile reads them).
    static std::string temp_folder() {
        tnx::Ref folder = tnx::call(tnx::getattr(tnx::import("tempfile"), tnx::Name("gettempdir")));
        tnx::Ref bytes = tnx::check(PyUnicode_EncodeFSDefault(folder.get()));
        return {PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))};
    }

    // The complete workbook copied over the file itself. Space is claimed
    // first, so a full disk or a size limit stops the save before a byte of
    // the earlier file is overwritten; signals wait until the copy is done
    // (the interpreter's handlers only note them). Only a kill or a crash
    // during the copy itself can leave the file part old, part new.
    void copy_into_place() {
        struct stat from;
        if (::fstat(fd_, &from) != 0) fail();
        const int out = ::open(real_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out < 0) fail();
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{out};
        struct stat to;
        if (::fstat(out, &to) != 0) fail();
        const bool regular = S_ISREG(to.st_mode);
#if defined(__linux__)
        if (regular && from.st_size > 0 && ::fallocate(out, 0, 0, from.st_size) != 0 && errno != EOPNOTSUPP &&
            errno != ENOSYS && errno != EINVAL)
            fail();
#endif
        std::vector<char> buf(1 << 18);
        off_t at = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            if (n == 0) break;
            for (ssize_t put = 0; put < n;) {
                const ssize_t w = ::write(out, buf.data() + put, static_cast<size_t>(n - put));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) fail();
                put += w;
            }
            at += n;
        }
        if (regular && ::ftruncate(out, at) != 0) fail();
        if (regular && ::fsync(out) != 0) fail();
    }

    std::string given_, real_, temp_;
    tnx::Ref name_;
    int fd_ = -1;
    bool in_place_ = false, done_ = false;
};

}  // namespace xlsx_parts
