// niche_scan: reading the Python values the module's functions are given
// (cells, lines, links) as their Python form does, whatever their types:
// strs read directly, anything else through its own methods, and walks
// that follow a container changed by user code mid-walk. Part of
// niche_scan.cpp's one translation unit.
#pragma once

#include "niche_scan_lines.hpp"

#include <algorithm>
#include <utility>

namespace {

// cell.get("lines") or []
Ref cell_lines(PyObject* cell) {
    Ref lines = get(cell, s_lines);
    if (!truthy(lines.get())) return check(PyList_New(0));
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

// item in container
bool contains(PyObject* container, PyObject* item) { return check_status(PySequence_Contains(container, item)) != 0; }

// a == b
bool equal(PyObject* a, PyObject* b) { return check_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// re.search(r"\d", s) is not None
bool has_digit(PyObject* s) {
    if (!PyUnicode_Check(s)) lines::not_a_str_subject(s);
    return scan::visit(s, [](const auto* data, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (lines::digit(data[i])) return true;
        return false;
    });
}

// line[line.index(label) + len(label):].strip(), read directly for an exact
// str (a subclass slices through its own __getitem__).
Ref inline_after(PyObject* line, PyObject* label) {
    if (!PyUnicode_CheckExact(line)) {
        Ref at = call_method(line, s_index, Ref::borrow(label));
        Ref size = check(PyLong_FromSsize_t(PyUnicode_GET_LENGTH(label)));
        Ref start = check(PyNumber_Add(at.get(), size.get()));
        Ref rest = check(PyObject_GetItem(line, check(PySlice_New(start.get(), nullptr, nullptr)).get()));
        return call_method(rest, s_strip);
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    const Py_ssize_t pos = PyUnicode_Find(line, label, 0, n, 1);
    if (pos == -2) throw Raised{};
    const Py_ssize_t start = pos < 0 ? n : pos + PyUnicode_GET_LENGTH(label);
    Ref rest = substr(line, start, n);
    return strip(rest.get());
}

// s.rstrip(":"), read directly for a str.
Ref rstrip_colons(PyObject* s) {
    if (!PyUnicode_Check(s)) return call_method(s, s_rstrip, s_colon);
    StrView v(s);
    Py_ssize_t end = v.size();
    while (end > 0 && v[end - 1] == ':') --end;
    return substr(s, 0, end);
}

// `for item in reversed(iterable):` (a list by index against its current
// length, as the list's reverse iterator does).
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
    for (Ref item : Iterate(reversed))
        if (f(item.get())) return;
}

// The position of the first item for which `test` holds, or -1.
template <class F>
Py_ssize_t index_where(PyObject* iterable, F&& test) {
    Py_ssize_t index = 0;
    for (Ref item : Iterate(iterable)) {
        if (test(item.get())) return index;
        ++index;
    }
    return -1;
}

// obj[index] for a small non-negative index.
Ref item_at(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return check(PyObject_GetItem(obj, key.get()));
}

// A str argument as native text: a view of `scratch` holding its code points.
lines::View text_of(PyObject* s, std::u32string& scratch) {
    scratch = lines::u32(s);
    return scratch;
}

}  // namespace
