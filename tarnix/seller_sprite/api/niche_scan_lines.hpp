// niche_scan: the text rules over native text (UTF-32 views), written once
// for every route: cleaning a cell's text into lines, the second
// html.unescape pass for named references, the "\d"/"\s" tests, _number,
// and the link rules (which href qualifies, the market path in a tooltip,
// the nodeIdPath of a plain href). Part of niche_scan.cpp's one
// translation unit.
#pragma once

#include "niche_scan_names.hpp"
#include "niche_scan_text.hpp"

#include <tnx/scan.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
namespace lines {

using View = std::u32string_view;

struct Span {
    size_t start, len;
};

// ---- between native text and str ----

// out += s[0:n], widening each code unit (append(first, last) would build a
// temporary string first).
template <class C>
inline void append_units(std::u32string& out, const C* s, size_t n) {
    if (n <= 8) {  // a few Chinese characters between two tags: cheaper than growing and filling
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(s[i]));
        return;
    }
    const size_t at = out.size();
    out.resize(at + n);
    scan::widen(s, n, out.data() + at);
}

Ref py(View v) {
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.data(), static_cast<Py_ssize_t>(v.size())));
}

std::u32string u32(PyObject* s) {
    std::u32string out;
    scan::visit(s, [&](const auto* data, size_t n) { append_units(out, data, n); });
    return out;
}

// A str made once from a native literal and kept (keyed by its address).
PyObject* interned(View v) {
    static auto* cache = new std::unordered_map<const char32_t*, PyObject*>;
    auto found = cache->find(v.data());
    if (found != cache->end()) return found->second;
    PyObject* text = py(v).release();
    PyUnicode_InternInPlace(&text);
    cache->emplace(v.data(), text);
    return text;
}

// The error re.search/re.sub give for a subject that is not a str, in the
// running interpreter's words (3.11 added the type: ", got 'int'"): asked of re itself.
[[noreturn]] void not_a_str_subject(PyObject* s) {
    Ref re = import("re");
    Ref empty = check(PyUnicode_FromStringAndSize(nullptr, 0));
    Ref found = check(PyObject_CallMethod(re.get(), "search", "OO", empty.get(), s));
    raise(PyExc_TypeError, "expected string or bytes-like object");  // re took it after all
}

// ---- _clean_lines: split at line boundaries, "\s+" made one space, stripped, empties dropped ----

// Code units that may be whitespace or a line boundary ("\s", str.splitlines):
// every other unit is copied by the cleaning as it is, sixteen bytes at a time.
constexpr scan::Ranges kMaybeSpace{{0x00, 0x20}, {0x80, 0xa0}, {0x1680, 0x3000}};
constexpr scan::Ranges kMaybeSpaceOrAmp{{0x00, 0x20}, {'&', '&'}, {0x80, 0xa0}, {0x1680, 0x3000}};

inline bool line_break(Py_UCS4 c) noexcept {
    if (c < 128) return (c >= '\n' && c <= '\r') || (c >= 0x1c && c <= 0x1e);
    return Py_UNICODE_ISLINEBREAK(c);
}

// _clean_lines over text that arrives in pieces: the pieces cleaned one
// after another give the lines of their concatenation, appended to `buf`
// with one span per line.
class Cleaner {
public:
    void reset(Text& buf, std::vector<Span>& spans) noexcept {
        buf_ = &buf;
        spans_ = &spans;
        start_ = buf.size();
        pending_space_ = false;
    }

    template <class C>
    void feed(const C* data, size_t n) {
        feed_from<false>(data, 0, n, n);
    }

    // data[i:n] up to its first "&", whose index it returns (n for none).
    // data[n:readable] may be read too (what follows the text in the page),
    // though it is not the cleaner's.
    template <class C>
    size_t feed_to_amp(const C* data, size_t i, size_t n, size_t readable) {
        return feed_from<true>(data, i, n, readable);
    }

    // One character of text: a reference's value, most often. A space or
    // a line break is taken out of line, so that the commonest call saves
    // no registers.
    void put(char32_t c) {
        if (!plain(c) && put_space_or_break(c)) return;
        if (pending_space_) buf_->push_back(U' '), pending_space_ = false;
        buf_->push_back(c);
    }

    // put() of a character plain() accepts, or with `plain` false of a
    // space that is no line break, without a branch on which: references
    // to either come in random order.
    void put_plain_or_space(char32_t c, bool plain) {
        buf_->push_back_if(U' ', pending_space_ & plain, c, plain);
        pending_space_ = !plain & (buf_->size() > start_);
    }

    // Not in kMaybeSpace, printable ASCII and CJK text tested first, the
    // two joined without a branch: text mixes them at random.
    static bool plain(uint32_t c) noexcept {
        return ((c - 0x21 < 0x5f) | (c > kLastSpaceOrBreak)) || !kMaybeSpace.holds(c);
    }

    void line_break_here() {
        if (buf_->size() > start_) {
            // growing out of line, so that a line's end saves no registers
            std::vector<Span>& spans = *spans_;
            if (spans.size() == spans.capacity()) grow_spans();
            if (spans.size() == spans.capacity()) __builtin_unreachable();
            spans.push_back({start_, buf_->size() - start_});
        }
        start_ = buf_->size();
        pending_space_ = false;
    }

    void finish() { line_break_here(); }

private:
    [[gnu::noinline]] void grow_spans() { spans_->reserve(std::max<size_t>(16, 2 * spans_->capacity())); }

    // put() of a character that may be a space or a line break: whether it was one.
    [[gnu::noinline]] bool put_space_or_break(char32_t c) {
        if (line_break(c)) {
            line_break_here();
            return true;
        }
        if (!is_space(c)) return false;
        pending_space_ = buf_->size() > start_;
        return true;
    }

    template <bool kToAmp>
    static bool go_on(uint32_t c) noexcept {
        return plain(c) && (!kToAmp || c != '&');
    }

    // A byte mask (two bits a unit) of the eight 2-byte units at p that may
    // not be plain (kMaybeSpace, and with kToAmp "&"), its bounds read from
    // memory: a cleaner is called thousands of times a page, a few units a
    // call, and building them in registers would cost more than the test.
    template <bool kToAmp, class C>
    static unsigned maybe_stops(const C* p) noexcept {
#ifdef __SSE2__
        alignas(16) static constexpr uint16_t kBounds[6][8] = {
            {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // [0, 0x20]
            {'&', '&', '&', '&', '&', '&', '&', '&'},
            {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80},  // [0x80, 0xa0]
            {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},
            {0x1680, 0x1680, 0x1680, 0x1680, 0x1680, 0x1680, 0x1680, 0x1680},  // [0x1680, 0x3000]
            {0x1980, 0x1980, 0x1980, 0x1980, 0x1980, 0x1980, 0x1980, 0x1980},
        };
        static_assert(kMaybeSpace.count == 3 && kMaybeSpace.ranges[2].hi - kMaybeSpace.ranges[2].lo == 0x1980);
        const auto bound = [](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kBounds[k])); };
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero = _mm_setzero_si128();
        // unit - lo, less (hi - lo) with unsigned saturation, is zero inside [lo, hi]
        __m128i hit = _mm_cmpeq_epi16(_mm_subs_epu16(x, bound(0)), zero);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(x, bound(2)), bound(3)), zero));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(x, bound(4)), bound(5)), zero));
        if constexpr (kToAmp) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(x, bound(1)));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
        unsigned stops = 0;
        for (int k = 0; k < 8; ++k) stops |= go_on<kToAmp>(p[k]) ? 0u : 3u << (2 * k);
        return stops;
#endif
    }

    // With kToAmp, a "&" ends the text fed (the caller converts what follows).
    template <bool kToAmp, class C>
    size_t feed_from(const C* data, size_t i, size_t n, size_t readable) {
        // the next reference at once, the commonest, before anything is set up
        if (kToAmp && sizeof(C) == 2 && i < n && data[i] == '&') return i;
        Text& buf = *buf_;
        while (i < n) {
            // 2-byte text (Chinese, most often) eight units at a time from
            // the run's first character, whole chunks, reading on past n
            // where the page goes on, the run then cut at n: most runs
            // between references, tags and spaces are a few characters, and
            // a loop that ends after a random few is mispredicted at each.
            size_t run = i;
            if constexpr (sizeof(C) == 2) {
                if (kToAmp && data[i] == '&') return i;
                if (i + 8 <= readable) {
                    for (;;) {
                        // the piece's end taken as a stop too: a short run
                        // that reaches it, the commonest, ends here as well
                        const size_t left = std::min<size_t>(n - run, 8);
                        const unsigned stops = maybe_stops<kToAmp>(data + run) | ((0xffffu << (2 * left)) & 0xffffu);
                        if (stops) {
                            run += static_cast<size_t>(__builtin_ctz(stops)) >> 1;
                            break;
                        }
                        run += 8;
                        if (run >= n) break;
                        if (run + 8 > readable) {  // the page's last few units
                            while (run < n && go_on<kToAmp>(data[run])) ++run;
                            break;
                        }
                    }
                    run = std::min(run, n);
                } else {
                    while (run < n && go_on<kToAmp>(data[run])) ++run;
                }
            } else {
                // a few characters one by one, then sixteen bytes at a time
                const size_t quick = std::min(n, i + 8);
                while (run < quick && go_on<kToAmp>(data[run])) ++run;
                if (run == quick) {
                    if (sizeof(C) < 4 && n - run >= 16 / sizeof(C)) run = scan::run_outside<kToAmp ? kMaybeSpaceOrAmp : kMaybeSpace>(data, run, n);
                    else while (run < n && go_on<kToAmp>(data[run])) ++run;
                }
            }
            if (run > i) {
                if (pending_space_) buf.push_back(U' '), pending_space_ = false;
                if (run - i <= 8 && i + 8 <= readable) buf.append_short(data + i, run - i);
                else buf.append(data + i, run - i);
                i = run;
                continue;
            }
            const Py_UCS4 c = data[i];
            if (kToAmp && c == '&') return i;
            ++i;
            if (line_break(c)) {
                line_break_here();
            } else if (is_space(c)) {
                pending_space_ = buf.size() > start_;
                // indentation: a run of spaces at a time (a lone space, the
                // commonest, without the call)
                if (i < n && data[i] == ' ') i = scan::run_in(data, i, n, ' ', ' ');
            } else {
                if (pending_space_) buf.push_back(U' '), pending_space_ = false;
                buf.push_back(static_cast<char32_t>(c));
            }
        }
        return n;
    }

    Text* buf_ = nullptr;
    std::vector<Span>* spans_ = nullptr;
    size_t start_ = 0;
    bool pending_space_ = false;
};

// Appends the cleaned lines of data[0:n] to `buf`, one span each.
template <class C>
void clean_into(const C* data, size_t n, Text& buf, std::vector<Span>& spans) {
    Cleaner cleaner;
    cleaner.reset(buf, spans);
    cleaner.feed(data, n);
    cleaner.finish();
}

// The cleaned lines of a str, as a list of str.
Ref clean_list(PyObject* text) {
    Text buf;
    std::vector<Span> spans;
    scan::visit(text, [&](const auto* data, size_t n) { clean_into(data, n, buf, spans); });
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    for (size_t k = 0; k < spans.size(); ++k)
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), py(buf.view().substr(spans[k].start, spans[k].len)).release());
    return out;
}

// ---- html.unescape ----
//
// Its own tables (html.entities.html5 and the numeric rules of the html
// module), read once at import.

// Names are short and looked up once or more per reference: a multiply per
// byte hashes them in a fraction of the standard string hash's time.
struct NameHash {
    size_t operator()(std::string_view name) const noexcept {
        uint64_t h = name.size();
        for (unsigned char c : name) h = (h ^ c) * 0x100000001b3u;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// The names of up to eight characters, each packed into a uint64_t (its
// first character lowest, zeros after its last), in open addressing: a
// lookup is a multiply and a compare or two, where most of a page's
// references and every name html.unescape tries without ";" are short.
class ShortNames {
public:
    static constexpr size_t kLongest = 8;

    static uint64_t key(const char* name, size_t n) noexcept {
        uint64_t k = 0;
        std::memcpy(&k, name, 8);  // the buffer always holds eight
        return n >= 8 ? k : k & ((uint64_t{1} << (8 * n)) - 1);
    }

    void add(uint64_t k, const std::u32string* value) {
        size_t s = slot(k);
        while (keys_[s] && keys_[s] != k) s = (s + 1) & (kSlots - 1);
        keys_[s] = k;
        values_[s] = value;
    }

    const std::u32string* find(uint64_t k) const noexcept {
        for (size_t s = slot(k);; s = (s + 1) & (kSlots - 1)) {
            if (keys_[s] == k) return values_[s];
            if (!keys_[s]) return nullptr;
        }
    }

private:
    static constexpr size_t kSlots = 4096;  // html5 has under 2,000 such names: a quarter to half full
    static size_t slot(uint64_t k) noexcept { return static_cast<size_t>((k * 0x9e3779b97f4a7c15u) >> 52); }

    std::array<uint64_t, kSlots> keys_{};  // 0: empty (no name is)
    std::array<const std::u32string*, kSlots> values_{};
};

struct References {
    std::deque<std::string> names;                                        // the storage the keys view
    ShortNames short_names;  // the names of up to eight characters again, values shared with `named`
    std::unordered_map<std::string_view, std::u32string, NameHash> named;  // every html5 name, ";" included where written
    size_t longest_bare = 0;                                     // of the names written without ";"
    // the first two characters of some name, of some name without ";"
    std::bitset<128 * 128> starts, bare_starts;
    std::unordered_map<uint32_t, std::u32string> invalid_charrefs;
    std::unordered_set<uint32_t> invalid_codepoints;
    // the low sixteen bits of every number in the two tables above: a number
    // whose bits are not here is in neither (one test instead of two lookups)
    std::bitset<0x10000> special;
    bool numeric = false;  // the numeric tables were found
    // the value of every number below 0x100 (where the tables list most of
    // theirs), read without asking whether it is listed
    std::array<std::u32string, 0x100> small;
};

// Made at import, never freed: a reader's hot loops take it as a plain global.
References& references_made = *new References;

References& references() { return references_made; }

std::u32string u32(PyObject* s);

// The index of a name's first two (ASCII) characters in References' bitsets.
constexpr size_t start_of(char a, char b) noexcept { return static_cast<size_t>(a & 127) * 128 + static_cast<size_t>(b & 127); }

void load_entities() {
    static const Name s_html5("html5"), s_charrefs("_invalid_charrefs"), s_codepoints("_invalid_codepoints");
    References& refs = references();
    Ref table = getattr(import("html.entities"), s_html5);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {  // no user code runs during this walk
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value) || !PyUnicode_IS_ASCII(key)) continue;
        const std::string_view name(static_cast<const char*>(PyUnicode_DATA(key)), static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
        if (name.empty() || name.size() > 33) continue;
        refs.names.emplace_back(name);
        const std::u32string* stored = &refs.named.emplace(refs.names.back(), u32(value)).first->second;
        if (name.size() <= ShortNames::kLongest) {
            char packed[8] = {};
            std::memcpy(packed, name.data(), name.size());
            refs.short_names.add(ShortNames::key(packed, name.size()), stored);
        }
        const size_t start = name.size() > 1 ? start_of(name[0], name[1]) : 0;
        refs.starts.set(start);
        if (name.back() != ';') refs.longest_bare = std::max(refs.longest_bare, name.size()), refs.bare_starts.set(start);
    }
    // The numeric rules: without them every numeric reference goes to html.unescape itself.
    Ref html = import("html");
    Ref charrefs = Ref::steal(PyObject_GetAttr(html.get(), s_charrefs.get()));
    Ref codepoints = Ref::steal(charrefs ? PyObject_GetAttr(html.get(), s_codepoints.get()) : nullptr);
    if (!charrefs || !codepoints || !PyDict_CheckExact(charrefs.get()) || !PyAnySet_CheckExact(codepoints.get())) {
        PyErr_Clear();
        return;
    }
    pos = 0;
    while (PyDict_Next(charrefs.get(), &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) || !PyUnicode_Check(value)) return;
        const long number = PyLong_AsLong(key);
        if (number < 0 || number > 0x10ffff) return PyErr_Clear();
        refs.invalid_charrefs.emplace(static_cast<uint32_t>(number), u32(value));
        refs.special.set(static_cast<size_t>(number) & 0xffff);
    }
    for (Ref item : Iterate(codepoints.get())) {
        if (!PyLong_CheckExact(item.get())) return;
        const long number = PyLong_AsLong(item.get());
        if (number < 0 || number > 0x10ffff) return PyErr_Clear();
        refs.invalid_codepoints.insert(static_cast<uint32_t>(number));
        refs.special.set(static_cast<size_t>(number) & 0xffff);
    }
    for (uint32_t number = 0; number < refs.small.size(); ++number) {
        const auto invalid = refs.invalid_charrefs.find(number);
        if (invalid != refs.invalid_charrefs.end()) refs.small[number] = invalid->second;
        else if (!refs.invalid_codepoints.count(number)) refs.small[number] = std::u32string(1, static_cast<char32_t>(number));
    }
    refs.numeric = true;
}

constexpr bool ends_reference_name(Py_UCS4 c) noexcept {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

// The ASCII characters that may go on a reference's name, by code.
inline constexpr auto kNameChar = [] {
    std::array<bool, 128> table{};
    for (Py_UCS4 c = 0; c < 128; ++c) table[c] = !ends_reference_name(c);
    return table;
}();

constexpr int hex_value(Py_UCS4 c) noexcept {
    return c >= '0' && c <= '9' ? static_cast<int>(c - '0')
           : (c | 32) >= 'a' && (c | 32) <= 'f' ? static_cast<int>((c | 32) - 'a' + 10)
                                                 : -1;
}

// What html.unescape makes of a piece of its text: a view of a value of its
// tables, or of `one`, a character of its own.
struct Value {
    View text;
    char32_t one = 0;

    Value() = default;
    Value(const Value&) = delete;  // `text` may view `one`
    Value& operator=(const Value&) = delete;

    void set(char32_t c) noexcept {
        one = c;
        text = View(&one, 1);
    }
};

// What html.unescape makes of a numeric reference to `number` (any beyond
// the last code point given as 0x110000), into `out`.
// numeric_value for a number the html module's tables may list, a surrogate or one beyond the last code point.
[[gnu::noinline]] void special_numeric_value(const References& refs, uint64_t number, Value& out);

[[gnu::always_inline]] inline void numeric_value(const References& refs, uint64_t number, Value& out) {
    // below 0x100, where the tables list most of theirs, read from `small`
    if (number < refs.small.size()) {
        out.text = refs.small[number];
        return;
    }
    // most references name a character the tables do not list: no call
    if (number < 0xd800 && !refs.special[static_cast<size_t>(number)]) return out.set(static_cast<char32_t>(number));
    special_numeric_value(refs, number, out);
}

void special_numeric_value(const References& refs, uint64_t number, Value& out) {
    const auto invalid = refs.invalid_charrefs.find(static_cast<uint32_t>(number));
    if (invalid != refs.invalid_charrefs.end()) out.text = invalid->second;
    else if ((number >= 0xd800 && number <= 0xdfff) || number > 0x10ffff) out.set(U'\ufffd');
    else if (!refs.invalid_codepoints.count(static_cast<uint32_t>(number))) out.set(static_cast<char32_t>(number));
    else out.text = View();
}

// Where unescape_at leaves a reference to html.unescape itself.
constexpr size_t kLeftToUnescape = static_cast<size_t>(-1);

#ifdef __SSE2__
// Eight 2-byte units read at once, and what a reference needs of them: the
// number of leading lanes of a mask (two bits a lane) within the first
// `room`, and the units narrowed to bytes (those beyond 0xff saturated).
namespace swar {
inline __m128i load8(const Py_UCS2* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i splat(int u) noexcept { return _mm_set1_epi16(static_cast<short>(u)); }
// lanes within [lo, lo + span]: unit - lo, less span with unsigned saturation, is zero
inline __m128i within(__m128i x, int lo, int span) noexcept {
    return _mm_cmpeq_epi16(_mm_subs_epu16(_mm_sub_epi16(x, splat(lo)), splat(span)), _mm_setzero_si128());
}
inline unsigned mask(__m128i lanes) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }
// How many lanes lead in `lanes` among the first min(room, 8); 8 when all of them do.
inline size_t leading(unsigned lanes, size_t room) noexcept {
    return std::min(static_cast<size_t>(__builtin_ctz(lanes ^ 0x1ffffu)) >> 1, room);
}
inline uint64_t bytes(__m128i x) noexcept { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(x, x))); }

// The number written by the first k (1 to 7) digit bytes of v, the first
// the lowest byte (the bytes after them are dropped), decimal or hex,
// without a loop: both are computed and one chosen.
[[gnu::always_inline]] inline uint64_t number(uint64_t v, size_t k, bool hex) noexcept {
    const unsigned drop = static_cast<unsigned>(8 * (8 - k));  // leading zeros in their place
    uint64_t dec = (v - 0x3030303030303030u) << drop;
    dec = dec * 10 + (dec >> 8);
    dec = (((dec & 0x000000ff000000ffu) * (100 + (1000000ull << 32))) +
           (((dec >> 16) & 0x000000ff000000ffu) * (1 + (10000ull << 32)))) >> 32;
    uint64_t x = ((v & 0x0f0f0f0f0f0f0f0fu) + ((v >> 6) & 0x0101010101010101u) * 9) << drop;
    x = ((x & 0x00ff00ff00ff00ffu) << 4) | ((x >> 8) & 0x00ff00ff00ff00ffu);
    x = ((x & 0x0000ffff0000ffffu) << 8) | ((x >> 16) & 0x0000ffff0000ffffu);
    x = ((x & 0x00000000ffffffffu) << 16) | (x >> 32);
    return hex ? x : dec;
}
}  // namespace swar
#endif

// What html.unescape makes of the text at s[amp] (a "&"), s[0:n] being all
// it reads, into `out`: the reference's value, or the "&" itself when none
// starts there. Returns where its text goes on, or kLeftToUnescape for a
// numeric reference of very many digits, or any when the numeric rules were
// not found. s[amp] itself is never read: the "&" may stand elsewhere.
// s[n:readable] may be read too (though it is not the reference's): 2-byte
// text is then read eight units at a time, with no loop whose end a page
// of references of every kind would mispredict at each.
template <class C>
[[gnu::always_inline]] inline size_t unescape_at(const References& refs, const C* s, size_t amp, size_t n, Value& out,
                                                 size_t readable) {
    size_t i = amp + 1;
    [[maybe_unused]] const bool wide = sizeof(C) == 2 && i + 10 <= readable;
    if (i < n && s[i] == '#') {
        const bool hex = i + 1 < n && (s[i + 1] | 32) == 'x';
        const size_t digits = i + 1 + hex;
        size_t j = digits;
        uint64_t number = 0;  // beyond every code point, all alike: held at 0x110000
        bool counted = false;
#ifdef __SSE2__
        if constexpr (sizeof(C) == 2) {
            if (wide) {
                const __m128i x = swar::load8(s + digits);
                const __m128i dec = swar::within(x, '0', 9);
                const __m128i any = _mm_or_si128(dec, swar::within(_mm_or_si128(x, swar::splat(32)), 'a', 5));
                const unsigned decimal = swar::mask(dec), either = swar::mask(any);
                const size_t k = swar::leading(decimal ^ ((decimal ^ either) & (0u - hex)), n - digits);
                if (k > 0 && k < 8) {
                    number = std::min<uint64_t>(swar::number(swar::bytes(x), k, hex), 0x110000);
                    j = digits + k;
                    counted = true;
                } else if (k == 0) {
                    counted = true;
                }
            }
        }
#endif
        if (!counted) {
            if (hex) {
                for (int d; j < n && (d = hex_value(s[j])) >= 0; ++j) number = std::min<uint64_t>(number * 16 + static_cast<uint64_t>(d), 0x110000);
            } else {
                for (; j < n && s[j] >= '0' && s[j] <= '9'; ++j) number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(s[j] - '0'), 0x110000);
            }
            if (j - digits > 64) return kLeftToUnescape;
        }
        if (j == digits) {  // "&#" without digits is no reference: the "&" stays
            out.set(U'&');
            return i;
        }
        if (!refs.numeric) return kLeftToUnescape;
        numeric_value(refs, number, out);
        return j + (j < n && s[j] == ';');
    }
    // the name: up to 32 characters before one that ends it, then an optional ";"
    char name[34];  // its ASCII part
    const auto lookup = [&](size_t x) -> const std::u32string* {
        if (x <= ShortNames::kLongest) return refs.short_names.find(ShortNames::key(name, x));
        const auto found = refs.named.find(std::string_view(name, x));
        return found != refs.named.end() ? &found->second : nullptr;
    };
    size_t j = i, ascii = 0;  // ascii: how many of its characters lead as ASCII
    const size_t limit = std::min(n, i + 32);
    bool counted = false;
#ifdef __SSE2__
    if constexpr (sizeof(C) == 2) {
        if (wide) {
            // printable ASCII but "#", "&", ";" and "<"; a control character
            // that goes on a name (all but tab, newline, form feed) is left
            // to the loop below
            const __m128i x = swar::load8(s + i);
            const __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(x, swar::splat('#')), _mm_cmpeq_epi16(x, swar::splat('&'))),
                                              _mm_or_si128(_mm_cmpeq_epi16(x, swar::splat(';')), _mm_cmpeq_epi16(x, swar::splat('<'))));
            const size_t k = swar::leading(swar::mask(_mm_andnot_si128(ends, swar::within(x, 33, 94))), n - i);
            const uint64_t packed = swar::bytes(x);
            std::memcpy(name, &packed, 8);
            j = i + k;
            counted = k < 8 && (j == limit || s[j] >= 33 || ends_reference_name(s[j]));
        }
    }
#endif
    if (!counted) {
        std::memset(name, 0, ShortNames::kLongest);  // a short name's key reads eight
        for (j = i; j < limit; ++j) {
            const auto c = s[j];
            if (c >= 128 || !kNameChar[c]) break;
            name[j - i] = static_cast<char>(c);
        }
    }
    ascii = j - i;
    // a name with a character beyond ASCII is none: only a leading part of
    // its ASCII start can be, and how far it goes past that matters no more
    if (j < limit && s[j] >= 128) j = limit;
    if (j == i) {  // no reference here: the "&" stays
        out.set(U'&');
        return i;
    }
    const bool semicolon = j < n && s[j] == ';';
    const size_t length = j - i + semicolon;  // of the name as html.unescape looks it up
    if (semicolon && ascii == j - i) name[ascii++] = ';';
    size_t known = 0;  // how much of it names a reference
    const std::u32string* value = nullptr;
    const size_t start = ascii > 1 ? start_of(name[0], name[1]) : 0;
    if (ascii == length && length > 1 && refs.starts[start]) {
        value = lookup(length);
        known = length;
    }
    // else the longest leading part that names a reference, of at least two characters
    if (!value && ascii > 1 && refs.bare_starts[start]) {
        for (size_t x = std::min({length - 1, refs.longest_bare, ascii}); !value && x >= 2; --x) {
            value = lookup(x);
            known = x;
        }
    }
    if (!value) {
        out.set(U'&');
        return i;  // the name itself is copied as text
    }
    out.text = *value;
    return i + known;
}

#ifdef __SSE2__
// What unescape_at made of the references a page repeats, kept by the few
// units after the "&" that decide it. A page uses a handful of kinds of
// reference over and over, in random order: looking the outcome up costs
// one well-predicted branch, where working it out again mispredicts several
// (which kind, where the name or the digits end, which base, which table).
//
// Let u be the units after the "&" and t the index of the first one after
// u[0] that is not an ASCII letter or digit. Then what unescape_at makes of
// the text is a function of u[0..t) and of whether u[t] is a ";" inside the
// text, as long as u[t] is not beyond the text's end:
//  - u[0] neither a letter nor "#": no name begins there, the "&" stays;
//  - u[0] "#": the digits end by u[t], and after them only a ";" counts;
//  - u[0] a letter: with u[t] a ";" the name and its ";" are looked up, then
//    its leading parts; with any other u[t], or the text ending there, only
//    u[0..t) can be a name (a name is letters and digits) and it is looked up
//    as a name without ";" is, then its leading parts: whether the name ends
//    at u[t] or runs on (through punctuation, say) changes nothing, as the
//    longer ones are none.
// The key is u[0..t) as bytes, then ";" or 1 for the rest (t at most 7),
// or u[0..8) with the top bit standing for the ";" (t = 8, u[8] not an ASCII
// letter or digit), or 2 alone for u[0] starting nothing. Only
// single-character outcomes are kept (every kind but the empty ones).
class RecentReferences {
public:
    RecentReferences() { entries_.fill({kNone, 0}); }

    // A default Probe is of a reference that cannot be probed (too near the page's end).
    struct Probe {
        uint64_t key = kNone;
        bool usable = false;  // the outcome is a function of `key`
        bool numeric = false;  // u[0] is "#"
        bool before_end = false;  // u[t] lies inside the text
        Py_UCS2 after = 0;  // u[t]
    };

    // The key of the reference at s[amp] (s[amp + 1:amp + 10] readable).
    static Probe probe(const Py_UCS2* s, size_t amp, size_t n) noexcept {
        const __m128i x = swar::load8(s + amp + 1);
        const unsigned letters = swar::mask(swar::within(_mm_or_si128(x, swar::splat(32)), 'a', 25));
        const unsigned alnum = letters | swar::mask(swar::within(x, '0', 9));
        const bool word = (letters & 1) | (s[amp + 1] == '#'), hash = s[amp + 1] == '#';
        const size_t t = static_cast<size_t>(__builtin_ctz((~alnum & 0xfffcu) | 0x10000u)) >> 1;  // 1 to 8
        const Py_UCS2 after = s[amp + 1 + t];
        const bool before_end = amp + 1 + t < n;
        const bool semicolon = (after == ';') & before_end;
        // joined without branches: which kind comes next is data
        const unsigned a = after;
        const bool runs_on = (t == 8) & (((a | 32u) - 'a' < 26u) | (a - '0' < 10u));
        const uint64_t bytes = swar::bytes(x);
        const unsigned shift = 8 * static_cast<unsigned>(std::min<size_t>(t, 7));
        const uint64_t last = t < 8 ? (semicolon ? ';' : 1) : (bytes >> 56) | (uint64_t{semicolon} << 7);
        const uint64_t key = (bytes & ((uint64_t{1} << shift) - 1)) | (last << shift);
        const bool decided = (amp + 1 + t <= n) & !runs_on;
        return {word ? key : 2, !word || decided, hash, before_end, after};
    }

    // Whether the outcome of `p` is also what the second pass makes of the
    // same text read only up to the next "&", and that pass takes it as
    // decided (reference_open): u[t] lies inside the text, is not that "&",
    // and ends the digits or the name.
    static bool settled(const Probe& p) noexcept {
        return p.usable && p.before_end && p.after != '&' && (p.numeric || (p.after < 128 && ends_reference_name(p.after)));
    }

    static size_t taken(uint64_t known) noexcept { return static_cast<size_t>((known >> 32) & 0xff); }

    // The outcome kept for `p`, 0 for none: its character in the low 32
    // bits, the units it takes after the "&" above them, and kPlain when the
    // character goes into a line as it is (Cleaner::plain, and not a "&"),
    // kSpace when it is a space that is no line break.
    static constexpr uint64_t kPlain = uint64_t{1} << 63, kSpace = uint64_t{1} << 62;
    uint64_t find(const Probe& p) const noexcept {
        const Entry& e = entries_[slot(p.key)];
        return (p.usable & (e.key == p.key)) ? e.known : 0;
    }

    void keep(const Probe& p, size_t taken, const Value& value) noexcept {
        if (!p.usable || value.text.size() != 1) return;
        const char32_t c = value.text[0];
        const bool plain = Cleaner::plain(c), space = !plain && !line_break(c) && is_space(c);
        const uint64_t known = (uint64_t{taken} << 32) | c | (plain && c != U'&' ? kPlain : 0) | (space ? kSpace : 0);
        entries_[slot(p.key)] = {p.key, known};
    }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};  // no key: its first byte is a letter, "#" or 2
    // a page's kinds of reference are a few dozen: one slot each, most often
    static constexpr size_t kSlots = 1024;
    static size_t slot(uint64_t key) noexcept { return static_cast<size_t>((key * 0x9e3779b97f4a7c15u) >> 54); }

    struct Entry {
        uint64_t key, known;
    };
    std::array<Entry, kSlots> entries_;
};
#endif

// Appends html.unescape(s[0:n]) to `out`. false (with `out` in an
// unspecified state) for text left to html.unescape itself (see unescape_at).
template <class C>
bool unescape_into(const C* s, size_t n, std::u32string& out) {
    const References& refs = references();
    for (size_t i = 0; i < n;) {
        const size_t amp = scan::find(s, i, n, '&');
        append_units(out, s + i, amp - i);
        if (amp == n) break;
        Value value;
        i = unescape_at(refs, s, amp, n, value, n);
        if (i == kLeftToUnescape) return false;
        out.append(value.text);
    }
    return true;
}

// Whether what follows t[0:m] (t[0] a "&") could still change what
// html.unescape makes of the text there: digits or a name running to the
// end, or nothing after the "&" or "&#" yet. Like unescape_at, it never
// reads t[0].
template <class C>
bool reference_open(const C* t, size_t m) noexcept {
    if (m == 1) return true;
    size_t p = 1;
    if (t[1] == '#') {
        if (++p == m) return true;
        if ((t[p] | 32) == 'x') {
            if (++p == m) return true;
            if (hex_value(t[p]) < 0) return false;
            while (p < m && hex_value(t[p]) >= 0) ++p;
        } else {
            if (t[p] < '0' || t[p] > '9') return false;
            while (p < m && t[p] >= '0' && t[p] <= '9') ++p;
        }
        return p == m;  // more digits, or the ";", may follow
    }
    while (p < m && p <= 32 && !ends_reference_name(t[p])) ++p;
    return p > 1 && p == m;
}

// ---- character tests and small text rules ----

View strip(View v) noexcept {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
}

// v.rstrip(":")
View rstrip_colons(View v) noexcept {
    while (!v.empty() && v.back() == U':') v.remove_suffix(1);
    return v;
}

// "\d" of the re module: any decimal digit, ASCII ones without a table lookup.
inline bool digit(char32_t c) noexcept { return c < 128 ? c - U'0' < 10 : is_decimal(c); }

bool has_digit(View v) noexcept {
    for (char32_t c : v)
        if (digit(c)) return true;
    return false;
}

bool has_colon(View v) noexcept { return v.find(U':') != View::npos; }

// text.upper() == "N/A"
bool is_na(View v) {
    if (v.empty() || v.size() > 3) return false;  // upper() never shortens a str
    bool ascii = true;
    for (char32_t c : v) ascii = ascii && c < 128;
    if (ascii) return v.size() == 3 && (v[0] | 32) == U'n' && v[1] == U'/' && (v[2] | 32) == U'a';
    Ref up = upper(py(v).get());
    return PyUnicode_CompareWithASCIIString(up.get(), "N/A") == 0;
}

// _is_value
bool is_value(View value) {
    const View text = strip(value);
    if (text.empty()) return false;
    return is_na(text) || has_digit(text);
}

// _is_secondary_value_label
bool is_secondary_value_label(View value) noexcept {
    const View text = rstrip_colons(strip(value));
    return text == U"同类目均值" || text == U"同类目搜索购买比";
}

inline bool number_char(char32_t c) noexcept { return c == U',' || c == U'.' || digit(c); }

// _number of a text: the leftmost "-?[\d,.]+", commas dropped, as float();
// empty when the result is None.
[[gnu::noinline]] std::optional<double> number(View text) {  // out of line: a profile shows its cost
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    text = strip(text);
    if (text.empty() || is_na(text)) return std::nullopt;
    const size_t n = text.size();
    size_t start = View::npos;
    for (size_t i = 0; i < n && start == View::npos; ++i)
        if (number_char(text[i]) || (text[i] == U'-' && i + 1 < n && number_char(text[i + 1]))) start = i;
    if (start == View::npos) return std::nullopt;
    const bool negative = text[start] == U'-';
    int dots = 0, digits = 0, fraction = 0;
    uint64_t mantissa = 0;
    size_t end = start + negative;
    for (; end < n && number_char(text[end]); ++end) {
        const char32_t c = text[end];
        if (c == U',') continue;
        if (c == U'.') {
            ++dots;
            continue;
        }
        const int d = c < 128 ? static_cast<int>(c - U'0') : decimal_value(c);
        ++digits;
        fraction += dots > 0;
        if (digits <= 15) mantissa = mantissa * 10 + static_cast<uint64_t>(d);
    }
    if (dots > 1 || digits == 0) return std::nullopt;  // float() refuses it
    if (digits <= 15 && fraction <= 22) {
        // both exact doubles, so the quotient is the correctly rounded value
        const double value = static_cast<double>(mantissa) / kPow10[fraction];
        return negative ? -value : value;
    }
    // longer figures: the interpreter's own conversion of their ASCII form
    std::string ascii(negative ? "-" : "");
    for (size_t i = start + negative; i < end; ++i) {
        const char32_t c = text[i];
        if (c == U',') continue;
        ascii.push_back(c == U'.' ? '.' : static_cast<char>('0' + (c < 128 ? static_cast<int>(c - U'0') : decimal_value(c))));
    }
    const double value = PyOS_string_to_double(ascii.c_str(), nullptr, nullptr);
    if (value == -1.0 && PyErr_Occurred()) throw Raised{};
    return value;
}

// int(value) if value.is_integer() else value; None for none.
Ref number_object(std::optional<double> value) {
    if (!value) return none();
    if (std::isfinite(*value) && std::floor(*value) == *value) return check(PyLong_FromDouble(*value));
    return check(PyFloat_FromDouble(*value));
}

Ref number_object(View text) { return number_object(number(text)); }

// ---- the link rules ----

// The href of a link that names a market's node path.
bool qualifies(View href) noexcept {
    return href.find(U"/v2/niche-scan?marketId=") != View::npos && href.find(U"nodeIdPath=") != View::npos;
}

// tips.split("查询该市场:", 1)[1].strip().replace(" › ", ":") into `out`;
// false when tips lacks the marker.
bool market_path(View tips, std::u32string& out) {
    constexpr View kMarker(U"查询该市场:"), kArrow(U" › ");
    const size_t at = tips.find(kMarker);
    if (at == View::npos) return false;
    View rest = strip(tips.substr(at + kMarker.size()));
    out.clear();
    for (size_t k = rest.find(kArrow); k != View::npos; k = rest.find(kArrow)) {
        out.append(rest.substr(0, k)).push_back(U':');
        rest.remove_prefix(k + kArrow.size());
    }
    out.append(rest);
    return true;
}

// parse_qs(urlparse(href).query).get("nodeIdPath") -> its first value, or
// "", through urlparse and parse_qs themselves (niche_scan.cpp).
Ref node_id_path_of(PyObject* href);

// The same, read directly when the href is plain printable ASCII without
// percent-escapes or brackets (nothing urlparse or parse_qs would change).
Ref node_id_path(View href) {
    bool simple = true;
    for (char32_t c : href) simple = simple && c > 0x20 && c < 0x7f && c != U'[' && c != U']' && c != U'%';
    if (!simple) return node_id_path_of(py(href).get());
    View url = href.substr(0, href.find(U'#'));
    const size_t q = url.find(U'?');
    if (q == View::npos) return Ref::borrow(s_empty.get());
    View query = url.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find(U'&');
        const View field = query.substr(0, amp);
        query = amp == View::npos ? View() : query.substr(amp + 1);
        const size_t eq = field.find(U'=');
        if (eq == View::npos || eq + 1 == field.size() || field.substr(0, eq) != U"nodeIdPath") continue;
        std::u32string value(field.substr(eq + 1));
        for (char32_t& c : value)
            if (c == U'+') c = U' ';
        return py(value);
    }
    return Ref::borrow(s_empty.get());
}

}  // namespace lines
}  // namespace
