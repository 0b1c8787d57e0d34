// A file written beside its target and renamed over it only once complete:
// the earlier file at the path stays byte for byte until the rename, and a
// failed or interrupted save leaves nothing of its own behind.
#pragma once
#include <tnx/tnx.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace xlsx_parts {
using tnx::Raised;

// Sets OSError from errno (with the file name) and throws.
[[noreturn]] inline void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw Raised{};
}

class AtomicFile {
public:
    // Creates ".<name>.<n>.tmp" in the target's folder, with the mode a new
    // file would get, or the mode of the file it is going to replace.
    explicit AtomicFile(std::string target) : target_(std::move(target)) {
        const size_t slash = target_.rfind('/');
        dir_ = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
        const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        for (unsigned attempt = 0;; ++attempt) {
            char suffix[48];
            std::snprintf(suffix, sizeof suffix, ".%ld.%u.tmp", static_cast<long>(getpid()), attempt);
            path_ = (slash == std::string::npos ? std::string() : target_.substr(0, slash + 1)) + "." + name + suffix;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            if (errno != EEXIST || attempt > 1000) raise_os_error(path_);
        }
        struct stat st;
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd_, st.st_mode & 07777);
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile() { discard(); }

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }

    // Lets a writer that opens the temporary path itself do the writing.
    void close_fd() {
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            raise_os_error(path_);
        }
        fd_ = -1;
    }

    // Data on disk, then the rename over the target, then the folder entry.
    void commit() {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) raise_os_error(path_);
        }
        if (::fsync(fd_) != 0) raise_os_error(path_);
        close_fd();
        if (::rename(path_.c_str(), target_.c_str()) != 0) raise_os_error(target_);
        committed_ = true;
        const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);  // best effort: the rename is already visible
            ::close(dir);
        }
    }

    // Removes the temporary file (no error of its own: the save's error is the one to report).
    void discard() noexcept {
        if (committed_) return;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        committed_ = true;
    }

private:
    std::string target_, dir_, path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace xlsx_parts
