// Text deflated into memory, for the workbook's zip parts: a sheet's cells
// are deflated as the export writes them, and the part is put together at
// the save (ZipStream::add_deflated).
#pragma once
#include <tnx/tnx.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace xlsx_parts {

// Text deflated into memory (raw deflate), with its CRC and length. `finish` ends the stream; `sync` ends it on a byte boundary
// without a final block, so that another deflated text may follow it.
class DeflatedText {
public:
    // Level 1: the sheet XML repeats itself heavily, so the fastest level
    // still shrinks it about fivefold, and compression is the export's
    // largest single cost.
    static constexpr int kLevel = 1;

    DeflatedText() {
        if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            PyErr_NoMemory();
            throw tnx::Raised{};
        }
        crc_ = crc32(0L, Z_NULL, 0);
    }
    DeflatedText(const DeflatedText&) = delete;
    DeflatedText& operator=(const DeflatedText&) = delete;
    ~DeflatedText() { deflateEnd(&z_); }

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

    std::string_view data() const noexcept { return {out_.data(), used_}; }
    uint32_t crc() const noexcept { return static_cast<uint32_t>(crc_); }
    uint64_t size() const noexcept { return size_; }

private:
    static constexpr size_t kChunk = 1 << 16;

    void pump(int flush) {
        for (;;) {
            if (out_.size() - used_ < kChunk) out_.resize(std::max(out_.size() * 2, used_ + kChunk));
            z_.next_out = reinterpret_cast<Bytef*>(out_.data() + used_);
            const size_t room = out_.size() - used_;
            z_.avail_out = static_cast<uInt>(room);
            const int status = deflate(&z_, flush);
            if (status == Z_STREAM_ERROR) tnx::raise(PyExc_RuntimeError, "deflate failed");
            used_ += room - z_.avail_out;
            if (flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_out != 0) break;
        }
    }

    z_stream z_{};
    uLong crc_ = 0;
    uint64_t size_ = 0;
    std::string out_;
    size_t used_ = 0;
};

}  // namespace xlsx_parts
