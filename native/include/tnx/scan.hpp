// Scanning a str's own storage, one template per storage kind (1, 2 or 4
// bytes a code unit): the first of a few code units, and runs of code units
// within a range. Sixteen bytes at a time with SSE2, a plain loop for the
// tail and elsewhere; every function gives the same answer either way.
//
//   tnx::scan::visit(s, [&](const auto* data, size_t n) { ... });
//   constexpr tnx::scan::AnyOf lt_amp{'<', '&'};
//   size_t at = lt_amp.find(data, from, n);          // n when none
//   size_t end = tnx::scan::run_in(data, from, n, 0x21, 0x7e);
//   constexpr tnx::scan::Ranges spaces{{0, 0x20}, {0x2000, 0x200a}};
//   size_t plain = tnx::scan::run_outside<spaces>(data, from, n);  // units in no range
//   tnx::scan::widen(data + from, count, out);         // into char32_t units
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace tnx::scan {

// f(data, length) over the storage of the (ready) str s, with data typed
// const Py_UCS1*, const Py_UCS2* or const Py_UCS4* by its kind.
template <class F>
decltype(auto) visit(PyObject* s, F&& f) {
    const void* data = PyUnicode_DATA(s);
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return f(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return f(static_cast<const Py_UCS2*>(data), n);
        default: return f(static_cast<const Py_UCS4*>(data), n);
    }
}

namespace detail {
#ifdef __SSE2__
template <class C>
inline __m128i splat(uint32_t u) noexcept {
    if constexpr (sizeof(C) == 1) return _mm_set1_epi8(static_cast<char>(u));
    else if constexpr (sizeof(C) == 2) return _mm_set1_epi16(static_cast<short>(u));
    else return _mm_set1_epi32(static_cast<int>(u));
}
template <class C>
inline __m128i equal(__m128i a, __m128i b) noexcept {
    if constexpr (sizeof(C) == 1) return _mm_cmpeq_epi8(a, b);
    else if constexpr (sizeof(C) == 2) return _mm_cmpeq_epi16(a, b);
    else return _mm_cmpeq_epi32(a, b);
}
// Signed lanes: every code unit of its kind reads as non-negative except
// 1-byte units >= 0x80 and 2-byte units >= 0x8000, which read as negative;
// `greater` is therefore only used with bounds below those.
template <class C>
inline __m128i greater(__m128i a, __m128i b) noexcept {
    if constexpr (sizeof(C) == 1) return _mm_cmpgt_epi8(a, b);
    else if constexpr (sizeof(C) == 2) return _mm_cmpgt_epi16(a, b);
    else return _mm_cmpgt_epi32(a, b);
}
inline __m128i load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
// Index, in code units, of the lowest set lane of a byte mask.
template <class C>
inline size_t lane(unsigned mask) noexcept {
    return static_cast<size_t>(__builtin_ctz(mask)) / sizeof(C);
}
#endif
}  // namespace detail

// A set of up to four code units to look for. Units that a storage kind
// cannot hold (a 0x203A in 1-byte text) simply never match there.
class AnyOf {
public:
    constexpr AnyOf(std::initializer_list<uint32_t> units) noexcept {
        for (uint32_t u : units)
            if (count_ < 4) units_[count_++] = u;
    }

    // The first index in [from, n) holding one of the units, or n.
    template <class C>
    size_t find(const C* s, size_t from, size_t n) const noexcept {
        size_t i = from;
        if constexpr (sizeof(C) == 1) {
            if (count_ == 1) {  // the C library's search is wider still
                if (i >= n || units_[0] > 0xff) return n;
                const void* p = std::memchr(s + i, static_cast<int>(units_[0]), n - i);
                return p ? static_cast<size_t>(static_cast<const C*>(p) - s) : n;
            }
        }
#ifdef __SSE2__
        constexpr size_t kLanes = 16 / sizeof(C);
        if (i + kLanes <= n) {
            __m128i want[4];
            int k = 0;
            for (int m = 0; m < count_; ++m)
                if (fits<C>(units_[m])) want[k++] = detail::splat<C>(units_[m]);
            if (k == 0) return n;
            for (; i + kLanes <= n; i += kLanes) {
                const __m128i chunk = detail::load(s + i);
                __m128i hit = detail::equal<C>(chunk, want[0]);
                for (int m = 1; m < k; ++m) hit = _mm_or_si128(hit, detail::equal<C>(chunk, want[m]));
                const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
                if (mask) return i + detail::lane<C>(mask);
            }
        }
#endif
        for (; i < n; ++i)
            if (holds(s[i])) return i;
        return n;
    }

    bool holds(uint32_t c) const noexcept {
        for (int m = 0; m < count_; ++m)
            if (units_[m] == c) return true;
        return false;
    }

private:
    template <class C>
    static bool fits(uint32_t u) noexcept {
        if constexpr (sizeof(C) == 4) return true;
        else return u < (uint32_t{1} << (8 * sizeof(C)));
    }

    uint32_t units_[4] = {};
    int count_ = 0;
};

// The first index in [from, n) holding `unit`, or n.
template <class C>
size_t find(const C* s, size_t from, size_t n, uint32_t unit) noexcept {
    return AnyOf{unit}.find(s, from, n);
}

// The end of the run of code units within [lo, hi] that starts at `from`
// (from itself when s[from] is outside). The bounds are ASCII (hi < 0x7f).
template <class C>
size_t run_in(const C* s, size_t from, size_t n, uint32_t lo, uint32_t hi) noexcept {
    size_t i = from;
#ifdef __SSE2__
    constexpr size_t kLanes = 16 / sizeof(C);
    if (i + kLanes <= n && lo > 0 && hi < 0x7f) {
        const __m128i below = detail::splat<C>(lo - 1), above = detail::splat<C>(hi + 1);
        for (; i + kLanes <= n; i += kLanes) {
            const __m128i chunk = detail::load(s + i);
            // in range: chunk > lo - 1 and hi + 1 > chunk (units read as
            // negative fail the first test)
            const __m128i inside = _mm_and_si128(detail::greater<C>(chunk, below), detail::greater<C>(above, chunk));
            const unsigned outside = static_cast<unsigned>(_mm_movemask_epi8(inside)) ^ 0xFFFFu;
            if (outside) return i + detail::lane<C>(outside);
        }
    }
#endif
    while (i < n && s[i] >= lo && s[i] <= hi) ++i;
    return i;
}

// Up to six ranges of code units, each inclusive, any values; searched with
// run_outside<ranges>, the ranges known when it is compiled.
struct Ranges {
    struct Range {
        uint32_t lo, hi;
    };
    constexpr Ranges(std::initializer_list<Range> list) noexcept {
        for (const Range& r : list)
            if (count < 6) ranges[count++] = r;
    }

    constexpr bool holds(uint32_t c) const noexcept {
        for (int m = 0; m < count; ++m)
            if (c >= ranges[m].lo && c <= ranges[m].hi) return true;
        return false;
    }

    Range ranges[6] = {};
    int count = 0;
};

namespace detail {
template <class C>
inline constexpr uint32_t kMaxUnit = sizeof(C) == 4 ? 0xffffffffu : (uint32_t{1} << (8 * sizeof(C))) - 1;
}

// The end of the run of code units in none of the ranges R that starts at
// `from` (from itself when s[from] is in one).
template <const Ranges& R, class C>
size_t run_outside(const C* s, size_t from, size_t n) noexcept {
    size_t i = from;
#ifdef __SSE2__
    constexpr size_t kLanes = 16 / sizeof(C);
    if (i + kLanes <= n) {
        const __m128i zero = _mm_setzero_si128(), sign = detail::splat<C>(0x80000000u);
        for (; i + kLanes <= n; i += kLanes) {
            const __m128i chunk = detail::load(s + i);
            __m128i hit = zero;
#pragma GCC unroll 6
            for (int m = 0; m < R.count; ++m) {
                const uint32_t lo = R.ranges[m].lo;
                if (lo > detail::kMaxUnit<C>) continue;
                const uint32_t hi = R.ranges[m].hi < detail::kMaxUnit<C> ? R.ranges[m].hi : detail::kMaxUnit<C>;
                if constexpr (sizeof(C) == 1) {
                    // in [lo, hi]: (unit - lo) less (hi - lo), saturated, is zero
                    const __m128i off = _mm_sub_epi8(chunk, detail::splat<C>(lo));
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(off, detail::splat<C>(hi - lo)), zero));
                } else if constexpr (sizeof(C) == 2) {
                    const __m128i off = _mm_sub_epi16(chunk, detail::splat<C>(lo));
                    hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_subs_epu16(off, detail::splat<C>(hi - lo)), zero));
                } else {
                    // no unsigned compare for 32-bit lanes: compare with the sign bit flipped
                    const __m128i flipped = _mm_xor_si128(chunk, sign);
                    const __m128i out = _mm_or_si128(_mm_cmpgt_epi32(detail::splat<C>(lo ^ 0x80000000u), flipped),
                                                     _mm_cmpgt_epi32(flipped, detail::splat<C>(hi ^ 0x80000000u)));
                    hit = _mm_or_si128(hit, _mm_xor_si128(out, _mm_cmpeq_epi32(zero, zero)));
                }
            }
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (mask) return i + detail::lane<C>(mask);
        }
    }
#endif
    while (i < n && !R.holds(s[i])) ++i;
    return i;
}

// out[0:n] = s[0:n], each code unit widened to a char32_t.
template <class C>
void widen(const C* s, size_t n, char32_t* out) noexcept {
    size_t i = 0;
    if constexpr (sizeof(C) == 4) {
        if (n) std::memcpy(out, s, n * 4);
        return;
    }
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    if constexpr (sizeof(C) == 1) {
        for (; i + 16 <= n; i += 16) {
            const __m128i chunk = detail::load(s + i);
            const __m128i low = _mm_unpacklo_epi8(chunk, zero), high = _mm_unpackhi_epi8(chunk, zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpacklo_epi16(high, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 12), _mm_unpackhi_epi16(high, zero));
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            const __m128i chunk = detail::load(s + i);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(chunk, zero));
        }
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<char32_t>(s[i]);
}

}  // namespace tnx::scan
