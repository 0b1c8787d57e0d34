// reply_digest_writer: the fast route.
//
// When every method of the instance is this module's own, `re` is as loaded
// and an answer holds only plain values (exact str, int, float, bool, None,
// exact lists and exact dicts with exact-str keys), rendering its section
// runs no interpreter code at all: no override can be reached and no value's
// __str__, __bool__, __eq__ or get() can run, so the strs it reads stay
// alive while it holds them borrowed. The
// section is then written straight from the str storage into the report
// buffer, following the same rules as the methods. Any other value stops the
// fast lane; what it wrote of the section is cut off again, so nothing of it
// becomes visible, and the answer is rendered through the methods.

#pragma once

#include "reply_digest_writer_lines.hpp"

#include <vector>

namespace {

struct NotPlain {};  // thrown to leave the fast lane

class FastLane {
public:
    // The section of one answer, written to `out`. When NotPlain leaves the
    // lane, part of it may have been written: the caller cuts it off.
    void section(PyObject* number, PyObject* answer, PyObject* question, ReportBuffer& out);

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
        if (falsy(v)) return {s_empty.get(), 0, 0};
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
    // An exact dict whose keys are all exact strs: looking one of our keys
    // up in it compares strs only. Another key (a str subclass, an object
    // with its own __eq__ and a colliding hash) could run code that empties
    // the containers whose strs the lane holds borrowed.
    static void require_plain_dict(PyObject* d) {
        if (!PyDict_CheckExact(d)) throw NotPlain{};
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value))
            if (!PyUnicode_CheckExact(key)) throw NotPlain{};
    }
    PyObject* field(PyObject* d, const Name& key) {
        PyObject* v = PyDict_GetItemWithError(d, key.get());
        if (!v && PyErr_Occurred()) throw Raised{};
        return v ? v : Py_None;
    }

    void link_items(PyObject* raw, bool include_source, BufferLines& out);
    void answer_body(PyObject* answer, BufferLines& out);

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
    size_t show(const std::vector<Block>& blocks, BufferLines& out);
    std::vector<size_t> table_rows_;  // scratch of show
};

// _parse_pipe_row on s[start:end]: the cells, or false.
bool FastLane::pipe_row(const Span& line, std::vector<Text>& cells) const {
    return with_kind(line.s, [&](const auto& v) { return pipe_row_in(v, line, cells); });
}

template <class V>
bool FastLane::pipe_row_in(const V& v, const Span& line, std::vector<Text>& cells) const {
    size_t first = 0, last = 0;
    if (!split_pipe_row(v, {line.start, line.end}, parts_, first, last)) return false;
    cells.clear();
    cells.reserve(last - first);
    for (size_t k = first; k < last; ++k) cells.push_back(Text{{line.s, parts_[k].start, parts_[k].end}});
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
            if (i) joined.push_back(whole(s_newline));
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
            item.push_back(whole(s_space));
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
    require_plain_dict(item);
    PyObject* type = field(item, s_type);
    if (!plain_scalar(type) && !PyList_CheckExact(type) && !PyDict_CheckExact(type)) throw NotPlain{};
    const Span text = clean(field(item, s_text));
    Kind kind = Kind::other;
    if (PyUnicode_CheckExact(type)) {
        if (equals(type, s_heading)) kind = Kind::heading;
        else if (equals(type, s_paragraph)) kind = Kind::paragraph;
        else if (equals(type, s_list_item)) kind = Kind::list_item;
        else if (equals(type, s_table_row)) kind = Kind::table_row;
    }
    if (text.empty() && kind != Kind::table_row) return false;
    if (kind == Kind::other) return false;
    out = block(kind, Text{text});
    if (kind == Kind::heading) {
        PyObject* level = field(item, s_level);
        if (PyLong_CheckExact(level) || PyBool_Check(level)) out.level = clamped(level, 1, 6);
        else if (PyLong_Check(level)) throw NotPlain{};
        else out.level = 2;
    } else if (kind == Kind::table_row) {
        PyObject* cells = field(item, s_cells);
        if (PyList_Check(cells) && !PyList_CheckExact(cells)) throw NotPlain{};
        if (PyList_CheckExact(cells) && PyList_GET_SIZE(cells) != 0) {
            out.has_row = true;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells); ++i)
            {
                if (i == 0) out.row.reserve(static_cast<size_t>(PyList_GET_SIZE(cells)));
                out.row.push_back(Text{clean(PyList_GET_ITEM(cells, i))});
            }
        } else {
            out.has_row = pipe_row(raw_text(field(item, s_text)), out.row);
        }
    }
    return true;
}

// _build_structured_answer_blocks on blocks already read, with each display
// block rendered as _render_blocks does as soon as it is complete. Returns
// the number of display blocks.
size_t FastLane::show(const std::vector<Block>& blocks, BufferLines& out) {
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
    size_t list_from = 0, list_count = 0;  // the pending list items: a run of blocks
    std::vector<size_t>& table = table_rows_;
    table.clear();
    auto flush_list = [&] {
        if (!list_count) return;
        begin_display();
        for (size_t k = list_from; k < list_from + list_count; ++k) {
            out.line();
            out.add(s_dash);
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
                if (i) joined.push_back(whole(s_cell_sep));
                joined.insert(joined.end(), cells[i].begin(), cells[i].end());
            }
            table.clear();
            text_display(joined);
            return;
        }
        begin_display();
        // The header sets the width: shorter rows are padded with empty
        // cells, longer ones keep their extra cells, which is what merging
        // them into the last cell with " | " shows.
        const std::vector<Text>& header = blocks[table[0]].row;
        const size_t width = header.size();
        pipe_line(out, header, width);
        delimiter_line(out, width);
        for (size_t r = 1; r < table.size(); ++r) pipe_line(out, blocks[table[r]].row, width);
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
                out.add(s_hashes[level - 1]);
                const Text text = strip_text(b.text);
                if (!text.empty()) {
                    out.add(s_space);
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

void FastLane::answer_body(PyObject* answer, BufferLines& out) {
    const Span text = clean(field(answer, s_text));
    if (field(answer, s_is_success) == Py_False && text.empty()) return;
    PyObject* structured = field(answer, s_blocks);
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

void FastLane::link_items(PyObject* raw, bool include_source, BufferLines& out) {
    if (!PyList_Check(raw)) return;
    if (!PyList_CheckExact(raw)) throw NotPlain{};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(raw); ++i) {
        PyObject* item = PyList_GET_ITEM(raw, i);
        if (PyUnicode_Check(item)) {
            if (!PyUnicode_CheckExact(item)) throw NotPlain{};
            const Span text = clean(item);
            if (!text.empty()) {
                out.line();
                out.add(s_dash);
                out.add(text);
            }
            continue;
        }
        if (!PyDict_Check(item)) continue;
        require_plain_dict(item);
        const Span asin = clean(field(item, s_asin));
        PyObject* title_value = field(item, s_title);
        if (falsy(title_value)) title_value = field(item, s_href);
        const Span title = clean(title_value);
        const Span href = clean(field(item, s_href));
        const Span source = clean(field(item, s_source));
        const Span description = clean(field(item, s_description));
        link_lines(out, asin, title, href, source, description, include_source);
    }
}

void FastLane::section(PyObject* number, PyObject* answer, PyObject* question, ReportBuffer& out) {
    keep_.clear();
    if (PyDict_Check(answer)) require_plain_dict(answer);
    Ref empty;
    if (!PyDict_Check(answer)) {
        empty = check(PyDict_New());
        answer = empty.get();
    }
    keep_.push_back(check(PyObject_Str(number)));
    PyObject* number_text = keep_.back().get();
    out.put(s_heading_prefix);
    out.put(number_text);
    out.put(s_heading_infix);
    out.put(question);
    // Each part is written with its title, which is taken back when the part
    // has no lines.
    auto part = [&](const Name& title) {
        const Py_ssize_t mark = out.size();
        out.put(s_section_sep);
        out.put(title);
        out.put(s_newline);
        return mark;
    };
    Py_ssize_t mark = part(s_related_title);
    BufferLines links(out);
    link_items(field(answer, s_product_links), false, links);
    if (!links.count()) out.truncate(mark);
    const Span summary = clean(field(answer, s_summary_text));
    mark = part(s_answer_title);
    BufferLines body(out);
    answer_body(answer, body);
    if (!body.count()) {
        if (summary.empty()) {
            out.put_newline();
            out.put(s_nth);
            out.put(number_text);
            out.put(s_no_answer_suffix);
        } else {
            out.truncate(mark);
        }
    }
    mark = part(s_recommended_title);
    BufferLines recommended(out);
    link_items(field(answer, s_recommended_asins), true, recommended);
    if (!recommended.count()) out.truncate(mark);
    if (!summary.empty()) {
        part(s_summary_title);
        out.put_newline();
        out.put(summary.s, summary.start, summary.end);
    }
}

// No method a report reaches is overridden for `self`, and the line rules
// are the module's own.
bool all_own(PyObject* self) {
    if (!native_re()) return false;
    for (const OwnMethod* m : kReportMethods)
        if (!m->is_own(self)) return false;
    return true;
}

// The section of one answer through the fast lane, written to `out`; false
// when the lane cannot take it (nothing written then).
bool fast_section(PyObject* self, PyObject* questions, PyObject* number, PyObject* answer, FastLane& lane,
                  ReportBuffer& out) {
    if (!PyList_CheckExact(questions) || !all_own(self)) return false;
    const Py_ssize_t index = PyLong_AsSsize_t(number);
    if (index == -1 && PyErr_Occurred()) throw Raised{};
    Ref question = index <= PyList_GET_SIZE(questions) ? Ref::borrow(PyList_GET_ITEM(questions, index - 1))
                                                       : own_question_at(self, questions, number);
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

}  // namespace
