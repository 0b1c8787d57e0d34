// niche_scan: the growing text the cleaner writes a cell's lines into.
// Part of niche_scan.cpp's one translation unit.
#pragma once

#include <tnx/scan.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {
namespace lines {

// Code points appended a character or a run at a time. A cell's text goes
// through here character by character where references and spaces break
// it up: a plain array spares each append std::u32string's checks of its
// short form and its terminator.
class Text {
public:
    size_t size() const noexcept { return size_; }
    const char32_t* data() const noexcept { return data_.get(); }
    std::u32string_view view() const noexcept { return {data_.get(), size_}; }
    void clear() noexcept { size_ = 0; }

    void push_back(char32_t c) {
        if (size_ == capacity_) grow(1);
        data_[size_++] = c;
    }

    // a, when with_a, then b, when with_b: stored either way, the size
    // moved on by what is kept, so that which comes is no branch.
    void push_back_if(char32_t a, bool with_a, char32_t b, bool with_b) {
        if (capacity_ - size_ < 2) grow(2);
        data_[size_] = a;
        size_ += with_a;
        data_[size_] = b;
        size_ += with_b;
    }

    // s[0:n], each code unit widened.
    template <class C>
    void append(const C* s, size_t n) {
        if (capacity_ - size_ < n) grow(n);
        if (n <= 8) {  // a few Chinese characters between two tags
            for (size_t i = 0; i < n; ++i) data_[size_ + i] = static_cast<char32_t>(s[i]);
        } else {
            scan::widen(s, n, data_.get() + size_);
        }
        size_ += n;
    }

    // s[0:n] for n <= 8, where s[0:8] may all be read: eight units widened
    // and stored whatever n is, with no loop whose end is mispredicted (the
    // buffer keeps room for eight past its size).
    template <class C>
    void append_short(const C* s, size_t n) {
        if (capacity_ - size_ < 8) grow(8);
        widen8(s, data_.get() + size_);
        size_ += n;
    }

private:
    template <class C>
    static void widen8(const C* s, char32_t* out) noexcept {
#ifdef __SSE2__
        const __m128i zero = _mm_setzero_si128();
        if constexpr (sizeof(C) == 1) {
            const __m128i low = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)), zero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(low, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(low, zero));
            return;
        } else if constexpr (sizeof(C) == 2) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi16(chunk, zero));
            return;
        }
#endif
        for (size_t k = 0; k < 8; ++k) out[k] = static_cast<char32_t>(s[k]);
    }

    [[gnu::noinline]] void grow(size_t more) {  // rare: kept out of its callers' hot paths
        const size_t capacity = std::max({capacity_ * 2, size_ + more, size_t{256}});
        std::unique_ptr<char32_t[]> next(new char32_t[capacity]);
        if (size_) std::memcpy(next.get(), data_.get(), size_ * sizeof(char32_t));
        data_ = std::move(next);
        capacity_ = capacity;
    }

    std::unique_ptr<char32_t[]> data_;
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace lines
}  // namespace
