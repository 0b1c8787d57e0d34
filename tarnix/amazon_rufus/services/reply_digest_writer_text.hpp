// reply_digest_writer: Markdown-like answer text. The text parsed line by
// line into intermediate blocks, converted into structured blocks, and the
// line parsers (headings, list items, pipe tables); each definition beside
// its body.
#pragma once

#include "reply_digest_writer_lines.hpp"

#include <string>
#include <vector>

namespace {

// The paragraph being collected: right-stripped lines, kept as bounds into
// the line strs while they are exact strs.
class Paragraph {
public:
    // An exact str is held with the end that is left after right-stripping, so no new str is made
    // per line; other objects are stripped at once and marked with -1.
    void add(PyObject* line) {
        if (PyUnicode_CheckExact(line)) {
            parts_.push_back({Ref::borrow(line), rstrip_end(StrView(line))});
        } else {
            // One line of this sort sends the whole paragraph through the Python join in take(),
            // since its text can't be copied by bounds.
            parts_.push_back({rstrip_any(line), -1});
            plain_ = false;
        }
    }
    // "\n".join(buffer).strip(); the buffer starts afresh.
    Ref take() {
        Ref joined;
        if (plain_) {
            // The lines "a  " and "  b" have ends 1 and 3 and give "a\n  b": trailing blanks go,
            // while the indent of a later line stays.
            TextBuilder b;
            for (size_t i = 0; i < parts_.size(); ++i) {
                if (i) b.add("\n");
                b.add(parts_[i].line.get(), 0, parts_[i].end);
            }
            joined = b.build();
        } else {
            // The parts still held as bounds are cut into strs here, so that the join sees one
            // finished object for each line, in the order they were added.
            List buffer;
            for (const Part& p : parts_) buffer.append(p.end < 0 ? p.line : substr(p.line.get(), 0, p.end));
            joined = check(PyUnicode_Join(s_newline.get(), buffer.get()));
        }
        // The parts and the flag are reset together; a flag left false would keep later paragraphs
        // of exact strs off the direct path.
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
    // True while no part has an end of -1; take() relies on this when it passes each end as a copy
    // bound.
    bool plain_ = true;
};

constexpr int kFallbackLine = 177;  // the line of its def in the Python form

// Walks the lines once and tests each in a fixed order: fence, blank, heading, table, list item,
// continuation of a list item, and last plain paragraph text. Plain text waits in `paragraph`, and
// it is flushed before another block is appended, which keeps the blocks in the order of the text.
Ref build_text_fallback_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* text = a[1];
    Ref lines = own_normalize_text_lines(self, text);
    List blocks;
    Paragraph paragraph;
    bool in_code_fence = false;

    static const std::string kFlushParagraphName =
        std::string(kModule) + ".ReplyDigestWriter._build_text_fallback_blocks.<locals>.flush_paragraph";
    auto flush_paragraph = [&] {
        // If taking the text or appending the block raises, the traceback gains an entry for the
        // local function, seven lines below the def of the method.
        nested(kFlushParagraphName.c_str(), kFallbackLine + 7, [&] {
            Ref text_block = paragraph.take();
            // A buffer that is empty or holds only white space adds no block, so several blank
            // lines in a row leave no trace.
            if (PyUnicode_GET_LENGTH(text_block.get()) != 0)
                blocks.append(make_dict({{&s_kind, s_text.get()}, {&s_text, text_block.get()}}));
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
            fence = truthy(call_method(trimmed, s_startswith, s_fence).get());
        }
        // Fence lines stay in the paragraph text and do not flush it, so text directly above a
        // fence shares its block. A fence that is not closed runs to the last line.
        if (fence) {
            in_code_fence = !in_code_fence;
            paragraph.add(line);
            ++index;
            continue;
        }
        // This test must come before the blank and heading tests: a fence around "# x", an empty
        // line and "y" stays one text block instead of being split.
        if (in_code_fence) {
            paragraph.add(line);
            ++index;
            continue;
        }
        // For an exact str the bounds tell whether anything is left; otherwise the object returned
        // by its own strip() is asked for its truth value.
        if (plain ? trimmed_bounds.empty() : !truthy(trimmed.get())) {
            flush_paragraph();
            ++index;
            continue;
        }
        Ref heading = own_parse_markdown_heading(self, line);
        if (truthy(heading.get())) {
            flush_paragraph();
            blocks.append(heading);
            ++index;
            continue;
        }
        // The parser gets all the lines and a position because a table is recognised by two lines,
        // the header and the delimiter below it.
        Ref result = own_parse_markdown_table(self, lines, integer(index));
        if (truthy(result.get())) {
            flush_paragraph();
            Ref table, next_index;
            unpack_pair(result.get(), table, next_index);
            blocks.append(table);
            // An exact int or a bool can be read as a C integer directly; other objects,
            // subclasses of int included, take the branch that follows Python's own comparison and
            // indexing.
            if (PyLong_CheckExact(next_index.get()) || PyBool_Check(next_index.get())) {
                int overflow = 0;
                const long long next_at = PyLong_AsLongLongAndOverflow(next_index.get(), &overflow);
                // -1 is also a legal value and the result on overflow, so only a pending exception
                // marks a failure.
                if (next_at == -1 && PyErr_Occurred()) throw Raised{};
                if (overflow > 0) break;  // past every line
                if (overflow < 0) check(PyObject_GetItem(lines.get(), next_index.get()));  // raises
                // The index jumps to the first line after the table and is not incremented again.
                // With a header at 3, a delimiter at 4 and rows at 5 and 6, it becomes 7.
                index = static_cast<Py_ssize_t>(next_at);
            } else {
                // `while index < len(lines)` then `lines[index]` on whatever came back.
                Ref count = integer(length(lines.get()));
                if (!check_status(PyObject_RichCompareBool(next_index.get(), count.get(), Py_LT))) break;
                // The item is fetched only for the exception it may raise; the top of the loop
                // reads the line again through the converted index.
                check(PyObject_GetItem(lines.get(), next_index.get()));
                index = PyNumber_AsSsize_t(next_index.get(), PyExc_IndexError);
                if (index == -1 && PyErr_Occurred()) throw Raised{};
            }
            continue;
        }
        Ref list_item = own_parse_markdown_list_item(self, line);
        if (truthy(list_item.get())) {
            flush_paragraph();
            blocks.append(list_item);
            ++index;
            continue;
        }
        // The pattern matches exactly when the first character is white space, so one character
        // decides and an empty line is not indented.
        bool indented;  // bool(re.match(r"^\s+", line))
        if (plain && native_re()) {
            const StrView v(line);
            indented = v.size() > 0 && is_space(v[0]);
        } else {
            indented = truthy(re_match(s_indent_pattern, line).get());
        }
        bool is_continuation = false;
        // Indented text belongs to a list item only while that item is the last block. A blank
        // line with no paragraph waiting appends nothing, so an indented line after it still
        // continues the item.
        if (indented && PyList_GET_SIZE(blocks.get()) != 0) {
            PyObject* last = PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1);
            Ref kind = get(last, s_kind);
            is_continuation = equals(kind.get(), s_list_item);
        }
        if (is_continuation) {
            // An exact str has only its bounds so far; for other objects `trimmed` was filled by
            // the fence test.
            if (plain) trimmed = substr(line, trimmed_bounds.start, trimmed_bounds.end);
            Ref last = Ref::borrow(PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1));
            Ref current = check(PyObject_GetItem(last.get(), s_text.get()));
            Ref joined;
            // The text "item" followed by the line "  more " becomes "item more". The outer strip
            // removes the joining space when the item's text was empty.
            if (PyUnicode_CheckExact(current.get()) && PyUnicode_CheckExact(trimmed.get())) {
                joined = strip(TextBuilder().add(current.get()).add(" ").add(trimmed.get()).build().get());
            } else {
                Ref spaced = check(PyNumber_Add(current.get(), s_space.get()));
                joined = strip_any(check(PyNumber_Add(spaced.get(), trimmed.get())).get());
            }
            Ref target = Ref::borrow(PyList_GET_ITEM(blocks.get(), PyList_GET_SIZE(blocks.get()) - 1));
            check_status(PyObject_SetItem(target.get(), s_text.get(), joined.get()));
            ++index;
            continue;
        }
        paragraph.add(line);
        ++index;
    }
    // Text that runs to the last line has no blank line to flush it, and this must happen before
    // the blocks are counted.
    flush_paragraph();
    if (blocks.size() != 0) return blocks.ref();
    // With no block found, the stripped text as a whole becomes the single text block, or the list
    // stays empty if nothing is left of it.
    Ref stripped = strip(text);
    List out;
    if (PyUnicode_GET_LENGTH(stripped.get()) != 0)
        out.append(make_dict({{&s_kind, s_text.get()}, {&s_text, stripped.get()}}));
    return out.ref();
}

const FunctionDef build_text_fallback_blocks_def{
    .name = "_build_text_fallback_blocks", .qualname = "ReplyDigestWriter._build_text_fallback_blocks",
    .doc = "解析 Markdown-like 文本为中间块。",
    .params = {arg("self"), arg("text", "str")}, .returns = "list[dict]",
    .body = build_text_fallback_blocks, .line = kFallbackLine};

// " | ".join(cells)
Ref join_cells(PyObject* cells) { return check(PyUnicode_Join(s_cell_sep.get(), cells)); }

// Turns each block's kind into a type. Headings, list items and other blocks give one entry each,
// while a table is spread over several: one for its header and one for each row that is a list, so
// a header with two rows gives three.
Ref to_structured_blocks(Args a) {
    PyObject* blocks = a[1];
    List structured;
    for (Ref block : Iterate(blocks)) {
        Ref kind = get(block, s_kind);
        if (equals(kind.get(), s_heading)) {
            Ref text = get(block.get(), s_text, s_empty.get());
            Ref two = integer(2);
            // The default of 2 applies to heading blocks that carry no level; those from the
            // heading parser bring their own.
            Ref level = get(block.get(), s_level, two.get());
            structured.append(
                make_dict({{&s_type, s_heading.get()}, {&s_text, text.get()}, {&s_level, level.get()}}));
        } else if (equals(kind.get(), s_list_item)) {
            Ref text = get(block.get(), s_text, s_empty.get());
            structured.append(make_dict({{&s_type, s_list_item.get()}, {&s_text, text.get()}}));
        } else if (equals(kind.get(), s_table)) {
            Ref header = get(block, s_header);
            Ref rows = get(block, s_rows);
            // A header or rows value that is not a list is replaced by an empty one, so the join
            // and the row loop below still work. The table then still yields its header entry,
            // with empty text and no cells.
            if (!PyList_Check(header.get())) header = List().ref();
            if (!PyList_Check(rows.get())) rows = List().ref();
            structured.append(make_dict(
                {{&s_type, s_table_row.get()}, {&s_text, join_cells(header.get()).get()}, {&s_cells, header.get()}}));
            for (Ref row : Iterate(rows)) {
                // A row of another type is skipped without ending the table; the rows after it are
                // still written.
                if (!PyList_Check(row.get())) continue;
                structured.append(make_dict(
                    {{&s_type, s_table_row.get()}, {&s_text, join_cells(row.get()).get()}, {&s_cells, row.get()}}));
            }
        } else {
            // The "text" blocks of the fallback parser arrive here, as does a block with an
            // unknown or absent kind.
            Ref text = get(block.get(), s_text, s_empty.get());
            structured.append(make_dict({{&s_type, s_paragraph.get()}, {&s_text, text.get()}}));
        }
    }
    return structured.ref();
}

const FunctionDef to_structured_blocks_def{
    .name = "_to_structured_blocks", .qualname = "ReplyDigestWriter._to_structured_blocks",
    .doc = "将中间块转换为前端结构化 block。",
    .params = {arg("self"), arg("blocks", "list[dict]")}, .returns = "list[dict]",
    .body = to_structured_blocks, .line = 239};

// Splits at "\n", "\r" and "\r\n" only, not at the other boundaries str.splitlines() knows.
// "a\r\nb\rc" gives "a", "b", "c", and an empty text gives one empty line.
Ref normalize_text_lines(Args a) {
    PyObject* text = a[1];  // an exact str: `str(text or "")` is the text itself
    const StrView v(text);
    const Py_ssize_t n = v.size();
    List lines;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = v[i];
        if (c != '\n' && c != '\r') continue;
        lines.append(substr(text, start, i));
        // Steps over the "\n" of a "\r\n" pair; without it the pair would count as two breaks and
        // add an empty line.
        if (c == '\r' && i + 1 < n && v[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // The piece after the last break is added even when empty, so "a\n" gives "a" and "".
    lines.append(substr(text, start, n));
    return lines.ref();
}

const FunctionDef normalize_text_lines_def{
    .name = "_normalize_text_lines", .qualname = "ReplyDigestWriter._normalize_text_lines",
    .doc = "统一换行符。",
    .params = {arg("self"), arg("text", "str")}, .returns = "list[str]",
    .body = normalize_text_lines, .line = 262};

// match.group(n)
Ref match_group(const Ref& match, long n) { return call_method(match, s_group, check(PyLong_FromLong(n))); }

// Gives None when the line is no heading or its text is empty after stripping. Both paths build
// the same dict, one from match groups and one from bounds within the line.
Ref parse_markdown_heading(Args a) {
    PyObject* line = a[1];
    if (!native_re()) {
        Ref match = re_match(s_heading_pattern, strip(line).get());
        if (!truthy(match.get())) return none();
        Ref text = call_method(match_group(match, 2), s_strip);
        if (!truthy(text.get())) return none();
        // The level is the length of the first group, so a group of two characters gives level 2.
        const Py_ssize_t level = PyObject_Length(match_group(match, 1).get());
        if (level < 0) throw Raised{};
        return make_dict({{&s_kind, s_heading.get()}, {&s_level, integer(level).get()}, {&s_text, text.get()}});
    }
    const StrView v(line);
    int level = 0;
    Bounds group{0, 0};
    if (!match_heading(v, strip_bounds(v), level, group)) return none();
    // The group is narrowed as bounds first, so a str is made only for a heading that has text.
    group = strip_within(v, group);
    if (group.empty()) return none();
    Ref text = substr(line, group.start, group.end);
    Ref level_object = integer(level);
    return make_dict({{&s_kind, s_heading.get()}, {&s_level, level_object.get()}, {&s_text, text.get()}});
}

const FunctionDef parse_markdown_heading_def{
    .name = "_parse_markdown_heading", .qualname = "ReplyDigestWriter._parse_markdown_heading",
    .doc = "解析 Markdown 标题。",
    .params = {arg("self"), arg("line", "str")}, .returns = "dict | None",
    .body = parse_markdown_heading, .line = 265};

// {"kind": "list_item", "text": text} if text else None
Ref list_item_or_none(const Ref& text) {
    if (!truthy(text.get())) return none();
    return make_dict({{&s_kind, s_list_item.get()}, {&s_text, text.get()}});
}

// Tries the bullet form, then the numbered one. The resulting dict is the same for both, so the
// kind of marker and the number are not kept.
Ref parse_markdown_list_item(Args a) {
    PyObject* line = a[1];
    if (!native_re()) {
        Ref trimmed = strip(line);
        Ref unordered = re_match(s_bullet_pattern, trimmed.get());
        // A bullet match settles the matter: if its text is empty the result is None, and the
        // numbered pattern is not tried.
        if (truthy(unordered.get())) return list_item_or_none(call_method(match_group(unordered, 2), s_strip));
        Ref ordered = re_match(s_numbered_pattern, trimmed.get());
        if (!truthy(ordered.get())) return none();
        return list_item_or_none(call_method(match_group(ordered, 1), s_strip));
    }
    const StrView v(line);
    const Bounds trimmed = strip_bounds(v);
    Bounds group{0, 0};
    // The short circuit keeps the order of the two patterns, and `group` then holds the bounds
    // from whichever matched.
    if (!match_bullet(v, trimmed, group) && !match_numbered(v, trimmed, group)) return none();
    group = strip_within(v, group);
    if (group.empty()) return none();
    return list_item_or_none(substr(line, group.start, group.end));
}

const FunctionDef parse_markdown_list_item_def{
    .name = "_parse_markdown_list_item", .qualname = "ReplyDigestWriter._parse_markdown_list_item",
    .doc = "解析 Markdown 列表项。",
    .params = {arg("self"), arg("line", "str")}, .returns = "dict | None",
    .body = parse_markdown_list_item, .line = 274};

// lines[start + k] if start + k < len(lines) else "", for a start that fits
// a C long long (`beyond`: it is above that range). A sum past the C range
// is past every line.
Ref line_or_empty(PyObject* lines, long long start, bool beyond, long long k) {
    // The limit is compared by subtraction because start + k could itself overflow, which is
    // undefined for signed integers.
    if (beyond || start > LLONG_MAX - k) return empty_str();
    const long long index = start + k;
    if (index >= static_cast<long long>(PyList_GET_SIZE(lines))) return empty_str();
    return item_at(lines, static_cast<Py_ssize_t>(index));
}

// Needs a row at start and a delimiter row right below it, and otherwise gives None so the caller
// can try other forms. Rows are then collected until a line does not fit, and the pair of table
// and next line index is returned.
Ref parse_markdown_table(Args a) {
    PyObject* self = a[0];
    PyObject* lines = a[1];
    PyObject* start_object = a[2];
    int overflow = 0;
    const long long start = PyLong_AsLongLongAndOverflow(start_object, &overflow);
    if (start == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow < 0) check(PyObject_GetItem(lines, start_object));  // raises, as indexing would
    const bool beyond = overflow > 0;

    Ref header = own_parse_pipe_row(self, line_or_empty(lines, start, beyond, 0));
    if (header.get() == Py_None) return none();
    Ref delimiter = own_parse_pipe_row(self, line_or_empty(lines, start, beyond, 1));
    if (delimiter.get() == Py_None) return none();
    // Only the form of the delimiter cells matters; their number is not compared with the header,
    // nor is that of the rows below.
    if (!truthy(own_is_markdown_delimiter_row(self, delimiter).get())) return none();

    List rows;
    // index = start_index + 2; past the C range it is past every line.
    const bool past = beyond || start > LLONG_MAX - 2;
    // The 0 is only a filler when `past` is set: the loop does not run then, and the next index is
    // computed from the start object instead.
    long long index = past ? 0 : start + 2;
    while (!past && index < static_cast<long long>(PyList_GET_SIZE(lines))) {
        Ref line = item_at(lines, static_cast<Py_ssize_t>(index));
        if (PyUnicode_CheckExact(line.get())) {
            if (strip_bounds(StrView(line.get())).empty()) break;
        } else if (!truthy(call_method(line, s_strip).get())) {
            break;
        }
        Ref row = own_parse_pipe_row(self, line);
        if (row.get() == Py_None) break;
        // A second delimiter row ends the table and is not consumed. As with the other breaks,
        // `index` stays on the line that stopped the loop, so the caller goes on from there.
        if (truthy(own_is_markdown_delimiter_row(self, row).get())) break;
        rows.append(row);
        ++index;
    }
    // Beyond the C range the sum is made by Python's own integers, which do not overflow.
    Ref next_index = past ? check(PyNumber_Add(start_object, integer(2).get())) : check(PyLong_FromLongLong(index));
    Ref table = make_dict({{&s_kind, s_table.get()}, {&s_header, header.get()}, {&s_rows, rows.get()}});
    return check(PyTuple_Pack(2, table.get(), next_index.get()));
}

const FunctionDef parse_markdown_table_def{
    .name = "_parse_markdown_table", .qualname = "ReplyDigestWriter._parse_markdown_table",
    .doc = "解析带 delimiter 的 Markdown 表格。",
    .params = {arg("self"), arg("lines", "list[str]"), arg("start_index", "int", Check::exact)},
    .returns = "tuple[dict, int] | None", .body = parse_markdown_table, .line = 286};

// split_pipe_row fills `parts` with bounds and picks the range from `first` up to but not
// including `last`; only these become cells.
Ref parse_pipe_row(Args a) {
    PyObject* line = a[1];
    std::vector<Bounds> parts;
    size_t first = 0, last = 0;
    const bool row = with_kind(line, [&](const auto& v) {
        return split_pipe_row(v, {0, PyUnicode_GET_LENGTH(line)}, parts, first, last);
    });
    if (!row) return none();
    // The list is created at its final size and filled by PyList_SET_ITEM, which takes over the
    // reference, hence the release(). With first = 1 and last = 3, parts 1 and 2 go to slots 0 and
    // 1.
    Ref cells = check(PyList_New(static_cast<Py_ssize_t>(last - first)));
    for (size_t k = first; k < last; ++k)
        PyList_SET_ITEM(cells.get(), static_cast<Py_ssize_t>(k - first),
                        substr(line, parts[k].start, parts[k].end).release());
    return cells;
}

const FunctionDef parse_pipe_row_def{
    .name = "_parse_pipe_row", .qualname = "ReplyDigestWriter._parse_pipe_row",
    .doc = "解析管道分隔行。",
    .params = {arg("self"), arg("line", "str")}, .returns = "list[str] | None",
    .body = parse_pipe_row, .line = 306};

Ref is_markdown_delimiter_row(Args a) {
    PyObject* cells = a[1];
    // all() over no cells would be true, so an empty row has to be turned down first.
    if (PyList_GET_SIZE(cells) == 0) return boolean(false);
    // all(re.match(pattern, cell.strip()) for cell in cells); a cell's strip()
    // may rebind `re` for the cells after it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells); ++i) {
        // The cell is held by its own reference because strip() on a non-exact str can run Python
        // code that changes the list; the loop also reads the size anew each time.
        Ref cell = Ref::borrow(PyList_GET_ITEM(cells, i));
        const bool native = native_re();
        bool matched;
        if (native && PyUnicode_CheckExact(cell.get())) {
            const StrView v(cell.get());
            matched = match_delimiter_cell(v, strip_bounds(v));
        } else {
            Ref stripped = call_method(cell, s_strip);
            // native_re() is asked again since the strip() just above may have changed the answer.
            // The text is already stripped, so its full length is matched.
            if (native_re() && PyUnicode_CheckExact(stripped.get())) {
                const StrView v(stripped.get());
                matched = match_delimiter_cell(v, {0, v.size()});
            } else {
                matched = truthy(re_match(s_delimiter_cell_pattern, stripped.get()).get());
            }
        }
        if (!matched) return boolean(false);
    }
    return boolean(true);
}

const FunctionDef is_markdown_delimiter_row_def{
    .name = "_is_markdown_delimiter_row", .qualname = "ReplyDigestWriter._is_markdown_delimiter_row",
    .doc = "判断是否为 Markdown 表头分隔符。",
    .params = {arg("self"), arg("cells", "list[str]")}, .returns = "bool",
    .body = is_markdown_delimiter_row, .line = 320};

}  // namespace
