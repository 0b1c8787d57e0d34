// Cells written through openpyxl (the openpyxl route, and the words sheet
// there): the mended text rules applied before openpyxl sees a value. Part
// of xlsx.cpp's translation unit: included inside its namespace.
#pragma once

// Text without the characters XLSX cannot hold (xlsx_parts::is_dropped), so
// one stray byte in a listing does not fail the whole export.
Ref without_dropped(PyObject* s) {
    StrView v(s);
    Py_ssize_t first = -1;
    for (Py_ssize_t i = 0; i < v.size(); ++i) {
        if (xlsx_parts::is_dropped(v[i])) {
            first = i;
            break;
        }
    }
    if (first < 0) return Ref::borrow(s);
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<size_t>(v.size()));
    for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (!xlsx_parts::is_dropped(v[i])) kept.push_back(v[i]);
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                           static_cast<Py_ssize_t>(kept.size())));
}

// sheet.cell(row=, column=, value=) through the sheet's bound `cell`. Text
// that begins with "=" stays text: openpyxl would store it as a live
// formula, and listing text must never run in the user's spreadsheet.
Ref write_cell(PyObject* cell_method, PyObject* row, PyObject* column, PyObject* value) {
    if (!PyUnicode_Check(value)) return call_kw(cell_method, kw_cell, row, column, value);
    Ref text = without_dropped(value);
    Ref cell = call_kw(cell_method, kw_cell, row, column, text);
    if (PyUnicode_GET_LENGTH(text.get()) > 1 && PyUnicode_READ_CHAR(text.get(), 0) == '=')
        setattr(cell.get(), s_data_type, s_text_type.get());
    return cell;
}

// `from module import name`, ModuleNotFoundError passing through.
Ref import_name(const char* module, const char* name) {
    Ref fromlist = check(Py_BuildValue("(s)", name));
    Ref mod = check(PyImport_ImportModuleLevel(module, PyModule_GetDict(this_module()), nullptr,
                                               fromlist.get(), 0));
    PyObject* value = PyObject_GetAttrString(mod.get(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
        PyErr_Clear();
        raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    return Ref::steal(value);
}

Ref index_object(Py_ssize_t i) { return check(PyLong_FromSsize_t(i)); }
