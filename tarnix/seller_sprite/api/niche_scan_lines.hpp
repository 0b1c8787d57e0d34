// niche_scan: the text rules over native text (UTF-32 views), written once
// for every route: cleaning a cell's text into lines, the second
// html.unescape pass for named references, the "\d"/"\s" tests, _number,
// and the link rules (which href qualifies, the market path in a tooltip,
// the nodeIdPath of a plain href). Part of niche_scan.cpp's one
// translation unit.
#pragma once

#include "niche_scan_names.hpp"

#include <tnx/scan.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    const size_t at = out.size();
    out.resize(at + n);
    char32_t* to = out.data() + at;
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<char32_t>(s[i]);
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

// Appends the cleaned lines of data[0:n] to `buf`, one span each.
template <class C>
void clean_into(const C* data, size_t n, std::u32string& buf, std::vector<Span>& spans) {
    size_t start = buf.size();
    bool pending_space = false;
    for (size_t i = 0; i < n;) {
        // the common case: a run of printable ASCII other than the space
        const size_t run = scan::run_in(data, i, n, 0x21, 0x7e);
        if (run > i) {
            if (pending_space) buf.push_back(U' '), pending_space = false;
            append_units(buf, data + i, run - i);
            i = run;
            continue;
        }
        const Py_UCS4 c = data[i++];
        if (c > kLastSpaceOrBreak) {
            if (pending_space) buf.push_back(U' '), pending_space = false;
            buf.push_back(static_cast<char32_t>(c));
        } else if (Py_UNICODE_ISLINEBREAK(c)) {
            if (buf.size() > start) spans.push_back({start, buf.size() - start});
            start = buf.size();
            pending_space = false;
        } else if (is_space(c)) {
            pending_space = buf.size() > start;
        } else {
            if (pending_space) buf.push_back(U' '), pending_space = false;
            buf.push_back(static_cast<char32_t>(c));
        }
    }
    if (buf.size() > start) spans.push_back({start, buf.size() - start});
}

// The cleaned lines of a str, as a list of str.
Ref clean_list(PyObject* text) {
    std::u32string buf;
    std::vector<Span> spans;
    scan::visit(text, [&](const auto* data, size_t n) { clean_into(data, n, buf, spans); });
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    for (size_t k = 0; k < spans.size(); ++k)
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k), py(View(buf).substr(spans[k].start, spans[k].len)).release());
    return out;
}

// ---- html.unescape of named references written with their ";" ----

std::unordered_map<std::u32string, std::u32string>& entities() {
    static auto* table = new std::unordered_map<std::u32string, std::u32string>;
    return *table;
}

void load_entities() {
    static const Name s_html5("html5");
    Ref table = getattr(import("html.entities"), s_html5);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {  // no user code runs during this walk
        if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        if (n < 2 || n > 32 || PyUnicode_READ_CHAR(key, n - 1) != ';') continue;
        std::u32string name = u32(key);
        name.pop_back();
        entities().emplace(std::move(name), u32(value));
    }
}

constexpr bool ends_reference_name(Py_UCS4 c) noexcept {
    return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';';
}

// Appends html.unescape(s[0:n]) to `out`. false (with `out` in an
// unspecified state) when the text holds a reference other than a named
// one written with its ";": those are left to html.unescape itself.
template <class C>
bool unescape_into(const C* s, size_t n, std::u32string& out) {
    static constexpr scan::AnyOf kAmp{'&'};
    std::u32string name;
    for (size_t i = 0; i < n;) {
        const size_t amp = kAmp.find(s, i, n);
        append_units(out, s + i, amp - i);
        if (amp == n) break;
        i = amp;
        size_t j = i + 1;
        if (j < n && s[j] == '#') return false;
        while (j < n && j - i <= 32 && !ends_reference_name(s[j])) ++j;
        if (j == i + 1) {  // no reference here: the "&" stays
            out.push_back(U'&');
            ++i;
            continue;
        }
        if (j - i > 32 || j >= n || s[j] != ';') return false;
        name.assign(s + i + 1, s + j);
        auto found = entities().find(name);
        if (found == entities().end()) return false;
        out.append(found->second);
        i = j + 1;
    }
    return true;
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
std::optional<double> number(View text) {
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
    std::string ascii(negative ? "-" : "");
    int dots = 0, digits = 0, fraction = 0;
    uint64_t mantissa = 0;
    for (size_t i = start + negative; i < n && number_char(text[i]); ++i) {
        const char32_t c = text[i];
        if (c == U',') continue;
        if (c == U'.') {
            ++dots;
            ascii.push_back('.');
            continue;
        }
        const int d = c < 128 ? static_cast<int>(c - U'0') : decimal_value(c);
        ascii.push_back(static_cast<char>('0' + d));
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
