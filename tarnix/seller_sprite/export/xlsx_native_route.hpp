// The export's native route: the main sheet and the words sheet streamed
// through WorkbookStream, each value taken through the module's own value
// rules. Part of xlsx.cpp's translation unit: included inside its namespace,
// after the value rules and the module's own helpers are declared.
#pragma once

using xlsx_parts::NotNative;
using xlsx_parts::SheetXml;
using xlsx_parts::Style;
using xlsx_parts::WorkbookStream;

// One cell, typed and formatted as openpyxl stores the value; any other
// value is left to openpyxl (NotNative). `numbered`: the value goes through
// the number-format rule.
void stream_cell(WorkbookStream& out, std::string_view column, PyObject* v, bool numbered) {
    if (v == Py_None) return;  // no value and no style: openpyxl writes no cell
    SheetXml& xml = out.xml();
    if (PyUnicode_CheckExact(v)) return xml.text(column, v, 0);
    if (PyBool_Check(v)) return xml.boolean(column, v == Py_True);
    const bool is_int = PyLong_CheckExact(v);
    if (!is_int && !PyFloat_CheckExact(v)) throw NotNative{};
    double d = is_int ? PyLong_AsDouble(v) : PyFloat_AS_DOUBLE(v);
    if (is_int && d == -1.0 && PyErr_Occurred()) {  // beyond float range: openpyxl refuses it
        PyErr_Clear();
        throw NotNative{};
    }
    int style = 0;
    if (numbered && is_real(v)) {
        style = out.style(number_format_of_float(d) == NumberFormat::integral ? Style::int_format
                                                                              : Style::real_format);
    }
    if (is_int && std::fabs(d) < 9007199254740992.0) xml.integer(column, PyLong_AsLongLong(v), style);
    else xml.number(column, d, style);
}

// Every 1,024 rows: a pending Ctrl-C is raised, and the audit event
// "tarnix.xlsx.rows" (rows written, rows in all) tells a listening command
// line how far the export has got; without audit hooks it costs nothing.
void rows_done(Py_ssize_t done, Py_ssize_t total) {
    if (PyErr_CheckSignals() < 0) throw Raised{};
    check_status(PySys_Audit("tarnix.xlsx.rows", "nn", done, total));
}

// What the native route needs, gathered before anything is written.
struct Layout {
    std::vector<Ref> columns, titles;
    std::vector<std::string> letters;
    std::vector<std::pair<Ref, Ref>> widths;  // (letter, width)
    std::string target;
};

bool openpyxl_is_own(PyObject* workbook_type, PyObject* font_type, PyObject* fill_type, PyObject* column_letter) {
    static const std::pair<const char*, const char*> kOwn[] = {
        {"openpyxl.workbook.workbook", "Workbook"}, {"openpyxl.styles.fonts", "Font"},
        {"openpyxl.styles.fills", "PatternFill"}, {"openpyxl.utils.cell", "get_column_letter"}};
    PyObject* given[] = {workbook_type, font_type, fill_type, column_letter};
    for (size_t i = 0; i < std::size(kOwn); ++i) {
        Ref module = Ref::steal(PyImport_ImportModule(kOwn[i].first));
        Ref own = module ? Ref::steal(PyObject_GetAttrString(module.get(), kOwn[i].second)) : Ref();
        if (!own) {
            PyErr_Clear();
            return false;
        }
        if (own.get() != given[i]) return false;
    }
    return true;
}

// The native route runs for openpyxl's own objects, the module's own
// helpers, a list or tuple of columns with str titles, sizes within the
// sheet's limits, and a file-system output path.
bool native_layout(PyObject* workbook_type, PyObject* font_type, PyObject* fill_type, PyObject* column_letter,
                   PyObject* columns, PyObject* rows, PyObject* words, PyObject* output_path, Layout& layout) {
    if (!helpers_are_own() || !openpyxl_is_own(workbook_type, font_type, fill_type, column_letter)) return false;
    if (!PyList_CheckExact(columns) && !PyTuple_CheckExact(columns)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(columns);
    if (n > 18278 || (n > 0 && PyList_GET_SIZE(rows) >= 1048576)) return false;
    if (words != Py_None && PyList_GET_SIZE(words) >= 1048576) return false;
    if (!xlsx_parts::fs_path(output_path, layout.target)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref column = Ref::borrow(PySequence_Fast_GET_ITEM(columns, i));
        Ref title = getattr(column, s_title);
        if (!PyUnicode_CheckExact(title.get())) return false;
        Ref letter = call(column_letter, index_object(i + 1));
        if (!PyUnicode_CheckExact(letter.get())) return false;
        layout.widths.emplace_back(letter, own_column_width(title));
        layout.letters.emplace_back(utf8(letter.get()));
        layout.columns.push_back(column);
        layout.titles.push_back(title);
    }
    return true;
}

// The whole workbook, streamed; throws NotNative (leaving nothing behind)
// when a value must go through openpyxl.
void export_native(const Layout& layout, PyObject* title, PyObject* rows, PyObject* site, PyObject* words,
                   PyObject* workbook_type, PyObject* font_type, PyObject* fill_type) {
    Ref header_fill = call_kw(fill_type, kw_fg_color, s_solid, s_header_fill);
    Ref header_font = call_kw(font_type, kw_bold, Py_True);
    WorkbookStream out(layout.target, call(workbook_type));
    SheetXml& xml = out.xml();
    const size_t ncols = layout.columns.size();
    const Py_ssize_t nrows = PyList_GET_SIZE(rows);
    out.begin_sheet(1, title, layout.widths, nrows, static_cast<Py_ssize_t>(ncols), true);
    if (ncols > 0) {
        const int style = out.style(Style::header_fill);
        xml.begin_row(1);
        for (size_t c = 0; c < ncols; ++c) xml.text(layout.letters[c], layout.titles[c].get(), style);
        xml.end_row();
    }
    for (Py_ssize_t k = 0; k < nrows && k < PyList_GET_SIZE(rows); ++k) {
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, k));
        if (ncols > 0) xml.begin_row(k + 2);
        for (size_t c = 0; c < ncols; ++c) {
            Ref value = column_value_of(row.get(), layout.columns[c].get(), site);
            Ref shown = cell_value_of(value.get());
            stream_cell(out, layout.letters[c], shown.get(), true);
        }
        if (ncols > 0) xml.end_row();
        if ((k & 1023) == 1023) rows_done(k + 1, nrows);
    }
    out.end_sheet();
    if (words != Py_None && PyList_GET_SIZE(words) > 0) {
        const Py_ssize_t n = PyList_GET_SIZE(words);
        std::vector<std::pair<Ref, Ref>> widths;
        for (const auto& [letter, width] : {std::pair{"A", 24L}, {"B", 14L}, {"C", 14L}})
            widths.emplace_back(str(letter), check(PyLong_FromLong(width)));
        out.begin_sheet(2, s_unique_words.get(), widths, n, 3, false);
        const int style = out.style(Style::header_bold);
        xml.begin_row(1);
        xml.text("A", s_word_cn.get(), style);
        xml.text("B", s_frequency_cn.get(), style);
        xml.text("C", s_percentage_cn.get(), style);
        xml.end_row();
        for (Py_ssize_t k = 0; k < n && k < PyList_GET_SIZE(words); ++k) {
            Ref row = Ref::borrow(PyList_GET_ITEM(words, k));
            xml.begin_row(k + 2);
            WordsRow w = words_row(row.get());
            stream_cell(out, "A", w.word.get(), false);
            stream_cell(out, "B", w.frequency.get(), true);
            stream_cell(out, "C", w.share.get(), true);
            xml.end_row();
        }
        out.end_sheet();
    }
    out.commit(font_type, header_font.get(), header_fill.get());
}
