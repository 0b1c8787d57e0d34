// A finite float's repr(), as the interpreter writes it with its 'short'
// style: the shortest digits that read back to the same float, in
// exponent form when the decimal point would fall more than 16 places
// right of the first digit or 4 or more left of it, else positional with
// at least one decimal. to_chars finds the same shortest digits (nearest,
// ties to even) without the interpreter's arbitrary-precision arithmetic;
// the positional form places the point among those digits, as the
// interpreter does, rather than asking to_chars a second time.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>

// Writes repr(d) of a finite `d` into `out` (at least 32 chars); returns its length.
inline size_t float_repr(double d, char* out) {
    const auto sci = std::to_chars(out, out + 32, d, std::chars_format::scientific);
    const char* e = out;
    while (*e != 'e') ++e;
    int exponent = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), sci.ptr, exponent);
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= -4 || point > 16) return static_cast<size_t>(sci.ptr - out);
    // The digits, without the sign and the point of "-d.ddd": at most 17.
    const bool negative = out[0] == '-';
    char digits[24];
    int n = 0;
    for (const char* p = out + negative; p < e; ++p)
        if (*p != '.') digits[n++] = *p;
    char* w = out;
    if (negative) *w++ = '-';
    if (point <= 0) {  // 0.000ddd
        *w++ = '0';
        *w++ = '.';
        for (int i = point; i < 0; ++i) *w++ = '0';
        std::memcpy(w, digits, static_cast<size_t>(n));
        w += n;
    } else if (point < n) {  // dd.ddd
        std::memcpy(w, digits, static_cast<size_t>(point));
        w += point;
        *w++ = '.';
        std::memcpy(w, digits + point, static_cast<size_t>(n - point));
        w += n - point;
    } else {  // ddd00.0
        std::memcpy(w, digits, static_cast<size_t>(n));
        w += n;
        for (int i = n; i < point; ++i) *w++ = '0';
        *w++ = '.';
        *w++ = '0';
    }
    return static_cast<size_t>(w - out);
}
