// reply_digest_writer: the report buffer. The report is written once into a
// growing buffer of the widest storage kind seen so far; blank-line
// collapsing (the rule of _collapse_blank_lines, here only) then reads that
// buffer and writes the final str, at the narrowest kind its kept characters
// need. The fast route writes its sections into it, the method
// _collapse_blank_lines puts its text into one.
#pragma once

#include "reply_digest_writer_line_rules.hpp"

#include <tnx/text_builder.hpp>

#include <cstdlib>
#include <cstring>

namespace {

// The bound of the narrowest str kind for characters whose bits, or-ed
// together, are `bits`.
Py_UCS4 kind_bound(Py_UCS4 bits) noexcept {
    return bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
}

// A buffer given back by the last report buffer, so that the next report writes into
// memory already mapped in (the interpreter lock guards it).
struct SpareBuffer {
    unsigned char* data = nullptr;
    size_t bytes = 0;
};
SpareBuffer spare_buffer;
constexpr size_t kSpareLimit = size_t{16} << 20;

class ReportBuffer {
public:
    ReportBuffer() {
        if (spare_buffer.data) {
            data_ = spare_buffer.data;
            bytes_ = spare_buffer.bytes;
            spare_buffer = {};
        }
    }
    ReportBuffer(const ReportBuffer&) = delete;
    ReportBuffer& operator=(const ReportBuffer&) = delete;
    ~ReportBuffer() {
        if (!spare_buffer.data && bytes_ <= kSpareLimit) spare_buffer = {data_, bytes_};
        else std::free(data_);
    }

    Py_ssize_t size() const noexcept { return len_; }
    int kind() const noexcept { return kind_; }
    const void* data() const noexcept { return data_; }
    void truncate(Py_ssize_t n) noexcept { len_ = n; }

    // s[start:end]
    void put(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        const Py_ssize_t n = end - start;
        if (n <= 0) return;
        const size_t size = static_cast<size_t>(n) * static_cast<size_t>(kind_);
        if (static_cast<size_t>(len_) * static_cast<size_t>(kind_) + size <= bytes_) {
            // The common cases inline: the same kind, or ASCII into a wider buffer.
            const int from = PyUnicode_IS_READY(s) ? PyUnicode_KIND(s) : 0;
            if (from == kind_) {
                std::memcpy(data_ + len_ * kind_, static_cast<const unsigned char*>(PyUnicode_DATA(s)) + start * kind_,
                            size);
                len_ += n;
                return;
            }
            if (from == PyUnicode_1BYTE_KIND && kind_ == PyUnicode_2BYTE_KIND) {
                const auto* src = static_cast<const Py_UCS1*>(PyUnicode_DATA(s)) + start;
                Py_UCS2* out = reinterpret_cast<Py_UCS2*>(data_) + len_;
                for (Py_ssize_t i = 0; i < n; ++i) out[i] = src[i];
                len_ += n;
                return;
            }
        }
        put_any(s, start, end);
    }
    void put(PyObject* s) { put(s, 0, PyUnicode_GET_LENGTH(s)); }
    void put(const Name& name) { put(name.get()); }
    void put_newline() {
        if (static_cast<size_t>(len_ + 1) * static_cast<size_t>(kind_) > bytes_) grow(len_ + 1);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: data_[len_] = '\n'; break;
            case PyUnicode_2BYTE_KIND: reinterpret_cast<Py_UCS2*>(data_)[len_] = '\n'; break;
            default: reinterpret_cast<Py_UCS4*>(data_)[len_] = '\n'; break;
        }
        ++len_;
    }

    // The buffer's [start, end) as a str of the narrowest kind.
    Ref text(Py_ssize_t start, Py_ssize_t end) const {
        return check(PyUnicode_FromKindAndData(kind_, data_ + start * kind_, end - start));
    }

    // _collapse_blank_lines on the buffer's text, as a str.
    Ref collapse();

private:
    void put_any(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (PyUnicode_READY(s) < 0) throw Raised{};
        const int from = PyUnicode_KIND(s);
        if (from > kind_) widen(from);
        const Py_ssize_t n = end - start;
        if (static_cast<size_t>(len_ + n) * static_cast<size_t>(kind_) > bytes_) grow(len_ + n);
        const void* src = PyUnicode_DATA(s);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: copy_chars(data_ + len_, from, src, start, n); break;
            case PyUnicode_2BYTE_KIND: copy_chars(reinterpret_cast<Py_UCS2*>(data_) + len_, from, src, start, n); break;
            default: copy_chars(reinterpret_cast<Py_UCS4*>(data_) + len_, from, src, start, n); break;
        }
        len_ += n;
    }
    void grow(Py_ssize_t need) {
        const size_t bytes = std::max<size_t>({static_cast<size_t>(need) * static_cast<size_t>(kind_),
                                               bytes_ * 2, size_t{1} << 16});
        void* p = std::realloc(data_, bytes);
        if (!p) {
            PyErr_NoMemory();
            throw Raised{};
        }
        data_ = static_cast<unsigned char*>(p);
        bytes_ = bytes;
    }
    void widen(int kind) {
        const size_t bytes = std::max<size_t>({static_cast<size_t>(len_) * static_cast<size_t>(kind) * 2,
                                               bytes_, size_t{1} << 16});
        auto* p = static_cast<unsigned char*>(std::malloc(bytes));
        if (!p) {
            PyErr_NoMemory();
            throw Raised{};
        }
        if (kind == PyUnicode_2BYTE_KIND) copy_chars(reinterpret_cast<Py_UCS2*>(p), kind_, data_, 0, len_);
        else copy_chars(reinterpret_cast<Py_UCS4*>(p), kind_, data_, 0, len_);
        std::free(data_);
        data_ = p;
        bytes_ = bytes;
        kind_ = kind;
    }

    unsigned char* data_ = nullptr;
    size_t bytes_ = 0;
    Py_ssize_t len_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
};

// Sixteen bytes of characters tested at once (GCC and Clang vector types).
typedef Py_UCS1 Bytes16 __attribute__((vector_size(16)));
typedef Py_UCS2 Pairs16 __attribute__((vector_size(16)));

// From p[j], the end of the run of characters c with ' ' <= c < low or
// high < c (all neither white space nor line breaks, but ' '), with the
// or-ed bits of the run added to `bits`. Sixteen bytes at a time while the
// run lasts: unsigned lane tests done as signed ones with the sign bit
// flipped (SSE2 compares signed lanes only).
template <class T>
Py_ssize_t plain_run(const T* p, Py_ssize_t j, Py_ssize_t n, Py_UCS4 low, Py_UCS4 high, Py_UCS4& bits) noexcept {
    Py_UCS4 run_bits = 0;
#ifdef __SSE2__
    if constexpr (sizeof(T) < 4) {
        namespace simd = scan::detail;
        constexpr Py_UCS4 kTop = sizeof(T) == 1 ? 0xFF : 0xFFFF;
        constexpr Py_UCS4 kSign = sizeof(T) == 1 ? 0x80 : 0x8000;
        constexpr Py_ssize_t kLanes = 16 / sizeof(T);
        if (low <= kTop && j + kLanes <= n) {
            const __m128i flip = simd::splat<T>(kSign);
            const __m128i space = simd::splat<T>(' ');
            const __m128i span = simd::splat<T>((low - ' ') ^ kSign);
            const __m128i above = simd::splat<T>(std::min(high, kTop) ^ kSign);
            const bool test_above = high < kTop;
            __m128i acc = _mm_setzero_si128();
            for (; j + kLanes <= n; j += kLanes) {
                const __m128i c = simd::load(p + j);
                const __m128i offset = sizeof(T) == 1 ? _mm_sub_epi8(c, space) : _mm_sub_epi16(c, space);
                __m128i ok = simd::greater<T>(span, _mm_xor_si128(offset, flip));  // c - ' ' < low - ' '
                if (test_above) ok = _mm_or_si128(ok, simd::greater<T>(_mm_xor_si128(c, flip), above));  // c > high
                if (_mm_movemask_epi8(ok) != 0xFFFF) break;
                acc = _mm_or_si128(acc, c);
            }
            alignas(16) T lane[kLanes];
            _mm_store_si128(reinterpret_cast<__m128i*>(lane), acc);
            for (Py_ssize_t k = 0; k < kLanes; ++k) run_bits |= lane[k];
        }
    }
#endif
    while (j < n) {
        const Py_UCS4 c = p[j];
        if (!(c - ' ' < low - ' ' || (c > high && c < 0x10000))) break;
        run_bits |= c;
        ++j;
    }
    bits |= run_bits;
    return j;
}

// "\n". The result is never longer than the text, so it is written over
// it. Returns its length; `bits` gets the or-ed bits of its characters.
template <class T>
Py_ssize_t collapse_in_place(T* p, Py_ssize_t n, Py_UCS4& bits) noexcept {
    const CharClasses& cc = kCharClasses;
    const Py_UCS4 low = cc.low, high = cc.high;
    Py_UCS4 all = 0;
    Py_ssize_t w = 0;
    bool any = false, blank = false;
    Py_ssize_t i = 0;
    while (i < n) {
        // The line ends at j; its text without trailing white space at
        // `end`, and the or-ed bits of that text in `line_bits` (white space
        // counts once something other follows it).
        Py_ssize_t j = i, end = i;
        Py_UCS4 line_bits = 0, space_bits = 0;
        for (; j < n; ++j) {
            // A run of ' ' and characters that are neither white space nor
            // line breaks; ' ' adds nothing to the bits that matter (< 0x80).
            const Py_ssize_t run = j;
            Py_UCS4 run_bits = 0;
            j = plain_run(p, j, n, low, high, run_bits);
            if (j > run) {
                Py_ssize_t last = j;
                while (last > run && p[last - 1] == ' ') --last;
                if (last > run) {
                    line_bits |= space_bits | run_bits;
                    space_bits = 0;
                    end = last;
                }
            }
            if (j == n) break;
            const Py_UCS4 c = p[j];
            const unsigned f = cc(c);
            if (f & CharClasses::line_break) break;
            if (f & CharClasses::space) {
                space_bits |= c;
            } else {
                line_bits |= space_bits | c;
                space_bits = 0;
                end = j + 1;
            }
        }
        if (end > i) {
            if (any) p[w++] = '\n';
            if (blank) p[w++] = '\n';
            all |= line_bits;
            if (w != i) std::memmove(p + w, p + i, static_cast<size_t>(end - i) * sizeof(T));
            w += end - i;
            any = true;
            blank = false;
        } else {
            blank = true;
        }
        if (j >= n) break;
        i = (p[j] == '\r' && j + 1 < n && p[j + 1] == '\n') ? j + 2 : j + 1;
    }
    bits = all;
    return w;
}

Ref ReportBuffer::collapse() {
    Py_UCS4 bits = 0;
    Py_ssize_t n = 0;
    switch (kind_) {
        case PyUnicode_1BYTE_KIND: n = collapse_in_place(data_, len_, bits); break;
        case PyUnicode_2BYTE_KIND: n = collapse_in_place(reinterpret_cast<Py_UCS2*>(data_), len_, bits); break;
        default: n = collapse_in_place(reinterpret_cast<Py_UCS4*>(data_), len_, bits); break;
    }
    len_ = n;
    Ref out = check(PyUnicode_New(n, kind_bound(bits)));
    void* to = PyUnicode_DATA(out.get());
    switch (PyUnicode_KIND(out.get())) {
        case PyUnicode_1BYTE_KIND: copy_chars(static_cast<Py_UCS1*>(to), kind_, data_, 0, n); break;
        case PyUnicode_2BYTE_KIND: copy_chars(static_cast<Py_UCS2*>(to), kind_, data_, 0, n); break;
        default: copy_chars(static_cast<Py_UCS4*>(to), kind_, data_, 0, n); break;
    }
    return out;
}

}  // namespace
