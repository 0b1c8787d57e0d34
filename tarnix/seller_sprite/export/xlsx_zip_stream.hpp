// The workbook's zip container, written straight into a file descriptor:
// each part deflated (DeflatedText, zlib's raw deflate) and written, its
// local header patched with the CRC and sizes once the part is complete.
// Sizes and offsets past 4 GiB get zip64 records, only where needed (as
// Python's zipfile writes them: older readers, Excel among them, refuse
// zip64 records they do not need). A part is streamed before its size is
// known, so a part that ends up past the limit has its data moved along to
// make room for the zip64 field in its local header.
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

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xlsx_parts {

class ZipStream {
public:
    static constexpr size_t kChunk = 1 << 18;

    // Sizes and offsets from `zip64_at` on take zip64 records (lower than
    // the format's limit only to try the records on small archives).
    static constexpr uint64_t kZip64At = 0xFFFFFFFFu;

    explicit ZipStream(const AtomicFile& file, uint64_t zip64_at = kZip64At)
        : file_(file), fd_(file.fd()), zip64_at_(zip64_at) {
        out_.resize(kChunk);
    }
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    void begin(std::string_view name) {
        open_entry(name);
        part_.emplace();
    }

    void write(const char* data, size_t n) { part_->write(data, n); }

    void end() {
        part_->finish();
        part_->emit([this](const char* data, size_t n) { put(data, n); });
        seal(part_->crc(), part_->size());
        part_.reset();
    }

    // A part deflated elsewhere: `write(put)` puts its pieces in order with
    // put(const char*, size_t) (raw deflate, every piece but the last ending
    // on a byte boundary without a final block); `crc` and `size` are of
    // the whole text.
    template <class Write>
    void add_deflated(std::string_view name, uint32_t crc, uint64_t size, Write&& write) {
        open_entry(name);
        write([this](const char* data, size_t n) { put(data, n); });
        seal(crc, size);
    }

private:
    void open_entry(std::string_view name) {
        Entry e;
        e.name = std::string(name);
        e.offset = offset_;
        entries_.push_back(std::move(e));
        put_local_header(entries_.back());
    }

    // The current part's CRC and sizes, patched into its local header.
    void seal(uint32_t crc, uint64_t size) {
        Entry& e = entries_.back();
        e.crc = crc;
        e.size = size;
        e.compressed = offset_ - e.data_offset;
        if (e.size >= zip64_at_ || e.compressed >= zip64_at_) {
            widen_local_header(e);
            return;
        }
        unsigned char fields[12];
        le32(fields, e.crc);
        le32(fields + 4, static_cast<uint32_t>(e.compressed));
        le32(fields + 8, static_cast<uint32_t>(e.size));
        put_at(fields, sizeof fields, e.offset + 14);
    }

public:
    void add(std::string_view name, std::string_view data) {
        begin(name);
        write(data.data(), data.size());
        end();
    }

    // The central directory and its end records.
    void finish() {
        const uint64_t start = offset_;
        std::string dir;
        for (const Entry& e : entries_) {
            // The zip64 field holds, in this order, only the values too large for their own field.
            std::string extra;
            const auto wide = [&](uint64_t v) {
                if (v < zip64_at_) return static_cast<uint32_t>(v);
                unsigned char b[8];
                le64(b, v);
                extra.append(reinterpret_cast<const char*>(b), sizeof b);
                return 0xFFFFFFFFu;
            };
            const uint32_t size = wide(e.size), compressed = wide(e.compressed), offset = wide(e.offset);
            if (!extra.empty()) {
                unsigned char head[4];
                le16(head, 0x0001);
                le16(head + 2, static_cast<uint32_t>(extra.size()));
                extra.insert(0, reinterpret_cast<const char*>(head), sizeof head);
            }
            const uint32_t version = extra.empty() ? 20 : 45;
            unsigned char h[46] = {};
            le32(h, 0x02014b50);
            le16(h + 4, version);  // made by: MS-DOS attributes
            le16(h + 6, version);
            le16(h + 8, 1u << 11);  // names are UTF-8
            le16(h + 10, 8);        // deflate
            le16(h + 12, kDosTime);
            le16(h + 14, kDosDate);
            le32(h + 16, e.crc);
            le32(h + 20, compressed);
            le32(h + 24, size);
            le16(h + 28, static_cast<uint16_t>(e.name.size()));
            le16(h + 30, static_cast<uint16_t>(extra.size()));
            le32(h + 42, offset);
            dir.append(reinterpret_cast<const char*>(h), sizeof h);
            dir += e.name;
            dir += extra;
        }
        const uint64_t count = entries_.size(), end_at = start + dir.size();
        const bool zip64 = count >= 0xFFFF || dir.size() >= zip64_at_ || start >= zip64_at_;
        if (zip64) {
            unsigned char z[56] = {}, locator[20] = {};
            le32(z, 0x06064b50);
            le64(z + 4, sizeof z - 12);
            le16(z + 12, 45);
            le16(z + 14, 45);
            le64(z + 24, count);
            le64(z + 32, count);
            le64(z + 40, dir.size());
            le64(z + 48, start);
            le32(locator, 0x07064b50);
            le64(locator + 8, end_at);
            le32(locator + 16, 1);
            dir.append(reinterpret_cast<const char*>(z), sizeof z);
            dir.append(reinterpret_cast<const char*>(locator), sizeof locator);
        }
        unsigned char end[22] = {};
        le32(end, 0x06054b50);
        le16(end + 8, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
        le16(end + 10, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
        le32(end + 12, end_at - start >= zip64_at_ ? 0xFFFFFFFFu : static_cast<uint32_t>(end_at - start));
        le32(end + 16, start >= zip64_at_ ? 0xFFFFFFFFu : static_cast<uint32_t>(start));
        dir.append(reinterpret_cast<const char*>(end), sizeof end);
        put(dir.data(), dir.size());
    }

    // Bytes of XML taken in by the current part so far.
    uint64_t part_size() const noexcept { return part_ ? part_->size() : 0; }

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
    static void le64(unsigned char* p, uint64_t v) {
        le32(p, static_cast<uint32_t>(v));
        le32(p + 4, static_cast<uint32_t>(v >> 32));
    }

    void put_local_header(Entry& e) {
        unsigned char h[30];
        local_header(e, h, false);
        put(reinterpret_cast<const char*>(h), sizeof h);
        put(e.name.data(), e.name.size());
        e.data_offset = offset_;
    }

    // Sizes are patched in once known; `zip64`: they are in the zip64 field
    // that follows the name.
    static void local_header(const Entry& e, unsigned char (&h)[30], bool zip64) {
        std::memset(h, 0, sizeof h);
        le32(h, 0x04034b50);
        le16(h + 4, zip64 ? 45 : 20);
        le16(h + 6, 1u << 11);
        le16(h + 8, 8);
        le16(h + 10, kDosTime);
        le16(h + 12, kDosDate);
        le16(h + 26, static_cast<uint16_t>(e.name.size()));
        if (zip64) {
            le32(h + 14, e.crc);
            le32(h + 18, 0xFFFFFFFFu);
            le32(h + 22, 0xFFFFFFFFu);
            le16(h + 28, kZip64Field);
        }
    }

    // A part past the limit: its data moves along (from the end, a chunk at
    // a time) to make room for the zip64 field in its local header.
    void widen_local_header(Entry& e) {
        std::vector<char>& buf = out_;
        for (uint64_t end = offset_; end > e.data_offset;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - e.data_offset));
            get_at(buf.data(), n, end - n);
            put_at(buf.data(), n, end - n + kZip64Field);
            end -= n;
        }
        unsigned char h[30], field[kZip64Field];
        local_header(e, h, true);
        le16(field, 0x0001);
        le16(field + 2, 16);
        le64(field + 4, e.size);
        le64(field + 12, e.compressed);
        put_at(h, sizeof h, e.offset);
        put_at(field, sizeof field, e.offset + sizeof h + e.name.size());
        e.data_offset += kZip64Field;
        offset_ += kZip64Field;
        if (::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) file_.fail();  // the next part follows
    }

    void put_at(const void* data, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(fd_, static_cast<const char*>(data) + done, n - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) file_.fail(w == 0 ? EIO : 0);
            done += static_cast<size_t>(w);
        }
    }

    void get_at(void* data, size_t n, uint64_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::pread(fd_, static_cast<char*>(data) + done, n - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) file_.fail(r == 0 ? EIO : 0);
            done += static_cast<size_t>(r);
        }
    }

    void put(const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, data, n);
            if (w < 0) {
                if (errno == EINTR) {
                    if (PyErr_CheckSignals() < 0) throw Raised{};
                    continue;
                }
                file_.fail();
            }
            data += w;
            n -= static_cast<size_t>(w);
            offset_ += static_cast<uint64_t>(w);
        }
    }

    static constexpr size_t kZip64Field = 20;  // id, length, two 8-byte sizes

    const AtomicFile& file_;
    int fd_;
    uint64_t zip64_at_;
    std::optional<DeflatedText> part_;  // the part begun and not yet ended
    uint64_t offset_ = 0;
    std::vector<char> out_;
    std::vector<Entry> entries_;
};

}  // namespace xlsx_parts
