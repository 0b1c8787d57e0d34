// niche_scan: the market record. Its keys and where each comes from are
// listed once (the tables below); the native records read them over native
// rows, and _parse_main_row / _merge_detail_row (niche_scan.cpp) read the
// same tables through the module's helpers. Part of niche_scan.cpp's one
// translation unit.
#pragma once

#include "niche_scan_lines.hpp"

#include <array>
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

// The keys of a field table as strs, made once, in the table's order.
template <class Field, size_t N>
const std::array<PyObject*, N>& keys_of(const Field (&fields)[N]) {
    static const std::array<PyObject*, N> keys = [&] {
        std::array<PyObject*, N> made{};
        for (size_t k = 0; k < N; ++k) made[k] = literal(fields[k].key);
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
    std::u32string joined() const {
        std::u32string out;
        for (size_t i = 0; i < size(); ++i) {
            if (i) out.push_back(U'\n');
            out.append((*this)[i]);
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

View market_title(const Cell& cell) noexcept {
    for (size_t i = 0; i < cell.size(); ++i) {
        const View line = cell[i];
        if (line.starts_with(U"第") || (line.starts_with(U"(") && line.ends_with(U")"))) continue;
        return line;
    }
    return {};
}

View market_cn(const Cell& cell) noexcept {
    for (size_t i = cell.size(); i-- > 0;) {
        const View line = cell[i];
        if (line.starts_with(U"(") && line.ends_with(U")")) return line.substr(1, line.size() - 2);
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
    for (size_t at = text.find(label); at != View::npos; at = text.find(label, at + 1)) {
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

std::u32string path_after(const Cell& cell, View label) {
    std::u32string out;
    size_t i = 0;
    while (i < cell.size() && cell[i] != label) ++i;
    bool first = true;
    for (++i; i < cell.size(); ++i) {
        const View item = cell[i];
        if (item == U"›" || item == U"市场分析") continue;
        if (lines::has_colon(item)) break;
        if (!first) out.push_back(U':');
        out.append(item);
        first = false;
    }
    return out;
}

View value_after(const Cell& cell, View label) noexcept {
    for (size_t i = 0; i < cell.size(); ++i) {
        const View line = cell[i];
        if (!line.starts_with(label)) continue;
        const View inline_value = lines::strip(line.substr(label.size()));
        if (!inline_value.empty()) return inline_value;
        for (size_t k = i + 1; k <= i + 3 && k < cell.size(); ++k) {
            const View candidate = cell[k];
            if (!candidate.empty() && !lines::has_colon(candidate) && lines::has_digit(candidate)) return candidate;
        }
    }
    return {};
}

std::vector<View> values_after(const Cell& cell, View label, size_t count) {
    std::vector<View> values;
    size_t start = 0;
    while (start < cell.size() && !cell[start].starts_with(label)) ++start;
    if (start == cell.size()) return values;
    const View inline_value = lines::strip(cell[start].substr(label.size()));
    if (!inline_value.empty()) values.push_back(inline_value);
    for (size_t i = start + 1; i < cell.size(); ++i) {
        if (values.size() >= count) break;
        const View line = cell[i];
        const bool value = lines::is_value(line);
        if (lines::has_colon(line) && !value && !lines::is_secondary_value_label(line)) break;
        if (value) values.push_back(line);
    }
    return values;
}

// ---- the records ----

// Every key a record can get: its main row's, then its detail row's.
constexpr Py_ssize_t kRecordKeys = std::size(kMainFields) + std::size(kSampleCounts) + std::size(kSellerTypeRatios) +
                                   2 + std::size(kDetailFields) + std::size(kSearchPurchaseKeys);

// _parse_main_row of a row of more than 14 cells.
Ref main_record(const Row& row) {
    // Made at its full size: growing it key by key costs a fifth of a page's parse.
    Ref record = new_dict(kRecordKeys);
    const auto& keys = keys_of(kMainFields);
    for (size_t i = 0; i < std::size(kMainFields); ++i) {
        const MainField& f = kMainFields[i];
        const Cell cell(row, static_cast<size_t>(f.cell));
        Ref value;
        switch (f.read) {
            case Read::number_first: value = lines::number_object(cell.nth(0)); break;
            case Read::number_nth: value = lines::number_object(cell.nth(static_cast<size_t>(f.index))); break;
            case Read::text_nth: value = lines::py(cell.nth(static_cast<size_t>(f.index))); break;
            case Read::title: value = lines::py(market_title(cell)); break;
            case Read::cn: value = lines::py(market_cn(cell)); break;
            case Read::joined: value = lines::py(cell.joined()); break;
            case Read::number_last: value = lines::number_object(last_number_line(cell)); break;
            case Read::percent: value = percent_after_label(cell, f.label); break;
        }
        put(record.get(), keys[i], value);
    }
    for (const auto& [index, fields] : {std::pair{kSampleCell, kSampleCounts}, std::pair{kSellerTypeCell, kSellerTypeRatios}}) {
        const std::u32string text = Cell(row, static_cast<size_t>(index)).joined();
        for (size_t k = 0; k < 3; ++k)
            put(record.get(), fields[k].key, lines::number_object(matched(text, fields[k].label, fields[k].percent)));
    }
    return record;
}

// _merge_detail_row of `record` with the first cell of `row`.
void merge_detail(PyObject* record, const Row& row) {
    const Cell cell(row, 0);
    const Link* last = nullptr;
    for (const Link* link = cell.links_begin(); link != cell.links_end(); ++link)
        if (lines::qualifies(link->href)) last = link;
    if (last) {
        put(record, "nodeIdPath", lines::node_id_path(last->href));
        std::u32string path;
        if (lines::market_path(last->tips, path)) put(record, "marketPath", lines::py(path));
    }
    const auto& keys = keys_of(kDetailFields);
    for (size_t i = 0; i < std::size(kDetailFields); ++i) {
        const DetailField& f = kDetailFields[i];
        switch (f.read) {
            case DetailRead::path: put(record, keys[i], lines::py(path_after(cell, f.label))); break;
            case DetailRead::number: put(record, keys[i], lines::number_object(value_after(cell, f.label))); break;
            case DetailRead::text: put(record, keys[i], lines::py(value_after(cell, f.label))); break;
        }
    }
    const std::vector<View> values = values_after(cell, kSearchPurchaseLabel, 2);
    for (size_t k = 0; k < values.size() && k < 2; ++k) put(record, kSearchPurchaseKeys[k], lines::py(values[k]));
}

}  // namespace records
}  // namespace
