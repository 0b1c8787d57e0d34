// The high-frequency words sheet: the values of one words row (both
// routes) and the sheet as openpyxl builds it. Part of xlsx.cpp's
// translation unit: included inside its namespace, after openpyxl_cells.hpp.
#pragma once

// The high-frequency words of one row (both routes): the first truthy of
// "keyword", "词语", else "word"; "frequency" if truthy, else "出现频次";
// "percentage" if truthy, else "百分比".
struct WordsRow {
    Ref word, frequency, share;
};

Ref first_entry(PyObject* row, std::initializer_list<const Name*> keys, const Name& last) {
    for (const Name* key : keys) {
        Ref v = tnx::get(row, key->get());
        if (truthy(v.get())) return v;
    }
    return tnx::get(row, last.get());
}

WordsRow words_row(PyObject* row) {
    Ref word = first_entry(row, {&s_keyword, &s_word_cn}, s_word);
    Ref frequency = first_entry(row, {&s_frequency}, s_frequency_cn);
    Ref share = first_entry(row, {&s_percentage}, s_percentage_cn);
    return {word, frequency, share};
}

Ref add_high_frequency_sheet(Args a) {
    PyObject* workbook = a[0];
    PyObject* rows = a[1];
    Ref font_type = import_name("openpyxl.styles", "Font");
    Ref sheet = call_method(workbook, s_create_sheet, s_unique_words);
    Ref cell_method = getattr(sheet, s_cell);
    Ref one = index_object(1), two = index_object(2), three = index_object(3);
    PyObject* columns[] = {one.get(), two.get(), three.get()};
    const Name* headers[] = {&s_word_cn, &s_frequency_cn, &s_percentage_cn};
    for (int i = 0; i < 3; ++i) {
        Ref cell = write_cell(cell_method.get(), one.get(), columns[i], headers[i]->get());
        Ref font = call_kw(font_type, kw_bold, Py_True);
        setattr(cell.get(), s_font, font.get());
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(rows); ++k) {
        Ref row = Ref::borrow(PyList_GET_ITEM(rows, k));
        Ref r = index_object(k + 2);
        WordsRow w = words_row(row.get());
        write_cell(cell_method.get(), r.get(), one.get(), w.word.get());
        Ref frequency_cell = write_cell(cell_method.get(), r.get(), two.get(), w.frequency.get());
        Ref share_cell = write_cell(cell_method.get(), r.get(), three.get(), w.share.get());
        own_apply_number_format(frequency_cell);
        own_apply_number_format(share_cell);
    }
    Ref dimensions = getattr(sheet, s_column_dimensions);
    const std::pair<const Name*, long> widths[] = {{&s_col_a, 24}, {&s_col_b, 14}, {&s_col_c, 14}};
    for (const auto& [letter, width] : widths) {
        Ref dimension = check(PyObject_GetItem(dimensions.get(), letter->get()));
        Ref w = check(PyLong_FromLong(width));
        setattr(dimension.get(), s_width, w.get());
    }
    return none();
}
