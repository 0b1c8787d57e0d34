// A finite float's repr(), as the interpreter writes it with its 'short'
// style: the shortest digits that read back to the same float, in
// exponent form when the decimal point would fall more than 16 places
// right of the first digit or 4 or more left of it, else positional with
// at least one decimal. to_chars finds the same shortest digits (nearest,
// ties to even) without the interpreter's arbitrary-precision arithmetic.
#pragma once

#include <charconv>
#include <cmath>
#include <string_view>

// Writes repr(d) of a finite `d` into `out` (at least 32 chars); returns its length.
inline size_t float_repr(double d, char* out) {
    const auto sci = std::to_chars(out, out + 32, d, std::chars_format::scientific);
    const char* e = out;
    while (*e != 'e') ++e;
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci.ptr, exponent);
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) return static_cast<size_t>(sci.ptr - out);
    const auto fixed = std::to_chars(out, out + 32, d, std::chars_format::fixed);
    size_t n = static_cast<size_t>(fixed.ptr - out);
    if (std::string_view(out, n).find('.') == std::string_view::npos) {
        out[n++] = '.';
        out[n++] = '0';
    }
    return n;
}
