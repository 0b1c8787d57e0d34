// Rufus answer report: the full result of a Rufus run rendered as one
// Markdown-like terminal report (sections, answer bodies from structured
// blocks or parsed from the answer text, links, summary).
//
// Every method calls the others through the instance, so overrides on a
// subclass or an instance take effect. When the lookup would only find this
// module's own function, the call goes straight to that function object
// (same argument tests, same traceback entries) without making a bound
// method. The line rules of the text parser are matched here on the str
// storage with the interpreter's Unicode classes (str.isspace for \s,
// str.isdecimal for \d, "." anything but "\n", "$" also before a final
// "\n"); the interpreter's `re` is used only for lines that are not strs.
#include <tnx/text_builder.hpp>
#include <tnx/tnx.hpp>
#include <tnx/traceback.hpp>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {
using namespace tnx;

// ---- names ------------------------------------------------------------------

const Name s_get("get");
const Name s_strip("strip");
const Name s_rstrip("rstrip");
const Name s_startswith("startswith");
const Name s_match("match");

const Name k_answers("answers");
const Name k_questions("questions");
const Name k_upload_payload("upload_payload");
const Name k_records("records");
const Name k_question("question");
const Name k_text("text");
const Name k_is_success("isSuccess");
const Name k_blocks("blocks");
const Name k_product_links("productLinks");
const Name k_recommended_asins("recommendedAsins");
const Name k_summary_text("summaryText");
const Name k_asin("asin");
const Name k_title("title");
const Name k_href("href");
const Name k_source("source");
const Name k_description("description");
const Name k_type("type");
const Name k_kind("kind");
const Name k_level("level");
const Name k_items("items");
const Name k_cells("cells");
const Name k_header("header");
const Name k_rows("rows");

const Name v_heading("heading");
const Name v_paragraph("paragraph");
const Name v_list_item("list_item");
const Name v_table_row("table_row");
const Name v_table("table");
const Name v_text("text");
const Name v_list("list");

const Name t_empty("");
const Name t_newline("\n");
const Name t_section_sep("\n\n");
const Name t_cell_sep(" | ");
const Name t_space(" ");
const Name t_fence("```");
const Name t_ws_prefix("^\\s+");
const Name t_delimiter_cell("^:?-{3,}:?$");
const Name t_heading_pattern("^(#{1,6})\\s+(.*)$");
const Name t_bullet_pattern("^([-*•])\\s+(.*)$");
const Name t_numbered_pattern("^\\d+[.)]\\s+(.*)$");
const Name t_heading_prefix("## 第 ");
const Name t_heading_infix(" 题：");
const Name t_related("### 相关产品");
const Name t_answer("### 答案");
const Name t_recommended("### 推荐 ASIN");
const Name t_summary("### 总结");
const Name t_nth("第 ");
const Name t_nth_suffix(" 题");
const Name t_no_answer_suffix(" 题未获取到答案");

const Global g_re("re");
const Name s_group("group");

// The `re` module and its `match` as imported at load (kept for the process).
PyObject* g_re_module = nullptr;
PyObject* g_re_match = nullptr;
uint64_t g_re_checked_version = 0;  // version of re's dict when last found unchanged

// The line rules are matched natively only while the global `re` is the
// module imported at load and its `match` the original; otherwise they go
// through whatever `re.match` is now, as the Python form does. A missing
// global is not an error here: the interpreter route raises it where the
// Python form would.
bool native_re() noexcept {
    PyObject* re;
    try {
        re = g_re.borrowed();
    } catch (const Raised&) {
        PyErr_Clear();
        return false;
    }
    if (re != g_re_module) return false;
    PyObject* dict = PyModule_GetDict(re);
    const uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (version == g_re_checked_version) return true;
    PyObject* match = PyDict_GetItemWithError(dict, s_match.get());
    if (match != g_re_match) {
        PyErr_Clear();
        return false;
    }
    g_re_checked_version = version;
    return true;
}

// re.match(pattern, text), through the global as it is now.
Ref re_match(const Name& pattern, PyObject* text) { return call_method(g_re.get(), s_match, pattern, text); }

const KwNames kw_include_source{"include_source"};

constexpr const char* kModule = "tarnix.amazon_rufus.services.reply_digest_writer";

// ---- methods reached through the instance -----------------------------------

enum Method : int {
    m_extract_questions,
    m_normalize_question_list,
    m_question_at,
    m_format_section,
    m_format_answer_body,
    m_build_answer_blocks,
    m_build_structured_answer_blocks,
    m_normalize_structured_row,
    m_normalize_row_cells,
    m_build_text_fallback_blocks,
    m_to_structured_blocks,
    m_normalize_text_lines,
    m_parse_markdown_heading,
    m_parse_markdown_list_item,
    m_parse_markdown_table,
    m_parse_pipe_row,
    m_is_markdown_delimiter_row,
    m_render_blocks,
    m_format_product_links,
    m_format_recommended_asins,
    m_format_link_items,
    m_collapse_blank_lines,
    kMethodCount,
};

struct Slot {
    Name name;
    PyObject* own = nullptr;  // this module's function object, kept for the process
};

std::array<Slot, kMethodCount> g_slots{{
    {Name("_extract_questions")},
    {Name("_normalize_question_list")},
    {Name("_question_at")},
    {Name("_format_section")},
    {Name("_format_answer_body")},
    {Name("_build_answer_blocks")},
    {Name("_build_structured_answer_blocks")},
    {Name("_normalize_structured_row")},
    {Name("_normalize_row_cells")},
    {Name("_build_text_fallback_blocks")},
    {Name("_to_structured_blocks")},
    {Name("_normalize_text_lines")},
    {Name("_parse_markdown_heading")},
    {Name("_parse_markdown_list_item")},
    {Name("_parse_markdown_table")},
    {Name("_parse_pipe_row")},
    {Name("_is_markdown_delimiter_row")},
    {Name("_render_blocks")},
    {Name("_format_product_links")},
    {Name("_format_recommended_asins")},
    {Name("_format_link_items")},
    {Name("_collapse_blank_lines")},
}};

// The module's own function when `self.<name>` would find exactly it: the
// ordinary attribute lookup, the class attribute is that function (the
// interpreter's type attribute cache answers this) and the instance dict does
// not shadow it. nullptr: the lookup must go through the interpreter.
PyObject* own_method(PyObject* self, Method m) {
    const Slot& slot = g_slots[static_cast<size_t>(m)];
    PyTypeObject* type = Py_TYPE(self);
    if (!slot.own || type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* name = slot.name.get();
    if (_PyType_Lookup(type, name) != slot.own) return nullptr;
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict && *dict && PyDict_GET_SIZE(*dict) != 0) {
        if (PyDict_GetItemWithError(*dict, name)) return nullptr;
        if (PyErr_Occurred()) throw Raised{};
    }
    return slot.own;
}

// self.<method>(*args)
template <class... A>
Ref invoke(PyObject* self, Method m, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 2> v{nullptr, self, ptr(args)...};
    constexpr size_t n = sizeof...(A) + 1;
    if (PyObject* fn = own_method(self, m))
        return check(PyObject_Vectorcall(fn, v.data() + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return check(PyObject_VectorcallMethod(g_slots[static_cast<size_t>(m)].name.get(), v.data() + 1,
                                           n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.<method>(*positional, **keywords): the last names.size() arguments are keyword values.
template <class... A>
Ref invoke_kw(PyObject* self, Method m, const KwNames& names, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 2> v{nullptr, self, ptr(args)...};
    const size_t npos = sizeof...(A) + 1 - static_cast<size_t>(names.size());
    if (PyObject* fn = own_method(self, m))
        return check(PyObject_Vectorcall(fn, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
    return check(PyObject_VectorcallMethod(g_slots[static_cast<size_t>(m)].name.get(), v.data() + 1,
                                           npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

// White space and line boundaries as str.isspace() and str.splitlines() see
// them, read from tables of the Basic Multilingual Plane taken from the
// interpreter once.
struct CharClasses {
    enum : unsigned char { space = 1, line_break = 2 };
    std::array<unsigned char, 0x10000> flags;
    // Every c with ' ' < c < low or high < c < 0x10000 is neither.
    Py_UCS4 low = 0x10000, high = 0;
    CharClasses() {
        for (Py_UCS4 c = 0; c < 0x10000; ++c) {
            flags[c] = static_cast<unsigned char>((Py_UNICODE_ISSPACE(c) ? space : 0) |
                                                  (Py_UNICODE_ISLINEBREAK(c) ? line_break : 0));
            if (flags[c] && c > ' ') {
                low = std::min(low, c);
                high = c;
            }
        }
    }
    unsigned operator()(Py_UCS4 c) const noexcept {
        if (c < 0x10000) return flags[c];
        return (Py_UNICODE_ISSPACE(c) ? space : 0) | (Py_UNICODE_ISLINEBREAK(c) ? line_break : 0);
    }
};
const CharClasses g_classes;  // built when the module is loaded
const CharClasses& char_classes() { return g_classes; }

// str.isspace() for one character, for the line rules here.
inline bool is_space(Py_UCS4 c) noexcept {
    if (c < 0x80) return Py_UNICODE_ISSPACE(c);
    if (c < g_classes.low || (c > g_classes.high && c < 0x10000)) return false;
    return Py_UNICODE_ISSPACE(c);
}

// ---- small object helpers ----------------------------------------------------

Ref empty_str() { return Ref::borrow(t_empty.get()); }
Ref new_list() { return check(PyList_New(0)); }
void append(PyObject* list, PyObject* item) { check_status(PyList_Append(list, item)); }
void append(PyObject* list, const Ref& item) { append(list, item.get()); }
void append(PyObject* list, const Name& item) { append(list, item.get()); }
Ref integer(Py_ssize_t v) { return check(PyLong_FromSsize_t(v)); }

// mapping.get(key)
Ref get(PyObject* mapping, const Name& key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key.get());
        if (!v && PyErr_Occurred()) throw Raised{};
        return Ref::borrow(v ? v : Py_None);
    }
    return call_method(mapping, s_get, key);
}

// mapping.get(key, default)
Ref get(PyObject* mapping, const Name& key, PyObject* dflt) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key.get());
        if (!v && PyErr_Occurred()) throw Raised{};
        return Ref::borrow(v ? v : dflt);
    }
    return call_method(mapping, s_get, key, dflt);
}

// A dict with str keys, in the order given.
Ref make_dict(std::initializer_list<std::pair<const Name*, PyObject*>> items) {
    Ref d = check(PyDict_New());
    for (const auto& [key, value] : items) check_status(PyDict_SetItem(d.get(), key->get(), value));
    return d;
}

// value == text / value != text
bool equals(PyObject* value, const Name& text) {
    PyObject* t = text.get();
    if (value == t) return true;
    if (PyUnicode_CheckExact(value))
        return PyUnicode_GET_LENGTH(value) == PyUnicode_GET_LENGTH(t) && PyUnicode_Compare(value, t) == 0;
    return check_status(PyObject_RichCompareBool(value, t, Py_EQ)) != 0;
}
bool differs(PyObject* value, const Name& text) {
    if (PyUnicode_CheckExact(value)) return !equals(value, text);
    return check_status(PyObject_RichCompareBool(value, text.get(), Py_NE)) != 0;
}

// for item in iterable: f(item)
template <class F>
void for_each(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            f(item.get());
        }
        return;
    }
    Ref it = check(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        f(item.get());
    }
    if (PyErr_Occurred()) throw Raised{};
}

void extend(PyObject* list, PyObject* iterable) {
    for_each(iterable, [&](PyObject* item) { append(list, item); });
}

// Bounds of s.strip() / s.rstrip() within s.
struct Bounds {
    Py_ssize_t start, end;
    bool empty() const noexcept { return start >= end; }
};
Bounds strip_bounds(const StrView& v) noexcept {
    Py_ssize_t start = 0, end = v.size();
    while (start < end && is_space(v[start])) ++start;
    while (end > start && is_space(v[end - 1])) --end;
    return {start, end};
}
Py_ssize_t rstrip_end(const StrView& v) noexcept {
    Py_ssize_t end = v.size();
    while (end > 0 && is_space(v[end - 1])) --end;
    return end;
}

// value.strip() / value.rstrip(), natively for exact strs.
Ref strip_any(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    return call_method(value, s_strip);
}
Ref rstrip_any(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return substr(value, 0, rstrip_end(StrView(value)));
    return call_method(value, s_rstrip);
}

// str(value).strip() for a value already known to be truthy.
Ref str_strip(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    return strip_any(check(PyObject_Str(value)).get());
}

// str(value or "").strip()
Ref clean_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    if (!truthy(value)) return empty_str();
    return str_strip(value);
}

// str(value or "")
Ref text_or_empty(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    if (!truthy(value)) return empty_str();
    return check(PyObject_Str(value));
}

// len(seq) and seq[index] with the interpreter's meaning of negative indexes.
Py_ssize_t length(PyObject* seq) {
    if (PyList_CheckExact(seq)) return PyList_GET_SIZE(seq);
    const Py_ssize_t n = PyObject_Size(seq);
    if (n < 0) throw Raised{};
    return n;
}
Ref item_at(PyObject* seq, Py_ssize_t index) {
    if (PyList_CheckExact(seq)) {
        const Py_ssize_t n = PyList_GET_SIZE(seq);
        const Py_ssize_t i = index < 0 ? index + n : index;
        if (i < 0 || i >= n) raise(PyExc_IndexError, "list index out of range");
        return Ref::borrow(PyList_GET_ITEM(seq, i));
    }
    return check(PyObject_GetItem(seq, integer(index).get()));
}

// a, b = value
void unpack_pair(PyObject* value, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        return;
    }
    if (!Py_TYPE(value)->tp_iter && !PySequence_Check(value))
        raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    Ref it = check(PyObject_GetIter(value));
    Ref got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (PyErr_Occurred()) throw Raised{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Raised{};
    first = std::move(got[0]);
    second = std::move(got[1]);
}

// A clamped int from an int object that may be out of the C range.
long long clamped(PyObject* integer_object, long long low, long long high) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer_object, &overflow);
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow > 0) return high;
    if (overflow < 0) return low;
    return v < low ? low : (v > high ? high : v);
}

// Adds a traceback entry for a nested helper of a method when an exception leaves it.
template <class F>
void nested(const char* qualified_name, int line, F&& body) {
    try {
        body();
    } catch (const Raised&) {
        add_traceback(qualified_name, line);
        throw;
    }
}

// Characters of a str storage of one kind, read like StrView.
template <class T>
struct KindView {
    const T* p;
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return p[i]; }
};

// f(KindView) for the storage of s.
template <class F>
decltype(auto) with_kind(PyObject* s, F&& f) {
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return f(KindView<Py_UCS1>{static_cast<const Py_UCS1*>(data)});
        case PyUnicode_2BYTE_KIND: return f(KindView<Py_UCS2>{static_cast<const Py_UCS2*>(data)});
        default: return f(KindView<Py_UCS4>{static_cast<const Py_UCS4*>(data)});
    }
}

// ---- the line rules -------------------------------------------------------------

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

// ---- the report buffer ---------------------------------------------------------------
//
// The report is written once into a growing buffer of the widest storage
// kind seen so far; blank-line collapsing then reads that buffer and writes
// the final str, at the narrowest kind its kept characters need.

// The bound of the narrowest str kind for characters whose bits, or-ed
// together, are `bits`.
Py_UCS4 kind_bound(Py_UCS4 bits) noexcept {
    return bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : bits < 0x10000 ? 0xFFFF : 0x10FFFF;
}

// A buffer given back by the last Sink, so that the next report writes into
// memory already mapped in (the interpreter lock guards it).
struct SpareBuffer {
    unsigned char* data = nullptr;
    size_t bytes = 0;
};
SpareBuffer g_spare;
constexpr size_t kSpareLimit = size_t{16} << 20;

class Sink {
public:
    Sink() {
        if (g_spare.data) {
            data_ = g_spare.data;
            bytes_ = g_spare.bytes;
            g_spare = {};
        }
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() {
        if (!g_spare.data && bytes_ <= kSpareLimit) g_spare = {data_, bytes_};
        else std::free(data_);
    }

    Py_ssize_t size() const noexcept { return len_; }
    int kind() const noexcept { return kind_; }
    const void* data() const noexcept { return data_; }
    void truncate(Py_ssize_t n) noexcept { len_ = n; }

    // s[start:end]
    void put(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        const Py_ssize_t n = end - start;
        if (n <= 0) return;
        const size_t size = static_cast<size_t>(n) * static_cast<size_t>(kind_);
        if (static_cast<size_t>(len_) * static_cast<size_t>(kind_) + size <= bytes_) {
            // The common cases inline: the same kind, or ASCII into a wider buffer.
            const int from = PyUnicode_IS_READY(s) ? PyUnicode_KIND(s) : 0;
            if (from == kind_) {
                std::memcpy(data_ + len_ * kind_, static_cast<const unsigned char*>(PyUnicode_DATA(s)) + start * kind_,
                            size);
                len_ += n;
                return;
            }
            if (from == PyUnicode_1BYTE_KIND && kind_ == PyUnicode_2BYTE_KIND) {
                const auto* src = static_cast<const Py_UCS1*>(PyUnicode_DATA(s)) + start;
                Py_UCS2* out = reinterpret_cast<Py_UCS2*>(data_) + len_;
                for (Py_ssize_t i = 0; i < n; ++i) out[i] = src[i];
                len_ += n;
                return;
            }
        }
        put_any(s, start, end);
    }
    void put(PyObject* s) { put(s, 0, PyUnicode_GET_LENGTH(s)); }
    void put(const Name& n) { put(n.get()); }
    void put_newline() {
        if (static_cast<size_t>(len_ + 1) * static_cast<size_t>(kind_) > bytes_) grow(len_ + 1);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: data_[len_] = '\n'; break;
            case PyUnicode_2BYTE_KIND: reinterpret_cast<Py_UCS2*>(data_)[len_] = '\n'; break;
            default: reinterpret_cast<Py_UCS4*>(data_)[len_] = '\n'; break;
        }
        ++len_;
    }

    // The buffer's [start, end) as a str of the narrowest kind.
    Ref str(Py_ssize_t start, Py_ssize_t end) const {
        return check(PyUnicode_FromKindAndData(kind_, data_ + start * kind_, end - start));
    }

    // _collapse_blank_lines on the buffer's text, as a str.
    Ref collapse();

private:
    void put_any(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
        if (PyUnicode_READY(s) < 0) throw Raised{};
        const int from = PyUnicode_KIND(s);
        if (from > kind_) widen(from);
        const Py_ssize_t n = end - start;
        if (static_cast<size_t>(len_ + n) * static_cast<size_t>(kind_) > bytes_) grow(len_ + n);
        const void* src = PyUnicode_DATA(s);
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: copy_chars(data_ + len_, from, src, start, n); break;
            case PyUnicode_2BYTE_KIND: copy_chars(reinterpret_cast<Py_UCS2*>(data_) + len_, from, src, start, n); break;
            default: copy_chars(reinterpret_cast<Py_UCS4*>(data_) + len_, from, src, start, n); break;
        }
        len_ += n;
    }
    void grow(Py_ssize_t need) {
        const size_t bytes = std::max<size_t>({static_cast<size_t>(need) * static_cast<size_t>(kind_),
                                               bytes_ * 2, size_t{1} << 16});
        void* p = std::realloc(data_, bytes);
        if (!p) {
            PyErr_NoMemory();
            throw Raised{};
        }
        data_ = static_cast<unsigned char*>(p);
        bytes_ = bytes;
    }
    void widen(int kind) {
        const size_t bytes = std::max<size_t>({static_cast<size_t>(len_) * static_cast<size_t>(kind) * 2,
                                               bytes_, size_t{1} << 16});
        auto* p = static_cast<unsigned char*>(std::malloc(bytes));
        if (!p) {
            PyErr_NoMemory();
            throw Raised{};
        }
        if (kind == PyUnicode_2BYTE_KIND) copy_chars(reinterpret_cast<Py_UCS2*>(p), kind_, data_, 0, len_);
        else copy_chars(reinterpret_cast<Py_UCS4*>(p), kind_, data_, 0, len_);
        std::free(data_);
        data_ = p;
        bytes_ = bytes;
        kind_ = kind;
    }

    unsigned char* data_ = nullptr;
    size_t bytes_ = 0;
    Py_ssize_t len_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
};

// Sixteen bytes of characters tested at once (GCC and Clang vector types).
typedef Py_UCS1 Bytes16 __attribute__((vector_size(16)));
typedef Py_UCS2 Pairs16 __attribute__((vector_size(16)));
template <class T>
struct Lanes {
    using V = std::conditional_t<sizeof(T) == 1, Bytes16, Pairs16>;
    static constexpr Py_ssize_t count = static_cast<Py_ssize_t>(16 / sizeof(T));
    static V load(const T* p) noexcept {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static V splat(T c) noexcept { return V{} + c; }
    // Every lane of a comparison result set / any lane set.
    template <class M>
    static bool all(M m) noexcept {
        unsigned long long w[2];
        std::memcpy(w, &m, sizeof w);
        return (w[0] & w[1]) == ~0ull;
    }
    template <class M>
    static bool any(M m) noexcept {
        unsigned long long w[2];
        std::memcpy(w, &m, sizeof w);
        return (w[0] | w[1]) != 0;
    }
};

// From p[j], the end of the run of characters c with ' ' <= c < low or
// high < c (all neither white space nor line breaks, but ' '), with the
// or-ed bits of the run added to `bits`.
template <class T>
Py_ssize_t plain_run(const T* p, Py_ssize_t j, Py_ssize_t n, Py_UCS4 low, Py_UCS4 high, Py_UCS4& bits) noexcept {
    Py_UCS4 run_bits = 0;
    if constexpr (sizeof(T) < 4) {
        using L = Lanes<T>;
        constexpr Py_UCS4 top = sizeof(T) == 1 ? 0xFF : 0xFFFF;
        if (low <= top) {
            const auto space = L::splat(static_cast<T>(' '));
            const auto span = L::splat(static_cast<T>(low - ' '));
            const auto above = L::splat(static_cast<T>(std::min(high, top)));
            typename L::V acc{};
            while (j + L::count <= n) {
                const auto c = L::load(p + j);
                auto ok = (c - space) < span;
                if (high < top) ok |= c > above;
                if (!L::all(ok)) break;
                acc |= c;
                j += L::count;
            }
            for (Py_ssize_t k = 0; k < L::count; ++k) run_bits |= acc[k];
        }
    }
    while (j < n) {
        const Py_UCS4 c = p[j];
        if (!(c - ' ' < low - ' ' || (c > high && c < 0x10000))) break;
        run_bits |= c;
        ++j;
    }
    bits |= run_bits;
    return j;
}

// From p[i], the first ASCII `ch` in p[..n), or n.
template <class T>
Py_ssize_t find_ascii(const T* p, Py_ssize_t i, Py_ssize_t n, char ch) noexcept {
    if constexpr (sizeof(T) < 4) {
        using L = Lanes<T>;
        const auto want = L::splat(static_cast<T>(ch));
        while (i + L::count <= n) {
            if (L::any(L::load(p + i) == want)) break;
            i += L::count;
        }
    }
    while (i < n && p[i] != static_cast<T>(ch)) ++i;
    return i;
}

// From p[i], the first "\n" or "\r" in p[..n), or n.
template <class T>
Py_ssize_t next_line_end(const T* p, Py_ssize_t i, Py_ssize_t n) noexcept {
    if constexpr (sizeof(T) < 4) {
        using L = Lanes<T>;
        const auto lf = L::splat(static_cast<T>('\n'));
        const auto cr = L::splat(static_cast<T>('\r'));
        while (i + L::count <= n) {
            const auto c = L::load(p + i);
            if (L::any((c == lf) | (c == cr))) break;
            i += L::count;
        }
    }
    while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
    return i;
}

// _collapse_blank_lines in place over one storage kind: every line (as
// str.splitlines() sees them) without its trailing white space, runs of
// blank lines reduced to one, trailing blank lines dropped, joined with
// "\n". The result is never longer than the text, so it is written over
// it. Returns its length; `bits` gets the or-ed bits of its characters.
template <class T>
Py_ssize_t collapse_in_place(T* p, Py_ssize_t n, Py_UCS4& bits) noexcept {
    const CharClasses& cc = char_classes();
    const Py_UCS4 low = cc.low, high = cc.high;
    Py_UCS4 all = 0;
    Py_ssize_t w = 0;
    bool any = false, blank = false;
    Py_ssize_t i = 0;
    while (i < n) {
        // The line ends at j; its text without trailing white space at
        // `end`, and the or-ed bits of that text in `line_bits` (white space
        // counts once something other follows it).
        Py_ssize_t j = i, end = i;
        Py_UCS4 line_bits = 0, space_bits = 0;
        for (; j < n; ++j) {
            // A run of ' ' and characters that are neither white space nor
            // line breaks; ' ' adds nothing to the bits that matter (< 0x80).
            const Py_ssize_t run = j;
            Py_UCS4 run_bits = 0;
            j = plain_run(p, j, n, low, high, run_bits);
            if (j > run) {
                Py_ssize_t last = j;
                while (last > run && p[last - 1] == ' ') --last;
                if (last > run) {
                    line_bits |= space_bits | run_bits;
                    space_bits = 0;
                    end = last;
                }
            }
            if (j == n) break;
            const Py_UCS4 c = p[j];
            const unsigned f = cc(c);
            if (f & CharClasses::line_break) break;
            if (f & CharClasses::space) {
                space_bits |= c;
            } else {
                line_bits |= space_bits | c;
                space_bits = 0;
                end = j + 1;
            }
        }
        if (end > i) {
            if (any) p[w++] = '\n';
            if (blank) p[w++] = '\n';
            all |= line_bits;
            if (w != i) std::memmove(p + w, p + i, static_cast<size_t>(end - i) * sizeof(T));
            w += end - i;
            any = true;
            blank = false;
        } else {
            blank = true;
        }
        if (j >= n) break;
        i = (p[j] == '\r' && j + 1 < n && p[j + 1] == '\n') ? j + 2 : j + 1;
    }
    bits = all;
    return w;
}

Ref Sink::collapse() {
    Py_UCS4 bits = 0;
    Py_ssize_t n = 0;
    switch (kind_) {
        case PyUnicode_1BYTE_KIND: n = collapse_in_place(data_, len_, bits); break;
        case PyUnicode_2BYTE_KIND: n = collapse_in_place(reinterpret_cast<Py_UCS2*>(data_), len_, bits); break;
        default: n = collapse_in_place(reinterpret_cast<Py_UCS4*>(data_), len_, bits); break;
    }
    len_ = n;
    Ref out = check(PyUnicode_New(n, kind_bound(bits)));
    void* to = PyUnicode_DATA(out.get());
    switch (PyUnicode_KIND(out.get())) {
        case PyUnicode_1BYTE_KIND: copy_chars(static_cast<Py_UCS1*>(to), kind_, data_, 0, n); break;
        case PyUnicode_2BYTE_KIND: copy_chars(static_cast<Py_UCS2*>(to), kind_, data_, 0, n); break;
        default: copy_chars(static_cast<Py_UCS4*>(to), kind_, data_, 0, n); break;
    }
    return out;
}

// ---- the fast lane -----------------------------------------------------------------
//
// When every method of the instance is this module's own and an answer holds
// only plain values (exact str, int, float, bool, None and exact lists and
// dicts), rendering its section runs no interpreter code at all: no override
// can be reached and no value's __str__, __bool__ or get() can run. The
// section is then written straight from the str storage into the report
// buffer, following the same rules as the methods. Any other value stops the
// fast lane; what it wrote of the section is cut off again, so nothing of it
// becomes visible, and the answer is rendered through the methods.

struct NotPlain {};  // thrown to leave the fast lane

struct Span {
    PyObject* s;  // borrowed: the answer's data, a Name, or kept alive by the lane
    Py_ssize_t start, end;
    bool empty() const noexcept { return start >= end; }
};

// A text made of spans. Most texts are one span: that one is held inline,
// longer ones on the heap.
class Text {
public:
    Text() = default;
    Text(std::initializer_list<Span> spans) {
        for (const Span& s : spans) push_back(s);
    }
    Span* begin() noexcept { return n_ <= 1 ? &one_ : many_.data(); }
    Span* end() noexcept { return begin() + n_; }
    const Span* begin() const noexcept { return n_ <= 1 ? &one_ : many_.data(); }
    const Span* end() const noexcept { return begin() + n_; }
    size_t size() const noexcept { return n_; }
    bool empty() const noexcept { return n_ == 0; }
    Span& front() noexcept { return *begin(); }
    Span& back() noexcept { return begin()[n_ - 1]; }
    const Span& front() const noexcept { return *begin(); }
    const Span& back() const noexcept { return begin()[n_ - 1]; }
    void push_back(const Span& s) {
        if (n_ == 0) {
            one_ = s;
        } else {
            if (n_ == 1) {
                many_.clear();
                many_.push_back(one_);
            }
            many_.push_back(s);
        }
        ++n_;
    }
    void pop_back() noexcept {
        if (n_ == 2) {
            one_ = many_[0];
            many_.clear();
        } else if (n_ > 2) {
            many_.pop_back();
        }
        --n_;
    }
    // Only the first span is ever erased.
    void erase(const Span*) {
        if (n_ == 2) {
            one_ = many_[1];
            many_.clear();
        } else if (n_ > 2) {
            many_.erase(many_.begin());
        }
        --n_;
    }
    void reserve(size_t n) {
        if (n > 1) many_.reserve(n);
    }
    // Only appends: `at` is end().
    void insert(const Span*, const Span* first, const Span* last) {
        for (; first != last; ++first) push_back(*first);
    }

private:
    Span one_{nullptr, 0, 0};
    std::vector<Span> many_;
    size_t n_ = 0;
};

Span whole(const Name& n) { return {n.get(), 0, PyUnicode_GET_LENGTH(n.get())}; }

const Name f_dash("- ");
const Name f_indent("  ");
const Name f_pipe_open("| ");
const Name f_pipe_close(" |");
const Name f_delim("---");
const Name f_label_sep(" - ");
const Name f_open_paren("(");
const Name f_close_paren(")");
const Name f_space_open_paren(" (");
const Name f_hashes[] = {Name("###"), Name("####"), Name("#####"), Name("######")};

bool text_empty(const Text& t) noexcept {
    for (const Span& s : t)
        if (!s.empty()) return false;
    return true;
}

// The text with white space stripped at both ends across its spans.
Text strip_text(Text t) {
    while (!t.empty()) {
        Span& s = t.front();
        s.start = with_kind(s.s, [&](const auto& v) { return strip_within(v, {s.start, s.end}).start; });
        if (!s.empty()) break;
        t.erase(t.begin());
    }
    while (!t.empty()) {
        Span& s = t.back();
        with_kind(s.s, [&](const auto& v) {
            while (s.end > s.start && is_space(v[s.end - 1])) --s.end;
        });
        if (!s.empty()) break;
        t.pop_back();
    }
    return t;
}

// Lines written straight to the report, each with a "\n" before it.
class Lines {
public:
    explicit Lines(Sink& out) noexcept : out_(out) {}
    void line() {
        out_.put_newline();
        ++count_;
    }
    void add(const Span& s) { out_.put(s.s, s.start, s.end); }
    void add(const Name& n) { out_.put(n); }
    void add(const Text& t) {
        for (const Span& s : t) add(s);
    }
    size_t count() const noexcept { return count_; }

private:
    Sink& out_;
    size_t count_ = 0;
};

class FastLane {
public:
    // The section of one answer, written to `out`. When NotPlain leaves the
    // lane, part of it may have been written: the caller cuts it off.
    void section(PyObject* number, PyObject* answer, PyObject* question, Sink& out);

private:
    std::vector<Ref> keep_;
    mutable std::vector<Bounds> parts_;  // scratch of pipe_row
    std::vector<Bounds> lines_;          // scratch of text_blocks

    bool plain_scalar(PyObject* v) const noexcept {
        return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || v == Py_None ||
               PyFloat_CheckExact(v);
    }
    bool falsy(PyObject* v) {
        if (v == Py_None || v == Py_False) return true;
        if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) == 0;
        if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || v == Py_True) return !truthy(v);
        if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) == 0;
        if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) == 0;
        throw NotPlain{};
    }
    // str(value), for a truthy plain scalar.
    PyObject* as_str(PyObject* v) {
        if (PyUnicode_CheckExact(v)) return v;
        if (!plain_scalar(v)) throw NotPlain{};
        keep_.push_back(check(PyObject_Str(v)));
        return keep_.back().get();
    }
    // str(value or "")
    Span raw_text(PyObject* v) {
        if (falsy(v)) return {t_empty.get(), 0, 0};
        PyObject* s = as_str(v);
        return {s, 0, PyUnicode_GET_LENGTH(s)};
    }
    // str(value or "").strip()
    Span clean(PyObject* v) {
        Span s = raw_text(v);
        if (s.empty()) return s;
        const Bounds b = with_kind(s.s, [&](const auto& v) { return strip_within(v, {s.start, s.end}); });
        return {s.s, b.start, b.end};
    }
    PyObject* field(PyObject* d, const Name& key) {
        PyObject* v = PyDict_GetItemWithError(d, key.get());
        if (!v && PyErr_Occurred()) throw Raised{};
        return v ? v : Py_None;
    }

    void link_items(PyObject* raw, bool include_source, Lines& out);
    void answer_body(PyObject* answer, Lines& out);

    // Structured blocks as the assembly sees them.
    enum class Kind { heading, paragraph, list_item, table_row, other };
    struct Block {
        Kind kind = Kind::other;
        Text text;
        long long level = 2;
        bool has_row = false;
        std::vector<Text> row;
    };
    static Block block(Kind kind, Text text, long long level = 2) {
        Block b;
        b.kind = kind;
        b.text = std::move(text);
        b.level = level;
        return b;
    }
    bool input_block(PyObject* block, Block& out);
    bool pipe_row(const Span& line, std::vector<Text>& cells) const;
    template <class V>
    bool pipe_row_in(const V& v, const Span& line, std::vector<Text>& cells) const;
    std::vector<Block> text_blocks(const Span& text);
    template <class V>
    std::vector<Block> text_blocks_in(const V& v, const Span& text);
    size_t show(const std::vector<Block>& blocks, Lines& out);
    std::vector<size_t> table_rows_;  // scratch of show
};

// _parse_pipe_row on s[start:end]: the cells, or false.
bool FastLane::pipe_row(const Span& line, std::vector<Text>& cells) const {
    return with_kind(line.s, [&](const auto& v) { return pipe_row_in(v, line, cells); });
}

template <class V>
bool FastLane::pipe_row_in(const V& v, const Span& line, std::vector<Text>& cells) const {
    const Py_ssize_t first_pipe = find_ascii(v.p, line.start, line.end, '|');
    if (first_pipe == line.end) return false;
    // The stripped parts between pipes, kept in a scratch vector that only grows.
    std::vector<Bounds>& parts = parts_;
    size_t count = 0;
    auto push = [&](Bounds b) {
        if (count == parts.size()) parts.resize(count * 2 + 8);
        parts[count++] = b;
    };
    Py_ssize_t start = line.start;
    for (Py_ssize_t i = first_pipe; i < line.end; i = find_ascii(v.p, start, line.end, '|')) {
        push(strip_within(v, {start, i}));
        start = i + 1;
    }
    push(strip_within(v, {start, line.end}));
    size_t first = 0, last = count;
    if (parts[first].empty()) ++first;
    if (last > first && parts[last - 1].empty()) --last;
    if (last - first < 2) return false;
    bool meaningful = false;
    for (size_t k = first; k < last && !meaningful; ++k)
        meaningful = !parts[k].empty() && !(parts[k].end - parts[k].start == 1 && v[parts[k].start] == '-');
    if (!meaningful) return false;
    cells.clear();
    cells.reserve(last - first);
    for (size_t k = first; k < last; ++k) cells.push_back(Text{{line.s, parts[k].start, parts[k].end}});
    return true;
}

bool is_delimiter_row(const std::vector<Text>& cells) {
    if (cells.empty()) return false;
    for (const Text& c : cells) {
        const Span& s = c.front();  // cells from pipe_row are single spans
        if (!match_delimiter_cell(StrView(s.s), {s.start, s.end})) return false;
    }
    return true;
}

// _build_text_fallback_blocks + _to_structured_blocks on a stripped, non-empty text.
std::vector<FastLane::Block> FastLane::text_blocks(const Span& text) {
    return with_kind(text.s, [&](const auto& v) { return text_blocks_in(v, text); });
}

template <class V>
std::vector<FastLane::Block> FastLane::text_blocks_in(const V& v, const Span& text) {
    // The lines, kept in a scratch vector that only grows.
    std::vector<Bounds>& lines = lines_;
    size_t n = 0;
    auto push = [&](Bounds b) {
        if (n == lines.size()) lines.resize(n * 2 + 64);
        lines[n++] = b;
    };
    {
        Py_ssize_t start = text.start;
        for (Py_ssize_t i = next_line_end(v.p, start, text.end); i < text.end;
             i = next_line_end(v.p, start, text.end)) {
            push({start, i});
            if (v[i] == '\r' && i + 1 < text.end && v[i + 1] == '\n') ++i;
            start = i + 1;
        }
        push({start, text.end});
    }
    std::vector<Block> blocks;
    blocks.reserve(n);
    std::vector<Span> paragraph;  // right-stripped lines
    bool in_fence = false;
    bool last_is_item = false;
    auto flush = [&] {
        Text joined;
        joined.reserve(paragraph.size() * 2);
        for (size_t i = 0; i < paragraph.size(); ++i) {
            if (i) joined.push_back(whole(t_newline));
            joined.push_back(paragraph[i]);
        }
        paragraph.clear();
        joined = strip_text(std::move(joined));
        if (!joined.empty()) {
            blocks.push_back(block(Kind::paragraph, std::move(joined)));
            last_is_item = false;
        }
    };
    auto rstripped = [&](const Bounds& b) {
        Py_ssize_t end = b.end;
        while (end > b.start && is_space(v[end - 1])) --end;
        return Span{text.s, b.start, end};
    };
    size_t index = 0;
    std::vector<Text> header, delimiter, row;
    while (index < n) {
        const Bounds line = lines[index];
        const Bounds trimmed = strip_within(v, line);
        if (starts_with_fence(v, trimmed)) {
            in_fence = !in_fence;
            paragraph.push_back(rstripped(line));
            ++index;
            continue;
        }
        if (in_fence) {
            paragraph.push_back(rstripped(line));
            ++index;
            continue;
        }
        if (trimmed.empty()) {
            flush();
            ++index;
            continue;
        }
        int level = 0;
        Bounds group{0, 0};
        if (match_heading(v, trimmed, level, group) && !(group = strip_within(v, group)).empty()) {
            flush();
            blocks.push_back(block(Kind::heading, Text{{text.s, group.start, group.end}}, level));
            last_is_item = false;
            ++index;
            continue;
        }
        if (pipe_row_in(v, {text.s, line.start, line.end}, header) && index + 1 < n &&
            pipe_row_in(v, {text.s, lines[index + 1].start, lines[index + 1].end}, delimiter) &&
            is_delimiter_row(delimiter)) {
            flush();
            size_t next = index + 2;
            auto table_row = [&](std::vector<Text>& cells) {
                Block b = block(Kind::table_row, {});
                b.has_row = true;
                b.row = std::move(cells);
                blocks.push_back(std::move(b));
            };
            table_row(header);
            while (next < n) {
                const Bounds body = lines[next];
                if (strip_within(v, body).empty()) break;
                if (!pipe_row_in(v, {text.s, body.start, body.end}, row) || is_delimiter_row(row)) break;
                table_row(row);
                ++next;
            }
            last_is_item = false;
            index = next;
            continue;
        }
        if ((match_bullet(v, trimmed, group) || match_numbered(v, trimmed, group)) &&
            !(group = strip_within(v, group)).empty()) {
            flush();
            blocks.push_back(block(Kind::list_item, Text{{text.s, group.start, group.end}}));
            last_is_item = true;
            ++index;
            continue;
        }
        if (line.end > line.start && is_space(v[line.start]) && last_is_item) {
            Text& item = blocks.back().text;
            item.push_back(whole(t_space));
            item.push_back({text.s, trimmed.start, trimmed.end});
            ++index;
            continue;
        }
        paragraph.push_back(rstripped(line));
        ++index;
    }
    flush();
    return blocks;
}

// One element of an answer's "blocks" as the assembly reads it; false: skipped.
bool FastLane::input_block(PyObject* item, Block& out) {
    if (!PyDict_Check(item)) return false;
    if (!PyDict_CheckExact(item)) throw NotPlain{};
    PyObject* type = field(item, k_type);
    if (!plain_scalar(type) && !PyList_CheckExact(type) && !PyDict_CheckExact(type)) throw NotPlain{};
    const Span text = clean(field(item, k_text));
    Kind kind = Kind::other;
    if (PyUnicode_CheckExact(type)) {
        if (equals(type, v_heading)) kind = Kind::heading;
        else if (equals(type, v_paragraph)) kind = Kind::paragraph;
        else if (equals(type, v_list_item)) kind = Kind::list_item;
        else if (equals(type, v_table_row)) kind = Kind::table_row;
    }
    if (text.empty() && kind != Kind::table_row) return false;
    if (kind == Kind::other) return false;
    out = block(kind, Text{text});
    if (kind == Kind::heading) {
        PyObject* level = field(item, k_level);
        if (PyLong_CheckExact(level) || PyBool_Check(level)) out.level = clamped(level, 1, 6);
        else if (PyLong_Check(level)) throw NotPlain{};
        else out.level = 2;
    } else if (kind == Kind::table_row) {
        PyObject* cells = field(item, k_cells);
        if (PyList_Check(cells) && !PyList_CheckExact(cells)) throw NotPlain{};
        if (PyList_CheckExact(cells) && PyList_GET_SIZE(cells) != 0) {
            out.has_row = true;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells); ++i)
            {
                if (i == 0) out.row.reserve(static_cast<size_t>(PyList_GET_SIZE(cells)));
                out.row.push_back(Text{clean(PyList_GET_ITEM(cells, i))});
            }
        } else {
            out.has_row = pipe_row(raw_text(field(item, k_text)), out.row);
        }
    }
    return true;
}

// _build_structured_answer_blocks on blocks already read, with each display
// block rendered as _render_blocks does as soon as it is complete. Returns
// the number of display blocks.
size_t FastLane::show(const std::vector<Block>& blocks, Lines& out) {
    const size_t first = out.count();
    size_t shown = 0;
    // Every display block after one that wrote lines starts with a blank line.
    auto begin_display = [&] {
        ++shown;
        if (out.count() != first) out.line();
    };
    auto text_display = [&](const Text& text) {
        begin_display();
        const Text stripped = strip_text(text);
        if (!stripped.empty()) {
            out.line();
            out.add(stripped);
        }
    };
    // Cells joined with " | "; missing cells up to `width` are empty.
    auto add_cells = [&](const std::vector<Text>& cells, size_t width) {
        const size_t n = std::max(cells.size(), width);
        for (size_t i = 0; i < n; ++i) {
            if (i) out.add(t_cell_sep);
            if (i < cells.size()) out.add(cells[i]);
        }
    };
    size_t list_from = 0, list_count = 0;  // the pending list items: a run of blocks
    std::vector<size_t>& table = table_rows_;
    table.clear();
    auto flush_list = [&] {
        if (!list_count) return;
        begin_display();
        for (size_t k = list_from; k < list_from + list_count; ++k) {
            out.line();
            out.add(f_dash);
            out.add(blocks[k].text);
        }
        list_count = 0;
    };
    auto flush_table = [&] {
        if (table.empty()) return;
        if (table.size() == 1) {
            const std::vector<Text>& cells = blocks[table[0]].row;
            Text joined;
            for (size_t i = 0; i < cells.size(); ++i) {
                if (i) joined.push_back(whole(t_cell_sep));
                joined.insert(joined.end(), cells[i].begin(), cells[i].end());
            }
            table.clear();
            text_display(joined);
            return;
        }
        begin_display();
        // The header sets the width: shorter rows are padded with empty
        // cells, longer ones keep their extra cells joined into the last.
        const std::vector<Text>& header = blocks[table[0]].row;
        const size_t width = header.size();
        out.line();
        out.add(f_pipe_open);
        add_cells(header, width);
        out.add(f_pipe_close);
        out.line();
        out.add(f_pipe_open);
        for (size_t i = 0; i < width; ++i) {
            if (i) out.add(t_cell_sep);
            out.add(f_delim);
        }
        out.add(f_pipe_close);
        for (size_t r = 1; r < table.size(); ++r) {
            out.line();
            out.add(f_pipe_open);
            add_cells(blocks[table[r]].row, width);
            out.add(f_pipe_close);
        }
        table.clear();
    };
    for (size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        switch (b.kind) {
            case Kind::heading: {
                flush_list();
                flush_table();
                begin_display();
                const long long level = std::min<long long>(6, b.level + 2);
                out.line();
                out.add(f_hashes[level - 3]);
                const Text text = strip_text(b.text);
                if (!text.empty()) {
                    out.add(t_space);
                    out.add(text);
                }
                break;
            }
            case Kind::paragraph:
                flush_list();
                flush_table();
                text_display(b.text);
                break;
            case Kind::list_item:
                flush_table();
                if (!list_count) list_from = k;
                ++list_count;
                break;
            case Kind::table_row:
                flush_list();
                if (b.has_row) {
                    table.push_back(k);
                } else if (!text_empty(b.text)) {
                    flush_table();
                    text_display(b.text);
                }
                break;
            case Kind::other: break;
        }
    }
    flush_list();
    flush_table();
    return shown;
}

void FastLane::answer_body(PyObject* answer, Lines& out) {
    const Span text = clean(field(answer, k_text));
    if (field(answer, k_is_success) == Py_False && text.empty()) return;
    PyObject* structured = field(answer, k_blocks);
    size_t shown = 0;
    if (PyList_Check(structured)) {
        if (!PyList_CheckExact(structured)) throw NotPlain{};
        std::vector<Block> blocks;
        blocks.reserve(static_cast<size_t>(PyList_GET_SIZE(structured)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(structured); ++i) {
            Block b;
            if (input_block(PyList_GET_ITEM(structured, i), b)) blocks.push_back(std::move(b));
        }
        shown = show(blocks, out);  // writes nothing when it shows nothing
    }
    if (!shown) {
        if (text.empty()) return;
        const std::vector<Block> blocks = text_blocks(text);
        if (!show(blocks, out)) {
            // The whole text as one text block: it is stripped and not empty.
            out.line();
            out.add(Text{text});
        }
    }
}

void FastLane::link_items(PyObject* raw, bool include_source, Lines& out) {
    if (!PyList_Check(raw)) return;
    if (!PyList_CheckExact(raw)) throw NotPlain{};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
        PyObject* item = PyList_GET_ITEM(raw, i);
        if (PyUnicode_Check(item)) {
            if (!PyUnicode_CheckExact(item)) throw NotPlain{};
            const Span text = clean(item);
            if (!text.empty()) {
                out.line();
                out.add(f_dash);
                out.add(text);
            }
            continue;
        }
        if (!PyDict_Check(item)) continue;
        if (!PyDict_CheckExact(item)) throw NotPlain{};
        const Span asin = clean(field(item, k_asin));
        PyObject* title_value = field(item, k_title);
        if (falsy(title_value)) title_value = field(item, k_href);
        const Span title = clean(title_value);
        const Span href = clean(field(item, k_href));
        const Span source = clean(field(item, k_source));
        const Span description = clean(field(item, k_description));
        Text label;
        if (!asin.empty()) label.push_back(asin);
        if (!title.empty()) {
            if (!label.empty()) label.push_back(whole(f_label_sep));
            label.push_back(title);
        }
        if (include_source && !source.empty()) {
            label.push_back(whole(label.empty() ? f_open_paren : f_space_open_paren));
            label.push_back(source);
            label.push_back(whole(f_close_paren));
        }
        if (!label.empty()) {
            out.line();
            out.add(f_dash);
            out.add(label);
        }
        for (const Span* s : {&href, &description}) {
            if (s->empty()) continue;
            out.line();
            out.add(f_indent);
            out.add(*s);
        }
    }
}

void FastLane::section(PyObject* number, PyObject* answer, PyObject* question, Sink& out) {
    keep_.clear();
    if (PyDict_Check(answer) && !PyDict_CheckExact(answer)) throw NotPlain{};
    Ref empty;
    if (!PyDict_Check(answer)) {
        empty = check(PyDict_New());
        answer = empty.get();
    }
    keep_.push_back(check(PyObject_Str(number)));
    PyObject* number_text = keep_.back().get();
    out.put(t_heading_prefix);
    out.put(number_text);
    out.put(t_heading_infix);
    out.put(question);
    // Each part is written with its title, which is taken back when the part
    // has no lines.
    auto part = [&](const Name& title) {
        const Py_ssize_t mark = out.size();
        out.put(t_section_sep);
        out.put(title);
        out.put(t_newline);
        return mark;
    };
    Py_ssize_t mark = part(t_related);
    Lines links(out);
    link_items(field(answer, k_product_links), false, links);
    if (!links.count()) out.truncate(mark);
    const Span summary = clean(field(answer, k_summary_text));
    mark = part(t_answer);
    Lines body(out);
    answer_body(answer, body);
    if (!body.count()) {
        if (summary.empty()) {
            out.put_newline();
            out.put(t_nth);
            out.put(number_text);
            out.put(t_no_answer_suffix);
        } else {
            out.truncate(mark);
        }
    }
    mark = part(t_recommended);
    Lines recommended(out);
    link_items(field(answer, k_recommended_asins), true, recommended);
    if (!recommended.count()) out.truncate(mark);
    if (!summary.empty()) {
        part(t_summary);
        out.put_newline();
        out.put(summary.s, summary.start, summary.end);
    }
}

// Every method the report reaches is this module's own for `self`.
bool all_own(PyObject* self) {
    if (!native_re()) return false;
    for (int m = 0; m < kMethodCount; ++m)
        if (!own_method(self, static_cast<Method>(m))) return false;
    return true;
}

// ---- Part: report assembly -------------------------------------------------------

// The section of one answer through the fast lane, written to `out`; false
// when the lane cannot take it (nothing written then).
bool fast_section(PyObject* self, PyObject* questions, PyObject* number, PyObject* answer, FastLane& lane,
                  Sink& out) {
    if (!PyList_CheckExact(questions) || !all_own(self)) return false;
    const Py_ssize_t index = PyLong_AsSsize_t(number);
    if (index == -1 && PyErr_Occurred()) throw Raised{};
    Ref question = index <= PyList_GET_SIZE(questions) ? Ref::borrow(PyList_GET_ITEM(questions, index - 1))
                                                       : invoke(self, m_question_at, questions, number);
    if (!PyUnicode_CheckExact(question.get())) return false;
    const Py_ssize_t mark = out.size();
    try {
        lane.section(number, answer, question.get(), out);
    } catch (const NotPlain&) {
        out.truncate(mark);
        return false;
    }
    return true;
}

// The sections are written to one buffer as "\n\n".join of the non-empty
// ones; a section that is not an exact str makes the join go through the
// interpreter on the section objects, as written.
// `int` parameters take exactly an int, like the str/dict/list ones: the
// runtime's own `int` test would convert floats and other numbers, so those
// parameters (and the tested ones after them) are declared untested and
// checked at the top of the body, in parameter order, with the runtime's text.
constexpr Param exact(const char* name, const char* annotation) {
    return {name, annotation, false, false, {}, Check::none};
}

void require_exact(PyObject* value, const char* name, PyTypeObject* type, const char* type_name) {
    if (Py_TYPE(value) == type) return;
    const bool subclass = PyType_IsSubtype(Py_TYPE(value), type);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s", name,
                 type_name, Py_TYPE(value)->tp_name,
                 subclass ? ". Subclasses of built-in types are not accepted, pass an exact instance." : "");
    throw Raised{};
}

void require_int(PyObject* value, const char* name) { require_exact(value, name, &PyLong_Type, "int"); }

Ref format_data(Args a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref answers = get(data, k_answers);
    if (!PyList_Check(answers.get()) || !truthy(answers.get())) return empty_str();
    Ref questions = invoke(self, m_extract_questions, data);
    struct Section {
        Ref value;  // nullptr: written by the fast lane at [start, end) of the report
        Py_ssize_t start, end;
    };
    std::vector<Section> sections;
    bool exact = true;
    Sink report;
    FastLane lane;
    Py_ssize_t index = 0;
    for_each(answers.get(), [&](PyObject* answer) {
        Ref number = integer(++index);
        const Py_ssize_t mark = report.size();
        if (mark) report.put(t_section_sep);
        const Py_ssize_t start = report.size();
        if (fast_section(self, questions.get(), number.get(), answer, lane, report)) {
            sections.push_back({Ref{}, start, report.size()});
            return;
        }
        report.truncate(mark);
        Ref question = invoke(self, m_question_at, questions, number);
        Ref section = invoke(self, m_format_section, number, answer, question);
        if (PyUnicode_CheckExact(section.get())) {
            if (PyUnicode_GET_LENGTH(section.get()) != 0) {
                if (mark) report.put(t_section_sep);
                report.put(section.get());
            }
        } else {
            exact = false;
        }
        sections.push_back({std::move(section), 0, 0});
    });
    Ref joined;
    if (exact) {
        if (own_method(self, m_collapse_blank_lines))
            return report.collapse();
        joined = report.str(0, report.size());
    } else {
        Ref kept = new_list();
        for (const Section& section : sections) {
            Ref value = section.value ? section.value : report.str(section.start, section.end);
            if (truthy(value.get())) append(kept.get(), value);
        }
        joined = check(PyUnicode_Join(t_section_sep.get(), kept.get()));
    }
    return invoke(self, m_collapse_blank_lines, joined);
}

Ref extract_questions(Args a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref questions = invoke(self, m_normalize_question_list, get(data, k_questions));
    if (truthy(questions.get())) return questions;
    Ref upload_payload = get(data, k_upload_payload);
    if (!PyDict_Check(upload_payload.get())) return new_list();
    Ref records = get(upload_payload.get(), k_records);
    if (!PyList_Check(records.get()) || !truthy(records.get())) return new_list();
    Ref first_record = PyList_CheckExact(records.get()) ? Ref::borrow(PyList_GET_ITEM(records.get(), 0))
                                                         : check(PySequence_GetItem(records.get(), 0));
    if (!PyDict_Check(first_record.get())) return new_list();
    return invoke(self, m_normalize_question_list, get(first_record.get(), k_questions));
}

Ref normalize_question_list(Args a) {
    PyObject* raw = a[1];
    Ref questions = new_list();
    if (!PyList_Check(raw)) return questions;
    for_each(raw, [&](PyObject* item) {
        Ref text;
        if (PyUnicode_Check(item)) {
            text = strip_any(item);
        } else if (PyDict_Check(item)) {
            Ref value = get(item, k_question);
            if (!truthy(value.get())) {
                value = get(item, k_text);
                if (!truthy(value.get())) value = empty_str();
            }
            text = str_strip(value.get());
        } else {
            text = empty_str();
        }
        if (truthy(text.get())) append(questions.get(), text);
    });
    return questions;
}

Ref question_at(Args a) {
    require_int(a[2], "index");
    PyObject* questions = a[1];
    PyObject* index = a[2];
    const long long n = static_cast<long long>(PyList_GET_SIZE(questions));
    const long long i = clamped(index, -1, n + 1) - 1;
    if (i >= 0 && i < n) return Ref::borrow(PyList_GET_ITEM(questions, static_cast<Py_ssize_t>(i)));
    Ref number = check(PyObject_Str(index));
    return concat({t_nth.get(), number.get(), t_nth_suffix.get()});
}

Ref format_section(Args a) {
    require_int(a[1], "index");
    require_exact(a[3], "question", &PyUnicode_Type, "str");
    PyObject* self = a[0];
    PyObject* index = a[1];
    PyObject* answer = a[2];
    PyObject* question = a[3];
    Ref answer_data = PyDict_Check(answer) ? Ref::borrow(answer) : check(PyDict_New());
    Ref number = check(PyObject_Str(index));
    Ref lines = new_list();
    append(lines.get(), concat({t_heading_prefix.get(), number.get(), t_heading_infix.get(), question}));

    Ref product_links = invoke(self, m_format_product_links, get(answer_data.get(), k_product_links));
    if (truthy(product_links.get())) {
        append(lines.get(), t_empty);
        append(lines.get(), t_related);
        append(lines.get(), t_empty);
        extend(lines.get(), product_links.get());
    }
    Ref summary_text = clean_text(get(answer_data.get(), k_summary_text).get());
    Ref body_lines = invoke(self, m_format_answer_body, index, answer_data);
    if (truthy(body_lines.get()) || !truthy(summary_text.get())) {
        append(lines.get(), t_empty);
        append(lines.get(), t_answer);
        append(lines.get(), t_empty);
        if (truthy(body_lines.get()))
            extend(lines.get(), body_lines.get());
        else
            append(lines.get(), concat({t_nth.get(), number.get(), t_no_answer_suffix.get()}));
    }
    Ref recommended = invoke(self, m_format_recommended_asins, get(answer_data.get(), k_recommended_asins));
    if (truthy(recommended.get())) {
        append(lines.get(), t_empty);
        append(lines.get(), t_recommended);
        append(lines.get(), t_empty);
        extend(lines.get(), recommended.get());
    }
    if (truthy(summary_text.get())) {
        append(lines.get(), t_empty);
        append(lines.get(), t_summary);
        append(lines.get(), t_empty);
        append(lines.get(), summary_text);
    }
    return check(PyUnicode_Join(t_newline.get(), lines.get()));
}

Ref format_answer_body(Args a) {
    require_int(a[1], "index");
    require_exact(a[2], "answer", &PyDict_Type, "dict");
    PyObject* self = a[0];
    PyObject* answer = a[2];
    Ref text = clean_text(get(answer, k_text).get());
    if (get(answer, k_is_success).get() == Py_False && !truthy(text.get())) return new_list();
    Ref blocks = invoke(self, m_build_answer_blocks, text, get(answer, k_blocks));
    return invoke(self, m_render_blocks, blocks);
}

// f"{prefix}{value}"
Ref prefixed(std::string_view prefix, PyObject* value) {
    Ref text = PyUnicode_Check(value) ? Ref::borrow(value) : check(PyObject_Format(value, nullptr));
    return TextBuilder().add(prefix).add(text.get()).build();
}

// The lines of one link item; nothing for items that are neither str nor dict.
void format_link_item(PyObject* item, PyObject* include_source, PyObject* lines) {
    if (PyUnicode_Check(item)) {
        Ref text = strip_any(item);
        if (truthy(text.get())) append(lines, prefixed("- ", text.get()));
        return;
    }
    if (!PyDict_Check(item)) return;
    Ref asin = clean_text(get(item, k_asin).get());
    Ref title_value = get(item, k_title);
    if (!truthy(title_value.get())) {
        title_value = get(item, k_href);
        if (!truthy(title_value.get())) title_value = empty_str();
    }
    Ref title = str_strip(title_value.get());
    Ref href = clean_text(get(item, k_href).get());
    Ref source = clean_text(get(item, k_source).get());
    Ref description = clean_text(get(item, k_description).get());

    Ref label;
    {
        Ref parts = new_list();
        if (truthy(asin.get())) append(parts.get(), asin);
        if (truthy(title.get())) append(parts.get(), title);
        label = check(PyUnicode_Join(str(" - ").get(), parts.get()));
    }
    if (truthy(include_source) && truthy(source.get())) {
        Ref shown = prefixed("(", source.get());
        TextBuilder b;
        if (PyUnicode_GET_LENGTH(label.get()) != 0) b.add(label.get()).add(" ");
        label = b.add(shown.get()).add(")").build();
    }
    auto emit = [&](std::string_view prefix, PyObject* text) {
        if (truthy(text)) append(lines, prefixed(prefix, text));
    };
    emit("- ", label.get());
    emit("  ", href.get());
    emit("  ", description.get());
}

Ref format_link_items(Args a) {
    PyObject* raw = a[1];
    Ref lines = new_list();
    if (!PyList_Check(raw)) return lines;
    for_each(raw, [&](PyObject* item) { format_link_item(item, a[2], lines.get()); });
    return lines;
}

Ref format_product_links(Args a) { return invoke_kw(a[0], m_format_link_items, kw_include_source, a[1], Py_False); }
Ref format_recommended_asins(Args a) {
    return invoke_kw(a[0], m_format_link_items, kw_include_source, a[1], Py_True);
}

// ---- Part: answer body blocks ------------------------------------------------------

Ref build_answer_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* text = a[1];
    PyObject* structured = a[2];
    if (PyList_Check(structured) && truthy(structured)) {
        Ref blocks = invoke(self, m_build_structured_answer_blocks, structured);
        if (truthy(blocks.get())) return blocks;
    }
    if (PyUnicode_GET_LENGTH(text) == 0) return new_list();
    Ref parsed = invoke(self, m_build_text_fallback_blocks, text);
    Ref converted = invoke(self, m_to_structured_blocks, parsed);
    Ref blocks = invoke(self, m_build_structured_answer_blocks, converted);
    if (truthy(blocks.get())) return blocks;
    Ref out = new_list();
    append(out.get(), make_dict({{&k_type, v_text.get()}, {&k_text, strip(text).get()}}));
    return out;
}

// max(1, min(6, level)) for an int level.
Ref clamp_level(PyObject* level) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(level, &overflow);
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow < 0 || (!overflow && v <= 1)) return integer(1);
    if (overflow > 0 || v >= 6) return integer(6);
    return Ref::borrow(level);  // min() and max() hand back the object itself
}

constexpr int kStructuredLine = 140;

Ref build_structured_answer_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* structured = a[1];
    Ref blocks = new_list();
    Ref list_buffer = new_list();
    Ref table_rows = new_list();

    static const std::string flush_list_name =
        std::string(kModule) + ".ReplyDigestWriter._build_structured_answer_blocks.<locals>.flush_list";
    static const std::string flush_table_name =
        std::string(kModule) + ".ReplyDigestWriter._build_structured_answer_blocks.<locals>.flush_table";

    auto flush_list = [&] {
        nested(flush_list_name.c_str(), kStructuredLine + 4, [&] {
            if (PyList_GET_SIZE(list_buffer.get()) == 0) return;
            append(blocks.get(), make_dict({{&k_type, v_list.get()}, {&k_items, list_buffer.get()}}));
            list_buffer = new_list();
        });
    };
    auto flush_table = [&] {
        nested(flush_table_name.c_str(), kStructuredLine + 10, [&] {
            const Py_ssize_t n = PyList_GET_SIZE(table_rows.get());
            if (n == 0) return;
            if (n == 1) {
                Ref text = check(PyUnicode_Join(t_cell_sep.get(), PyList_GET_ITEM(table_rows.get(), 0)));
                append(blocks.get(), make_dict({{&k_type, v_text.get()}, {&k_text, text.get()}}));
                table_rows = new_list();
                return;
            }
            Ref header = Ref::borrow(PyList_GET_ITEM(table_rows.get(), 0));
            Ref rest = check(PyList_GetSlice(table_rows.get(), 1, n));
            Ref width = integer(length(header.get()));
            Ref rows = new_list();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.get()); ++i)
                append(rows.get(), invoke(self, m_normalize_row_cells, PyList_GET_ITEM(rest.get(), i), width));
            append(blocks.get(),
                   make_dict({{&k_type, v_table.get()}, {&k_header, header.get()}, {&k_rows, rows.get()}}));
            table_rows = new_list();
        });
    };

    for_each(structured, [&](PyObject* block) {
        if (!PyDict_Check(block)) return;
        Ref block_type = get(block, k_type);
        Ref text = clean_text(get(block, k_text).get());
        if (!truthy(text.get()) && differs(block_type.get(), v_table_row)) return;
        if (equals(block_type.get(), v_heading)) {
            flush_list();
            flush_table();
            Ref level = get(block, k_level);
            level = PyLong_Check(level.get()) ? clamp_level(level.get()) : integer(2);
            append(blocks.get(),
                   make_dict({{&k_type, v_heading.get()}, {&k_text, text.get()}, {&k_level, level.get()}}));
        } else if (equals(block_type.get(), v_paragraph)) {
            flush_list();
            flush_table();
            append(blocks.get(), make_dict({{&k_type, v_text.get()}, {&k_text, text.get()}}));
        } else if (equals(block_type.get(), v_list_item)) {
            flush_table();
            append(list_buffer.get(), text);
        } else if (equals(block_type.get(), v_table_row)) {
            flush_list();
            Ref row = invoke(self, m_normalize_structured_row, block);
            if (truthy(row.get())) {
                append(table_rows.get(), row);
            } else if (truthy(text.get())) {
                flush_table();
                append(blocks.get(), make_dict({{&k_type, v_text.get()}, {&k_text, text.get()}}));
            }
        }
    });
    flush_list();
    flush_table();
    return blocks;
}

Ref normalize_structured_row(Args a) {
    PyObject* self = a[0];
    PyObject* block = a[1];
    Ref cells = get(block, k_cells);
    if (PyList_Check(cells.get()) && truthy(cells.get())) {
        Ref row = new_list();
        for_each(cells.get(), [&](PyObject* cell) { append(row.get(), clean_text(cell)); });
        return row;
    }
    Ref text = text_or_empty(get(block, k_text).get());
    return invoke(self, m_parse_pipe_row, text);
}

Ref normalize_row_cells(Args a) {
    require_int(a[2], "width");
    PyObject* row = a[1];
    PyObject* width_object = a[2];
    const Py_ssize_t n = PyList_GET_SIZE(row);
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(width_object, &overflow);
    if (width == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow > 0 || (!overflow && width > n)) {
        // row + [""] * (width - len(row))
        Ref missing = check(PyNumber_Subtract(width_object, integer(n).get()));
        Ref pad = new_list();
        append(pad.get(), t_empty);
        Ref padding = check(PyNumber_Multiply(pad.get(), missing.get()));
        return check(PyNumber_Add(row, padding.get()));
    }
    if (!overflow && width == n) return Ref::borrow(row);
    // row[:width - 1] + [" | ".join(row[width - 1:])]: a cut before the
    // start clamps to 0, as slicing does. width < n here, so width - 1
    // cannot overflow once width >= -n.
    long long cut = 0;
    if (!overflow && width >= -static_cast<long long>(n)) {
        cut = width - 1;
        if (cut < 0) cut += n;
        if (cut < 0) cut = 0;
    }
    Ref head = check(PyList_GetSlice(row, 0, static_cast<Py_ssize_t>(cut)));
    Ref tail = check(PyList_GetSlice(row, static_cast<Py_ssize_t>(cut), n));
    append(head.get(), check(PyUnicode_Join(t_cell_sep.get(), tail.get())));
    return head;
}

// "#" * level + " " + text, stripped.
Ref heading_line(PyObject* block) {
    Ref level_value = get(block, k_level);
    const long long level =
        PyLong_Check(level_value.get()) ? clamped(level_value.get(), -10, 10) + 2 : 4;
    const Py_ssize_t hashes = level < 1 ? 1 : (level > 6 ? 6 : static_cast<Py_ssize_t>(level));
    Ref text = check(PyObject_Str(get(block, k_text, t_empty.get()).get()));
    TextBuilder b;
    b.repeat('#', hashes);
    const Py_ssize_t end = rstrip_end(StrView(text.get()));
    if (end > 0) b.add(" ").add(text.get(), 0, end);
    return b.build();
}

// "| " + " | ".join(texts) + " |"
Ref table_line(const std::vector<Ref>& texts) {
    TextBuilder b;
    b.add("| ");
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) b.add(" | ");
        b.add(texts[i].get());
    }
    return b.add(" |").build();
}

Ref render_blocks(Args a) {
    PyObject* blocks = a[1];
    Ref lines = new_list();
    for_each(blocks, [&](PyObject* block) {
        if (PyList_GET_SIZE(lines.get()) != 0) append(lines.get(), t_empty);
        Ref block_type = get(block, k_type);
        if (equals(block_type.get(), v_heading)) {
            append(lines.get(), heading_line(block));
        } else if (equals(block_type.get(), v_list)) {
            Ref empty = new_list();
            Ref items = get(block, k_items, empty.get());
            for_each(items.get(), [&](PyObject* item) {
                Ref text = check(PyObject_Str(item));
                append(lines.get(), TextBuilder().add("- ").add(text.get()).build());
            });
        } else if (equals(block_type.get(), v_table)) {
            Ref empty = new_list();
            Ref header_value = get(block, k_header, empty.get());
            std::vector<Ref> header;
            for_each(header_value.get(), [&](PyObject* cell) { header.push_back(check(PyObject_Str(cell))); });
            const auto width = static_cast<Py_ssize_t>(header.size());
            if (width == 0) return;
            append(lines.get(), table_line(header));
            TextBuilder b;
            b.add("| ");
            for (Py_ssize_t i = 0; i < width; ++i) b.add(i ? " | ---" : "---");
            append(lines.get(), b.add(" |").build());
            Ref empty_rows = new_list();
            Ref rows = get(block, k_rows, empty_rows.get());
            for_each(rows.get(), [&](PyObject* row) {
                if (!PyList_Check(row)) return;
                std::vector<Ref> cells;
                for_each(row, [&](PyObject* cell) { cells.push_back(check(PyObject_Str(cell))); });
                append(lines.get(), table_line(cells));
            });
        } else {
            Ref text = clean_text(get(block, k_text).get());
            if (truthy(text.get())) append(lines.get(), text);
        }
    });
    return lines;
}

// The report text with trailing white space removed from every line (lines
// as str.splitlines() sees them), runs of blank lines reduced to one and
// trailing blank lines dropped, joined with "\n".
Ref collapse_blank_lines(Args a) {
    Sink text;
    text.put(a[1]);
    return text.collapse();
}

// ---- Part: Markdown-like text ----------------------------------------------------

// The paragraph being collected: right-stripped lines, kept as bounds into
// the line strs while they are exact strs.
class Paragraph {
public:
    void add(PyObject* line) {
        if (PyUnicode_CheckExact(line)) {
            parts_.push_back({Ref::borrow(line), rstrip_end(StrView(line))});
        } else {
            parts_.push_back({rstrip_any(line), -1});
            plain_ = false;
        }
    }
    // "\n".join(buffer).strip(); the buffer starts afresh.
    Ref take() {
        Ref joined;
        if (plain_) {
            TextBuilder b;
            for (size_t i = 0; i < parts_.size(); ++i) {
                if (i) b.add("\n");
                b.add(parts_[i].line.get(), 0, parts_[i].end);
            }
            joined = b.build();
        } else {
            Ref list = check(PyList_New(0));
            for (const Part& p : parts_)
                append(list.get(), p.end < 0 ? p.line : substr(p.line.get(), 0, p.end));
            joined = check(PyUnicode_Join(t_newline.get(), list.get()));
        }
        parts_.clear();
        plain_ = true;
        return strip(joined.get());
    }

private:
    struct Part {
        Ref line;
        Py_ssize_t end;  // -1: `line` is already the right-stripped object
    };
    std::vector<Part> parts_;
    bool plain_ = true;
};

constexpr int kFallbackLine = 330;

Ref build_text_fallback_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* text = a[1];
    Ref lines = invoke(self, m_normalize_text_lines, text);
    Ref blocks = new_list();
    Paragraph paragraph;
    bool in_code_fence = false;

    static const std::string flush_name =
        std::string(kModule) + ".ReplyDigestWriter._build_text_fallback_blocks.<locals>.flush_paragraph";
    auto flush_paragraph = [&] {
        nested(flush_name.c_str(), kFallbackLine + 7, [&] {
            Ref text_block = paragraph.take();
            if (PyUnicode_GET_LENGTH(text_block.get()) != 0)
                append(blocks.get(), make_dict({{&k_kind, v_text.get()}, {&k_text, text_block.get()}}));
        });
    };

    Py_ssize_t index = 0;
    while (index < length(lines.get())) {
        Ref line_ref = item_at(lines.get(), index);
        PyObject* line = line_ref.get();
        const bool plain = PyUnicode_CheckExact(line);
        Bounds trimmed_bounds{0, 0};
        Ref trimmed;  // made only when needed for exact strs
        bool fence;
        if (plain) {
            trimmed_bounds = strip_bounds(StrView(line));
            fence = starts_with_fence(StrView(line), trimmed_bounds);
        } else {
            trimmed = call_method(line, s_strip);
            fence = truthy(call_method(trimmed, s_startswith, t_fence).get());
        }
        if (fence) {
            in_code_fence = !in_code_fence;
            paragraph.add(line);
            ++index;
            continue;
        }
        if (in_code_fence) {
            paragraph.add(line);
            ++index;
            continue;
        }
        if (plain ? trimmed_bounds.empty() : !truthy(trimmed.get())) {
            flush_paragraph();
            ++index;
            continue;
        }
        Ref heading = invoke(self, m_parse_markdown_heading, line);
        if (truthy(heading.get())) {
            flush_paragraph();
            append(blocks.get(), heading);
            ++index;
            continue;
        }
        Ref result = invoke(self, m_parse_markdown_table, lines, integer(index));
        if (truthy(result.get())) {
            flush_paragraph();
            Ref table, next_index;
            unpack_pair(result.get(), table, next_index);
            append(blocks.get(), table);
            if (PyLong_CheckExact(next_index.get()) || PyBool_Check(next_index.get())) {
                int overflow = 0;
                const long long next = PyLong_AsLongLongAndOverflow(next_index.get(), &overflow);
                if (next == -1 && PyErr_Occurred()) throw Raised{};
                if (overflow > 0) break;  // past every line
                if (overflow < 0) check(PyObject_GetItem(lines.get(), next_index.get()));  // raises
                index = static_cast<Py_ssize_t>(next);
            } else {
                // `while index < len(lines)` then `lines[index]` on whatever came back.
                Ref count = integer(length(lines.get()));
                if (!check_status(PyObject_RichCompareBool(next_index.get(), count.get(), Py_LT))) break;
                check(PyObject_GetItem(lines.get(), next_index.get()));
                index = PyNumber_AsSsize_t(next_index.get(), PyExc_IndexError);
                if (index == -1 && PyErr_Occurred()) throw Raised{};
            }
            continue;
        }
        Ref list_item = invoke(self, m_parse_markdown_list_item, line);
        if (truthy(list_item.get())) {
            flush_paragraph();
            append(blocks.get(), list_item);
            ++index;
            continue;
        }
        bool indented;  // bool(re.match(r"^\s+", line))
        if (plain && native_re()) {
            const StrView v(line);
            indented = v.size() > 0 && is_space(v[0]);
        } else {
            indented = truthy(re_match(t_ws_prefix, line).get());
        }
        bool is_continuation = false;
        if (indented && PyList_GET_SIZE(blocks.get()) != 0) {
            PyObject* last = PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1);
            Ref kind = get(last, k_kind);
            is_continuation = equals(kind.get(), v_list_item);
        }
        if (is_continuation) {
            if (plain) trimmed = substr(line, trimmed_bounds.start, trimmed_bounds.end);
            Ref last = Ref::borrow(PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1));
            Ref current = check(PyObject_GetItem(last.get(), k_text.get()));
            Ref joined;
            if (PyUnicode_CheckExact(current.get()) && PyUnicode_CheckExact(trimmed.get())) {
                joined = strip(TextBuilder().add(current.get()).add(" ").add(trimmed.get()).build().get());
            } else {
                Ref spaced = check(PyNumber_Add(current.get(), t_space.get()));
                joined = strip_any(check(PyNumber_Add(spaced.get(), trimmed.get())).get());
            }
            Ref target = Ref::borrow(PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1));
            check_status(PyObject_SetItem(target.get(), k_text.get(), joined.get()));
            ++index;
            continue;
        }
        paragraph.add(line);
        ++index;
    }
    flush_paragraph();
    if (PyList_GET_SIZE(blocks.get()) != 0) return blocks;
    Ref stripped = strip(text);
    Ref out = new_list();
    if (PyUnicode_GET_LENGTH(stripped.get()) != 0)
        append(out.get(), make_dict({{&k_kind, v_text.get()}, {&k_text, stripped.get()}}));
    return out;
}

// " | ".join(cells)
Ref join_cells(PyObject* cells) { return check(PyUnicode_Join(t_cell_sep.get(), cells)); }

Ref to_structured_blocks(Args a) {
    PyObject* blocks = a[1];
    Ref structured = new_list();
    for_each(blocks, [&](PyObject* block) {
        Ref kind = get(block, k_kind);
        if (equals(kind.get(), v_heading)) {
            Ref text = get(block, k_text, t_empty.get());
            Ref two = integer(2);
            Ref level = get(block, k_level, two.get());
            append(structured.get(),
                   make_dict({{&k_type, v_heading.get()}, {&k_text, text.get()}, {&k_level, level.get()}}));
        } else if (equals(kind.get(), v_list_item)) {
            Ref text = get(block, k_text, t_empty.get());
            append(structured.get(), make_dict({{&k_type, v_list_item.get()}, {&k_text, text.get()}}));
        } else if (equals(kind.get(), v_table)) {
            Ref header = get(block, k_header);
            Ref rows = get(block, k_rows);
            if (!PyList_Check(header.get())) header = new_list();
            if (!PyList_Check(rows.get())) rows = new_list();
            append(structured.get(), make_dict({{&k_type, v_table_row.get()},
                                                {&k_text, join_cells(header.get()).get()},
                                                {&k_cells, header.get()}}));
            for_each(rows.get(), [&](PyObject* row) {
                if (!PyList_Check(row)) return;
                append(structured.get(), make_dict({{&k_type, v_table_row.get()},
                                                    {&k_text, join_cells(row).get()},
                                                    {&k_cells, row}}));
            });
        } else {
            Ref text = get(block, k_text, t_empty.get());
            append(structured.get(), make_dict({{&k_type, v_paragraph.get()}, {&k_text, text.get()}}));
        }
    });
    return structured;
}

Ref normalize_text_lines(Args a) {
    PyObject* text = a[1];  // an exact str: `str(text or "")` is the text itself
    const StrView v(text);
    const Py_ssize_t n = v.size();
    Ref lines = new_list();
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = v[i];
        if (c != '\n' && c != '\r') continue;
        append(lines.get(), substr(text, start, i));
        if (c == '\r' && i + 1 < n && v[i + 1] == '\n') ++i;
        start = i + 1;
    }
    append(lines.get(), substr(text, start, n));
    return lines;
}

// match.group(n)
Ref match_group(const Ref& match, long n) { return call_method(match, s_group, check(PyLong_FromLong(n))); }

Ref parse_markdown_heading(Args a) {
    PyObject* line = a[1];
    if (!native_re()) {
        Ref match = re_match(t_heading_pattern, strip(line).get());
        if (!truthy(match.get())) return none();
        Ref text = call_method(match_group(match, 2), s_strip);
        if (!truthy(text.get())) return none();
        const Py_ssize_t level = PyObject_Length(match_group(match, 1).get());
        if (level < 0) throw Raised{};
        return make_dict({{&k_kind, v_heading.get()}, {&k_level, integer(level).get()}, {&k_text, text.get()}});
    }
    const StrView v(line);
    int level = 0;
    Bounds group{0, 0};
    if (!match_heading(v, strip_bounds(v), level, group)) return none();
    group = strip_within(v, group);
    if (group.empty()) return none();
    Ref text = substr(line, group.start, group.end);
    Ref level_object = integer(level);
    return make_dict({{&k_kind, v_heading.get()}, {&k_level, level_object.get()}, {&k_text, text.get()}});
}

// {"kind": "list_item", "text": text} if text else None
Ref list_item_or_none(const Ref& text) {
    if (!truthy(text.get())) return none();
    return make_dict({{&k_kind, v_list_item.get()}, {&k_text, text.get()}});
}

Ref parse_markdown_list_item(Args a) {
    PyObject* line = a[1];
    if (!native_re()) {
        Ref trimmed = strip(line);
        Ref unordered = re_match(t_bullet_pattern, trimmed.get());
        if (truthy(unordered.get())) return list_item_or_none(call_method(match_group(unordered, 2), s_strip));
        Ref ordered = re_match(t_numbered_pattern, trimmed.get());
        if (!truthy(ordered.get())) return none();
        return list_item_or_none(call_method(match_group(ordered, 1), s_strip));
    }
    const StrView v(line);
    const Bounds trimmed = strip_bounds(v);
    Bounds group{0, 0};
    if (!match_bullet(v, trimmed, group) && !match_numbered(v, trimmed, group)) return none();
    group = strip_within(v, group);
    if (group.empty()) return none();
    return list_item_or_none(substr(line, group.start, group.end));
}

// lines[start + k] if start + k < len(lines) else "", for a start that fits
// a C long long (`beyond`: it is above that range). A sum past the C range
// is past every line.
Ref line_or_empty(PyObject* lines, long long start, bool beyond, long long k) {
    if (beyond || start > LLONG_MAX - k) return empty_str();
    const long long index = start + k;
    if (index >= static_cast<long long>(PyList_GET_SIZE(lines))) return empty_str();
    return item_at(lines, static_cast<Py_ssize_t>(index));
}

Ref parse_markdown_table(Args a) {
    require_int(a[2], "start_index");
    PyObject* self = a[0];
    PyObject* lines = a[1];
    PyObject* start_object = a[2];
    int overflow = 0;
    const long long start = PyLong_AsLongLongAndOverflow(start_object, &overflow);
    if (start == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow < 0) check(PyObject_GetItem(lines, start_object));  // raises, as indexing would
    const bool beyond = overflow > 0;

    Ref header = invoke(self, m_parse_pipe_row, line_or_empty(lines, start, beyond, 0));
    if (header.get() == Py_None) return none();
    Ref delimiter = invoke(self, m_parse_pipe_row, line_or_empty(lines, start, beyond, 1));
    if (delimiter.get() == Py_None) return none();
    if (!truthy(invoke(self, m_is_markdown_delimiter_row, delimiter).get())) return none();

    Ref rows = new_list();
    // index = start_index + 2; past the C range it is past every line.
    const bool past = beyond || start > LLONG_MAX - 2;
    long long index = past ? 0 : start + 2;
    while (!past && index < static_cast<long long>(PyList_GET_SIZE(lines))) {
        Ref line = item_at(lines, static_cast<Py_ssize_t>(index));
        if (PyUnicode_CheckExact(line.get())) {
            if (strip_bounds(StrView(line.get())).empty()) break;
        } else if (!truthy(call_method(line, s_strip).get())) {
            break;
        }
        Ref row = invoke(self, m_parse_pipe_row, line);
        if (row.get() == Py_None) break;
        if (truthy(invoke(self, m_is_markdown_delimiter_row, row).get())) break;
        append(rows.get(), row);
        ++index;
    }
    Ref next_index = past ? check(PyNumber_Add(start_object, integer(2).get())) : check(PyLong_FromLongLong(index));
    Ref table = make_dict({{&k_kind, v_table.get()}, {&k_header, header.get()}, {&k_rows, rows.get()}});
    return check(PyTuple_Pack(2, table.get(), next_index.get()));
}

Ref parse_pipe_row(Args a) {
    PyObject* line = a[1];
    const StrView v(line);
    const Py_ssize_t n = v.size();
    const Py_ssize_t first_pipe = PyUnicode_FindChar(line, '|', 0, n, 1);
    if (first_pipe == -2) throw Raised{};
    if (first_pipe < 0) return none();
    std::vector<Bounds> cells;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = first_pipe; i <= n; ++i) {
        if (i < n && v[i] != '|') continue;
        cells.push_back(strip_within(v, {start, i}));
        start = i + 1;
    }
    size_t first = 0, last = cells.size();
    if (cells[first].empty()) ++first;
    if (last > first && cells[last - 1].empty()) --last;
    if (last - first < 2) return none();
    bool meaningful = false;
    for (size_t k = first; k < last && !meaningful; ++k) {
        const Bounds& c = cells[k];
        meaningful = !c.empty() && !(c.end - c.start == 1 && v[c.start] == '-');
    }
    if (!meaningful) return none();
    Ref row = check(PyList_New(static_cast<Py_ssize_t>(last - first)));
    for (size_t k = first; k < last; ++k)
        PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(k - first),
                        substr(line, cells[k].start, cells[k].end).release());
    return row;
}

Ref is_markdown_delimiter_row(Args a) {
    PyObject* cells = a[1];
    if (PyList_GET_SIZE(cells) == 0) return boolean(false);
    // all(re.match(pattern, cell.strip()) for cell in cells)
    const bool native = native_re();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells); ++i) {
        Ref cell = Ref::borrow(PyList_GET_ITEM(cells, i));
        bool matched;
        if (native && PyUnicode_CheckExact(cell.get())) {
            const StrView v(cell.get());
            matched = match_delimiter_cell(v, strip_bounds(v));
        } else {
            Ref stripped = call_method(cell, s_strip);
            if (native && PyUnicode_CheckExact(stripped.get())) {
                const StrView v(stripped.get());
                matched = match_delimiter_cell(v, {0, v.size()});
            } else {
                matched = truthy(re_match(t_delimiter_cell, stripped.get()).get());
            }
        }
        if (!matched) return boolean(false);
    }
    return boolean(true);
}

// ---- definitions -------------------------------------------------------------------

const FunctionDef format_data_def{
    .name = "format_data", .qualname = "ReplyDigestWriter.format_data",
    .doc = "格式化 manager 返回的完整数据。",
    .params = {arg("self"), arg("data", "dict")}, .returns = "str", .body = format_data, .line = 20};
const FunctionDef extract_questions_def{
    .name = "_extract_questions", .qualname = "ReplyDigestWriter._extract_questions",
    .doc = "从全量数据中提取题目文本。",
    .params = {arg("self"), arg("data", "dict")}, .returns = "list[str]", .body = extract_questions, .line = 32};
const FunctionDef normalize_question_list_def{
    .name = "_normalize_question_list", .qualname = "ReplyDigestWriter._normalize_question_list",
    .doc = "兼容字符串题目与前端 question item。",
    .params = {arg("self"), arg("raw_questions", "Any")}, .returns = "list[str]",
    .body = normalize_question_list, .line = 47};
const FunctionDef question_at_def{
    .name = "_question_at", .qualname = "ReplyDigestWriter._question_at",
    .doc = "读取第 N 题文本，缺失时使用稳定兜底。",
    .params = {arg("self"), arg("questions", "list[str]"), exact("index", "int")}, .returns = "str",
    .body = question_at, .line = 63};
const FunctionDef format_section_def{
    .name = "_format_section", .qualname = "ReplyDigestWriter._format_section",
    .doc = "格式化单题 section。",
    .params = {arg("self"), exact("index", "int"), arg("answer", "Any"), exact("question", "str")},
    .returns = "str", .body = format_section, .line = 69};
const FunctionDef format_answer_body_def{
    .name = "_format_answer_body", .qualname = "ReplyDigestWriter._format_answer_body",
    .doc = "按前端 block 模型格式化答案正文。",
    .params = {arg("self"), exact("index", "int"), exact("answer", "dict")}, .returns = "list[str]",
    .body = format_answer_body, .line = 95};
const FunctionDef build_answer_blocks_def{
    .name = "_build_answer_blocks", .qualname = "ReplyDigestWriter._build_answer_blocks",
    .doc = "优先使用结构化 blocks，不可渲染时回退解析文本。",
    .params = {arg("self"), arg("text", "str"), arg("structured_blocks", "Any")}, .returns = "list[dict]",
    .body = build_answer_blocks, .line = 104};
const FunctionDef build_structured_answer_blocks_def{
    .name = "_build_structured_answer_blocks", .qualname = "ReplyDigestWriter._build_structured_answer_blocks",
    .doc = "按前端结构化 block 规则组装展示块。",
    .params = {arg("self"), arg("structured_blocks", "list")}, .returns = "list[dict]",
    .body = build_structured_answer_blocks, .line = kStructuredLine};
const FunctionDef normalize_structured_row_def{
    .name = "_normalize_structured_row", .qualname = "ReplyDigestWriter._normalize_structured_row",
    .doc = "读取结构化表格行。",
    .params = {arg("self"), arg("block", "dict")}, .returns = "list[str] | None",
    .body = normalize_structured_row, .line = 200};
const FunctionDef normalize_row_cells_def{
    .name = "_normalize_row_cells", .qualname = "ReplyDigestWriter._normalize_row_cells",
    .doc = "补齐或合并表格列。",
    .params = {arg("self"), arg("row", "list[str]"), exact("width", "int")}, .returns = "list[str]",
    .body = normalize_row_cells, .line = 207};
const FunctionDef build_text_fallback_blocks_def{
    .name = "_build_text_fallback_blocks", .qualname = "ReplyDigestWriter._build_text_fallback_blocks",
    .doc = "解析 Markdown-like 文本为中间块。",
    .params = {arg("self"), arg("text", "str")}, .returns = "list[dict]",
    .body = build_text_fallback_blocks, .line = kFallbackLine};
const FunctionDef to_structured_blocks_def{
    .name = "_to_structured_blocks", .qualname = "ReplyDigestWriter._to_structured_blocks",
    .doc = "将中间块转换为前端结构化 block。",
    .params = {arg("self"), arg("blocks", "list[dict]")}, .returns = "list[dict]",
    .body = to_structured_blocks, .line = 395};
const FunctionDef normalize_text_lines_def{
    .name = "_normalize_text_lines", .qualname = "ReplyDigestWriter._normalize_text_lines",
    .doc = "统一换行符。",
    .params = {arg("self"), arg("text", "str")}, .returns = "list[str]",
    .body = normalize_text_lines, .line = 420};
const FunctionDef parse_markdown_heading_def{
    .name = "_parse_markdown_heading", .qualname = "ReplyDigestWriter._parse_markdown_heading",
    .doc = "解析 Markdown 标题。",
    .params = {arg("self"), arg("line", "str")}, .returns = "dict | None",
    .body = parse_markdown_heading, .line = 424};
const FunctionDef parse_markdown_list_item_def{
    .name = "_parse_markdown_list_item", .qualname = "ReplyDigestWriter._parse_markdown_list_item",
    .doc = "解析 Markdown 列表项。",
    .params = {arg("self"), arg("line", "str")}, .returns = "dict | None",
    .body = parse_markdown_list_item, .line = 434};
const FunctionDef parse_markdown_table_def{
    .name = "_parse_markdown_table", .qualname = "ReplyDigestWriter._parse_markdown_table",
    .doc = "解析带 delimiter 的 Markdown 表格。",
    .params = {arg("self"), arg("lines", "list[str]"), exact("start_index", "int")},
    .returns = "tuple[dict, int] | None", .body = parse_markdown_table, .line = 447};
const FunctionDef parse_pipe_row_def{
    .name = "_parse_pipe_row", .qualname = "ReplyDigestWriter._parse_pipe_row",
    .doc = "解析管道分隔行。",
    .params = {arg("self"), arg("line", "str")}, .returns = "list[str] | None",
    .body = parse_pipe_row, .line = 468};
const FunctionDef is_markdown_delimiter_row_def{
    .name = "_is_markdown_delimiter_row", .qualname = "ReplyDigestWriter._is_markdown_delimiter_row",
    .doc = "判断是否为 Markdown 表头分隔符。",
    .params = {arg("self"), arg("cells", "list[str]")}, .returns = "bool",
    .body = is_markdown_delimiter_row, .line = 482};
const FunctionDef render_blocks_def{
    .name = "_render_blocks", .qualname = "ReplyDigestWriter._render_blocks",
    .doc = "将展示块渲染为 Markdown-like 文本。",
    .params = {arg("self"), arg("blocks", "list[dict]")}, .returns = "list[str]",
    .body = render_blocks, .line = 488};
const FunctionDef format_product_links_def{
    .name = "_format_product_links", .qualname = "ReplyDigestWriter._format_product_links",
    .doc = "格式化相关产品。",
    .params = {arg("self"), arg("raw_links", "Any")}, .returns = "list[str]",
    .body = format_product_links, .line = 517};
const FunctionDef format_recommended_asins_def{
    .name = "_format_recommended_asins", .qualname = "ReplyDigestWriter._format_recommended_asins",
    .doc = "格式化推荐 ASIN。",
    .params = {arg("self"), arg("raw_items", "Any")}, .returns = "list[str]",
    .body = format_recommended_asins, .line = 521};
const FunctionDef format_link_items_def{
    .name = "_format_link_items", .qualname = "ReplyDigestWriter._format_link_items",
    .doc = "兼容字符串链接和前端链接对象。",
    .params = {arg("self"), arg("raw_items", "Any"), kwarg("include_source", "bool")}, .returns = "list[str]",
    .body = format_link_items, .line = 525};
const FunctionDef collapse_blank_lines_def{
    .name = "_collapse_blank_lines", .qualname = "ReplyDigestWriter._collapse_blank_lines",
    .doc = "压缩连续空行并清理行尾空白。",
    .params = {arg("self"), arg("text", "str")}, .returns = "str",
    .body = collapse_blank_lines, .line = 553};

struct Entry {
    const FunctionDef* def;
    int slot;  // index into g_slots, or -1 for the public entry
};

const Entry kMethods[] = {
    {&format_data_def, -1},
    {&extract_questions_def, m_extract_questions},
    {&normalize_question_list_def, m_normalize_question_list},
    {&question_at_def, m_question_at},
    {&format_section_def, m_format_section},
    {&format_answer_body_def, m_format_answer_body},
    {&build_answer_blocks_def, m_build_answer_blocks},
    {&build_structured_answer_blocks_def, m_build_structured_answer_blocks},
    {&normalize_structured_row_def, m_normalize_structured_row},
    {&normalize_row_cells_def, m_normalize_row_cells},
    {&build_text_fallback_blocks_def, m_build_text_fallback_blocks},
    {&to_structured_blocks_def, m_to_structured_blocks},
    {&normalize_text_lines_def, m_normalize_text_lines},
    {&parse_markdown_heading_def, m_parse_markdown_heading},
    {&parse_markdown_list_item_def, m_parse_markdown_list_item},
    {&parse_markdown_table_def, m_parse_markdown_table},
    {&parse_pipe_row_def, m_parse_pipe_row},
    {&is_markdown_delimiter_row_def, m_is_markdown_delimiter_row},
    {&render_blocks_def, m_render_blocks},
    {&format_product_links_def, m_format_product_links},
    {&format_recommended_asins_def, m_format_recommended_asins},
    {&format_link_items_def, m_format_link_items},
    {&collapse_blank_lines_def, m_collapse_blank_lines},
};

void body(Module& m) {
    Ref re = m.import("re");
    Py_XSETREF(g_re_module, Py_NewRef(re.get()));
    Py_XSETREF(g_re_match, getattr(re, s_match).release());
    m.import_from("typing", {"Any"});
    ClassBuilder cls("ReplyDigestWriter", "将 Rufus 全量结果投影为前端风格的终端报告。");
    for (const Entry& e : kMethods) {
        Ref fn = make_function(*e.def);
        if (e.slot >= 0) {
            Slot& slot = g_slots[static_cast<size_t>(e.slot)];
            Py_XSETREF(slot.own, Py_NewRef(fn.get()));
        }
        cls.attr(e.def->name, fn);
    }
    m.set("ReplyDigestWriter", cls.build());
}

const ModuleDef module{
    .short_name = "reply_digest_writer",
    .path = "tarnix.amazon_rufus.services.reply_digest_writer",
    .doc = "Amazon Rufus 答案报告格式化服务。",
    .body = body,
};

}  // namespace

PyMODINIT_FUNC PyInit_reply_digest_writer() { return tnx::init_module(module); }
