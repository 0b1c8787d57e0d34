/*
 * Joins whole strings, parts of strings, ASCII text and repeated characters into one str with a
 * single allocation in the usual case. The add and repeat calls only record pieces, while keeping
 * the total length and the widest character seen; build() then allocates and copies. Pieces hold
 * plain pointers without references, so the strings and ASCII data must stay alive until build()
 * has run.
 */
#include "tnx/text_builder.hpp"

#include <algorithm>
#include <cstring>

namespace tnx {
namespace {

// Gives the upper limit of the narrowest storage that fits, not the largest character. For 0xE9,
// 0x416, 0xE9 the bound goes 127, 255, 0xFFFF and stays there; a character from 0x10000 up ends
// the scan, as nothing is wider.
template <class T>
Py_UCS4 scan_bound(const T* p, Py_ssize_t n) noexcept {
    Py_UCS4 bound = 127;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = p[i];
        if (c < 128) continue;
        if (c >= 0x10000) return 0x10FFFF;
        if (c >= 256) bound = 0xFFFF;
        else if (bound < 255) bound = 255;
    }
    return bound;
}

}  // namespace

Py_UCS4 max_char_bound(PyObject* s, Py_ssize_t start, Py_ssize_t end) noexcept {
    // Zero for an empty range, so that it never widens a maximum taken over several ranges.
    if (start >= end) return 0;
    if (PyUnicode_IS_ASCII(s)) return 127;
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = end - start;
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return scan_bound(static_cast<const Py_UCS1*>(data) + start, n);
        case PyUnicode_2BYTE_KIND: return scan_bound(static_cast<const Py_UCS2*>(data) + start, n);
        default: return scan_bound(static_cast<const Py_UCS4*>(data) + start, n);
    }
}

// The result grows by n characters; a length past what a str can hold fails
// as the interpreter's own concatenation does, before any arithmetic overflows.
void TextBuilder::grow(Py_ssize_t n) {
    if (n > PY_SSIZE_T_MAX - length_) raise(PyExc_OverflowError, "strings are too large to concat");
    length_ += n;
}

TextBuilder& TextBuilder::add(PyObject* s) {
    if (PyUnicode_READY(s) < 0) throw Raised{};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return *this;
    grow(n);
    pieces_.push_back({s, nullptr, 0, n, 0});
    maxchar_ = std::max(maxchar_, PyUnicode_IS_ASCII(s) ? Py_UCS4{127} : PyUnicode_MAX_CHAR_VALUE(s));
    return *this;
}

// The range is not clamped: start and end must lie within s. An empty or reversed range adds
// nothing.
TextBuilder& TextBuilder::add(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    if (PyUnicode_READY(s) < 0) throw Raised{};
    if (start == 0 && end == PyUnicode_GET_LENGTH(s)) return add(s);
    if (start >= end) return *this;
    grow(end - start);
    pieces_.push_back({s, nullptr, start, end, 0});
    // A part of a wide str may be narrower: its bound is settled in build().
    if (PyUnicode_IS_ASCII(s)) maxchar_ = std::max(maxchar_, Py_UCS4{127});
    else unsettled_ = std::max(unsettled_, PyUnicode_MAX_CHAR_VALUE(s));
    return *this;
}

// Bytes must be below 128, because the piece is recorded with a bound of 127.
TextBuilder& TextBuilder::add(std::string_view ascii) {
    if (ascii.empty()) return *this;
    const auto n = static_cast<Py_ssize_t>(ascii.size());
    grow(n);
    pieces_.push_back({nullptr, ascii.data(), 0, n, 0});
    maxchar_ = std::max(maxchar_, Py_UCS4{127});
    return *this;
}

TextBuilder& TextBuilder::repeat(char ascii, Py_ssize_t count) {
    if (count <= 0) return *this;
    grow(count);
    pieces_.push_back({nullptr, nullptr, 0, count, ascii});
    maxchar_ = std::max(maxchar_, Py_UCS4{127});
    return *this;
}

void TextBuilder::clear() noexcept {
    pieces_.clear();
    length_ = 0;
    maxchar_ = 0;
    unsettled_ = 0;
}

Ref TextBuilder::build() const {
    // Take "ab" cut from "abЖ": maxchar_ is 0 and unsettled_ is 0xFFFF, so the draft uses two
    // bytes per character and the final copy comes out as ASCII. When maxchar_ is already as wide,
    // a whole piece needs that width anyway and no second pass is made.
    if (unsettled_ > maxchar_) {
        // Write at the widest kind that may be needed, then let the
        // interpreter settle the narrowest one in a single pass.
        TextBuilder wide(*this);
        wide.maxchar_ = unsettled_;
        // Makes the inner build() skip this branch, so the recursion is one level deep.
        wide.unsettled_ = 0;
        Ref draft = wide.build();
        return check(PyUnicode_FromKindAndData(PyUnicode_KIND(draft.get()), PyUnicode_DATA(draft.get()),
                                               PyUnicode_GET_LENGTH(draft.get())));
    }
    Ref out = check(PyUnicode_New(length_, maxchar_));
    const int kind = PyUnicode_KIND(out.get());
    void* data = PyUnicode_DATA(out.get());
    Py_ssize_t at = 0;
    for (const Piece& p : pieces_) {
        const Py_ssize_t n = p.end - p.start;
        // Without a str the piece is either ASCII text or, when p.ascii is null too, one fill
        // character repeated n times.
        if (!p.s) {
            for (Py_ssize_t i = 0; i < n; ++i)
                PyUnicode_WRITE(kind, data, at + i, static_cast<unsigned char>(p.ascii ? p.ascii[i] : p.fill));
        } else {
            const int from = PyUnicode_KIND(p.s);
            const void* src = PyUnicode_DATA(p.s);
            // The output kind is at least as wide as each source, so characters are widened or
            // copied as they are, never cut.
            switch (kind) {
                case PyUnicode_1BYTE_KIND: copy_chars(static_cast<Py_UCS1*>(data) + at, from, src, p.start, n); break;
                case PyUnicode_2BYTE_KIND: copy_chars(static_cast<Py_UCS2*>(data) + at, from, src, p.start, n); break;
                default: copy_chars(static_cast<Py_UCS4*>(data) + at, from, src, p.start, n); break;
            }
        }
        at += n;
    }
    return out;
}

}  // namespace tnx
