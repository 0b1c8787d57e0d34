// The export's native route: the main sheet and the words sheet streamed
// through WorkbookStream, each value taken through the module's own value
// rules once. The rows, the columns and the words are walked as a Python
// `for` loop walks a list: the length is read again at every step, and
// every item is held while Python code runs. Part of xlsx.cpp's
// translation unit: included inside its namespace, after the value rules
// and the module's own helpers are declared.
#pragma once

using xlsx_parts::SheetXml;
using xlsx_parts::Style;
using xlsx_parts::WorkbookStream;

// Every 1,024 rows: a pending Ctrl-C is raised, and the audit event
// "tarnix.xlsx.rows" (rows written, rows in all) tells a listening command
// line how far the export has got; without audit hooks it costs nothing.
void rows_done(Py_ssize_t done, Py_ssize_t total) {
    if (PyErr_CheckSignals() < 0) throw Raised{};
    check_status(PySys_Audit("tarnix.xlsx.rows", "nn", done, total));
}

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
// helpers, a list or tuple of columns, sizes within the sheet's limits, and
// a file-system output path (`target`). Nothing the export reads later is
// read here.
bool native_route(PyObject* workbook_type, PyObject* font_type, PyObject* fill_type, PyObject* column_letter,
                  PyObject* columns, PyObject* rows, PyObject* words, PyObject* output_path, std::string& target) {
    if (!helpers_are_own() || !openpyxl_is_own(workbook_type, font_type, fill_type, column_letter)) return false;
    if (!PyList_CheckExact(columns) && !PyTuple_CheckExact(columns)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(columns);
    if (n > 18278 || (n > 0 && PyList_GET_SIZE(rows) >= 1048576)) return false;
    if (words != Py_None && PyList_GET_SIZE(words) >= 1048576) return false;
    return xlsx_parts::fs_path(output_path, target);
}

// The columns' item `i`, held, or null past the end (the list may change
// while it is walked).
Ref column_at(PyObject* columns, Py_ssize_t i) {
    if (i >= PySequence_Fast_GET_SIZE(columns)) return Ref();
    return Ref::borrow(PySequence_Fast_GET_ITEM(columns, i));
}

// What a cell is: a header of the main sheet (bold, filled), a value that
// goes through the number-format rule, or a plain value.
enum class CellKind { header, numbered, plain };

// The cells of the native route. The stream writes str, bool, int and
// float itself; every other value, and text that openpyxl would refuse,
// goes to openpyxl's own cell (the same calls as the openpyxl route, so
// the same refusals at the same cell) and from it into the sheet.
class NativeCells {
public:
    NativeCells(WorkbookStream& out, PyObject* header_font, PyObject* header_fill)
        : out_(out), xml_(out.xml()), header_font_(header_font), header_fill_(header_fill) {}

    // Cell (row, column), both counted from 1.
    void write(Py_ssize_t row, Py_ssize_t column, PyObject* v, CellKind kind) {
        if (written(column, v, kind)) return;
        Ref cell = make(row, column, v, kind);
        finish(column, v, kind, cell);
    }

    // The two halves of write(), for a row whose cells are all made before
    // their number formats are applied (the words sheet): null when the
    // stream writes the value itself.
    Ref make(Py_ssize_t row, Py_ssize_t column, PyObject* v, CellKind kind) {
        if (writable(v, kind)) return Ref();
        Ref cell = write_cell(out_.cell_method(), index_object(row).get(), index_object(column).get(), v);
        if (kind == CellKind::header) {
            setattr(cell.get(), s_font, header_font_);
            setattr(cell.get(), s_fill, header_fill_);
        }
        return cell;
    }
    void finish(Py_ssize_t column, PyObject* v, CellKind kind, const Ref& cell) {
        if (!cell) {
            written(column, v, kind);
            return;
        }
        if (kind == CellKind::numbered) own_apply_number_format(cell);
        out_.openpyxl_cell(cell.get());
    }

    // Column letters as get_column_letter spells them ("A", ..., "XFD").
    const std::string& letter(Py_ssize_t column) {
        while (static_cast<Py_ssize_t>(letters_.size()) < column)
            letters_.push_back(xlsx_parts::column_letters(letters_.size() + 1));
        return letters_[static_cast<size_t>(column - 1)];
    }

private:
    // The number format rule's own test, skipped where it is known to say
    // no without asking anything.
    static bool real_is_own() { return g_real.borrowed() == k_numbers_real; }

    // Values that written() takes, decided without running any Python code.
    bool writable(PyObject* v, CellKind kind) const {
        if (kind == CellKind::numbered && !own_apply_number_format.is_own()) return false;
        if (kind == CellKind::header) return PyUnicode_CheckExact(v) && SheetXml::writes(v);
        if (v == Py_None || PyBool_Check(v)) return true;
        if (PyUnicode_CheckExact(v)) return (kind == CellKind::plain || real_is_own()) && SheetXml::writes(v);
        if (PyFloat_CheckExact(v)) return true;
        if (!PyLong_CheckExact(v)) return false;
        const double d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    int number_style(NumberFormat f) {
        switch (f) {
            case NumberFormat::integral: return out_.style(Style::int_format);
            case NumberFormat::real: return out_.style(Style::real_format);
            case NumberFormat::none: break;
        }
        return 0;
    }

    // The value written by the stream itself, typed and formatted as
    // openpyxl stores it; false, with nothing written, when openpyxl must.
    bool written(Py_ssize_t column, PyObject* v, CellKind kind) {
        const bool numbered = kind == CellKind::numbered;
        if (numbered && !own_apply_number_format.is_own()) return false;  // rebound while the export runs
        if (kind == CellKind::header) {
            if (!PyUnicode_CheckExact(v) || !SheetXml::writes(v)) return false;
            return xml_.text(letter(column), v, out_.style(Style::header_fill));
        }
        if (v == Py_None) {  // no value and no style: openpyxl writes no cell
            if (numbered && !real_is_own()) number_format_of(v);
            return true;
        }
        if (PyUnicode_CheckExact(v)) {
            if (numbered && !real_is_own()) return false;
            return xml_.text(letter(column), v, 0);
        }
        if (PyBool_Check(v)) {
            xml_.boolean(letter(column), v == Py_True);
            return true;
        }
        const bool is_int = PyLong_CheckExact(v);
        if (!is_int && !PyFloat_CheckExact(v)) return false;
        const double d = is_int ? PyLong_AsDouble(v) : PyFloat_AS_DOUBLE(v);
        if (is_int && d == -1.0 && PyErr_Occurred()) {  // beyond float range: openpyxl's rules decide
            PyErr_Clear();
            return false;
        }
        int style = 0;
        if (numbered) style = number_style(real_is_own() ? number_format_of_float(d) : number_format_of(v));
        if (is_int && std::fabs(d) < 9007199254740992.0) xml_.integer(letter(column), PyLong_AsLongLong(v), style);
        else xml_.number(letter(column), d, style);
        return true;
    }

    WorkbookStream& out_;
    SheetXml& xml_;
    PyObject* header_font_;
    PyObject* header_fill_;
    std::vector<std::string> letters_;
};

// The rows a sheet's cells span, for its dimension.
struct Span {
    Py_ssize_t first_row = 0, last_row = 0, last_column = 0;

    void add(Py_ssize_t row, Py_ssize_t columns) {
        if (columns == 0) return;
        if (first_row == 0) first_row = row;
        last_row = row;
        last_column = std::max(last_column, columns);
    }
};

// One row of the main sheet: the cells of `values(column)` for each column,
// the row opened at its first cell. Returns the number of cells.
template <class Value>
Py_ssize_t main_sheet_row(NativeCells& cells, SheetXml& xml, Py_ssize_t r, PyObject* columns, CellKind kind,
                          Value&& value) {
    Py_ssize_t c = 0;
    for (Ref column; (column = column_at(columns, c)); ++c) {
        Ref v = value(column.get());
        if (c == 0) xml.begin_row(r);
        cells.write(r, c + 1, v.get(), kind);
    }
    if (c > 0) xml.end_row();
    return c;
}

// The words sheet: its rows walked as the openpyxl route walks them.
void stream_words(WorkbookStream& out, NativeCells& cells, PyObject* words) {
    SheetXml& xml = out.xml();
    out.begin_sheet();
    const int style = out.style(Style::header_bold);
    xml.begin_row(1);
    xml.text("A", s_word_cn.get(), style);
    xml.text("B", s_frequency_cn.get(), style);
    xml.text("C", s_percentage_cn.get(), style);
    xml.end_row();
    Span span;
    span.add(1, 3);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(words); ++k) {
        Ref row = Ref::borrow(PyList_GET_ITEM(words, k));
        const Py_ssize_t r = k + 2;
        WordsRow w = words_row(row.get());
        xml.begin_row(r);
        cells.write(r, 1, w.word.get(), CellKind::plain);
        Ref frequency = cells.make(r, 2, w.frequency.get(), CellKind::numbered);
        Ref share = cells.make(r, 3, w.share.get(), CellKind::numbered);
        cells.finish(2, w.frequency.get(), CellKind::numbered, frequency);
        cells.finish(3, w.share.get(), CellKind::numbered, share);
        xml.end_row();
        span.add(r, 3);
    }
    std::vector<std::pair<Ref, Ref>> widths;
    for (const auto& [letter, width] : {std::pair{"A", 24L}, {"B", 14L}, {"C", 14L}})
        widths.emplace_back(str(letter), check(PyLong_FromLong(width)));
    out.end_sheet(2, s_unique_words.get(), widths, span.first_row, span.last_row, span.last_column, false);
}

// The whole workbook, in the order of the openpyxl route's steps (the same
// reads and calls, so the same first error), written at the end.
void export_native(const std::string& target, PyObject* columns, PyObject* rows, PyObject* scenario,
                   PyObject* site, PyObject* period, PyObject* params, PyObject* words, PyObject* workbook_type,
                   PyObject* font_type, PyObject* fill_type, PyObject* column_letter) {
    // openpyxl's own Workbook() cannot fail: the stream makes one only if
    // openpyxl must serialise something.
    Ref title_params = truthy(params) ? Ref::borrow(params) : check(PyDict_New());
    Ref title = own_main_sheet_title.call_kw(kw_title, scenario, site, period, title_params, rows);
    Ref header_fill = call_kw(fill_type, kw_fg_color, s_solid, s_header_fill);
    Ref header_font = call_kw(font_type, kw_bold, Py_True);
    WorkbookStream out(target, workbook_type, font_type, header_font.get(), header_fill.get());
    NativeCells cells(out, header_font.get(), header_fill.get());
    SheetXml& xml = out.xml();
    Span span;

    out.begin_sheet();
    span.add(1, main_sheet_row(cells, xml, 1, columns, CellKind::header,
                               [](PyObject* column) { return getattr(column, s_title); }));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(rows); ++k) {
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, k));
        span.add(k + 2, main_sheet_row(cells, xml, k + 2, columns, CellKind::numbered, [&](PyObject* column) {
                     Ref value = column_value_of(row.get(), column, site);
                     return cell_value_of(value.get());
                 }));
        if ((k & 1023) == 1023) rows_done(k + 1, PyList_GET_SIZE(rows));
    }
    std::vector<std::pair<Ref, Ref>> widths;
    for (Py_ssize_t i = 0; Ref column = column_at(columns, i); ++i) {
        Ref column_title = getattr(column, s_title);
        Ref width = own_column_width(column_title);
        widths.emplace_back(call(column_letter, index_object(i + 1)), width);
    }
    out.end_sheet(1, title.get(), widths, span.first_row, span.last_row, span.last_column, true);

    if (words != Py_None && PyList_GET_SIZE(words) > 0) stream_words(out, cells, words);
    out.commit();
}
