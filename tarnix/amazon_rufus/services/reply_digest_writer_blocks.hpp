// reply_digest_writer: answer body blocks. Structured blocks (or the blocks
// parsed from the answer text) assembled into display blocks, display blocks
// rendered into report lines, and the final blank-line pass; each definition
// beside its body.
#pragma once

#include "reply_digest_writer_lines.hpp"

#include <string>
#include <vector>

namespace {

// Tries three sources in turn: the structured blocks, the blocks parsed from the text, and the
// bare text as a single block. Parsed blocks are first converted to the structured form, so both
// routes pass through the same assembly and follow the same rules for lists and tables.
Ref build_answer_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* text = a[1];
    PyObject* structured = a[2];
    if (PyList_Check(structured) && truthy(structured)) {
        Ref blocks = own_build_structured_answer_blocks(self, structured);
        // A non-empty list can still give nothing to show, for example when none of its entries is
        // a dict; the text is then used instead.
        if (truthy(blocks.get())) return blocks;
    }
    if (PyUnicode_GET_LENGTH(text) == 0) return List().ref();
    Ref parsed = own_build_text_fallback_blocks(self, text);
    Ref converted = own_to_structured_blocks(self, parsed);
    Ref blocks = own_build_structured_answer_blocks(self, converted);
    if (truthy(blocks.get())) return blocks;
    List out;
    // Reached when there is text but parsing gave no display block; the stripped text is kept
    // whole instead of being lost.
    out.append(make_dict({{&s_type, s_text.get()}, {&s_text, strip(text).get()}}));
    return out.ref();
}

const FunctionDef build_answer_blocks_def{
    .name = "_build_answer_blocks", .qualname = "ReplyDigestWriter._build_answer_blocks",
    .doc = "优先使用结构化 blocks，不可渲染时回退解析文本。",
    .params = {arg("self"), arg("text", "str"), arg("structured_blocks", "Any")}, .returns = "list[dict]",
    .body = build_answer_blocks, .line = 94};

// max(1, min(6, int(level))) for an int level: always an exact int, a
// subclass converted by its own int().
Ref clamp_level(PyObject* level) {
    Ref value = PyLong_CheckExact(level) ? Ref::borrow(level) : check(PyNumber_Long(level));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    // -1 is also a valid level, so only a pending exception tells failure apart from the value.
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    // overflow gives the sign of a level too large for long long, so a huge negative one becomes 1
    // and a huge positive one 6. Within range, 0 gives 1, 9 gives 6, and 2 to 5 are returned as
    // they are.
    if (overflow < 0 || (!overflow && v <= 1)) return integer(1);
    if (overflow > 0 || v >= 6) return integer(6);
    return value;
}

constexpr int kStructuredLine = 106;  // the line of its def in the Python form

// Gathers runs of list items and table rows in two buffers and emits each run as one block. Every
// branch that adds output or buffers an item first flushes what must precede it, so blocks come
// out in input order and at most one buffer is non-empty between entries.
Ref build_structured_answer_blocks(Args a) {
    PyObject* self = a[0];
    PyObject* structured = a[1];
    List blocks;
    Ref list_buffer = List().ref();
    Ref table_rows = List().ref();

    static const std::string kFlushListName =
        std::string(kModule) + ".ReplyDigestWriter._build_structured_answer_blocks.<locals>.flush_list";
    static const std::string kFlushTableName =
        std::string(kModule) + ".ReplyDigestWriter._build_structured_answer_blocks.<locals>.flush_table";

    auto flush_list = [&] {
        nested(kFlushListName.c_str(), kStructuredLine + 5, [&] {
            if (PyList_GET_SIZE(list_buffer.get()) == 0) return;
            blocks.append(make_dict({{&s_type, s_list.get()}, {&s_items, list_buffer.get()}}));
            // The block just appended refers to the old list, so a new one is started; clearing
            // the old one would empty the block.
            list_buffer = List().ref();
        });
    };
    auto flush_table = [&] {
        nested(kFlushTableName.c_str(), kStructuredLine + 11, [&] {
            const Py_ssize_t n = PyList_GET_SIZE(table_rows.get());
            if (n == 0) return;
            // A single row is not shown as a table: ["a", "b"] becomes the text block "a | b".
            if (n == 1) {
                Ref text = check(PyUnicode_Join(s_cell_sep.get(), PyList_GET_ITEM(table_rows.get(), 0)));
                blocks.append(make_dict({{&s_type, s_text.get()}, {&s_text, text.get()}}));
                table_rows = List().ref();
                return;
            }
            // rows = [self._normalize_row_cells(row, len(header)) for row in table_rows[1:]]
            Ref header = Ref::borrow(PyList_GET_ITEM(table_rows.get(), 0));
            Ref rest = check(PyList_GetSlice(table_rows.get(), 1, n));
            List rows;
            for (Ref row : Iterate(rest)) {
                Ref width = integer(length(header.get()));
                rows.append(own_normalize_row_cells(self, row, width));
            }
            blocks.append(
                make_dict({{&s_type, s_table.get()}, {&s_header, header.get()}, {&s_rows, rows.get()}}));
            table_rows = List().ref();
        });
    };

    for (Ref block : Iterate(structured)) {
        if (!PyDict_Check(block.get())) continue;
        Ref block_type = get(block, s_type);
        Ref text = clean_text(get(block, s_text).get());
        // An entry without text is skipped before any flush, so an empty paragraph between two
        // list items does not split the list. Table rows are exempt because their content may sit
        // in cells.
        if (!truthy(text.get()) && differs(block_type.get(), s_table_row)) continue;
        if (equals(block_type.get(), s_heading)) {
            flush_list();
            flush_table();
            Ref level = get(block, s_level);
            // A missing or non-integer level counts as 2. A bool passes as an int, so True gives
            // 1.
            level = PyLong_Check(level.get()) ? clamp_level(level.get()) : integer(2);
            blocks.append(make_dict({{&s_type, s_heading.get()}, {&s_text, text.get()}, {&s_level, level.get()}}));
        } else if (equals(block_type.get(), s_paragraph)) {
            flush_list();
            flush_table();
            blocks.append(make_dict({{&s_type, s_text.get()}, {&s_text, text.get()}}));
        } else if (equals(block_type.get(), s_list_item)) {
            flush_table();
            check_status(PyList_Append(list_buffer.get(), text.get()));
        } else if (equals(block_type.get(), s_table_row)) {
            flush_list();
            Ref row = own_normalize_structured_row(self, block);
            // A row that yields cells extends the table. One without cells but with text closes
            // the table and is shown as text, and one with neither is ignored while the table
            // stays open.
            if (truthy(row.get())) {
                check_status(PyList_Append(table_rows.get(), row.get()));
            } else if (truthy(text.get())) {
                flush_table();
                blocks.append(make_dict({{&s_type, s_text.get()}, {&s_text, text.get()}}));
            }
        }
    }
    // Emits the run still open when the input ends. The order of the two calls does not matter, as
    // at most one buffer holds anything.
    flush_list();
    flush_table();
    return blocks.ref();
}

const FunctionDef build_structured_answer_blocks_def{
    .name = "_build_structured_answer_blocks", .qualname = "ReplyDigestWriter._build_structured_answer_blocks",
    .doc = "按前端结构化 block 规则组装展示块。",
    .params = {arg("self"), arg("structured_blocks", "list")}, .returns = "list[dict]",
    .body = build_structured_answer_blocks, .line = kStructuredLine};

Ref normalize_structured_row(Args a) {
    PyObject* self = a[0];
    PyObject* block = a[1];
    Ref cells = get(block, s_cells);
    if (PyList_Check(cells.get()) && truthy(cells.get())) {
        List row;
        // Empty cells are kept as "", so the later ones stay in their columns.
        for (Ref cell : Iterate(cells)) row.append(clean_text(cell.get()));
        return row.ref();
    }
    Ref text = text_or_empty(get(block, s_text).get());
    // The result may be None when the text is not a pipe row; the caller tests for truth, which
    // covers None and an empty list alike.
    return own_parse_pipe_row(self, text);
}

const FunctionDef normalize_structured_row_def{
    .name = "_normalize_structured_row", .qualname = "ReplyDigestWriter._normalize_structured_row",
    .doc = "读取结构化表格行。",
    .params = {arg("self"), arg("block", "dict")}, .returns = "list[str] | None",
    .body = normalize_structured_row, .line = 164};

// Fits a row to the header's width. With width 4, ["a", "b"] gains two empty cells; with width 2,
// ["a", "b", "c"] becomes ["a", "b | c"], so surplus cells are merged into the last column and no
// text is dropped.
Ref normalize_row_cells(Args a) {
    PyObject* row = a[1];
    PyObject* width_object = a[2];
    const Py_ssize_t n = PyList_GET_SIZE(row);
    int overflow = 0;
    const long long width = PyLong_AsLongLongAndOverflow(width_object, &overflow);
    if (width == -1 && PyErr_Occurred()) throw Raised{};
    // A width beyond long long also goes this way, and the list multiplication below then raises.
    if (overflow > 0 || (!overflow && width > n)) {
        // row + [""] * (width - len(row))
        Ref missing = check(PyNumber_Subtract(width_object, integer(n).get()));
        List pad;
        pad.append(s_empty);
        Ref padding = check(PyNumber_Multiply(pad.get(), missing.get()));
        return check(PyNumber_Add(row, padding.get()));
    }
    // Returns the row itself, not a copy; the other paths build a new list and leave the argument
    // unchanged.
    if (!overflow && width == n) return Ref::borrow(row);
    // row[:width - 1] + [" | ".join(row[width - 1:])]: a cut before the
    // start clamps to 0, as slicing does. width < n here, so width - 1
    // cannot overflow once width >= -n.
    long long cut = 0;
    if (!overflow && width >= -static_cast<long long>(n)) {
        cut = width - 1;
        // A negative cut counts from the end: width 0 with three cells gives -1, then 2, so the
        // first two cells stay and the third stands alone as the last.
        if (cut < 0) cut += n;
        if (cut < 0) cut = 0;
    }
    Ref head = check(PyList_GetSlice(row, 0, static_cast<Py_ssize_t>(cut)));
    Ref tail = check(PyList_GetSlice(row, static_cast<Py_ssize_t>(cut), n));
    Ref merged = check(PyUnicode_Join(s_cell_sep.get(), tail.get()));
    check_status(PyList_Append(head.get(), merged.get()));
    return head;
}

const FunctionDef normalize_row_cells_def{
    .name = "_normalize_row_cells", .qualname = "ReplyDigestWriter._normalize_row_cells",
    .doc = "补齐或合并表格列。",
    .params = {arg("self"), arg("row", "list[str]"), arg("width", "int", Check::exact)}, .returns = "list[str]",
    .body = normalize_row_cells, .line = 170};

// "#" * max(1, min(6, level + 2)), the level 2 when it is not an int; an int
// subclass adds through its own __add__, and whatever that returns is
// compared by min() and max() and repeated as "#" * level does.
Ref heading_marks(PyObject* level) {
    // The clamp to -10..10 keeps the addition from overflowing and cannot alter the outcome, since
    // the sum is clamped to 1..6 next: level 1 gives three marks, 7 gives six, -5 gives one.
    Ref raised = !PyLong_Check(level) ? integer(4)
                 : PyLong_CheckExact(level) || PyBool_Check(level) ? integer(clamped(level, -10, 10) + 2)
                                                                   : check(PyNumber_Add(level, integer(2).get()));
    if (PyLong_CheckExact(raised.get()))
        return TextBuilder().repeat('#', static_cast<Py_ssize_t>(clamped(raised.get(), 1, 6))).build();
    static const Name s_mark("#");
    Ref six = integer(6), one = integer(1);
    // On a tie the constant is kept, as min(6, x) and max(1, x) return their first argument.
    Ref low = check_status(PyObject_RichCompareBool(raised.get(), six.get(), Py_LT)) ? raised : six;
    Ref high = check_status(PyObject_RichCompareBool(low.get(), one.get(), Py_GT)) ? low : one;
    return check(PyNumber_Multiply(s_mark.get(), high.get()));
}

// ("#" * level + " " + str(text)).strip(), the level clamped as a display level + 2.
Ref heading_line(PyObject* block) {
    Ref marks = heading_marks(get(block, s_level).get());
    Ref text = check(PyObject_Str(get(block, s_text, s_empty.get()).get()));
    if (PyUnicode_GET_LENGTH(marks.get()) == 0) {  // nothing before the space: the whole line is stripped
        static const Name s_space(" ");
        Ref spaced = check(PyNumber_Add(marks.get(), s_space.get()));
        return call_method(check(PyNumber_Add(spaced.get(), text.get())), s_strip);
    }
    TextBuilder b;
    b.add(marks.get());
    // The line begins with marks, so only its right end needs stripping. Level 1 with "Hi " gives
    // "### Hi"; blank text leaves the marks alone, without the space.
    const Py_ssize_t end = rstrip_end(StrView(text.get()));
    if (end > 0) b.add(" ").add(text.get(), 0, end);
    return b.build();
}

// [str(x) for x in values]
std::vector<Ref> str_each(PyObject* values) {
    std::vector<Ref> texts;
    for (Ref value : Iterate(values)) texts.push_back(check(PyObject_Str(value.get())));
    return texts;
}

Ref render_blocks(Args a) {
    PyObject* blocks = a[1];
    List lines;
    for (Ref block : Iterate(blocks)) {
        // The separator is added before it is known whether the block yields a line, so an empty
        // block can leave two blank lines in a row; collapse_blank_lines reduces such runs.
        if (lines.size() != 0) lines.append(s_empty);
        Ref block_type = get(block, s_type);
        if (equals(block_type.get(), s_heading)) {
            lines.append(heading_line(block.get()));
        } else if (equals(block_type.get(), s_list)) {
            Ref no_items = List().ref();
            for (Ref item : Iterate(get(block.get(), s_items, no_items.get()))) {
                Ref text = check(PyObject_Str(item.get()));
                lines.append(TextBuilder().add("- ").add(text.get()).build());
            }
        } else if (equals(block_type.get(), s_table)) {
            Ref no_header = List().ref();
            const std::vector<Ref> header = str_each(get(block.get(), s_header, no_header.get()).get());
            // Without a header the table is skipped whole, its rows included.
            if (header.empty()) continue;
            ListLines out(lines);
            pipe_line(out, header, header.size());
            delimiter_line(out, header.size());
            out.finish();
            Ref no_rows = List().ref();
            for (Ref row : Iterate(get(block.get(), s_rows, no_rows.get()))) {
                if (!PyList_Check(row.get())) continue;
                const std::vector<Ref> cells = str_each(row.get());
                // Each row is written with its own number of cells; nothing is padded here, as the
                // widths were evened out when the block was built.
                pipe_line(out, cells, cells.size());
                out.finish();
            }
        } else {
            // Takes text blocks and any unknown type alike; if the cleaned text is empty, no line
            // is added.
            Ref text = clean_text(get(block, s_text).get());
            if (truthy(text.get())) lines.append(text);
        }
    }
    return lines.ref();
}

const FunctionDef render_blocks_def{
    .name = "_render_blocks", .qualname = "ReplyDigestWriter._render_blocks",
    .doc = "将展示块渲染为 Markdown-like 文本。",
    .params = {arg("self"), arg("blocks", "list[dict]")}, .returns = "list[str]",
    .body = render_blocks, .line = 325};

// The report text with trailing white space removed from every line (lines
// as str.splitlines() sees them), runs of blank lines reduced to one and
// trailing blank lines dropped, joined with "\n".
Ref collapse_blank_lines(Args a) {
    ReportBuffer text;
    text.put(a[1]);
    return text.collapse();
}

const FunctionDef collapse_blank_lines_def{
    .name = "_collapse_blank_lines", .qualname = "ReplyDigestWriter._collapse_blank_lines",
    .doc = "压缩连续空行并清理行尾空白。",
    .params = {arg("self"), arg("text", "str")}, .returns = "str",
    .body = collapse_blank_lines, .line = 390};

}  // namespace
