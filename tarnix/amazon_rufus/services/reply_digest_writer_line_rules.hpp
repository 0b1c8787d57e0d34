// reply_digest_writer: the line rules of the answer text, matched on the
// str storage with the interpreter's Unicode classes as the module's
// patterns see them (\s is str.isspace, \d str.isdecimal, "." anything but
// "\n", "$" the end or before a final "\n"), and the scans that find line
// ends and pipes. Used by the methods (while `re` is as loaded) and by the
// fast route alike.
#pragma once

#include "reply_digest_writer_values.hpp"

#include <tnx/scan.hpp>

namespace {

// Where "(.*)$" starting at `from` ends within s[..end), or -1 when it cannot
// match: "." stops at "\n", and "$" matches at the end or before a final "\n".
template <class V>
Py_ssize_t rest_of_line(const V& v, Py_ssize_t from, Py_ssize_t end) noexcept {
    Py_ssize_t p = from;
    while (p < end && v[p] != '\n') ++p;
    if (p == end || p == end - 1) return p;
    return -1;
}

// After a run of at least one \s at `at`: the start of group "(.*)" and its
// end, or false when "\s+(.*)$" does not match there.
template <class V>
bool spaced_rest(const V& v, Py_ssize_t at, Py_ssize_t end, Bounds& group) noexcept {
    if (at >= end || !is_space(v[at])) return false;
    Py_ssize_t q = at + 1;
    while (q < end && is_space(v[q])) ++q;
    const Py_ssize_t p = rest_of_line(v, q, end);
    if (p < 0) return false;
    group = {q, p};
    return true;
}

template <class V>
Bounds strip_within(const V& v, Bounds b) noexcept {
    while (b.start < b.end && is_space(v[b.start])) ++b.start;
    while (b.end > b.start && is_space(v[b.end - 1])) --b.end;
    return b;
}

// "^(#{1,6})\s+(.*)$" on s[b]: the level and the group 2 bounds.
template <class V>
bool match_heading(const V& v, Bounds b, int& level, Bounds& group) noexcept {
    Py_ssize_t p = b.start;
    while (p < b.end && v[p] == '#') ++p;
    const Py_ssize_t hashes = p - b.start;
    if (hashes < 1 || hashes > 6) return false;
    level = static_cast<int>(hashes);
    return spaced_rest(v, p, b.end, group);
}

// "^([-*•])\s+(.*)$" on s[b]: group 2 bounds.
template <class V>
bool match_bullet(const V& v, Bounds b, Bounds& group) noexcept {
    if (b.start >= b.end) return false;
    const Py_UCS4 c = v[b.start];
    if (c != '-' && c != '*' && c != 0x2022) return false;
    return spaced_rest(v, b.start + 1, b.end, group);
}

// "^\d+[.)]\s+(.*)$" on s[b]: group 1 bounds.
template <class V>
bool match_numbered(const V& v, Bounds b, Bounds& group) noexcept {
    Py_ssize_t p = b.start;
    while (p < b.end && is_decimal(v[p])) ++p;
    if (p == b.start || p >= b.end || (v[p] != '.' && v[p] != ')')) return false;
    return spaced_rest(v, p + 1, b.end, group);
}

// "^:?-{3,}:?$" on s[b].
template <class V>
bool match_delimiter_cell(const V& v, Bounds b) noexcept {
    Py_ssize_t p = b.start;
    if (p < b.end && v[p] == ':') ++p;
    const Py_ssize_t dashes = p;
    while (p < b.end && v[p] == '-') ++p;
    if (p - dashes < 3) return false;
    if (p < b.end && v[p] == ':') ++p;
    return p == b.end || (p == b.end - 1 && v[p] == '\n');
}

template <class V>
bool starts_with_fence(const V& v, Bounds b) noexcept {
    return b.end - b.start >= 3 && v[b.start] == '`' && v[b.start + 1] == '`' && v[b.start + 2] == '`';
}

// From p[i], the first ASCII `ch` in p[..n), or n.
template <class T>
Py_ssize_t find_ascii(const T* p, Py_ssize_t i, Py_ssize_t n, char ch) noexcept {
    return static_cast<Py_ssize_t>(scan::find(p, static_cast<size_t>(i), static_cast<size_t>(n), static_cast<uint32_t>(ch)));
}

// From p[i], the first "\n" or "\r" in p[..n), or n.
template <class T>
Py_ssize_t next_line_end(const T* p, Py_ssize_t i, Py_ssize_t n) noexcept {
    constexpr scan::AnyOf kLineEnds{'\n', '\r'};
    return static_cast<Py_ssize_t>(kLineEnds.find(p, static_cast<size_t>(i), static_cast<size_t>(n)));
}

// The cells of a pipe row in v[line]: the parts between "|" stripped, one
// empty part dropped at each end; false when the line has no "|", fewer than
// two cells remain or none holds more than "-". `parts` is scratch that
// only grows; the cells are parts[first, last).
template <class V>
bool split_pipe_row(const V& v, Bounds line, std::vector<Bounds>& parts, size_t& first, size_t& last) {
    Py_ssize_t pipe = find_ascii(v.p, line.start, line.end, '|');
    if (pipe == line.end) return false;
    size_t count = 0;
    auto push = [&](Bounds b) {
        if (count == parts.size()) parts.resize(count * 2 + 8);
        parts[count++] = b;
    };
    Py_ssize_t start = line.start;
    for (; pipe < line.end; pipe = find_ascii(v.p, start, line.end, '|')) {
        push(strip_within(v, {start, pipe}));
        start = pipe + 1;
    }
    push(strip_within(v, {start, line.end}));
    first = 0;
    last = count;
    if (parts[first].empty()) ++first;
    if (last > first && parts[last - 1].empty()) --last;
    if (last - first < 2) return false;
    for (size_t k = first; k < last; ++k)
        if (!parts[k].empty() && !(parts[k].end - parts[k].start == 1 && v[parts[k].start] == '-')) return true;
    return false;
}

}  // namespace
