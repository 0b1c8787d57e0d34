// Seller Sprite niche scan result page -> market records.
//
// The page is tokenized by the interpreter's html.parser.HTMLParser through
// `_NicheScanTableParser`. Pages are large, so `parse_niche_scan_html` first
// tries a native tokenizer (`page_scan` below) that accepts only markup it is
// certain to read exactly as HTMLParser does, and falls back to the parser
// class for anything else, or whenever the objects it stands in for have
// been rebound from outside.
#include <tnx/scan.hpp>
#include <tnx/tnx.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {
using namespace tnx;

// ---- module globals -------------------------------------------------------

const Global g_re("re");
const Global g_unescape("unescape");
const Global g_parse_qs("parse_qs");
const Global g_urlparse("urlparse");
const Global g_parser_class("_NicheScanTableParser");
const Global g_clean_lines("_clean_lines");
const Global g_parse_main_row("_parse_main_row");
const Global g_merge_detail_row("_merge_detail_row");
const Global g_first("_first");
const Global g_nth("_nth");
const Global g_market_title("_market_title");
const Global g_market_cn("_market_cn");
const Global g_join_lines("_join_lines");
const Global g_sample_counts("_sample_counts");
const Global g_seller_type_ratios("_seller_type_ratios");
const Global g_percent_after_label("_percent_after_label");
const Global g_last_number_line("_last_number_line");
const Global g_path_after("_path_after");
const Global g_value_after("_value_after");
const Global g_values_after("_values_after");
const Global g_is_value("_is_value");
const Global g_is_secondary_value_label("_is_secondary_value_label");
const Global g_number("_number");
const Global g_match("_match");

const Name s_rows("rows"), s_in_table("_in_table"), s_table_depth("_table_depth"), s_row("_row"),
    s_cell("_cell"), s_parts("parts"), s_links("links"), s_lines("lines"), s_feed("feed"),
    s_init("__init__"), s_append("append"), s_get("get"), s_search("search"), s_group("group"),
    s_query("query"), s_href("href"), s_data_tips("data-tips"), s_id("id"), s_startswith("startswith"),
    s_endswith("endswith"), s_update("update"), s_rstrip("rstrip"), s_node_id_path("nodeIdPath"), s_empty(""), s_newline("\n"),
    s_colon(":");
const KwNames kw_convert_charrefs{"convert_charrefs"};
const KwNames kw_count{"count"};

// What the module binds at import, kept to tell whether the native page
// reader may stand in for them (see `fast_path_allowed`).
struct Originals {
    Ref parser_class;
    Ref clean_lines;
    Ref unescape;
    Ref html_parser_module;
    std::vector<std::pair<Ref, Ref>> methods;  // (name, object found on the class)
    std::vector<std::pair<const Global*, Ref>> helpers;  // what the native records stand in for
    Ref re_module;
    Ref re_search;
};
Originals& originals() {
    // Kept for the life of the process and never destroyed: the interpreter
    // is gone by the time static destructors run.
    static Originals* o = new Originals;
    return *o;
}

// ---- small helpers over lines ----------------------------------------------

// The str of a string literal, made once and kept (keyed by the literal's address).
PyObject* literal(const char* utf8) {
    static auto* cache = new std::unordered_map<const char*, PyObject*>;
    auto found = cache->find(utf8);
    if (found != cache->end()) return found->second;
    PyObject* text = str(utf8).release();
    PyUnicode_InternInPlace(&text);
    cache->emplace(utf8, text);
    return text;
}

Ref str_of(const char* utf8) { return Ref::borrow(literal(utf8)); }

// obj.get(key, default) (a plain dict read directly); NULL for a missing
// key when no default is given and the result is None.
Ref get_item(PyObject* obj, PyObject* key, PyObject* default_value = nullptr) {
    if (PyDict_Check(obj) && Py_TYPE(obj)->tp_as_mapping == PyDict_Type.tp_as_mapping) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (!v && PyErr_Occurred()) throw Raised{};
        return Ref::borrow(v ? v : default_value);
    }
    if (default_value) return call_method(obj, s_get, key, Ref::borrow(default_value));
    Ref v = call_method(obj, s_get, key);
    return v.get() == Py_None ? Ref() : v;
}

// cell.get("lines") or []
Ref cell_lines(PyObject* cell) {
    Ref lines = get_item(cell, s_lines.get());
    if (!lines || !truthy(lines.get())) return check(PyList_New(0));
    return lines;
}

bool starts_with(PyObject* s, PyObject* prefix) {
    if (PyUnicode_Check(s)) return check_status(static_cast<int>(PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1))) != 0;
    return truthy(call_method(s, s_startswith, prefix).get());
}

bool ends_with(PyObject* s, PyObject* suffix) {
    if (PyUnicode_Check(s)) return check_status(static_cast<int>(PyUnicode_Tailmatch(s, suffix, 0, PY_SSIZE_T_MAX, 1))) != 0;
    return truthy(call_method(s, s_endswith, suffix).get());
}

bool contains(PyObject* container, PyObject* item) { return check_status(PySequence_Contains(container, item)) != 0; }

bool equal(PyObject* a, PyObject* b) { return check_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// Any decimal digit of any script, as re.search(r"\d", s) sees it.
bool has_digit(PyObject* s) {
    if (!PyUnicode_Check(s)) {
        if (PyObject_CheckBuffer(s)) raise(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
        raise(PyExc_TypeError, "expected string or bytes-like object");
    }
    StrView v(s);
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (is_decimal(v[i])) return true;
    return false;
}

// line[line.index(label) + len(label):].strip(), read directly for a str.
Ref inline_after(PyObject* line, PyObject* label) {
    if (!PyUnicode_Check(line)) {
        static const Name index_name("index"), strip_name("strip");
        Ref at = call_method(line, index_name, Ref::borrow(label));
        Ref size = check(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(label)));
        Ref start = check(PyNumber_Add(at.get(), size.get()));
        Ref slice = check(PySlice_New(start.get(), nullptr, nullptr));
        return call_method(check(PyObject_GetItem(line, slice.get())), strip_name);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    const Py_ssize_t pos = PyUnicode_Find(line, label, 0, n, 1);
    if (pos == -2) throw Raised{};
    const Py_ssize_t start = pos < 0 ? n : pos + PyUnicode_GET_LENGTH(label);
    Ref rest = substr(line, start, n);
    return strip(rest.get());
}

// s.rstrip(":")
Ref rstrip_colons(PyObject* s) {
    StrView v(s);
    Py_ssize_t end = v.size();
    while (end > 0 && v[end - 1] == ':') --end;
    return substr(s, 0, end);
}

// `for item in iterable:` calling f(item) until it returns true (a
// `break`). A list is read by index against its length at each step and
// each item is held while f runs, as the list iterator does, so user code
// that changes the list mid-walk changes the walk the same way; anything
// else goes through its own iterator (a dict's raises on a size change).
template <class F>
void for_each(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (f(item.get())) return;
        }
        return;
    }
    Ref it = check(PyObject_GetIter(iterable));
    while (Ref item = Ref::steal(PyIter_Next(it.get())))
        if (f(item.get())) return;
    if (PyErr_Occurred()) throw Raised{};
}

// `for item in reversed(iterable):`, the same way.
template <class F>
void for_each_reversed(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = PyList_GET_SIZE(iterable) - 1; i >= 0 && i < PyList_GET_SIZE(iterable); --i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (f(item.get())) return;
        }
        return;
    }
    Ref reversed = call(reinterpret_cast<PyObject*>(&PyReversed_Type), Ref::borrow(iterable));
    for_each(reversed.get(), std::forward<F>(f));
}

// The position of the first item for which `test` holds, or -1.
template <class F>
Py_ssize_t index_where(PyObject* iterable, F&& test) {
    Py_ssize_t index = 0, found = -1;
    for_each(iterable, [&](PyObject* item) {
        if (test(item)) found = index;
        ++index;
        return found >= 0;
    });
    return found;
}

// obj[index] for a small non-negative index.
Ref item_at(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return check(PyObject_GetItem(obj, key.get()));
}

// ---- _clean_lines ------------------------------------------------------------

// Lines of `text`: split at str.splitlines boundaries, whitespace runs made
// one space, stripped, empty lines dropped.
template <class C>
void collect_lines(const C* data, Py_ssize_t n, PyObject* out, std::vector<Py_UCS4>& line) {
    line.clear();
    bool pending_space = false;
    auto flush = [&] {
        if (!line.empty()) {
            Ref s = check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, line.data(),
                                                    static_cast<Py_ssize_t>(line.size())));
            check_status(PyList_Append(out, s.get()));
        }
        line.clear();
        pending_space = false;
    };
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = data[i];
        if (c < 128 && c > ' ') {  // the common case: printable ASCII
            if (pending_space) line.push_back(' '), pending_space = false;
            line.push_back(c);
        } else if (Py_UNICODE_ISLINEBREAK(c)) {
            flush();
        } else if (is_space(c)) {
            pending_space = !line.empty();
        } else {
            if (pending_space) line.push_back(' '), pending_space = false;
            line.push_back(c);
        }
    }
    flush();
}

Ref lines_of(PyObject* text) {
    if (!PyUnicode_Check(text)) return check(PyObject_CallMethod(text, "splitlines", nullptr));
    Ref out = check(PyList_New(0));
    std::vector<Py_UCS4> line;
    StrView v(text);
    switch (v.kind()) {
        case PyUnicode_1BYTE_KIND: collect_lines(static_cast<const Py_UCS1*>(v.data()), v.size(), out.get(), line); break;
        case PyUnicode_2BYTE_KIND: collect_lines(static_cast<const Py_UCS2*>(v.data()), v.size(), out.get(), line); break;
        default: collect_lines(static_cast<const Py_UCS4*>(v.data()), v.size(), out.get(), line); break;
    }
    return out;
}

Ref clean_lines(Args a) {
    Ref text = check(PyUnicode_Join(s_empty.get(), a[0]));
    Ref unescaped = g_unescape(text);
    return lines_of(unescaped.get());
}

const FunctionDef clean_lines_def{
    .name = "_clean_lines", .qualname = "_clean_lines", .doc = nullptr,
    .params = {arg("parts", "list[str]")}, .returns = "list[str]", .body = clean_lines, .line = 120,
};

// ---- _NicheScanTableParser ---------------------------------------------------------

Ref parser_init(Args a) {
    PyObject* self = a[0];
    Ref super = call(reinterpret_cast<PyObject*>(&PySuper_Type), originals().parser_class, self);
    call_method_kw(super, s_init, kw_convert_charrefs, Py_True);
    setattr(self, s_rows, check(PyList_New(0)).get());
    setattr(self, s_in_table, Py_False);
    setattr(self, s_table_depth, check(PyLong_FromLong(0)).get());
    setattr(self, s_row, Py_None);
    setattr(self, s_cell, Py_None);
    return none();
}

const FunctionDef parser_init_def{
    .name = "__init__", .qualname = "_NicheScanTableParser.__init__", .doc = nullptr,
    .params = {arg("self")}, .returns = "None", .body = parser_init, .line = 35,
};

void append_to(PyObject* list, PyObject* item) {
    if (PyList_CheckExact(list)) check_status(PyList_Append(list, item));
    else call_method(list, s_append, item);
}

bool is_tag(PyObject* tag, const char* name) { return PyUnicode_CompareWithASCIIString(tag, name) == 0; }

// (name, value) unpacked as `for name, value in attrs` does.
void unpack_pair(PyObject* item, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw Raised{};
    }
    Ref got[2];
    for (int k = 0; k < 2; ++k) {
        got[k] = Ref::steal(PyIter_Next(it.get()));
        if (!got[k]) {
            if (PyErr_Occurred()) throw Raised{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", k);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Raised{};
    first = std::move(got[0]);
    second = std::move(got[1]);
}

Ref handle_starttag(Args a) {
    PyObject* self = a[0];
    PyObject* tag = a[1];
    Ref attributes = check(PyDict_New());
    Ref it = check(PyObject_GetIter(a[2]));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        Ref name, value;
        unpack_pair(item.get(), name, value);
        const bool keep = PyUnicode_Check(value.get()) && PyUnicode_GET_LENGTH(value.get()) > 0;
        check_status(PyDict_SetItem(attributes.get(), name.get(), keep ? value.get() : s_empty.get()));
    }
    if (PyErr_Occurred()) throw Raised{};

    if (is_tag(tag, "table")) {
        if (truthy(getattr(self, s_in_table).get())) {
            Ref depth = getattr(self, s_table_depth);
            Ref one = check(PyLong_FromLong(1));
            setattr(self, s_table_depth, check(PyNumber_InPlaceAdd(depth.get(), one.get())).get());
        } else {
            PyObject* id = PyDict_GetItemWithError(attributes.get(), s_id.get());
            if (!id && PyErr_Occurred()) throw Raised{};
            static const Name result_table("table-condition-search");
            if (id && equal(id, result_table.get())) {
                setattr(self, s_in_table, Py_True);
                setattr(self, s_table_depth, check(PyLong_FromLong(1)).get());
            }
        }
        return none();
    }
    if (!truthy(getattr(self, s_in_table).get())) return none();
    if (is_tag(tag, "tr")) {
        setattr(self, s_row, check(PyList_New(0)).get());
        return none();
    }
    if (is_tag(tag, "td") && getattr(self, s_row).get() != Py_None) {
        Ref cell = check(PyDict_New());
        check_status(PyDict_SetItem(cell.get(), s_parts.get(), check(PyList_New(0)).get()));
        check_status(PyDict_SetItem(cell.get(), s_links.get(), check(PyList_New(0)).get()));
        setattr(self, s_cell, cell.get());
        return none();
    }
    if (is_tag(tag, "a")) {
        Ref cell = getattr(self, s_cell);
        if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_links.get())).get(), attributes.get());
        return none();
    }
    if (is_tag(tag, "br")) {
        Ref cell = getattr(self, s_cell);
        if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_parts.get())).get(), s_newline.get());
    }
    return none();
}

const FunctionDef handle_starttag_def{
    .name = "handle_starttag", .qualname = "_NicheScanTableParser.handle_starttag", .doc = nullptr,
    .params = {arg("self"), arg("tag", "str"), arg("attrs", "list[tuple[str, str | None]]")},
    .returns = "None", .body = handle_starttag, .line = 43,
};

Ref handle_endtag(Args a) {
    PyObject* self = a[0];
    PyObject* tag = a[1];
    if (!truthy(getattr(self, s_in_table).get())) return none();
    if (is_tag(tag, "td")) {
        Ref row = getattr(self, s_row);
        if (row.get() != Py_None) {
            Ref cell = getattr(self, s_cell);
            if (cell.get() != Py_None) {
                // self._row.append({"lines": _clean_lines(self._cell["parts"]),
                //                   "links": self._cell["links"]}), each name read afresh
                Ref lines = g_clean_lines(check(PyObject_GetItem(cell.get(), s_parts.get())));
                Ref links = check(PyObject_GetItem(getattr(self, s_cell).get(), s_links.get()));
                Ref done = check(PyDict_New());
                check_status(PyDict_SetItem(done.get(), s_lines.get(), lines.get()));
                check_status(PyDict_SetItem(done.get(), s_links.get(), links.get()));
                append_to(getattr(self, s_row).get(), done.get());
                setattr(self, s_cell, Py_None);
                return none();
            }
        }
    }
    if (is_tag(tag, "tr")) {
        Ref row = getattr(self, s_row);
        if (row.get() != Py_None) {
            if (truthy(row.get())) append_to(getattr(self, s_rows).get(), row.get());
            setattr(self, s_row, Py_None);
            return none();
        }
    }
    if (is_tag(tag, "table")) {
        Ref depth = getattr(self, s_table_depth);
        Ref one = check(PyLong_FromLong(1));
        Ref lowered = check(PyNumber_InPlaceSubtract(depth.get(), one.get()));
        setattr(self, s_table_depth, lowered.get());
        Ref zero = check(PyLong_FromLong(0));
        if (check_status(PyObject_RichCompareBool(lowered.get(), zero.get(), Py_LE))) setattr(self, s_in_table, Py_False);
    }
    return none();
}

const FunctionDef handle_endtag_def{
    .name = "handle_endtag", .qualname = "_NicheScanTableParser.handle_endtag", .doc = nullptr,
    .params = {arg("self"), arg("tag", "str")}, .returns = "None", .body = handle_endtag, .line = 68,
};

Ref handle_data(Args a) {
    Ref cell = getattr(a[0], s_cell);
    if (cell.get() != Py_None) append_to(check(PyObject_GetItem(cell.get(), s_parts.get())).get(), a[1]);
    return none();
}

const FunctionDef handle_data_def{
    .name = "handle_data", .qualname = "_NicheScanTableParser.handle_data", .doc = nullptr,
    .params = {arg("self"), arg("data", "str")}, .returns = "None", .body = handle_data, .line = 88,
};

// ---- native records ------------------------------------------------------------------
//
// While every helper global still holds the module's own function, the page
// reader builds the market records itself from native cells, with the same
// rules as _parse_main_row, _merge_detail_row and the helpers they call
// (the fixed patterns included, with the interpreter's Unicode semantics).
namespace records {

using View = std::u32string_view;

struct Span {
    uint32_t start, len;
};
// The attributes of a link that the records read ("" when absent).
struct Link {
    std::u32string href, tips;
};
struct CellRef {
    uint32_t line_begin, line_end, link_begin, link_end;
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

// Lines of `data` as _clean_lines makes them (after unescaping), appended to the row.
template <class C>
void clean_into(const C* data, size_t n, Row& row) {
    size_t start = row.buf.size();
    bool pending_space = false;
    auto flush = [&] {
        if (row.buf.size() > start)
            row.lines.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(row.buf.size() - start)});
        start = row.buf.size();
        pending_space = false;
    };
    for (size_t i = 0; i < n; ++i) {
        const Py_UCS4 c = data[i];
        if (c < 128 && c > ' ') {
            if (pending_space) row.buf.push_back(U' '), pending_space = false;
            row.buf.push_back(static_cast<char32_t>(c));
        } else if (Py_UNICODE_ISLINEBREAK(c)) {
            flush();
        } else if (is_space(c)) {
            pending_space = row.buf.size() > start;
        } else {
            if (pending_space) row.buf.push_back(U' '), pending_space = false;
            row.buf.push_back(static_cast<char32_t>(c));
        }
    }
    flush();
}

// The named references html.unescape replaces when written with their ";".
std::unordered_map<std::u32string, std::u32string>& entities() {
    static auto* table = new std::unordered_map<std::u32string, std::u32string>;
    return *table;
}

std::u32string u32(PyObject* s) {
    StrView v(s);
    std::u32string out(static_cast<size_t>(v.size()), U'\0');
    for (Py_ssize_t i = 0; i < v.size(); ++i) out[static_cast<size_t>(i)] = static_cast<char32_t>(v[i]);
    return out;
}

void load_entities() {
    Ref table = getattr(import("html.entities"), Name("html5"));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.get(), &pos, &key, &value)) {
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
    std::u32string name;
    for (size_t i = 0; i < n;) {
        const Py_UCS4 c = s[i];
        if (c != '&') {
            out.push_back(static_cast<char32_t>(c));
            ++i;
            continue;
        }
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

// ---- the helpers' rules over native lines ----

Ref py(View v) {
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, v.data(), static_cast<Py_ssize_t>(v.size())));
}

View strip(View v) noexcept {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
}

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

inline bool number_char(char32_t c) noexcept { return c == U',' || c == U'.' || digit(c); }

// _number: the leftmost "-?[\d,.]+", commas dropped, as float(); empty when None.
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

Ref number_object(std::optional<double> value) {
    if (!value) return none();
    if (std::isfinite(*value) && std::floor(*value) == *value) return check(PyLong_FromDouble(*value));
    return check(PyFloat_FromDouble(*value));
}

Ref number_object(View text) { return number_object(number(text)); }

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
        if (rstrip_colons(cell[i]) != label) continue;
        const auto value = number(cell[i + 1]);
        return value ? check(PyFloat_FromDouble(*value)) : none();
    }
    return none();
}

View last_number_line(const Cell& cell) noexcept {
    for (size_t i = cell.size(); i-- > 0;)
        if (has_digit(cell[i])) return cell[i];
    return {};
}

// group 1 of re.search(label + r"\s*([\d,.]+)" (+ "%" when `percent`), text)
View matched(View text, View label, bool percent) noexcept {
    for (size_t at = text.find(label); at != View::npos; at = text.find(label, at + 1)) {
        size_t p = at + label.size();
        while (p < text.size() && is_space(text[p])) ++p;
        size_t q = p;
        while (q < text.size() && number_char(text[q])) ++q;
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
        if (has_colon(item)) break;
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
        const View inline_value = strip(line.substr(label.size()));
        if (!inline_value.empty()) return inline_value;
        for (size_t k = i + 1; k <= i + 3 && k < cell.size(); ++k) {
            const View candidate = cell[k];
            if (!candidate.empty() && !has_colon(candidate) && has_digit(candidate)) return candidate;
        }
    }
    return {};
}

bool is_value(View value) {
    const View text = strip(value);
    if (text.empty()) return false;
    return is_na(text) || has_digit(text);
}

bool is_secondary_value_label(View value) noexcept {
    const View text = rstrip_colons(strip(value));
    return text == U"同类目均值" || text == U"同类目搜索购买比";
}

std::vector<View> values_after(const Cell& cell, View label, size_t count) {
    std::vector<View> values;
    size_t start = 0;
    while (start < cell.size() && !cell[start].starts_with(label)) ++start;
    if (start == cell.size()) return values;
    const View inline_value = strip(cell[start].substr(label.size()));
    if (!inline_value.empty()) values.push_back(inline_value);
    for (size_t i = start + 1; i < cell.size(); ++i) {
        if (values.size() >= count) break;
        const View line = cell[i];
        const bool value = is_value(line);
        if (has_colon(line) && !value && !is_secondary_value_label(line)) break;
        if (value) values.push_back(line);
    }
    return values;
}

// parse_qs(urlparse(href).query).get("nodeIdPath") -> its first value, or "".
Ref node_id_path_of(PyObject* href);

Ref node_id_path(const std::u32string& href) {
    bool simple = true;
    for (char32_t c : href) simple = simple && c > 0x20 && c < 0x7f && c != U'[' && c != U']' && c != U'%';
    if (!simple) return node_id_path_of(py(href).get());
    View url(href);
    url = url.substr(0, url.find(U'#'));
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

void put(PyObject* record, const char* key, const Ref& value) {
    check_status(PyDict_SetItem(record, literal(key), value.get()));
}

// _parse_main_row of a row of more than 14 cells.
Ref main_record(const Row& row) {
    Ref record = check(PyDict_New());
    PyObject* r = record.get();
    const Cell c0(row, 0), c1(row, 1), c2(row, 2), c3(row, 3), c4(row, 4), c5(row, 5), c6(row, 6), c7(row, 7),
        c8(row, 8), c9(row, 9), c10(row, 10), c11(row, 11), c12(row, 12), c13(row, 13);
    const std::u32string samples = c2.joined(), seller_types = c9.joined();
    put(r, "rank", number_object(c0.nth(0)));
    put(r, "market", py(market_title(c1)));
    put(r, "marketCn", py(market_cn(c1)));
    put(r, "sampleQuantity", py(samples));
    put(r, "totalSales", number_object(c3.nth(0)));
    put(r, "avgSales", number_object(c4.nth(0)));
    put(r, "headListingAvgSales", number_object(c4.nth(1)));
    put(r, "monopoly", number_object(c4.nth(2)));
    put(r, "avgRevenue", number_object(c5.nth(0)));
    put(r, "headListingAvgRevenue", number_object(c5.nth(1)));
    put(r, "avgReviews", number_object(c6.nth(0)));
    put(r, "avgRating", number_object(c6.nth(1)));
    put(r, "avgBsr", number_object(c7.nth(0)));
    put(r, "headListingAvgBsr", number_object(c7.nth(1)));
    put(r, "avgSellers", number_object(c8.nth(0)));
    put(r, "avgPrice", number_object(last_number_line(c8)));
    put(r, "sellerTypes", py(seller_types));
    put(r, "productConcentration", percent_after_label(c10, U"商品"));
    put(r, "brandConcentration", percent_after_label(c10, U"品牌"));
    put(r, "sellerConcentration", percent_after_label(c10, U"卖家"));
    put(r, "newCount", number_object(c11.nth(0)));
    put(r, "newRatio", number_object(c11.nth(1)));
    put(r, "totalProducts", number_object(c12.nth(0)));
    put(r, "returnRate", py(c13.nth(0)));
    put(r, "categoryReturnRate", py(c13.nth(1)));
    put(r, "sampleProducts", number_object(matched(samples, U"商品:", false)));
    put(r, "sampleBrands", number_object(matched(samples, U"品牌:", false)));
    put(r, "sampleSellers", number_object(matched(samples, U"卖家:", false)));
    put(r, "fbaRatio", number_object(matched(seller_types, U"FBA:", true)));
    put(r, "amzRatio", number_object(matched(seller_types, U"AMZ:", true)));
    put(r, "fbmRatio", number_object(matched(seller_types, U"FBM:", true)));
    return record;
}

// _merge_detail_row of `record` with the first cell of `row`.
void merge_detail(PyObject* record, const Row& row) {
    const Cell cell(row, 0);
    const Link* last = nullptr;
    for (const Link* link = cell.links_begin(); link != cell.links_end(); ++link) {
        const View href(link->href);
        if (href.find(U"/v2/niche-scan?marketId=") != View::npos && href.find(U"nodeIdPath=") != View::npos)
            last = link;
    }
    if (last) {
        put(record, "nodeIdPath", node_id_path(last->href));
        const View tips(last->tips), marker(U"查询该市场:"), arrow(U" › ");
        const size_t at = tips.find(marker);
        if (at != View::npos) {
            View rest = strip(tips.substr(at + marker.size()));
            std::u32string path;
            for (size_t k = rest.find(arrow); k != View::npos; k = rest.find(arrow)) {
                path.append(rest.substr(0, k)).push_back(U':');
                rest.remove_prefix(k + arrow.size());
            }
            path.append(rest);
            put(record, "marketPath", py(path));
        }
    }
    put(record, "marketPathCn", py(path_after(cell, U"市场路径(中文):")));
    put(record, "ebcRatio", number_object(value_after(cell, U"A+数量占比:")));
    put(record, "newAvgReviews", number_object(value_after(cell, U"新品平均评分数:")));
    put(record, "newAvgPrice", number_object(value_after(cell, U"新品平均价格:")));
    put(record, "newAvgRating", number_object(value_after(cell, U"新品平均星级:")));
    put(record, "newAvgSales", number_object(value_after(cell, U"新品月均销量:")));
    put(record, "newAvgRevenue", number_object(value_after(cell, U"新品月均销售额:")));
    put(record, "avgWeight", py(value_after(cell, U"平均重量:")));
    put(record, "avgVolume", py(value_after(cell, U"平均体积:")));
    put(record, "avgProfit", number_object(value_after(cell, U"平均毛利率:")));
    put(record, "sellerNation", py(value_after(cell, U"卖家所属地:")));
    const std::vector<View> values = values_after(cell, U"搜索购买比:", 2);
    if (!values.empty()) put(record, "searchPurchaseRatio", py(values[0]));
    if (values.size() > 1) put(record, "categorySearchPurchaseRatio", py(values[1]));
}

}  // namespace records

// ---- the native page reader ----------------------------------------------------------
//
// Reads the page the way HTMLParser(convert_charrefs=True).feed() followed by
// the three handlers above would, on native state. It accepts a strict
// subset of markup: start tags whose names and attribute names are plain
// ASCII, separated by ASCII whitespace; end tags "</name>";
// comments; "<!doctype ...>"; script and style contents; stray "<" in text.
// Anything else (and a page cut off inside any construct) makes it give up,
// and the caller feeds the page to the parser class instead, so the two
// never disagree. Text is materialised only inside an open cell, and
// attribute dicts only for the tags that use them.
namespace page_scan {

enum class Tag : unsigned char { other, table, tr, td, a, br, script, style };

struct Attr {
    Py_ssize_t name_start, name_end, value_start, value_end;
    bool has_value;
};

// The table state machine of _NicheScanTableParser. With `native_records`
// it keeps rows natively and turns each finished row into records (see
// `records`); otherwise it makes the rows the parser class would.
class Table {
public:
    Table(PyObject* page, PyObject* unescape, bool native_records)
        : page_(page), unescape_(unescape), native_(native_records), rows_(check(PyList_New(0))) {}

    bool cell_open() const noexcept { return cell_open_; }
    bool wants_attributes(Tag t) const noexcept {
        return (t == Tag::table && !in_table_) || (t == Tag::a && in_table_ && cell_open_);
    }

    void start(Tag t, const std::vector<Attr>& attrs) {
        if (t == Tag::table) {
            if (in_table_) {
                ++depth_;
            } else {
                static const Name result_table("table-condition-search");
                Ref attributes = attribute_dict(attrs);
                PyObject* id = PyDict_GetItemWithError(attributes.get(), s_id.get());
                if (!id && PyErr_Occurred()) throw Raised{};
                if (id && equal(id, result_table.get())) in_table_ = true, depth_ = 1;
            }
            return;
        }
        if (!in_table_) return;
        if (t == Tag::tr) {
            if (native_) row_open_ = true, native_row_.clear();
            else row_ = check(PyList_New(0));
        } else if (t == Tag::td && row_present()) {
            cell_open_ = true;
            text_.clear();
            text_amp_ = false;
            if (native_) cell_links_.clear();
            else links_ = check(PyList_New(0));
        } else if (t == Tag::a && cell_open_) {
            if (native_) cell_links_.push_back(link_of(attrs));
            else check_status(PyList_Append(links_.get(), attribute_dict(attrs).get()));
        } else if (t == Tag::br && cell_open_) {
            text_.push_back(U'\n');
        }
    }

    void end(Tag t) {
        if (!in_table_) return;
        if (t == Tag::td && row_present() && cell_open_) {
            if (native_) {
                finish_native_cell();
            } else {
                Ref cell = check(PyDict_New());
                check_status(PyDict_SetItem(cell.get(), s_lines.get(), cell_lines_now().get()));
                check_status(PyDict_SetItem(cell.get(), s_links.get(), links_.get()));
                check_status(PyList_Append(row_.get(), cell.get()));
                links_ = Ref();
            }
            cell_open_ = false;
        } else if (t == Tag::tr && row_present()) {
            if (native_) {
                if (!native_row_.cells.empty()) finish_native_row();
                row_open_ = false;
            } else {
                if (PyList_GET_SIZE(row_.get()) > 0) check_status(PyList_Append(rows_.get(), row_.get()));
                row_ = Ref();
            }
        } else if (t == Tag::table) {
            if (--depth_ <= 0) in_table_ = false;
        }
    }

    // Text [start, end) of the page; `convert` as the tokenizer does outside script and style.
    template <class C>
    void data(const C* s, Py_ssize_t start, Py_ssize_t end, bool convert) {
        if (!cell_open_ || start >= end) return;
        bool amp = false;
        for (Py_ssize_t i = start; i < end && !amp; ++i) amp = s[i] == '&';
        if (amp && convert) {
            const size_t before = text_.size();
            if (records::unescape_into(s + start, static_cast<size_t>(end - start), text_)) {
                text_amp_ = text_amp_ || text_.find(U'&', before) != std::u32string::npos;
                return;
            }
            text_.resize(before);
            Ref raw = check(PyUnicode_Substring(page_, start, end));
            Ref text = call(unescape_, raw);
            if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "unescape() returned a non-str");
            StrView v(text.get());
            for (Py_ssize_t i = 0; i < v.size(); ++i) push(v[i]);
            return;
        }
        text_amp_ = text_amp_ || amp;
        text_.append(s + start, s + end);
    }

    // The rows, or with native records the records.
    Ref result() const { return rows_; }

private:
    bool row_present() const noexcept { return native_ ? row_open_ : static_cast<bool>(row_); }

    void push(Py_UCS4 c) {
        text_amp_ = text_amp_ || c == '&';
        text_.push_back(static_cast<char32_t>(c));
    }

    // html.unescape(text) for text that holds a "&".
    Ref unescaped_text(const std::u32string& text) {
        Ref joined = records::py(text);
        return call(unescape_, joined);
    }

    // _clean_lines of the cell's text.
    Ref cell_lines_now() {
        Ref out = check(PyList_New(0));
        std::vector<Py_UCS4> line;
        if (!text_amp_) {
            collect_lines(text_.data(), static_cast<Py_ssize_t>(text_.size()), out.get(), line);
            return out;
        }
        scratch_.clear();
        if (records::unescape_into(text_.data(), text_.size(), scratch_)) {
            collect_lines(scratch_.data(), static_cast<Py_ssize_t>(scratch_.size()), out.get(), line);
            return out;
        }
        return lines_of(unescaped_text(text_).get());
    }

    void finish_native_cell() {
        records::Row& row = native_row_;
        records::CellRef ref{static_cast<uint32_t>(row.lines.size()), 0, static_cast<uint32_t>(row.links.size()), 0};
        scratch_.clear();
        if (!text_amp_) {
            records::clean_into(text_.data(), text_.size(), row);
        } else if (records::unescape_into(text_.data(), text_.size(), scratch_)) {
            records::clean_into(scratch_.data(), scratch_.size(), row);
        } else {
            Ref text = unescaped_text(text_);
            if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "unescape() returned a non-str");
            StrView v(text.get());
            const size_t n = static_cast<size_t>(v.size());
            switch (v.kind()) {
                case PyUnicode_1BYTE_KIND: records::clean_into(static_cast<const Py_UCS1*>(v.data()), n, row); break;
                case PyUnicode_2BYTE_KIND: records::clean_into(static_cast<const Py_UCS2*>(v.data()), n, row); break;
                default: records::clean_into(static_cast<const Py_UCS4*>(v.data()), n, row); break;
            }
        }
        for (records::Link& link : cell_links_) row.links.push_back(std::move(link));
        cell_links_.clear();
        ref.line_end = static_cast<uint32_t>(row.lines.size());
        ref.link_end = static_cast<uint32_t>(row.links.size());
        row.cells.push_back(ref);
    }

    // The rows pair up as in parse_niche_scan_html: a row of more than 14
    // cells is a market, and the next non-empty row its details.
    void finish_native_row() {
        if (native_row_.cells.size() > 14) {
            current_ = records::main_record(native_row_);
            check_status(PyList_Append(rows_.get(), current_.get()));
        } else if (current_) {
            records::merge_detail(current_.get(), native_row_);
            current_ = Ref();
        }
    }

    std::string attribute_name(const Attr& at) const {
        std::string name;
        StrView v(page_);
        for (Py_ssize_t i = at.name_start; i < at.name_end; ++i) {
            const Py_UCS4 c = v[i];
            name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        }
        return name;
    }

    // An attribute's value as the tokenizer delivers it, into `out` ("" for none).
    void attribute_value(const Attr& at, std::u32string& out) {
        out.clear();
        if (!at.has_value || at.value_end <= at.value_start) return;
        StrView v(page_);
        bool amp = false;
        for (Py_ssize_t i = at.value_start; i < at.value_end; ++i) {
            const Py_UCS4 c = v[i];
            amp = amp || c == '&';
            out.push_back(static_cast<char32_t>(c));
        }
        if (!amp) return;
        scratch_.clear();
        if (records::unescape_into(out.data(), out.size(), scratch_)) {
            out.swap(scratch_);
            return;
        }
        Ref value = unescaped_text(out);
        out = PyUnicode_Check(value.get()) ? records::u32(value.get()) : std::u32string();
    }

    records::Link link_of(const std::vector<Attr>& attrs) {
        records::Link link;
        for (const Attr& at : attrs) {
            const std::string name = attribute_name(at);
            if (name == "href") attribute_value(at, link.href);
            else if (name == "data-tips") attribute_value(at, link.tips);
        }
        return link;
    }

    Ref attribute_dict(const std::vector<Attr>& attrs) {
        Ref out = check(PyDict_New());
        for (const Attr& at : attrs) {
            Ref key = str(attribute_name(at));
            Ref value = Ref::borrow(s_empty.get());
            if (at.has_value && at.value_end > at.value_start) {
                value = check(PyUnicode_Substring(page_, at.value_start, at.value_end));
                const Py_ssize_t amp = PyUnicode_FindChar(value.get(), '&', 0, PyUnicode_GET_LENGTH(value.get()), 1);
                if (amp == -2) throw Raised{};
                if (amp >= 0) value = call(unescape_, value);
                if (!PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) == 0)
                    value = Ref::borrow(s_empty.get());
            }
            check_status(PyDict_SetItem(out.get(), key.get(), value.get()));
        }
        return out;
    }

    PyObject* page_;
    PyObject* unescape_;
    bool native_;
    Ref rows_;  // the rows, or with native records the records
    bool in_table_ = false;
    long long depth_ = 0;
    Ref row_;
    bool cell_open_ = false;
    std::u32string text_;
    bool text_amp_ = false;
    Ref links_;
    std::u32string scratch_;
    // native records
    bool row_open_ = false;
    records::Row native_row_;
    std::vector<records::Link> cell_links_;
    Ref current_;
};

constexpr bool ascii_ws(Py_UCS4 c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
constexpr bool ascii_alpha(Py_UCS4 c) noexcept { return (c | 32) >= 'a' && (c | 32) <= 'z'; }
constexpr bool ascii_alnum(Py_UCS4 c) noexcept { return ascii_alpha(c) || (c >= '0' && c <= '9'); }
constexpr bool tag_name_char(Py_UCS4 c) noexcept { return ascii_alnum(c) || c == '-'; }
constexpr bool attr_name_char(Py_UCS4 c) noexcept {
    return ascii_alnum(c) || c == '-' || c == '_' || c == ':' || c == '.' || c == '@';
}
// An unquoted value runs to the next whitespace (in the Unicode sense) or ">".
bool bare_value_char(Py_UCS4 c) noexcept { return c != '>' && !is_space(c); }
constexpr Py_UCS4 lower(Py_UCS4 c) noexcept { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

constexpr scan::AnyOf kLt{'<'};

template <class C>
class Scanner {
public:
    Scanner(PyObject* page, Table& table)
        : s_(static_cast<const C*>(PyUnicode_DATA(page))), n_(PyUnicode_GET_LENGTH(page)), table_(table) {}

    // false: the page holds markup this reader is not certain about.
    bool run() {
        Py_ssize_t i = 0, text_start = 0;
        for (;;) {
            const Py_ssize_t j = find_lt(i);
            if (j < 0 || j + 1 >= n_) return true;  // no construct follows: no more events
            const Py_UCS4 c = s_[j + 1];
            if (!ascii_alpha(c) && c != '/' && c != '!') {
                if (c == '?') return false;
                i = j + 1;  // a stray "<" stays in the text
                continue;
            }
            table_.data(s_, text_start, j, true);
            Py_ssize_t next;
            if (ascii_alpha(c)) next = start_tag(j);
            else if (c == '/') next = end_tag(j);
            else next = markup_declaration(j);
            if (next < 0) return false;
            i = text_start = next;
        }
    }

private:
    Py_ssize_t find_lt(Py_ssize_t i) const {
        const size_t at = kLt.find(s_, static_cast<size_t>(i), static_cast<size_t>(n_));
        return at == static_cast<size_t>(n_) ? -1 : static_cast<Py_ssize_t>(at);
    }

    Tag tag_of(Py_ssize_t start, Py_ssize_t end) const {
        static constexpr std::pair<std::string_view, Tag> kTags[] = {
            {"table", Tag::table}, {"tr", Tag::tr}, {"td", Tag::td}, {"a", Tag::a},
            {"br", Tag::br}, {"script", Tag::script}, {"style", Tag::style}};
        for (const auto& [name, tag] : kTags) {
            const Py_ssize_t len = static_cast<Py_ssize_t>(name.size());
            if (len != end - start) continue;
            Py_ssize_t k = 0;
            while (k < len && lower(s_[start + k]) == static_cast<Py_UCS4>(name[k])) ++k;
            if (k == len) return tag;
        }
        return Tag::other;
    }

    // "<name attr attr=value ...>" or ".../>"; returns the position after it, -1 to give up.
    Py_ssize_t start_tag(Py_ssize_t j) {
        Py_ssize_t p = j + 1;
        const Py_ssize_t name_start = p;
        while (p < n_ && tag_name_char(s_[p])) ++p;
        if (p >= n_) return -1;
        const Py_ssize_t name_end = p;
        attrs_.clear();
        bool self_closing = false;
        for (;;) {
            bool spaced = false;
            while (p < n_ && ascii_ws(s_[p])) ++p, spaced = true;
            if (p >= n_) return -1;
            if (s_[p] == '>') {
                ++p;
                break;
            }
            if (s_[p] == '/') {
                if (p + 1 < n_ && s_[p + 1] == '>') {
                    p += 2;
                    self_closing = true;
                    break;
                }
                return -1;
            }
            if (!spaced) return -1;
            Attr at{p, p, 0, 0, false};
            while (p < n_ && attr_name_char(s_[p])) ++p;
            if (p == at.name_start || p >= n_) return -1;
            at.name_end = p;
            Py_ssize_t q = p;
            while (q < n_ && ascii_ws(s_[q])) ++q;
            if (q >= n_) return -1;
            if (s_[q] == '=') {
                ++q;
                while (q < n_ && ascii_ws(s_[q])) ++q;
                if (q >= n_) return -1;
                at.has_value = true;
                const Py_UCS4 quote = s_[q];
                if (quote == '"' || quote == '\'') {
                    at.value_start = q + 1;
                    Py_ssize_t e = q + 1;
                    while (e < n_ && s_[e] != quote) ++e;
                    if (e >= n_) return -1;
                    at.value_end = e;
                    p = e + 1;
                } else {
                    if (quote == '=') return -1;
                    at.value_start = q;
                    while (q < n_ && bare_value_char(s_[q])) ++q;
                    if (q == at.value_start || q >= n_) return -1;
                    if (!ascii_ws(s_[q]) && s_[q] != '>') return -1;
                    at.value_end = q;
                    p = q;
                }
            }
            attrs_.push_back(at);
        }
        const Tag tag = tag_of(name_start, name_end);
        if (!table_.wants_attributes(tag)) attrs_.clear();
        table_.start(tag, attrs_);
        if (self_closing) {
            table_.end(tag);
            return p;
        }
        if (tag == Tag::script || tag == Tag::style) return raw_text(p, tag == Tag::script ? "script" : "style", tag);
        return p;
    }

    // The content of script or style up to its end tag ("</", spaces, the
    // name in any letter case, spaces, ">"), as data; then the end tag.
    Py_ssize_t raw_text(Py_ssize_t start, const char* name, Tag tag) {
        const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(name));
        for (Py_ssize_t k = find_lt(start); k >= 0; k = find_lt(k + 1)) {
            if (k + 1 >= n_) return -1;
            if (s_[k + 1] != '/') continue;
            Py_ssize_t q = k + 2;
            while (q < n_ && is_space(s_[q])) ++q;
            if (q + len > n_) return -1;
            bool same = true;
            for (Py_ssize_t m = 0; m < len; ++m) {
                const Py_UCS4 c = s_[q + m];
                if (c >= 0x80) return -1;  // case folding beyond ASCII: leave it to the parser
                same = same && lower(c) == static_cast<Py_UCS4>(name[m]);
            }
            if (!same) continue;
            q += len;
            while (q < n_ && is_space(s_[q])) ++q;
            if (q >= n_) return -1;
            if (s_[q] != '>') continue;
            table_.data(s_, start, k, false);
            table_.end(tag);
            return q + 1;
        }
        return -1;
    }

    // "</name>" with optional ASCII spaces before ">".
    Py_ssize_t end_tag(Py_ssize_t j) {
        Py_ssize_t p = j + 2;
        if (p >= n_ || !ascii_alpha(s_[p])) return -1;
        const Py_ssize_t name_start = p;
        while (p < n_ && tag_name_char(s_[p])) ++p;
        const Py_ssize_t name_end = p;
        while (p < n_ && ascii_ws(s_[p])) ++p;
        if (p >= n_ || s_[p] != '>') return -1;
        table_.end(tag_of(name_start, name_end));
        return p + 1;
    }

    // "<!-- ... -->" (closed by "--", any spaces, ">") and "<!doctype ...>".
    Py_ssize_t markup_declaration(Py_ssize_t j) {
        if (j + 3 < n_ && s_[j + 2] == '-' && s_[j + 3] == '-') {
            for (Py_ssize_t p = j + 4; p + 1 < n_; ++p) {
                if (s_[p] != '-' || s_[p + 1] != '-') continue;
                Py_ssize_t q = p + 2;
                while (q < n_ && is_space(s_[q])) ++q;
                if (q < n_ && s_[q] == '>') return q + 1;
            }
            return -1;
        }
        static constexpr char kDoctype[] = "<!doctype";
        if (j + 9 > n_) return -1;
        for (Py_ssize_t m = 0; m < 9; ++m)
            if (lower(s_[j + m]) != static_cast<Py_UCS4>(kDoctype[m])) return -1;
        for (Py_ssize_t p = j + 9; p < n_; ++p)
            if (s_[p] == '>') return p + 1;
        return -1;
    }

    const C* s_;
    Py_ssize_t n_;
    Table& table_;
    std::vector<Attr> attrs_;
};

// The rows of the page's result table(s) or an empty Ref when the page
// must go through the parser class.
// With `native_records`, the market records instead of the rows.
Ref read_rows(PyObject* page, PyObject* unescape, bool native_records) {
    Table table(page, unescape, native_records);
    bool done;
    switch (PyUnicode_KIND(page)) {
        case PyUnicode_1BYTE_KIND: done = Scanner<Py_UCS1>(page, table).run(); break;
        case PyUnicode_2BYTE_KIND: done = Scanner<Py_UCS2>(page, table).run(); break;
        default: done = Scanner<Py_UCS4>(page, table).run(); break;
    }
    return done ? table.result() : Ref();
}

}  // namespace page_scan

// ---- parse_niche_scan_html -------------------------------------------------------

// The names whose objects, as found on the parser class, make up the
// tokenizer the native reader stands in for.
constexpr std::array kTokenizerNames{
    "__init__", "handle_starttag", "handle_endtag", "handle_data", "handle_startendtag", "feed",
    "goahead", "reset", "updatepos", "parse_starttag", "check_for_whole_start_tag", "parse_endtag",
    "parse_comment", "parse_html_declaration", "set_cdata_mode", "clear_cdata_mode",
    "CDATA_CONTENT_ELEMENTS",
};

bool fast_path_allowed() {
    const Originals& o = originals();
    if (g_parser_class.borrowed() != o.parser_class.get() || g_clean_lines.borrowed() != o.clean_lines.get() ||
        g_unescape.borrowed() != o.unescape.get())
        return false;
    static const Name unescape_name("unescape");
    PyObject* tokenizer_unescape =
        PyDict_GetItemWithError(PyModule_GetDict(o.html_parser_module.get()), unescape_name.get());
    if (!tokenizer_unescape) {
        if (PyErr_Occurred()) throw Raised{};
        return false;
    }
    if (tokenizer_unescape != o.unescape.get()) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(o.parser_class.get());
    for (const auto& [name, value] : o.methods)
        if (_PyType_Lookup(type, name.get()) != value.get()) return false;
    return true;
}

// Whether the records may be built natively: every global the row
// functions read still holds what the module bound.
bool native_records_allowed() {
    const Originals& o = originals();
    for (const auto& [global, value] : o.helpers) {
        PyObject* now;
        try {
            now = global->borrowed();
        } catch (const Raised&) {
            if (!PyErr_ExceptionMatches(PyExc_NameError)) throw;
            PyErr_Clear();
            return false;
        }
        if (now != value.get()) return false;
    }
    static const Name search("search");
    PyObject* re_search = PyDict_GetItemWithError(PyModule_GetDict(o.re_module.get()), search.get());
    if (!re_search && PyErr_Occurred()) throw Raised{};
    return re_search == o.re_search.get();
}

Ref markets_of(PyObject* rows) {
    Ref markets = check(PyList_New(0));
    Ref current;
    Ref it = check(PyObject_GetIter(rows));
    while (Ref row = Ref::steal(PyIter_Next(it.get()))) {
        const Py_ssize_t size = PyObject_Size(row.get());
        if (size < 0) throw Raised{};
        if (size > 14) {
            current = g_parse_main_row(row);
            check_status(PyList_Append(markets.get(), current.get()));
        } else if (current && current.get() != Py_None && truthy(row.get())) {
            Ref first = item_at(row.get(), 0);
            g_merge_detail_row(current, first);
            current = Ref();
        }
    }
    if (PyErr_Occurred()) throw Raised{};
    return markets;
}

Ref parse_niche_scan_html(Args a) {
    PyObject* html = a[0];
    if (fast_path_allowed()) {
        const bool native_records = native_records_allowed();
        Ref result = page_scan::read_rows(html, originals().unescape.get(), native_records);
        if (result) return native_records ? result : markets_of(result.get());
    }
    Ref parser = g_parser_class();
    call_method(parser, s_feed, html);
    return markets_of(getattr(parser, s_rows).get());
}

const FunctionDef parse_niche_scan_html_def{
    .name = "parse_niche_scan_html", .qualname = "parse_niche_scan_html", .doc = nullptr,
    .params = {arg("html", "str")}, .returns = "list[dict[str, Any]]", .body = parse_niche_scan_html,
    .line = 16,
};

// ---- market rows --------------------------------------------------------------------

Ref number_of(PyObject* value);

Ref parse_main_row(Args a) {
    PyObject* cells = a[0];
    auto cell = [&](Py_ssize_t i) { return check(PySequence_GetItem(cells, i)); };
    auto nth = [&](Py_ssize_t i, long index) { return g_nth(cell(i), check(PyLong_FromLong(index))); };
    Ref row = check(PyDict_New());
    auto put = [&](const char* key, const Ref& value) { check_status(PyDict_SetItem(row.get(), literal(key), value.get())); };
    put("rank", g_number(g_first(cell(0))));
    put("market", g_market_title(cell(1)));
    put("marketCn", g_market_cn(cell(1)));
    put("sampleQuantity", g_join_lines(cell(2)));
    put("totalSales", g_number(g_first(cell(3))));
    put("avgSales", g_number(nth(4, 0)));
    put("headListingAvgSales", g_number(nth(4, 1)));
    put("monopoly", g_number(nth(4, 2)));
    put("avgRevenue", g_number(nth(5, 0)));
    put("headListingAvgRevenue", g_number(nth(5, 1)));
    put("avgReviews", g_number(nth(6, 0)));
    put("avgRating", g_number(nth(6, 1)));
    put("avgBsr", g_number(nth(7, 0)));
    put("headListingAvgBsr", g_number(nth(7, 1)));
    put("avgSellers", g_number(nth(8, 0)));
    put("avgPrice", g_number(g_last_number_line(cell(8))));
    put("sellerTypes", g_join_lines(cell(9)));
    put("productConcentration", g_percent_after_label(cell(10), str_of("商品")));
    put("brandConcentration", g_percent_after_label(cell(10), str_of("品牌")));
    put("sellerConcentration", g_percent_after_label(cell(10), str_of("卖家")));
    put("newCount", g_number(nth(11, 0)));
    put("newRatio", g_number(nth(11, 1)));
    put("totalProducts", g_number(g_first(cell(12))));
    put("returnRate", nth(13, 0));
    put("categoryReturnRate", nth(13, 1));
    // row.update(...): whatever the helpers return is merged as dict.update merges it
    call_method(row, s_update, g_sample_counts(cell(2)));
    call_method(row, s_update, g_seller_type_ratios(cell(9)));
    return row;
}

const FunctionDef parse_main_row_def{
    .name = "_parse_main_row", .qualname = "_parse_main_row", .doc = nullptr,
    .params = {arg("cells", "list[dict[str, Any]]")}, .returns = "dict[str, Any]", .body = parse_main_row,
    .line = 130,
};

Ref merge_detail_row(Args a) {
    PyObject* row = a[0];
    PyObject* cell = a[1];
    Ref links = get_item(cell, s_links.get());
    if (!links) links = check(PyList_New(0));
    static const Name marker_scan("/v2/niche-scan?marketId="), marker_path("nodeIdPath="),
        marker_tips("查询该市场:"), arrow(" › ");
    // href = link.get("href", ""): a value that is present is used as it is
    auto href_of = [](PyObject* link) {
        Ref href = get_item(link, s_href.get(), s_empty.get());
        return href ? href : Ref::borrow(s_empty.get());
    };
    Ref last;
    for_each(links.get(), [&](PyObject* link) {
        Ref href = href_of(link);
        if (contains(href.get(), marker_scan.get()) && contains(href.get(), marker_path.get())) last = Ref::borrow(link);
        return false;
    });
    if (last) {
        Ref href = href_of(last.get());
        Ref node = records::node_id_path_of(href.get());
        check_status(PyObject_SetItem(row, s_node_id_path.get(), node.get()));
        Ref tips = get_item(last.get(), s_data_tips.get());
        if (!tips || !truthy(tips.get())) tips = Ref::borrow(s_empty.get());
        if (contains(tips.get(), marker_tips.get())) {
            Ref path = inline_after(tips.get(), marker_tips.get());
            Ref replaced = check(PyUnicode_Replace(path.get(), arrow.get(), s_colon.get(), -1));
            check_status(PyDict_SetItem(row, literal("marketPath"), replaced.get()));
        }
    }
    Ref lines = get_item(cell, s_lines.get());
    if (!lines) lines = check(PyList_New(0));
    auto put = [&](const char* key, const Ref& value) { check_status(PyDict_SetItem(row, literal(key), value.get())); };
    auto value_after = [&](const char* label) { return g_value_after(lines, str_of(label)); };
    put("marketPathCn", g_path_after(lines, str_of("市场路径(中文):")));
    put("ebcRatio", g_number(value_after("A+数量占比:")));
    put("newAvgReviews", g_number(value_after("新品平均评分数:")));
    put("newAvgPrice", g_number(value_after("新品平均价格:")));
    put("newAvgRating", g_number(value_after("新品平均星级:")));
    put("newAvgSales", g_number(value_after("新品月均销量:")));
    put("newAvgRevenue", g_number(value_after("新品月均销售额:")));
    put("avgWeight", value_after("平均重量:"));
    put("avgVolume", value_after("平均体积:"));
    put("avgProfit", g_number(value_after("平均毛利率:")));
    put("sellerNation", value_after("卖家所属地:"));
    Ref two = check(PyLong_FromLong(2));
    Ref values = call_kw(g_values_after.borrowed(), kw_count, lines, str_of("搜索购买比:"), two);
    if (truthy(values.get())) put("searchPurchaseRatio", item_at(values.get(), 0));
    const Py_ssize_t n = PyObject_Size(values.get());
    if (n < 0) throw Raised{};
    if (n > 1) put("categorySearchPurchaseRatio", item_at(values.get(), 1));
    return none();
}

const FunctionDef merge_detail_row_def{
    .name = "_merge_detail_row", .qualname = "_merge_detail_row", .doc = nullptr,
    .params = {arg("row", "dict[str, Any]"), arg("cell", "dict[str, Any]")}, .returns = "None",
    .body = merge_detail_row, .line = 165,
};

// The query of an href that urlparse refuses (an unclosed "[" in the host,
// say): the text after the first "?" and before any "#", with the tabs and
// line breaks urlparse drops removed. A bad link never fails the whole page.
Ref loose_query(PyObject* href) {
    std::u32string text;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(href);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(href, i);
        if (c != '\t' && c != '\r' && c != '\n') text.push_back(static_cast<char32_t>(c));
    }
    std::u32string_view url(text);
    url = url.substr(0, url.find(U'#'));
    const size_t q = url.find(U'?');
    return records::py(q == std::u32string_view::npos ? std::u32string_view() : url.substr(q + 1));
}

Ref records::node_id_path_of(PyObject* href) {
    Ref query;
    try {
        query = getattr(g_urlparse(Ref::borrow(href)), s_query);
    } catch (const Raised&) {
        Caught error;
        if (!error.matches(PyExc_ValueError) || !PyUnicode_Check(href)) error.reraise();
        query = loose_query(href);
    }
    query = g_parse_qs(query);
    Ref values = get_item(query.get(), s_node_id_path.get());
    return (values && truthy(values.get())) ? check(PySequence_GetItem(values.get(), 0)) : Ref::borrow(s_empty.get());
}

Ref first(Args a) { return g_nth(a[0], check(PyLong_FromLong(0))); }

const FunctionDef first_def{
    .name = "_first", .qualname = "_first", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = first, .line = 200,
};

// An argument that must be exactly an int (no bool, no float), tested after
// the ones before it, with the message of the other type tests.
void require_int(PyObject* value, const char* name) {
    if (PyLong_CheckExact(value)) return;
    const bool subclass = PyLong_Check(value);
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected int, got %.200s)%s", name,
                 Py_TYPE(value)->tp_name,
                 subclass ? ". Subclasses of built-in types are not accepted, pass an exact instance." : "");
    throw Raised{};
}

Ref nth(Args a) {
    require_int(a[1], "index");
    Ref lines = cell_lines(a[0]);
    const Py_ssize_t n = PyObject_Size(lines.get());
    if (n < 0) throw Raised{};
    Ref size = check(PyLong_FromSsize_t(n));
    if (check_status(PyObject_RichCompareBool(a[1], size.get(), Py_LT))) return check(PyObject_GetItem(lines.get(), a[1]));
    return Ref::borrow(s_empty.get());
}

const FunctionDef nth_def{
    .name = "_nth", .qualname = "_nth", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]"), {.name = "index", .annotation = "int", .check = Check::none}}, .returns = "str", .body = nth, .line = 204,
};

Ref market_title(Args a) {
    static const Name ordinal("第"), open("("), close(")");
    Ref found = Ref::borrow(s_empty.get());
    for_each(cell_lines(a[0]).get(), [&](PyObject* line) {
        if (starts_with(line, ordinal.get())) return false;
        if (starts_with(line, open.get()) && ends_with(line, close.get())) return false;
        found = Ref::borrow(line);
        return true;
    });
    return found;
}

const FunctionDef market_title_def{
    .name = "_market_title", .qualname = "_market_title", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = market_title, .line = 211,
};

Ref market_cn(Args a) {
    static const Name open("("), close(")");
    Ref found = Ref::borrow(s_empty.get());
    for_each_reversed(cell_lines(a[0]).get(), [&](PyObject* line) {
        if (!starts_with(line, open.get()) || !ends_with(line, close.get())) return false;
        if (PyUnicode_Check(line)) {  // line[1:-1]
            found = substr(line, 1, std::max<Py_ssize_t>(1, PyUnicode_GET_LENGTH(line) - 1));
        } else {
            Ref one = check(PyLong_FromLong(1)), minus_one = check(PyLong_FromLong(-1));
            Ref slice = check(PySlice_New(one.get(), minus_one.get(), nullptr));
            found = check(PyObject_GetItem(line, slice.get()));
        }
        return true;
    });
    return found;
}

const FunctionDef market_cn_def{
    .name = "_market_cn", .qualname = "_market_cn", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = market_cn, .line = 221,
};

Ref join_lines(Args a) {
    Ref lines = cell_lines(a[0]);
    return check(PyUnicode_Join(s_newline.get(), lines.get()));
}

const FunctionDef join_lines_def{
    .name = "_join_lines", .qualname = "_join_lines", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = join_lines, .line = 229,
};

Ref matched_numbers(PyObject* cell, std::initializer_list<std::pair<const char*, const char*>> keys) {
    Ref text = g_join_lines(cell);
    Ref out = check(PyDict_New());
    for (const auto& [key, pattern] : keys) {
        Ref value = g_number(g_match(text, str_of(pattern)));
        check_status(PyDict_SetItem(out.get(), literal(key), value.get()));
    }
    return out;
}

Ref sample_counts(Args a) {
    return matched_numbers(a[0], {{"sampleProducts", "商品:\\s*([\\d,.]+)"},
                                  {"sampleBrands", "品牌:\\s*([\\d,.]+)"},
                                  {"sampleSellers", "卖家:\\s*([\\d,.]+)"}});
}

const FunctionDef sample_counts_def{
    .name = "_sample_counts", .qualname = "_sample_counts", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "dict[str, Any]", .body = sample_counts, .line = 234,
};

Ref seller_type_ratios(Args a) {
    return matched_numbers(a[0], {{"fbaRatio", "FBA:\\s*([\\d,.]+%)"},
                                  {"amzRatio", "AMZ:\\s*([\\d,.]+%)"},
                                  {"fbmRatio", "FBM:\\s*([\\d,.]+%)"}});
}

const FunctionDef seller_type_ratios_def{
    .name = "_seller_type_ratios", .qualname = "_seller_type_ratios", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "dict[str, Any]", .body = seller_type_ratios,
    .line = 243,
};

Ref percent_after_label(Args a) {
    PyObject* label = a[1];
    Ref lines = cell_lines(a[0]);
    Ref found = none();
    Py_ssize_t index = 0;
    // for index, line in enumerate(lines):
    //     if line.rstrip(":") == label and index + 1 < len(lines): ...
    for_each(lines.get(), [&](PyObject* line) {
        const Py_ssize_t i = index++;
        Ref bare = PyUnicode_Check(line) ? rstrip_colons(line) : call_method(line, s_rstrip, s_colon);
        if (!equal(bare.get(), label)) return false;
        const Py_ssize_t n = PyObject_Size(lines.get());
        if (n < 0) throw Raised{};
        if (i + 1 >= n) return false;
        Ref value = g_number(item_at(lines.get(), i + 1));
        if (value.get() != Py_None) found = check(PyNumber_Float(value.get()));
        return true;
    });
    return found;
}

const FunctionDef percent_after_label_def{
    .name = "_percent_after_label", .qualname = "_percent_after_label", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]"), arg("label", "str")}, .returns = "float | None",
    .body = percent_after_label, .line = 252,
};

Ref last_number_line(Args a) {
    Ref found = Ref::borrow(s_empty.get());
    for_each_reversed(cell_lines(a[0]).get(), [&](PyObject* line) {
        if (!has_digit(line)) return false;
        found = Ref::borrow(line);
        return true;
    });
    return found;
}

const FunctionDef last_number_line_def{
    .name = "_last_number_line", .qualname = "_last_number_line", .doc = nullptr,
    .params = {arg("cell", "dict[str, Any]")}, .returns = "str", .body = last_number_line, .line = 262,
};

Ref path_after(Args a) {
    static const Name arrow("›"), analysis("市场分析");
    PyObject* lines = a[0];
    PyObject* label = a[1];
    const Py_ssize_t start = index_where(lines, [&](PyObject* line) { return equal(line, label); });
    if (start < 0) return Ref::borrow(s_empty.get());
    Ref parts = check(PyList_New(0));
    // for item in lines[start + 1:]:
    for_each(check(PyList_GetSlice(lines, start + 1, PY_SSIZE_T_MAX)).get(), [&](PyObject* item) {
        if (equal(item, arrow.get()) || equal(item, analysis.get())) return false;
        if (contains(item, s_colon.get())) return true;
        check_status(PyList_Append(parts.get(), item));
        return false;
    });
    return check(PyUnicode_Join(s_colon.get(), parts.get()));
}

const FunctionDef path_after_def{
    .name = "_path_after", .qualname = "_path_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str")}, .returns = "str", .body = path_after, .line = 270,
};

Ref value_after(Args a) {
    PyObject* lines = a[0];
    PyObject* label = a[1];
    Ref found = Ref::borrow(s_empty.get());
    Py_ssize_t index = 0;
    for_each(lines, [&](PyObject* line) {
        const Py_ssize_t i = index++;
        if (!starts_with(line, label)) return false;
        Ref inline_value = inline_after(line, label);
        if (truthy(inline_value.get())) {
            found = std::move(inline_value);
            return true;
        }
        // for candidate in lines[i + 1:i + 4]:
        Ref next = check(PyList_GetSlice(lines, i + 1, i + 4));
        bool hit = false;
        for_each(next.get(), [&](PyObject* candidate) {
            hit = truthy(candidate) && !contains(candidate, s_colon.get()) && has_digit(candidate);
            if (hit) found = Ref::borrow(candidate);
            return hit;
        });
        return hit;
    });
    return found;
}

const FunctionDef value_after_def{
    .name = "_value_after", .qualname = "_value_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str")}, .returns = "str", .body = value_after, .line = 285,
};

Ref values_after(Args a) {
    PyObject* lines = a[0];
    PyObject* label = a[1];
    PyObject* count = a[2];
    require_int(count, "count");
    Ref values = check(PyList_New(0));
    Ref first;
    const Py_ssize_t start = index_where(lines, [&](PyObject* line) {
        if (!starts_with(line, label)) return false;
        first = Ref::borrow(line);
        return true;
    });
    if (start < 0) return values;
    Ref inline_value = inline_after(first.get(), label);
    if (truthy(inline_value.get())) check_status(PyList_Append(values.get(), inline_value.get()));
    // for line in lines[start + 1:]:
    for_each(check(PyList_GetSlice(lines, start + 1, PY_SSIZE_T_MAX)).get(), [&](PyObject* line) {
        Ref held = check(PyLong_FromSsize_t(PyList_GET_SIZE(values.get())));
        if (check_status(PyObject_RichCompareBool(held.get(), count, Py_GE))) return true;
        const bool is_value = truthy(g_is_value(line).get());
        if (contains(line, s_colon.get()) && !is_value && !truthy(g_is_secondary_value_label(line).get())) return true;
        if (is_value) check_status(PyList_Append(values.get(), line));
        return false;
    });
    return values;
}

const FunctionDef values_after_def{
    .name = "_values_after", .qualname = "_values_after", .doc = nullptr,
    .params = {arg("lines", "list[str]"), arg("label", "str"), {.name = "count", .annotation = "int", .check = Check::none}}, .returns = "list[str]",
    .body = values_after, .line = 300,
};

bool is_na(PyObject* text) {
    if (PyUnicode_GET_LENGTH(text) > 3) return false;  // upper() never shortens a str
    Ref up = upper(text);
    return PyUnicode_CompareWithASCIIString(up.get(), "N/A") == 0;
}

Ref is_value(Args a) {
    Ref text = strip(a[0]);
    if (PyUnicode_GET_LENGTH(text.get()) == 0) return boolean(false);
    if (is_na(text.get())) return boolean(true);
    return boolean(has_digit(text.get()));
}

const FunctionDef is_value_def{
    .name = "_is_value", .qualname = "_is_value", .doc = nullptr,
    .params = {arg("value", "str")}, .returns = "bool", .body = is_value, .line = 320,
};

Ref is_secondary_value_label(Args a) {
    static const Name average("同类目均值"), ratio("同类目搜索购买比");
    Ref text = rstrip_colons(strip(a[0]).get());
    return boolean(equal(text.get(), average.get()) || equal(text.get(), ratio.get()));
}

const FunctionDef is_secondary_value_label_def{
    .name = "_is_secondary_value_label", .qualname = "_is_secondary_value_label", .doc = nullptr,
    .params = {arg("value", "str")}, .returns = "bool", .body = is_secondary_value_label, .line = 330,
};

bool number_char(Py_UCS4 c) { return c == ',' || c == '.' || is_decimal(c); }

Ref number_of(PyObject* value) {
    Ref text = truthy(value) ? check(PyObject_Str(value)) : Ref::borrow(s_empty.get());
    text = strip(text.get());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0 || is_na(text.get())) return none();
    // leftmost match of "-?[\d,.]+"
    StrView v(text.get());
    Py_ssize_t start = -1, end = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (number_char(v[i])) start = i;
        else if (v[i] == '-' && i + 1 < n && number_char(v[i + 1])) start = i;
        if (start >= 0) break;
    }
    if (start < 0) return none();
    end = v[start] == '-' ? start + 1 : start;
    while (end < n && number_char(v[end])) ++end;
    std::vector<Py_UCS4> raw;
    raw.reserve(static_cast<size_t>(end - start));
    for (Py_ssize_t i = start; i < end; ++i)
        if (v[i] != ',') raw.push_back(v[i]);
    Ref raw_text = check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, raw.data(), static_cast<Py_ssize_t>(raw.size())));
    Ref number = Ref::steal(PyFloat_FromString(raw_text.get()));
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw Raised{};
        PyErr_Clear();
        return none();
    }
    const double d = PyFloat_AS_DOUBLE(number.get());
    if (std::isfinite(d) && std::floor(d) == d) return check(PyLong_FromDouble(d));
    return number;
}

Ref number(Args a) { return number_of(a[0]); }

const FunctionDef number_def{
    .name = "_number", .qualname = "_number", .doc = nullptr,
    .params = {arg("value", "Any")}, .returns = "float | int | None", .body = number, .line = 337,
};

Ref match(Args a) {
    Ref found = call(getattr(g_re.get(), s_search), a[1], a[0]);
    if (found.get() == Py_None) return Ref::borrow(s_empty.get());
    return call_method(found, s_group, check(PyLong_FromLong(1)));
}

const FunctionDef match_def{
    .name = "_match", .qualname = "_match", .doc = nullptr,
    .params = {arg("text", "str"), arg("pattern", "str")}, .returns = "str", .body = match, .line = 353,
};

// ---- the module body ------------------------------------------------------------------

void body(Module& m) {
    m.import("re");
    m.import_from("html", {"unescape"});
    m.import_from("html.parser", {"HTMLParser"});
    m.import_from("typing", {"Any"});
    m.import_from("urllib.parse", {"parse_qs", "urlparse"});
    Originals& o = originals();
    o.unescape = m.get("unescape");
    o.html_parser_module = import("html.parser");
    o.re_module = m.get("re");
    o.re_search = getattr(o.re_module, Name("search"));
    records::load_entities();

    m.def(parse_niche_scan_html_def);
    Ref base = m.get("HTMLParser");
    Ref cls = ClassBuilder("_NicheScanTableParser", nullptr, {base.get()})
                  .def(parser_init_def)
                  .def(handle_starttag_def)
                  .def(handle_endtag_def)
                  .def(handle_data_def)
                  .build();
    o.parser_class = cls;
    m.set("_NicheScanTableParser", cls);
    o.clean_lines = m.def(clean_lines_def);
    for (const char* name : kTokenizerNames) {
        Ref key = str(name);
        PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.get()), key.get());
        if (!found) raise_format(PyExc_ImportError, "html.parser.HTMLParser has no '%s'", name);
        o.methods.emplace_back(key, Ref::borrow(found));
    }

    o.helpers.emplace_back(&g_re, o.re_module);
    o.helpers.emplace_back(&g_parse_qs, m.get("parse_qs"));
    o.helpers.emplace_back(&g_urlparse, m.get("urlparse"));
    const std::pair<const Global*, const FunctionDef*> helpers[] = {
        {&g_parse_main_row, &parse_main_row_def},
        {&g_merge_detail_row, &merge_detail_row_def},
        {&g_first, &first_def},
        {&g_nth, &nth_def},
        {&g_market_title, &market_title_def},
        {&g_market_cn, &market_cn_def},
        {&g_join_lines, &join_lines_def},
        {&g_sample_counts, &sample_counts_def},
        {&g_seller_type_ratios, &seller_type_ratios_def},
        {&g_percent_after_label, &percent_after_label_def},
        {&g_last_number_line, &last_number_line_def},
        {&g_path_after, &path_after_def},
        {&g_value_after, &value_after_def},
        {&g_values_after, &values_after_def},
        {&g_is_value, &is_value_def},
        {&g_is_secondary_value_label, &is_secondary_value_label_def},
        {&g_number, &number_def},
        {&g_match, &match_def},
    };
    for (const auto& [global, def] : helpers) o.helpers.emplace_back(global, m.def(*def));
}

const ModuleDef module{
    .short_name = "niche_scan",
    .path = "tarnix.seller_sprite.api.niche_scan",
    .doc = nullptr,
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_niche_scan() { return tnx::init_module(module); }
