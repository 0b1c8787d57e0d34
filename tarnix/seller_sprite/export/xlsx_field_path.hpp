// A column's field path ("a.b.1"), split at its dots once rather than for
// every cell: the parts are kept, each with the list index it names, for
// each path object as long as it is in use (a few dozen paths, one per
// column and fallback). The lookup itself is done for every row, as the
// interpreter does it. Part of xlsx.cpp's translation unit (included in its
// namespace, after is_digits).
#pragma once

#include <memory>

// One part of a path: the key it looks up in a dict, and what it names in a
// list (parts of digits only).
struct FieldPart {
    enum class Index : unsigned char {
        none,     // not all digits: no item of a list
        at,       // item `at`
        beyond,   // too large for an index: no item
        raising,  // int() of it raises (digits it does not read, too many digits): raised at the lookup
    };
    Ref key;
    Index index = Index::none;
    Py_ssize_t at = 0;
};

using FieldParts = std::vector<FieldPart>;

FieldParts split_field(PyObject* field) {
    FieldParts parts;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(field);
    for (Py_ssize_t start = 0;;) {
        const Py_ssize_t dot = PyUnicode_FindChar(field, '.', start, n, 1);
        if (dot == -2) throw Raised{};
        const Py_ssize_t stop = dot < 0 ? n : dot;
        FieldPart part;
        part.key = start == 0 && stop == n ? Ref::borrow(field) : substr(field, start, stop);
        if (is_digits(part.key.get())) {
            Ref index = Ref::steal(PyLong_FromUnicodeObject(part.key.get(), 10));
            part.at = index ? PyLong_AsSsize_t(index.get()) : -1;
            if (!index) part.index = FieldPart::Index::raising;
            else if (part.at == -1 && PyErr_Occurred()) part.index = FieldPart::Index::beyond;
            else part.index = FieldPart::Index::at;
            PyErr_Clear();
        }
        parts.push_back(std::move(part));
        if (dot < 0) break;
        start = dot + 1;
    }
    return parts;
}

// The parts of `field` (an exact str: the helper takes no other), from a small table keyed by the path
// object, which the table holds so that its address names it alone. Shared:
// a lookup may run Python code that splits other paths meanwhile.
std::shared_ptr<const FieldParts> field_parts(PyObject* field) {
    struct Entry {
        Ref field;
        std::shared_ptr<const FieldParts> parts;
    };
    // Open addressing over a few slots from the path's own: a table of many
    // columns keeps each of its paths, and an odd one out evicts its home slot.
    static constexpr size_t kEntries = 256, kProbes = 4;
    static auto* table = new Entry[kEntries];  // kept for the life of the process
    const size_t home = static_cast<size_t>((reinterpret_cast<uintptr_t>(field) * 0x9E3779B97F4A7C15ULL) >> 56);
    for (size_t k = 0; k < kProbes; ++k) {
        Entry& e = table[(home + k) % kEntries];
        if (e.field.get() == field) return e.parts;
        if (!e.field) {
            e.parts = std::make_shared<const FieldParts>(split_field(field));
            e.field = Ref::borrow(field);
            return e.parts;
        }
    }
    Entry& e = table[home];
    auto parts = std::make_shared<const FieldParts>(split_field(field));
    e.field = Ref::borrow(field);
    e.parts = std::move(parts);
    return e.parts;
}

// current[int(key)] for a list and a part of digits, None past its end.
Ref list_item(PyObject* list, const FieldPart& part) {
    Py_ssize_t i = part.at;
    if (part.index == FieldPart::Index::raising) {  // raises as it did for the first cell
        Ref index = check(PyLong_FromUnicodeObject(part.key.get(), 10));
        i = PyLong_AsSsize_t(index.get());
        if (i == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw Raised{};
            PyErr_Clear();
            return none();
        }
    } else if (part.index == FieldPart::Index::beyond) {
        return none();
    }
    if (i < PyList_GET_SIZE(list)) return Ref::borrow(PyList_GET_ITEM(list, i));
    return none();
}

// _get_value(row, field): each part a dict key, or a list index where the
// part is all digits; None as soon as a step finds neither.
Ref get_value(Args a) {
    const std::shared_ptr<const FieldParts> parts = field_parts(a[1]);
    Ref current = Ref::borrow(a[0]);
    for (const FieldPart& part : *parts) {
        if (PyDict_Check(current.get())) current = tnx::get(current.get(), part.key.get());
        else if (PyList_Check(current.get()) && part.index != FieldPart::Index::none) current = list_item(current.get(), part);
        else return none();
    }
    return current;
}
