// Text deflated as it comes, for the workbook's zip parts: a sheet's cells
// are deflated as the export writes them, and the part is put together at
// the save (ZipStream::add_deflated). A long text goes on to a file without
// a name, so memory stays flat however many rows are written.
#pragma once
#include <tnx/tnx.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace xlsx_parts {

// Text deflated (raw deflate), with its CRC and length. `finish` ends the
// stream; `sync` ends it on a byte boundary without a final block, so that
// another deflated text may follow it. With a `spill` folder, the deflated
// bytes beyond kKeep go to a file there that never has a name (O_TMPFILE),
// or stay in memory where the folder cannot hold one. A failed write to
// that file is kept (error()) for the save to report as its own.
class DeflatedText {
public:
    // Level 1: the sheet XML repeats itself heavily, so the fastest level
    // still shrinks it about fivefold, and compression is the export's
    // largest single cost.
    static constexpr int kLevel = 1;

    explicit DeflatedText(const char* spill = nullptr) {
        if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            PyErr_NoMemory();
            throw tnx::Raised{};
        }
        crc_ = crc32(0L, Z_NULL, 0);
        if (spill) fd_ = ::open(spill, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) out_.reserve(kKeep + kChunk);
    }
    DeflatedText(const DeflatedText&) = delete;
    DeflatedText& operator=(const DeflatedText&) = delete;
    ~DeflatedText() {
        deflateEnd(&z_);
        if (fd_ >= 0) ::close(fd_);
    }

    void write(const char* data, size_t n) {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), n);
        size_ += n;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(n);
        pump(Z_NO_FLUSH);
    }
    void write(std::string_view s) { write(s.data(), s.size()); }
    void finish() { pump(Z_FINISH); }
    void sync() { pump(Z_SYNC_FLUSH); }

    // errno of a failed write to the file (0: none).
    int error() const noexcept { return error_; }

    // The deflated bytes in order, as put(const char*, size_t) calls; false
    // (errno set) when the file cannot be read back.
    template <class Put>
    bool emit(Put&& put) const {
        if (fd_ >= 0 && spilled_ > 0) {
            std::string chunk(kKeep, '\0');
            for (uint64_t at = 0; at < spilled_;) {
                const ssize_t r = ::pread(fd_, chunk.data(), std::min<uint64_t>(kKeep, spilled_ - at),
                                          static_cast<off_t>(at));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    if (r == 0) errno = EIO;
                    return false;
                }
                put(chunk.data(), static_cast<size_t>(r));
                at += static_cast<uint64_t>(r);
            }
        }
        put(out_.data(), used_);
        return true;
    }
    uint32_t crc() const noexcept { return static_cast<uint32_t>(crc_); }
    uint64_t size() const noexcept { return size_; }

private:
    static constexpr size_t kChunk = 1 << 16, kKeep = 1 << 17;

    void pump(int flush) {
        for (;;) {
            if (out_.size() - used_ < kChunk)
                out_.resize(fd_ >= 0 ? used_ + kChunk : std::max(out_.size() * 2, used_ + kChunk));
            z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
            const size_t room = out_.size() - used_;
            z_.avail_out = static_cast<uInt>(room);
            const int status = deflate(&z_, flush);
            if (status == Z_STREAM_ERROR) tnx::raise(PyExc_RuntimeError, "deflate failed");
            used_ += room - z_.avail_out;
            if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out != 0) break;
        }
        if (fd_ >= 0 && used_ >= kKeep) spill();
    }

    void spill() {
        for (size_t done = 0; done < used_ && error_ == 0;) {
            const ssize_t w = ::pwrite(fd_, out_.data() + done, used_ - done, static_cast<off_t>(spilled_));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) error_ = errno;
            else {
                done += static_cast<size_t>(w);
                spilled_ += static_cast<uint64_t>(w);
            }
        }
        used_ = 0;  // after a failure the bytes are dropped: the save fails anyway
    }

    z_stream z_{};
    uLong crc_ = 0;
    uint64_t size_ = 0;
    std::string out_;
    size_t used_ = 0;
    int fd_ = -1, error_ = 0;
    uint64_t spilled_ = 0;
};

}  // namespace xlsx_parts
