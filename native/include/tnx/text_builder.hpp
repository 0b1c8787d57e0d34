// Building one str from pieces of other strs and ASCII literals, written
// once into a result of the narrowest kind that holds every piece.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace tnx {

// n characters of a str storage of kind `from`, starting at `start`,
// written to `out` (a buffer of the same or a wider kind).
template <class To>
void copy_chars(To* out, int from, const void* data, Py_ssize_t start, Py_ssize_t n) noexcept {
    switch (from) {
        case PyUnicode_1BYTE_KIND: {
            const auto* p = static_cast<const Py_UCS1*>(data) + start;
            if constexpr (sizeof(To) == 1) std::memcpy(out, p, static_cast<size_t>(n));
            else std::copy(p, p + n, out);
            break;
        }
        case PyUnicode_2BYTE_KIND: {
            const auto* p = static_cast<const Py_UCS2*>(data) + start;
            if constexpr (sizeof(To) == 2) std::memcpy(out, p, static_cast<size_t>(n) * 2);
            else std::transform(p, p + n, out, [](Py_UCS2 c) { return static_cast<To>(c); });
            break;
        }
        default: {
            const auto* p = static_cast<const Py_UCS4*>(data) + start;
            if constexpr (sizeof(To) == 4) std::memcpy(out, p, static_cast<size_t>(n) * 4);
            else std::transform(p, p + n, out, [](Py_UCS4 c) { return static_cast<To>(c); });
            break;
        }
    }
}

// The pieces are borrowed: every str added must outlive build().
class TextBuilder {
public:
    TextBuilder& add(PyObject* s);                                   // a whole str (subclasses too)
    TextBuilder& add(PyObject* s, Py_ssize_t start, Py_ssize_t end);  // s[start:end]
    TextBuilder& add(std::string_view ascii);                        // ASCII only (literals)
    TextBuilder& repeat(char ascii, Py_ssize_t count);               // ascii * count
    void reserve(size_t pieces) { pieces_.reserve(pieces); }
    Py_ssize_t size() const noexcept { return length_; }
    void clear() noexcept;
    Ref build() const;

private:
    struct Piece {
        PyObject* s;         // nullptr: ASCII text
        const char* ascii;   // with s == nullptr; nullptr with `fill` for repeats
        Py_ssize_t start, end;
        char fill;
    };
    void grow(Py_ssize_t n);
    std::vector<Piece> pieces_;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 0;    // bound of the pieces whose kind is settled
    Py_UCS4 unsettled_ = 0;  // kind bound of wide strs of which only parts are used
};

// The bound of the narrowest str kind that holds s[start:end] (127, 255,
// 65535 or 0x10FFFF), 0 for an empty range.
Py_UCS4 max_char_bound(PyObject* s, Py_ssize_t start, Py_ssize_t end) noexcept;

}  // namespace tnx
