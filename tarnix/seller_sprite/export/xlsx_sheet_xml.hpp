// Sheet XML written cell by cell, as openpyxl serialises its cells:
// inline strings, numbers as "%.16g", booleans as 1/0, error codes as "e",
// and the same attribute order. The cells are deflated as they come
// (DeflatedText); the XML around them is written once the sheet is complete
// (its dimension and column widths are known only then), and the part is
// put together at the save.
#pragma once
#include "xlsx_deflated_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace xlsx_parts {
using namespace std::string_view_literals;  // appended with their length known: no strlen per cell

// Characters XLSX cannot hold and which the export drops from text: the C0
// controls other than tab, line feed and carriage return.
constexpr bool is_dropped(Py_UCS4 c) noexcept { return c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D; }

// Characters that lxml refuses to serialise (openpyxl raises for them).
constexpr bool is_refused(Py_UCS4 c) noexcept { return (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF; }

// The cell styles that the export's own cells take.
enum class Style { header_fill, header_bold, int_format, real_format, count };

class SheetXml {
public:
    static constexpr size_t kFlushAt = 1 << 18;
    // openpyxl keeps the first 32,767 characters of a text.
    static constexpr Py_ssize_t kMaxText = 32767;

    SheetXml() { buf_.reserve(kFlushAt + 4096); }

    // The cells from here on go to `out` (a sheet's body).
    void start(DeflatedText* out) {
        flush();
        out_ = out;
    }

    void raw(std::string_view s) {
        buf_.append(s);
        maybe_flush();
    }

    void begin_row(Py_ssize_t r) {
        row_.clear();
        append_int(row_, r);
        buf_ += "<row r=\""sv;
        buf_ += row_;
        buf_ += "\">"sv;
    }
    void end_row() {
        buf_ += "</row>"sv;
        maybe_flush();
    }

    // Text that the writer serialises itself: none of the characters that
    // only openpyxl can refuse, up to openpyxl's cut.
    static bool writes(PyObject* s) {
        return PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND || !Span(tnx::StrView(s)).refused;  // Latin-1 has none
    }

    // A cell holding text; `column` is its letters. False, with nothing
    // written, for text that only openpyxl can refuse in its own words.
    bool text(std::string_view column, PyObject* s, int style) {
        tnx::StrView v(s);
        const Span span(v);
        if (span.refused) return false;
        const Py_ssize_t kept = span.kept, first = span.first, last = span.last, end = span.end;
        if (kept == 0) {
            open_cell(column, style, "inlineStr");
            buf_ += "/>"sv;
            return true;
        }
        const bool error_code = kept <= 7 && v[first] == '#' && is_error_code(v, end);  // each code starts so
        if (error_code) {
            open_cell(column, style, "e");
            buf_ += "><v>"sv;
            escape(v, end);
            buf_ += "</v></c>"sv;
            return true;
        }
        open_cell(column, style, "inlineStr");
        if (tnx::is_space(v[first]) || tnx::is_space(v[last])) buf_ += "><is><t xml:space=\"preserve\">"sv;
        else buf_ += "><is><t>"sv;
        escape(v, end);
        buf_ += "</t></is></c>"sv;
        return true;
    }

    void number(std::string_view column, double d, int style) {
        open_cell(column, style, "n");
        buf_ += "><v>"sv;
        if (std::isfinite(d)) append_g16(buf_, d);  // openpyxl writes nan and infinities as no text
        buf_ += "</v></c>"sv;
    }

    void integer(std::string_view column, long long i, int style) {
        open_cell(column, style, "n");
        buf_ += "><v>"sv;
        append_int(buf_, i);
        buf_ += "</v></c>"sv;
    }

    void boolean(std::string_view column, bool b) {
        open_cell(column, 0, "b");
        buf_ += b ? "><v>1</v></c>"sv : "><v>0</v></c>"sv;
    }

    void flush() {
        if (!buf_.empty()) out_->take(buf_);  // handed over whole: no copy
    }

    // "%.16g", the text openpyxl writes for every number.
    static void append_g16(std::string& out, double d) {
        char tmp[32];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::general, 16);
        out.append(tmp, r.ptr);
    }

    template <class I>
    static void append_int(std::string& out, I i) {
        char tmp[24];
        const auto r = std::to_chars(tmp, tmp + sizeof tmp, i);
        out.append(tmp, r.ptr);
    }

private:
    // The kept characters of a text, up to openpyxl's cut, and where they
    // start and end.
    struct Span {
        Py_ssize_t kept = 0, first = -1, last = -1, end;
        bool refused = false;

        explicit Span(const tnx::StrView& v) : end(v.size()) {
            switch (v.kind()) {
                case PyUnicode_1BYTE_KIND:
                    if (end > 0 && end <= kMaxText && !has_control(static_cast<const Py_UCS1*>(v.data()), end)) {
                        kept = end, first = 0, last = end - 1;  // every character kept
                        break;
                    }
                    scan(static_cast<const Py_UCS1*>(v.data()));
                    break;
                case PyUnicode_2BYTE_KIND: scan(static_cast<const Py_UCS2*>(v.data())); break;
                default: scan(static_cast<const Py_UCS4*>(v.data())); break;
            }
        }

    private:
        // Some character below U+0020: eight at a time, by the borrow that
        // subtracting 0x20 from each byte leaves in its top bit.
        static bool has_control(const Py_UCS1* p, Py_ssize_t n) {
            constexpr uint64_t kOnes = 0x0101010101010101ULL, kTops = 0x8080808080808080ULL;
            Py_ssize_t i = 0;
            for (; i + 8 <= n; i += 8) {
                uint64_t x;
                std::memcpy(&x, p + i, 8);
                if ((x - 0x20 * kOnes) & ~x & kTops) return true;
            }
            for (; i < n; ++i)
                if (p[i] < 0x20) return true;
            return false;
        }

        // One loop per character width: the text is walked unit by unit
        // rather than through PyUnicode_READ's switch on every character.
        template <class C>
        void scan(const C* p) {
            for (Py_ssize_t i = 0; i < end; ++i) {
                const Py_UCS4 c = p[i];
                if (is_dropped(c)) continue;
                if (kept == kMaxText) {
                    end = i;
                    break;
                }
                if (is_refused(c)) {
                    refused = true;
                    return;
                }
                if (first < 0) first = i;
                last = i;
                ++kept;
            }
        }
    };

    void maybe_flush() {
        if (buf_.size() >= kFlushAt) flush();
    }

    void open_cell(std::string_view column, int style, std::string_view type) {
        buf_ += "<c r=\""sv;
        buf_ += column;
        buf_ += row_;
        if (style) {
            buf_ += "\" s=\""sv;
            append_int(buf_, style);
        }
        buf_ += "\" t=\""sv;
        buf_ += type;
        buf_ += '"';
    }

    // The kept text equals one of the error codes that openpyxl types "e".
    static bool is_error_code(const tnx::StrView& v, Py_ssize_t end) {
        char t[8];
        int k = 0;
        for (Py_ssize_t i = 0; i < end; ++i) {
            const Py_UCS4 c = v[i];
            if (is_dropped(c)) continue;
            if (c > 0x7F || k == 7) return false;
            t[k++] = static_cast<char>(c);
        }
        const std::string_view s(t, static_cast<size_t>(k));
        for (std::string_view code : {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"})
            if (s == code) return true;
        return false;
    }

    // UTF-8 with &, <, > and carriage return escaped as lxml escapes them.
    void escape(const tnx::StrView& v, Py_ssize_t end) {
        switch (v.kind()) {
            case PyUnicode_1BYTE_KIND: escape(static_cast<const Py_UCS1*>(v.data()), end); break;
            case PyUnicode_2BYTE_KIND: escape(static_cast<const Py_UCS2*>(v.data()), end); break;
            default: escape(static_cast<const Py_UCS4*>(v.data()), end); break;
        }
    }

    // Encoded into a block on the stack and appended a block at a time: one
    // string append per block rather than per character.
    template <class C>
    void escape(const C* p, Py_ssize_t end) {
        constexpr size_t kBlock = 512, kLongest = 5;  // "&amp;", "&#13;"
        char block[kBlock];
        size_t n = 0;
        for (Py_ssize_t i = 0; i < end; ++i) {
            if (n > kBlock - kLongest) {
                buf_.append(block, n);
                n = 0;
            }
            const Py_UCS4 c = p[i];
            if (c < 0x80) {
                if (c >= 0x20 && c != '&' && c != '<' && c != '>') {
                    block[n++] = static_cast<char>(c);
                    continue;
                }
                std::string_view e;
                switch (c) {
                    case '&': e = "&amp;"; break;
                    case '<': e = "&lt;"; break;
                    case '>': e = "&gt;"; break;
                    case '\r': e = "&#13;"; break;
                    default:
                        if (!is_dropped(c)) block[n++] = static_cast<char>(c);
                        continue;
                }
                std::memcpy(block + n, e.data(), e.size());
                n += e.size();
            } else if (c < 0x800) {
                block[n++] = static_cast<char>(0xC0 | (c >> 6));
                block[n++] = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                block[n++] = static_cast<char>(0xE0 | (c >> 12));
                block[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                block[n++] = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                block[n++] = static_cast<char>(0xF0 | (c >> 18));
                block[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                block[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                block[n++] = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        buf_.append(block, n);
    }

    DeflatedText* out_ = nullptr;
    std::string buf_;
    std::string row_;
};

}  // namespace xlsx_parts
