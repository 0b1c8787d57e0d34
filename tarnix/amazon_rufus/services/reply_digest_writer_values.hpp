// reply_digest_writer: small rules over values, shared by every method:
// `str(value or "").strip()` and its kin, white space as str.isspace() sees
// it, positions within a str, and a few of the interpreter's statements
// (`a, b = value`, `seq[index]`) written out for the bodies.
#pragma once

#include "reply_digest_writer_names.hpp"

#include <tnx/traceback.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace {

Ref empty_str() { return Ref::borrow(s_empty.get()); }
Ref integer(Py_ssize_t v) { return check(PyLong_FromSsize_t(v)); }

// White space and line boundaries as str.isspace() and str.splitlines() see
// them, read from tables of the Basic Multilingual Plane taken from the
// interpreter once.
struct CharClasses {
    enum : unsigned char { space = 1, line_break = 2 };
    std::array<unsigned char, 0x10000> flags;
    // Every c with ' ' < c < low or high < c < 0x10000 is neither.
    Py_UCS4 low = 0x10000, high = 0;
    CharClasses() {
        for (Py_UCS4 c = 0; c < 0x10000; ++c) {
            flags[c] = static_cast<unsigned char>((Py_UNICODE_ISSPACE(c) ? space : 0) |
                                                  (Py_UNICODE_ISLINEBREAK(c) ? line_break : 0));
            if (flags[c] && c > ' ') {
                low = std::min(low, c);
                high = c;
            }
        }
    }
    unsigned operator()(Py_UCS4 c) const noexcept {
        if (c < 0x10000) return flags[c];
        return (Py_UNICODE_ISSPACE(c) ? space : 0) | (Py_UNICODE_ISLINEBREAK(c) ? line_break : 0);
    }
};
const CharClasses kCharClasses;  // built when the module is loaded

// str.isspace() for one character, for the line rules here.
inline bool is_space(Py_UCS4 c) noexcept {
    if (c < 0x80) return Py_UNICODE_ISSPACE(c);
    if (c < kCharClasses.low || (c > kCharClasses.high && c < 0x10000)) return false;
    return Py_UNICODE_ISSPACE(c);
}

// A dict with str keys, in the order given.
Ref make_dict(std::initializer_list<std::pair<const Name*, PyObject*>> items) {
    Ref d = check(PyDict_New());
    for (const auto& [key, value] : items) check_status(PyDict_SetItem(d.get(), key->get(), value));
    return d;
}

// value == text / value != text
bool equals(PyObject* value, const Name& text) {
    PyObject* t = text.get();
    if (value == t) return true;
    if (PyUnicode_CheckExact(value))
        return PyUnicode_GET_LENGTH(value) == PyUnicode_GET_LENGTH(t) && PyUnicode_Compare(value, t) == 0;
    return check_status(PyObject_RichCompareBool(value, t, Py_EQ)) != 0;
}
bool differs(PyObject* value, const Name& text) {
    if (PyUnicode_CheckExact(value)) return !equals(value, text);
    return check_status(PyObject_RichCompareBool(value, text.get(), Py_NE)) != 0;
}

// Bounds of s.strip() / s.rstrip() within s.
struct Bounds {
    Py_ssize_t start, end;
    bool empty() const noexcept { return start >= end; }
};
Bounds strip_bounds(const StrView& v) noexcept {
    Py_ssize_t start = 0, end = v.size();
    while (start < end && is_space(v[start])) ++start;
    while (end > start && is_space(v[end - 1])) --end;
    return {start, end};
}
Py_ssize_t rstrip_end(const StrView& v) noexcept {
    Py_ssize_t end = v.size();
    while (end > 0 && is_space(v[end - 1])) --end;
    return end;
}

// value.strip() / value.rstrip(), natively for exact strs.
Ref strip_any(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    return call_method(value, s_strip);
}
Ref rstrip_any(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return substr(value, 0, rstrip_end(StrView(value)));
    return call_method(value, s_rstrip);
}

// str(value).strip() for a value already known to be truthy.
Ref str_strip(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    return strip_any(check(PyObject_Str(value)).get());
}

// str(value or "").strip()
Ref clean_text(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    if (!truthy(value)) return empty_str();
    return str_strip(value);
}

// str(value or "")
Ref text_or_empty(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
    if (!truthy(value)) return empty_str();
    return check(PyObject_Str(value));
}

// len(seq) and seq[index] with the interpreter's meaning of negative indexes.
Py_ssize_t length(PyObject* seq) {
    if (PyList_CheckExact(seq)) return PyList_GET_SIZE(seq);
    const Py_ssize_t n = PyObject_Size(seq);
    if (n < 0) throw Raised{};
    return n;
}
Ref item_at(PyObject* seq, Py_ssize_t index) {
    if (PyList_CheckExact(seq)) {
        const Py_ssize_t n = PyList_GET_SIZE(seq);
        const Py_ssize_t i = index < 0 ? index + n : index;
        if (i < 0 || i >= n) raise(PyExc_IndexError, "list index out of range");
        return Ref::borrow(PyList_GET_ITEM(seq, i));
    }
    return check(PyObject_GetItem(seq, integer(index).get()));
}

// a, b = value
void unpack_pair(PyObject* value, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        return;
    }
    if (!Py_TYPE(value)->tp_iter && !PySequence_Check(value))
        raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    Ref it = check(PyObject_GetIter(value));
    Ref got[2];
    for (int i = 0; i < 2; ++i) {
        got[i] = Ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (PyErr_Occurred()) throw Raised{};
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Raised{};
    first = std::move(got[0]);
    second = std::move(got[1]);
}

// A clamped int from an int object that may be out of the C range.
long long clamped(PyObject* integer_object, long long low, long long high) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer_object, &overflow);
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow > 0) return high;
    if (overflow < 0) return low;
    return v < low ? low : (v > high ? high : v);
}

// Adds a traceback entry for a nested helper of a method when an exception leaves it.
template <class F>
void nested(const char* qualified_name, int line, F&& body) {
    try {
        body();
    } catch (const Raised&) {
        add_traceback(qualified_name, line);
        throw;
    }
}

// Characters of a str storage of one kind, read like StrView.
template <class T>
struct KindView {
    const T* p;
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return p[i]; }
};

// f(KindView) for the storage of s.
template <class F>
decltype(auto) with_kind(PyObject* s, F&& f) {
    const void* data = PyUnicode_DATA(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return f(KindView<Py_UCS1>{static_cast<const Py_UCS1*>(data)});
        case PyUnicode_2BYTE_KIND: return f(KindView<Py_UCS2>{static_cast<const Py_UCS2*>(data)});
        default: return f(KindView<Py_UCS4>{static_cast<const Py_UCS4*>(data)});
    }
}

}  // namespace
