// niche_scan: the market record. Its keys and where each comes from are
// listed once (the tables below); the native records read them over native
// rows, and _parse_main_row / _merge_detail_row (niche_scan.cpp) read the
// same tables through the module's helpers. Part of niche_scan.cpp's one
// translation unit.
#pragma once

#include "niche_scan_lines.hpp"

#include <tnx/compat.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {
namespace records {

using lines::Span;
using lines::View;

// ---- where each key comes from ----

// How a main-row key is read from its cell.
enum class Read : unsigned char {
    number_first,  // _number(_first(cell))
    number_nth,    // _number(_nth(cell, index))
    text_nth,      // _nth(cell, index)
    title,         // _market_title(cell)
    cn,            // _market_cn(cell)
    joined,        // _join_lines(cell)
    number_last,   // _number(_last_number_line(cell))
    percent,       // _percent_after_label(cell, label)
};

struct MainField {
    const char* key;
    int cell;
    Read read;
    int index = 0;
    View label = {};
};

constexpr MainField kMainFields[] = {
    {"rank", 0, Read::number_first},
    {"market", 1, Read::title},
    {"marketCn", 1, Read::cn},
    {"sampleQuantity", 2, Read::joined},
    {"totalSales", 3, Read::number_first},
    {"avgSales", 4, Read::number_nth, 0},
    {"headListingAvgSales", 4, Read::number_nth, 1},
    {"monopoly", 4, Read::number_nth, 2},
    {"avgRevenue", 5, Read::number_nth, 0},
    {"headListingAvgRevenue", 5, Read::number_nth, 1},
    {"avgReviews", 6, Read::number_nth, 0},
    {"avgRating", 6, Read::number_nth, 1},
    {"avgBsr", 7, Read::number_nth, 0},
    {"headListingAvgBsr", 7, Read::number_nth, 1},
    {"avgSellers", 8, Read::number_nth, 0},
    {"avgPrice", 8, Read::number_last},
    {"sellerTypes", 9, Read::joined},
    {"productConcentration", 10, Read::percent, 0, U"商品"},
    {"brandConcentration", 10, Read::percent, 0, U"品牌"},
    {"sellerConcentration", 10, Read::percent, 0, U"卖家"},
    {"newCount", 11, Read::number_nth, 0},
    {"newRatio", 11, Read::number_nth, 1},
    {"totalProducts", 12, Read::number_first},
    {"returnRate", 13, Read::text_nth, 0},
    {"categoryReturnRate", 13, Read::text_nth, 1},
};

// _number(_match(text, pattern)) over the joined lines of one cell; the
// pattern is label + r"\s*([\d,.]+)", with "%" inside the group when `percent`.
struct MatchedField {
    const char* key;
    View label;
    const char* pattern;
    bool percent;
};

constexpr int kSampleCell = 2, kSellerTypeCell = 9;
constexpr MatchedField kSampleCounts[] = {
    {"sampleProducts", U"商品:", "商品:\\s*([\\d,.]+)", false},
    {"sampleBrands", U"品牌:", "品牌:\\s*([\\d,.]+)", false},
    {"sampleSellers", U"卖家:", "卖家:\\s*([\\d,.]+)", false},
};
constexpr MatchedField kSellerTypeRatios[] = {
    {"fbaRatio", U"FBA:", "FBA:\\s*([\\d,.]+%)", true},
    {"amzRatio", U"AMZ:", "AMZ:\\s*([\\d,.]+%)", true},
    {"fbmRatio", U"FBM:", "FBM:\\s*([\\d,.]+%)", true},
};

// How a detail key is read from the detail row's lines.
enum class DetailRead : unsigned char { path, number, text };  // _path_after, _number(_value_after), _value_after

struct DetailField {
    const char* key;
    DetailRead read;
    View label;
};

constexpr DetailField kDetailFields[] = {
    {"marketPathCn", DetailRead::path, U"市场路径(中文):"},
    {"ebcRatio", DetailRead::number, U"A+数量占比:"},
    {"newAvgReviews", DetailRead::number, U"新品平均评分数:"},
    {"newAvgPrice", DetailRead::number, U"新品平均价格:"},
    {"newAvgRating", DetailRead::number, U"新品平均星级:"},
    {"newAvgSales", DetailRead::number, U"新品月均销量:"},
    {"newAvgRevenue", DetailRead::number, U"新品月均销售额:"},
    {"avgWeight", DetailRead::text, U"平均重量:"},
    {"avgVolume", DetailRead::text, U"平均体积:"},
    {"avgProfit", DetailRead::number, U"平均毛利率:"},
    {"sellerNation", DetailRead::text, U"卖家所属地:"},
};
// _values_after(lines, label, count=2): the first value, then the second.
constexpr View kSearchPurchaseLabel = U"搜索购买比:";
constexpr const char* kSearchPurchaseKeys[] = {"searchPurchaseRatio", "categorySearchPurchaseRatio"};

void put(PyObject* record, PyObject* key, const Ref& value) { check_status(PyDict_SetItem(record, key, value.get())); }
void put(PyObject* record, const char* key, const Ref& value) { put(record, literal(key), value); }

// The keys of a field table as strs, made once, in the table's order (one
// array for each table: two tables may be of one type).
template <const auto& fields>
const auto& keys_of() {
    static const auto keys = [] {
        std::array<PyObject*, std::size(fields)> made{};
        for (size_t k = 0; k < made.size(); ++k) made[k] = literal(fields[k].key);
        return made;
    }();
    return keys;
}

// ---- native rows ----

// The attributes of a link that the records read ("" when absent).
struct Link {
    std::u32string href, tips;
};
struct CellRef {
    size_t line_begin, line_end, link_begin, link_end;
};

// A table row: the cleaned lines and the links of its cells.
struct Row {
    std::u32string buf;
    std::vector<Span> lines;
    std::vector<Link> links;
    std::vector<CellRef> cells;
    // where a record's texts (a cell's lines joined, a path) are put
    // together: kept row to row, so that it is allocated once a page
    mutable std::u32string scratch;
    void clear() noexcept {
        buf.clear();
        lines.clear();
        links.clear();
        cells.clear();
    }
};

class Cell {
public:
    Cell(const Row& row, size_t index) : row_(row), ref_(row.cells[index]) {}
    size_t size() const noexcept { return ref_.line_end - ref_.line_begin; }
    View operator[](size_t i) const noexcept {
        const Span& s = row_.lines[ref_.line_begin + i];
        return View(row_.buf.data() + s.start, s.len);
    }
    View nth(size_t i) const noexcept { return i < size() ? (*this)[i] : View(); }
    // _join_lines, into `out`: sized once, then each line copied in
    View joined(std::u32string& out) const {
        const size_t n = size();
        size_t total = n ? n - 1 : 0;
        for (size_t i = 0; i < n; ++i) total += (*this)[i].size();
        out.resize(total);
        char32_t* at = out.data();
        for (size_t i = 0; i < n; ++i) {
            const View line = (*this)[i];
            if (i) *at++ = U'\n';
            at = std::copy(line.begin(), line.end(), at);
        }
        return out;
    }
    const Link* links_begin() const noexcept { return row_.links.data() + ref_.link_begin; }
    const Link* links_end() const noexcept { return row_.links.data() + ref_.link_end; }

private:
    const Row& row_;
    const CellRef& ref_;
};

// ---- the helpers' rules over a native cell ----

// line.startswith(label), the characters compared as memory (the
// character-by-character comparison of a string_view costs more than the
// rest of a label's search).
inline bool starts(View line, View label) noexcept {
    return line.size() >= label.size() && std::memcmp(line.data(), label.data(), label.size() * sizeof(char32_t)) == 0;
}

View market_title(const Cell& cell) noexcept {
    for (size_t i = 0; i < cell.size(); ++i) {
        const View line = cell[i];
        if (line.starts_with(U'第') || (line.starts_with(U'(') && line.ends_with(U')'))) continue;
        return line;
    }
    return {};
}

View market_cn(const Cell& cell) noexcept {
    for (size_t i = cell.size(); i-- > 0;) {
        const View line = cell[i];
        if (line.starts_with(U'(') && line.ends_with(U')')) return line.substr(1, line.size() - 2);
    }
    return {};
}

Ref percent_after_label(const Cell& cell, View label) {
    for (size_t i = 0; i + 1 < cell.size(); ++i) {
        if (lines::rstrip_colons(cell[i]) != label) continue;
        const auto value = lines::number(cell[i + 1]);
        return value ? check(PyFloat_FromDouble(*value)) : none();
    }
    return none();
}

View last_number_line(const Cell& cell) noexcept {
    for (size_t i = cell.size(); i-- > 0;)
        if (lines::has_digit(cell[i])) return cell[i];
    return {};
}

// group 1 of re.search(label + r"\s*([\d,.]+)" (+ "%" when `percent`), text)
View matched(View text, View label, bool percent) noexcept {
    const char32_t head = label[0];
    const size_t last = text.size() < label.size() ? 0 : text.size() - label.size() + 1;
    for (size_t at = 0; at < last; ++at) {
        if (text[at] != head || !starts(text.substr(at), label)) continue;
        size_t p = at + label.size();
        while (p < text.size() && is_space(text[p])) ++p;
        size_t q = p;
        while (q < text.size() && lines::number_char(text[q])) ++q;
        if (q == p) continue;
        if (!percent) return text.substr(p, q - p);
        if (q < text.size() && text[q] == U'%') return text.substr(p, q + 1 - p);
    }
    return {};
}

// ---- the detail row's labels ----

// Every label the detail row is read by: the detail fields', then the
// search-purchase one.
constexpr size_t kDetailLabels = std::size(kDetailFields) + 1, kSearchPurchase = std::size(kDetailFields);
constexpr std::array<View, kDetailLabels> kLabels = [] {
    std::array<View, kDetailLabels> labels{};
    for (size_t k = 0; k < std::size(kDetailFields); ++k) labels[k] = kDetailFields[k].label;
    labels[kSearchPurchase] = kSearchPurchaseLabel;
    return labels;
}();
static_assert([] {
    for (View a : kLabels)
        for (View b : kLabels)
            if (a != b && a.starts_with(b)) return false;
    return true;
}(), "a line starts one label at most");

// The labels by their first character: each distinct first character, and
// the labels (indexes into kLabels) that begin with it.
struct LabelGroup {
    char32_t first = 0;
    size_t count = 0;
    std::array<size_t, kDetailLabels> labels{};
};
constexpr auto kLabelGroups = [] {
    std::array<LabelGroup, kDetailLabels> groups{};
    size_t used = 0;
    for (size_t k = 0; k < kDetailLabels; ++k) {
        size_t g = 0;
        while (g < used && groups[g].first != kLabels[k][0]) ++g;
        if (g == used) groups[used++].first = kLabels[k][0];
        groups[g].labels[groups[g].count++] = k;
    }
    return std::pair{groups, used};
}();

// The labels' first characters by their low eight bits: a line whose first
// character is not among them (most values) starts no label.
constexpr auto kLabelStarts = [] {
    std::array<uint64_t, 4> bits{};
    for (View label : kLabels) bits[(label[0] & 0xff) >> 6] |= uint64_t{1} << (label[0] & 63);
    return bits;
}();
inline bool may_start_label(char32_t c) noexcept { return kLabelStarts[(c & 0xff) >> 6] >> (c & 63) & 1; }

// The first line each label starts (npos for none), found in one pass over
// the lines: the rules below look no earlier, so no line is compared with
// every label, only with those that share its first character.
using LabelLines = std::array<size_t, kDetailLabels>;
LabelLines label_lines(const Cell& cell) noexcept {
    const auto& [groups, used] = kLabelGroups;
    LabelLines first;
    first.fill(View::npos);
    size_t left = kDetailLabels;
    for (size_t i = 0; i < cell.size() && left > 0; ++i) {
        const View line = cell[i];
        if (line.empty() || !may_start_label(line[0])) continue;
        size_t g = 0;
        while (g < used && groups[g].first != line[0]) ++g;
        if (g == used) continue;
        for (size_t j = 0; j < groups[g].count; ++j) {
            const size_t k = groups[g].labels[j];
            if (first[k] != View::npos || !starts(line, kLabels[k])) continue;
            first[k] = i;
            --left;
            break;  // no label starts another
        }
    }
    return first;
}

// _path_after, `from` the first line that starts with the label, into `out`
View path_after(const Cell& cell, View label, size_t from, std::u32string& out) {
    out.clear();
    if (from >= cell.size()) return out;
    size_t i = from;
    while (i < cell.size() && cell[i] != label) ++i;
    bool first = true;
    for (++i; i < cell.size(); ++i) {
        const View item = cell[i];
        if (item == View(U"›") || item == View(U"市场分析")) continue;
        if (lines::has_colon(item)) break;
        if (!first) out.push_back(U':');
        out.append(item);
        first = false;
    }
    return out;
}

// _value_after, `from` the first line that starts with the label (npos for none)
View value_after(const Cell& cell, View label, size_t from) noexcept {
    for (size_t i = from; i < cell.size(); ++i) {
        const View line = cell[i];
        if (i != from && (line.empty() || line[0] != label[0] || !starts(line, label))) continue;
        const View inline_value = lines::strip(line.substr(label.size()));
        if (!inline_value.empty()) return inline_value;
        for (size_t k = i + 1; k <= i + 3 && k < cell.size(); ++k) {
            const View candidate = cell[k];
            if (!candidate.empty() && !lines::has_colon(candidate) && lines::has_digit(candidate)) return candidate;
        }
    }
    return {};
}

// _values_after(lines, label, count=N), the first line that starts with the
// label being `start`: the values into `values`, their number returned.
template <size_t N>
size_t values_after(const Cell& cell, View label, size_t start, View (&values)[N]) {
    size_t found = 0;
    if (start >= cell.size()) return found;
    const View inline_value = lines::strip(cell[start].substr(label.size()));
    if (!inline_value.empty()) values[found++] = inline_value;
    for (size_t i = start + 1; i < cell.size(); ++i) {
        if (found >= N) break;
        const View line = cell[i];
        const bool value = lines::is_value(line);
        if (lines::has_colon(line) && !value && !lines::is_secondary_value_label(line)) break;
        if (value) values[found++] = line;
    }
    return found;
}

// ---- the records ----

// Every key a record can get: its main row's, then its detail row's.
constexpr Py_ssize_t kRecordKeys = std::size(kMainFields) + std::size(kSampleCounts) + std::size(kSellerTypeRatios) +
                                   2 + std::size(kDetailFields) + std::size(kSearchPurchaseKeys);

// The main-row keys in the record's order.
constexpr size_t kMainKeys = std::size(kMainFields) + std::size(kSampleCounts) + std::size(kSellerTypeRatios);
const std::array<PyObject*, kMainKeys>& main_keys() {
    static const auto keys = [] {
        std::array<PyObject*, kMainKeys> made{};
        auto at = made.begin();
        at = std::copy(keys_of<kMainFields>().begin(), keys_of<kMainFields>().end(), at);
        at = std::copy(keys_of<kSampleCounts>().begin(), keys_of<kSampleCounts>().end(), at);
        std::copy(keys_of<kSellerTypeRatios>().begin(), keys_of<kSellerTypeRatios>().end(), at);
        return made;
    }();
    return keys;
}

// The templates below are made on first use and kept, and not as static
// locals: making a dict may run a collection, and with it any Python code,
// which may read a page too (at worst a template is then made twice).

// A record as its main row leaves it, every key to None, made at the
// record's full size: a new record is a copy of it (its table of keys
// copied whole) whose values are then written in place, cheaper than
// inserting each key into a new dict.
PyObject* main_template() {
    static PyObject* made = nullptr;
    if (!made) {
        Ref record = new_dict(kRecordKeys);
        for (PyObject* key : main_keys()) put(record.get(), key, none());
        made = record.release();
    }
    return made;
}

// _number(_match(text, pattern)) for each of `fields`, into `values`.
template <size_t N>
void matched_numbers(View text, const MatchedField (&fields)[N], Ref* values) {
    for (size_t k = 0; k < N; ++k) values[k] = lines::number_object(matched(text, fields[k].label, fields[k].percent));
}

// _parse_main_row of a row of more than 14 cells.
Ref main_record(const Row& row) {
    constexpr size_t kSampleAt = std::size(kMainFields), kRatiosAt = kSampleAt + std::size(kSampleCounts);
    static_assert([] {
        int joined = 0;
        for (const MainField& f : kMainFields)
            if (f.read == Read::joined) joined |= (f.cell == kSampleCell) | (f.cell == kSellerTypeCell) << 1;
        return joined == 3;
    }(), "the counts and ratios are read where their cells are joined");
    std::array<Ref, kMainKeys> values;
    for (size_t i = 0; i < std::size(kMainFields); ++i) {
        const MainField& f = kMainFields[i];
        const Cell cell(row, static_cast<size_t>(f.cell));
        Ref& value = values[i];
        switch (f.read) {
            case Read::number_first: value = lines::number_object(cell.nth(0)); break;
            case Read::number_nth: value = lines::number_object(cell.nth(static_cast<size_t>(f.index))); break;
            case Read::text_nth: value = lines::py(cell.nth(static_cast<size_t>(f.index))); break;
            case Read::title: value = lines::py(market_title(cell)); break;
            case Read::cn: value = lines::py(market_cn(cell)); break;
            case Read::joined: {
                const View text = cell.joined(row.scratch);
                value = lines::py(text);
                // the counts and ratios of the later keys are read from the same text
                if (f.cell == kSampleCell) matched_numbers(text, kSampleCounts, &values[kSampleAt]);
                if (f.cell == kSellerTypeCell) matched_numbers(text, kSellerTypeRatios, &values[kRatiosAt]);
                break;
            }
            case Read::number_last: value = lines::number_object(last_number_line(cell)); break;
            case Read::percent: value = percent_after_label(cell, f.label); break;
        }
    }
    const auto& keys = main_keys();
    Ref record = check(PyDict_Copy(main_template()));
    for (size_t i = 0; i < kMainKeys; ++i) put(record.get(), keys[i], values[i]);
    return record;
}

// The detail row's keys: the link's (nodeIdPath, then marketPath), the
// detail fields', the search-purchase values'.
constexpr size_t kDetailKeys = 2 + std::size(kDetailFields) + std::size(kSearchPurchaseKeys);
static_assert(kMainKeys + kDetailKeys == static_cast<size_t>(kRecordKeys));

PyObject* node_id_path_key() {
    static PyObject* const key = literal("nodeIdPath");
    return key;
}
PyObject* market_path_key() {
    static PyObject* const key = literal("marketPath");
    return key;
}

// _merge_detail_row of `record` with the first cell of `row`: the values
// read first, then added to the record in their keys' order.
void merge_detail(PyObject* record, const Row& row) {
    const Cell cell(row, 0);
    std::array<Ref, kDetailKeys> values;
    std::array<PyObject*, kDetailKeys> keys;
    size_t n = 0;
    const auto add = [&](PyObject* key, Ref value) {
        keys[n] = key;
        values[n++] = std::move(value);
    };
    const Link* last = nullptr;
    for (const Link* link = cell.links_begin(); link != cell.links_end(); ++link)
        if (lines::qualifies(link->href)) last = link;
    if (last) {
        add(node_id_path_key(), lines::node_id_path(last->href));
        if (lines::market_path(last->tips, row.scratch)) add(market_path_key(), lines::py(row.scratch));
    }
    const LabelLines first = label_lines(cell);
    const auto& detail_keys = keys_of<kDetailFields>();
    for (size_t i = 0; i < std::size(kDetailFields); ++i) {
        const DetailField& f = kDetailFields[i];
        switch (f.read) {
            case DetailRead::path: add(detail_keys[i], lines::py(path_after(cell, f.label, first[i], row.scratch))); break;
            case DetailRead::number: add(detail_keys[i], lines::number_object(value_after(cell, f.label, first[i]))); break;
            case DetailRead::text: add(detail_keys[i], lines::py(value_after(cell, f.label, first[i]))); break;
        }
    }
    View found[std::size(kSearchPurchaseKeys)];
    const size_t count = values_after(cell, kSearchPurchaseLabel, first[kSearchPurchase], found);
    for (size_t k = 0; k < count; ++k) add(literal(kSearchPurchaseKeys[k]), lines::py(found[k]));

    for (size_t i = 0; i < n; ++i) put(record, keys[i], values[i]);
}

}  // namespace records
}  // namespace
