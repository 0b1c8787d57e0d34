// niche_scan: the native page reader. Reads the page the way
// HTMLParser(convert_charrefs=True).feed() and _NicheScanTableParser's
// handlers would, on native state, for markup it is certain to read
// exactly as HTMLParser does; for anything else it gives up and the page
// goes to the parser class. Part of niche_scan.cpp's one translation unit.
#pragma once

#include "niche_scan_records.hpp"

#include <tnx/scan.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {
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

constexpr bool ascii_alpha(Py_UCS4 c) noexcept { return (c | 32) >= 'a' && (c | 32) <= 'z'; }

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
        : page_(page),
          page_size_(static_cast<size_t>(PyUnicode_GET_LENGTH(page))),
          unescape_(unescape),
          native_(native_records),
          rows_(check(PyList_New(0))) {}

    bool cell_open() const noexcept { return cell_open_; }
    bool wants_attributes(Tag t) const noexcept {
        return (t == Tag::table && !in_table_) || (t == Tag::a && in_table_ && cell_open_);
    }

    void start(Tag t, const std::vector<Attr>& attrs) {
        if (t == Tag::table) {
            if (in_table_) {
                ++depth_;
            } else {
                Ref attributes = attribute_dict(attrs);
                PyObject* id = PyDict_GetItemWithError(attributes.get(), s_id.get());
                if (!id && PyErr_Occurred()) throw Raised{};
                if (id && check_status(PyObject_RichCompareBool(id, s_result_table.get(), Py_EQ))) in_table_ = true, depth_ = 1;
            }
            return;
        }
        if (!in_table_) return;
        if (t == Tag::tr) {
            if (native_) row_open_ = true, native_row_.clear();
            else row_ = check(PyList_New(0));
        } else if (t == Tag::td && row_present()) {
            cell_open_ = true;
            begin_cell();
            if (native_) cell_links_.clear();
            else links_ = check(PyList_New(0));
        } else if (t == Tag::a && cell_open_) {
            if (native_) cell_links_.push_back(link_of(attrs));
            else check_status(PyList_Append(links_.get(), attribute_dict(attrs).get()));
        } else if (t == Tag::br && cell_open_) {
            cell_break();
        }
    }

    // A <br> (a start tag without attributes) at the reader's own pace.
    void line_break() {
        if (in_table_ && cell_open_) cell_break();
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
    //
    // The cell's text is cleaned as it arrives, straight from the page, in
    // one pass that is both the tokenizer's reference conversion and
    // _clean_lines' second html.unescape pass. Should html.unescape itself
    // be needed, the cell's text so far is rebuilt from its pieces and the
    // cell is read whole at its end (`raw_`).
    template <class C>
    void data(const C* s, Py_ssize_t start, Py_ssize_t end, bool convert) {
        if (cell_open_ && start < end) cell_text(s, start, end, convert);
    }

private:
    // The cell's text and lines: kept out of line, so that a profile shows
    // their cost apart from the tokenizer's (as for the rows' records).
    template <class C>
    [[gnu::noinline]] void cell_text(const C* s, Py_ssize_t start, Py_ssize_t end, bool convert) {
        pieces_.push_back({start, end, convert ? Piece::text : Piece::raw});
        if (raw_) return append_raw(s, start, end, convert);
        const C* text = s + start;
        const size_t n = static_cast<size_t>(end - start);
        if (!convert) return second_pass(text, n);
        const size_t readable = page_size_ - static_cast<size_t>(start);  // the page goes on past the piece
        // the tokenizer's pass: the text between references goes on as it
        // is, each reference as its value
        const lines::References& refs = lines::references();
        for (size_t i = 0; i < n;) {
            // without a "&" held, the text up to the next "&" goes straight on
            // (raw_ is never set at the loop's top: every go_raw returns)
            size_t amp;
            if (held_.empty()) {
                amp = cleaner_.feed_to_amp(text, i, n, readable);
                if (amp == n) return;
            } else {
                amp = scan::find(text, i, n, '&');
                second_pass(text + i, amp - i);
                if (amp == n || raw_) return;
            }
            lines::Value value;
#ifdef __SSE2__
            if constexpr (sizeof(C) == 2) {
                const auto probe = amp + 10 <= readable ? Recent::probe(text, amp, n) : Recent::Probe{};
                if (const uint64_t known = recent_.find(probe)) {
                    i = amp + Recent::taken(known);
                    if ((known >> 62) && held_.empty()) {  // the commonest: a character for the line, or a space
                        cleaner_.put_plain_or_space(static_cast<char32_t>(known), known >> 63);
                        continue;
                    }
                    value.set(static_cast<char32_t>(known));
                } else {
                    i = lines::unescape_at(refs, text, amp, n, value, readable);
                    if (i == lines::kLeftToUnescape) return go_raw();
                    recent_.keep(probe, i - amp, value);
                }
            } else
#endif
            {
                i = lines::unescape_at(refs, text, amp, n, value, readable);
            }
            if (i == lines::kLeftToUnescape) return go_raw();
            if (held_.empty() && value.text.size() == 1) {
                // A "&" followed by text that is neither "#" nor a letter
                // stays in the second pass too: every name begins with a
                // letter. (A "&" that follows may be a reference to either.)
                const Py_UCS4 after = i < n ? text[i] : 0;  // its tests joined without branches
                if (value.text[0] != U'&' || !(((after | 32) - 'a' < 26u) | (after == '#') | (after == '&') | (i == n))) {
                    cleaner_.put(value.text[0]);
                    continue;
                }
#ifdef __SSE2__
                // The same two cases from recent_, without finding the next "&":
                // a reference follows whose character is known and ends no
                // name (the "&" stays, and that reference is read next as
                // any), or the text that follows is a reference Recent::settled
                // keeps (text[i - 1] taking the "&"'s place).
                Recent::Probe second;  // kept from when it is settled and not yet known
                if constexpr (sizeof(C) == 2) {
                    if (i < n && i + 10 <= readable) {
                        if (text[i] == '&') {
                            const char32_t c = static_cast<char32_t>(recent_.find(Recent::probe(text, i, n)));
                            if (c && !ascii_alpha(c) && c != U'#' && c != U'&') {  // a kept character is never 0
                                cleaner_.put(U'&');
                                continue;
                            }
                        } else if (const auto probe = Recent::probe(text, i - 1, n); Recent::settled(probe)) {
                            // text[i] is "#" or a letter: the probe's t is 1 or more
                            if (const uint64_t known = recent_.find(probe)) {
                                cleaner_.put(static_cast<char32_t>(known));
                                i = i - 1 + Recent::taken(known);
                                continue;
                            }
                            second = probe;
                        }
                    }
                }
#endif
                // A "&" (one that stays, or a reference's value): the second
                // pass reads it with what follows, which is this piece as it
                // stands up to its next "&". Where that decides it, it is
                // read right here, text[i - 1] taking the "&"'s place.
                const size_t stop = scan::find(text, i, n, '&');
                if (!lines::reference_open(text + i - 1, stop - i + 1)) {
                    lines::Value value2;
                    const size_t from = i - 1;
                    i = lines::unescape_at(refs, text, from, stop, value2, readable);
                    if (i == lines::kLeftToUnescape) return go_raw();
#ifdef __SSE2__
                    recent_.keep(second, i - from, value2);
#endif
                    cleaner_.feed(value2.text.data(), value2.text.size());
                    continue;
                }
            }
            second_pass(value.text.data(), value.text.size());
            if (raw_) return;
        }
    }

    // The tokenizer's text, t[0:m] after all that came before in the cell,
    // through the second html.unescape pass into the cleaner. The second
    // pass acts only at a "&" of this text; one whose reference what follows
    // may still continue is held back (held_, from that "&" on) until it
    // is decided.
    template <class C>
    void second_pass(const C* t, size_t m) {
        for (size_t i = 0; i < m;) {
            if (held_.size() == 1 && !ascii_alpha(t[i]) && t[i] != '#') {
                // a "&" not followed by "#" or a letter stays (every name begins with one)
                cleaner_.put(U'&');
                held_.clear();
            } else if (!held_.empty()) {
                // a little at a time: a name of 32 and its ";" decide all but a run of digits
                const size_t take = std::min<size_t>(m - i, 34);
                lines::append_units(held_, t + i, take);
                i += take;
                const size_t open = decide(held_.data(), held_.size());
                if (raw_) return;
                held_.erase(0, open);
                continue;
            }
            const size_t amp = scan::find(t, i, m, '&');
            cleaner_.feed(t + i, amp - i);
            if (amp == m) return;
            const size_t open = amp + decide(t + amp, m - amp);
            if (raw_) return;
            lines::append_units(held_, t + open, m - open);
            return;
        }
    }

    // The second pass over t[0:m] (t[0] a "&") as far as what follows cannot
    // change it, into the cleaner. Returns where the first reference still
    // open starts, or m.
    template <class C>
    size_t decide(const C* t, size_t m) {
        const lines::References& refs = lines::references();
        for (size_t i = 0; i < m;) {  // t[i] is a "&"
            if (lines::reference_open(t + i, m - i)) return i;
            lines::Value value;
            const size_t next = lines::unescape_at(refs, t, i, m, value, m);
            if (next == lines::kLeftToUnescape) {
                go_raw();
                return m;
            }
            cleaner_.feed(value.text.data(), value.text.size());
            i = scan::find(t, next, m, '&');
            cleaner_.feed(t + next, i - next);
        }
        return m;
    }

    // The reference held back, now that nothing more joins it.
    void settle_held() {
        if (held_.empty()) return;
        two_.clear();
        if (!lines::unescape_into(held_.data(), held_.size(), two_)) return go_raw();
        held_.clear();
        cleaner_.feed(two_.data(), two_.size());
    }

    [[gnu::noinline]] void cell_break() {
        pieces_.push_back({0, 0, Piece::line_break});
        if (raw_) {
            text_.push_back(U'\n');
        } else {
            settle_held();  // a line break ends every reference
            if (!raw_) cleaner_.line_break_here();
        }
    }

public:
    // The rows, or with native records the records.
    Ref result() const { return rows_; }

private:
    // A piece of a cell's text: page text [start, end), converted or not, or a <br>.
    struct Piece {
        Py_ssize_t start, end;
        enum Kind : unsigned char { text, raw, line_break } kind;
    };

    bool row_present() const noexcept { return native_ ? row_open_ : static_cast<bool>(row_); }

    void begin_cell() {
        pieces_.clear();
        raw_ = false;
        held_.clear();
        text_.clear();
        text_amp_ = false;
        cell_buf_.clear();
        cell_spans_.clear();
        cleaner_.reset(cell_buf_, cell_spans_);
    }

    // The cell's text from here on kept whole, the pieces so far rebuilt into it.
    void go_raw() {
        raw_ = true;
        held_.clear();
        text_.clear();
        text_amp_ = false;
        scan::visit(page_, [&](const auto* page, size_t) {
            for (const Piece& piece : pieces_) {
                if (piece.kind == Piece::line_break) text_.push_back(U'\n');
                else append_raw(page, piece.start, piece.end, piece.kind == Piece::text);
            }
        });
    }

    // Text [start, end) of the page appended to the whole text of the cell.
    template <class C>
    void append_raw(const C* s, Py_ssize_t start, Py_ssize_t end, bool convert) {
        const bool amp = scan::find(s, static_cast<size_t>(start), static_cast<size_t>(end), '&') != static_cast<size_t>(end);
        if (amp && convert) {
            const size_t before = text_.size();
            if (lines::unescape_into(s + start, static_cast<size_t>(end - start), text_)) {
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
        lines::append_units(text_, s + start, static_cast<size_t>(end - start));
    }

    // The cell's cleaned lines into cell_buf_ and cell_spans_.
    [[gnu::noinline]] void finish_cell_lines() {
        if (!raw_) settle_held();
        if (!raw_) return cleaner_.finish();
        cell_buf_.clear();
        cell_spans_.clear();
        clean_cell(cell_buf_, cell_spans_);
    }

    void push(Py_UCS4 c) {
        text_amp_ = text_amp_ || c == '&';
        text_.push_back(static_cast<char32_t>(c));
    }

    // html.unescape(text) for text that holds a "&".
    Ref unescaped_text(const std::u32string& text) {
        Ref joined = lines::py(text);
        return call(unescape_, joined);
    }

    // The cell's text cleaned as _clean_lines cleans it, appended to `buf`
    // with one span per line.
    void clean_cell(lines::Text& buf, std::vector<lines::Span>& spans) {
        if (!text_amp_) return lines::clean_into(text_.data(), text_.size(), buf, spans);
        scratch_.clear();
        if (lines::unescape_into(text_.data(), text_.size(), scratch_))
            return lines::clean_into(scratch_.data(), scratch_.size(), buf, spans);
        Ref text = unescaped_text(text_);
        if (!PyUnicode_Check(text.get())) raise(PyExc_TypeError, "unescape() returned a non-str");
        scan::visit(text.get(), [&](const auto* data, size_t n) { lines::clean_into(data, n, buf, spans); });
    }

    // _clean_lines of the cell's text, as a list.
    Ref cell_lines_now() {
        finish_cell_lines();
        Ref out = check(PyList_New(static_cast<Py_ssize_t>(cell_spans_.size())));
        const lines::View all = cell_buf_.view();
        for (size_t k = 0; k < cell_spans_.size(); ++k)
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k),
                            lines::py(all.substr(cell_spans_[k].start, cell_spans_[k].len)).release());
        return out;
    }

    void finish_native_cell() {
        finish_cell_lines();
        records::Row& row = native_row_;
        records::CellRef ref{row.lines.size(), 0, row.links.size(), 0};
        const size_t base = row.buf.size();
        row.buf.append(cell_buf_.view());
        for (const lines::Span& line : cell_spans_) row.lines.push_back({base + line.start, line.len});
        for (records::Link& link : cell_links_) row.links.push_back(std::move(link));
        cell_links_.clear();
        ref.line_end = row.lines.size();
        ref.link_end = row.links.size();
        row.cells.push_back(ref);
    }

    // The rows pair up as in parse_niche_scan_html: a row of more than 14
    // cells is a market, and the next non-empty row its details.
    [[gnu::noinline]] void finish_native_row() {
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

    // Whether the attribute's name is `lower_name`, in any case.
    bool attribute_is(const Attr& at, std::string_view lower_name) const {
        if (at.name_end - at.name_start != static_cast<Py_ssize_t>(lower_name.size())) return false;
        StrView v(page_);
        for (size_t k = 0; k < lower_name.size(); ++k) {
            const Py_UCS4 c = v[at.name_start + static_cast<Py_ssize_t>(k)];
            if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<Py_UCS4>(lower_name[k])) return false;
        }
        return true;
    }

    // An attribute's value as the tokenizer delivers it, into `out` ("" for none).
    void attribute_value(const Attr& at, std::u32string& out) {
        out.clear();
        if (!at.has_value || at.value_end <= at.value_start) return;
        // the "&" sought in the page itself, sixteen bytes at a time: a
        // tooltip runs to hundreds of characters
        const bool amp = scan::visit(page_, [&](const auto* data, size_t) {
            const auto* value = data + at.value_start;
            const size_t n = static_cast<size_t>(at.value_end - at.value_start);
            lines::append_units(out, value, n);
            return scan::find(value, 0, n, '&') != n;
        });
        if (!amp) return;
        scratch_.clear();
        if (lines::unescape_into(out.data(), out.size(), scratch_)) {
            out.swap(scratch_);
            return;
        }
        Ref value = unescaped_text(out);
        out = PyUnicode_Check(value.get()) ? lines::u32(value.get()) : std::u32string();
    }

    records::Link link_of(const std::vector<Attr>& attrs) {
        records::Link link;
        for (const Attr& at : attrs) {
            if (attribute_is(at, "href")) attribute_value(at, link.href);
            else if (attribute_is(at, "data-tips")) attribute_value(at, link.tips);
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
    size_t page_size_;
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
    // the cell's text: its pieces, its cleaned lines so far
    std::vector<Piece> pieces_;
    bool raw_ = false;          // kept whole in text_, cleaned at the cell's end
    std::u32string held_;  // the second pass's text from a reference what follows may continue
    std::u32string two_;  // the second pass's text at a cell's line break or end
    lines::Text cell_buf_;
    std::vector<lines::Span> cell_spans_;
    lines::Cleaner cleaner_;
#ifdef __SSE2__
    using Recent = lines::RecentReferences;
    Recent recent_;
#endif
    // native records
    bool row_open_ = false;
    records::Row native_row_;
    std::vector<records::Link> cell_links_;
    Ref current_;
};

constexpr bool ascii_ws(Py_UCS4 c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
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
            if ((c | 32) == 'b' && j + 3 < n_ && (s_[j + 2] | 32) == 'r' && s_[j + 3] == '>') {  // the commonest tag
                table_.line_break();
                i = text_start = j + 4;
                continue;
            }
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
        // By length first: most tags of a page are none of these.
        const auto is = [&](std::string_view name) {
            for (size_t k = 0; k < name.size(); ++k)
                if (lower(s_[start + static_cast<Py_ssize_t>(k)]) != static_cast<Py_UCS4>(name[k])) return false;
            return true;
        };
        switch (end - start) {
            case 1: return is("a") ? Tag::a : Tag::other;
            case 2: return is("tr") ? Tag::tr : is("td") ? Tag::td : is("br") ? Tag::br : Tag::other;
            case 5: return is("table") ? Tag::table : is("style") ? Tag::style : Tag::other;
            case 6: return is("script") ? Tag::script : Tag::other;
            default: return Tag::other;
        }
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
}  // namespace
