// The workbook's zip container, written straight into a file descriptor:
// each part deflated whole (DeflatedText, zlib's raw deflate), its local
// header patched with the CRC and sizes once the part is written. Parts
// are limited to 4 GiB (no zip64 records); a larger one is refused.
//
// Why not a zip library: Python's zipfile writes at the same speed (zlib
// does the work either way: 231 ms against 215-226 ms for a 13 MB sheet at
// level 1), but takes every chunk as a Python bytes object through the
// interpreter; libzip pulls a part's data through a callback when the
// archive is closed, which would turn the row loop inside out.
#pragma once
#include "xlsx_atomic_file.hpp"
#include "xlsx_deflated_text.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx_parts {

class ZipStream {
public:
    ZipStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    void add(std::string_view name, std::string_view data) {
        DeflatedText text;
        text.write(data);
        text.finish();
        add_deflated(name, text.crc(), text.size(), [&](auto put) { text.emit(put); });
    }

    // A part whose deflated data was made elsewhere: `write(put)` puts its
    // pieces in order (raw deflate, every piece but the last ending on a byte
    // boundary without a final block); `crc` and `size` are of the whole text.
    template <class Write>
    void add_deflated(std::string_view name, uint32_t crc, uint64_t size, Write&& write) {
        Entry e;
        e.name = std::string(name);
        e.offset = offset_;
        entries_.push_back(std::move(e));
        put_local_header(entries_.back());
        write([this](const char* data, size_t n) { put(data, n); });
        Entry& part = entries_.back();
        part.crc = crc;
        part.size = size;
        part.compressed = offset_ - part.data_offset;
        if (part.size > 0xFFFFFFFFu || part.compressed > 0xFFFFFFFFu || offset_ > 0xFFFFFFFFu)
            tnx::raise(PyExc_OverflowError, "workbook part larger than 4 GiB");
        unsigned char fields[12];
        le32(fields, part.crc);
        le32(fields + 4, static_cast<uint32_t>(part.compressed));
        le32(fields + 8, static_cast<uint32_t>(part.size));
        if (::pwrite(fd_, fields, sizeof fields, static_cast<off_t>(part.offset + 14)) != sizeof fields)
            raise_os_error(path_);
    }

    // The central directory and its end record.
    void finish() {
        const uint64_t start = offset_;
        std::string dir;
        for (const Entry& e : entries_) {
            unsigned char h[46] = {};
            le32(h, 0x02014b50);
            le16(h + 4, 20);  // made by: version 2.0, MS-DOS attributes
            le16(h + 6, 20);
            le16(h + 8, 1u << 11);  // names are UTF-8
            le16(h + 10, 8);        // deflate
            le16(h + 12, kDosTime);
            le16(h + 14, kDosDate);
            le32(h + 16, e.crc);
            le32(h + 20, static_cast<uint32_t>(e.compressed));
            le32(h + 24, static_cast<uint32_t>(e.size));
            le16(h + 28, static_cast<uint16_t>(e.name.size()));
            le32(h + 42, static_cast<uint32_t>(e.offset));
            dir.append(reinterpret_cast<const char*>(h), sizeof h);
            dir += e.name;
        }
        unsigned char end[22] = {};
        le32(end, 0x06054b50);
        le16(end + 8, static_cast<uint16_t>(entries_.size()));
        le16(end + 10, static_cast<uint16_t>(entries_.size()));
        le32(end + 12, static_cast<uint32_t>(dir.size()));
        le32(end + 16, static_cast<uint32_t>(start));
        dir.append(reinterpret_cast<const char*>(end), sizeof end);
        put(dir.data(), dir.size());
    }


private:
    struct Entry {
        std::string name;
        uint64_t offset = 0, data_offset = 0, size = 0, compressed = 0;
        uint32_t crc = 0;
    };
    // A fixed stamp, 1980-01-01 00:00 (the zip epoch): the workbook carries
    // its own times in docProps/core.xml.
    static constexpr uint16_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;

    static void le16(unsigned char* p, uint32_t v) {
        p[0] = static_cast<unsigned char>(v);
        p[1] = static_cast<unsigned char>(v >> 8);
    }
    static void le32(unsigned char* p, uint32_t v) {
        le16(p, v);
        le16(p + 2, v >> 16);
    }

    void put_local_header(Entry& e) {
        unsigned char h[30] = {};
        le32(h, 0x04034b50);
        le16(h + 4, 20);
        le16(h + 6, 1u << 11);
        le16(h + 8, 8);
        le16(h + 10, kDosTime);
        le16(h + 12, kDosDate);
        le16(h + 26, static_cast<uint16_t>(e.name.size()));
        put(reinterpret_cast<const char*>(h), sizeof h);
        put(e.name.data(), e.name.size());
        e.data_offset = offset_;
    }

    void put(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) {
                    if (PyErr_CheckSignals() < 0) throw Raised{};
                    continue;
                }
                raise_os_error(path_);
            }
            data += w;
            n -= static_cast<size_t>(w);
            offset_ += static_cast<uint64_t>(w);
        }
    }

    int fd_;
    std::string path_;
    uint64_t offset_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace xlsx_parts
