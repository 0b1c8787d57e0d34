/*
 * Makes and transforms Python strings for native code, returning the input itself where nothing
 * would change and leaving full Unicode rules to the interpreter. strip and upper both finish
 * through substr, which decides whether the input can be reused. Failures leave as Raised.
 */
#include "tnx/call.hpp"
#include "tnx/text.hpp"

namespace tnx {

Ref str(std::string_view utf8) {
    return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

// The view points into a buffer cached in s and is valid only while s lives. A lone surrogate
// cannot be encoded and raises.
std::string_view utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw Raised{};
    return {p, static_cast<size_t>(n)};
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference, so each borrowed part needs a new one.
    for (PyObject* part : parts) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(part));
    static PyObject* empty = nullptr;
    if (!empty) empty = check(PyUnicode_FromStringAndSize(nullptr, 0)).release();
    return check(PyUnicode_Join(empty, tuple.get()));
}

Ref substr(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    // Only an exact str is reused; a subclass instance is copied to a plain str.
    if (start == 0 && end == PyUnicode_GET_LENGTH(s) && PyUnicode_CheckExact(s)) return Ref::borrow(s);
    return check(PyUnicode_Substring(s, start, end));
}

Ref strip(PyObject* s) {
    StrView v(s);
    Py_ssize_t start = 0, end = v.size();
    while (start < end && is_space(v[start])) ++start;
    while (end > start && is_space(v[end - 1])) --end;
    return substr(s, start, end);
}

bool is_ascii(PyObject* s) noexcept { return PyUnicode_IS_ASCII(s); }

Ref upper(PyObject* s) {
    // ASCII maps one to one, as 'a' 97 - 32 = 'A' 65. Elsewhere the length may change ("ß" becomes
    // "SS"), so str.upper does the work.
    if (is_ascii(s)) {
        StrView v(s);
        const auto* p = static_cast<const unsigned char*>(v.data());
        bool changed = false;
        for (Py_ssize_t i = 0; i < v.size() && !changed; ++i) changed = p[i] >= 'a' && p[i] <= 'z';
        if (!changed) return substr(s, 0, v.size());
        Ref out = check(PyUnicode_New(v.size(), 127));
        auto* q = static_cast<unsigned char*>(PyUnicode_DATA(out.get()));
        for (Py_ssize_t i = 0; i < v.size(); ++i)
            q[i] = (p[i] >= 'a' && p[i] <= 'z') ? static_cast<unsigned char>(p[i] - 32) : p[i];
        return out;
    }
    static const Name s_upper("upper");
    return call_method(s, s_upper);
}

Ref casefold(PyObject* s) {
    static const Name s_casefold("casefold");
    return call_method(s, s_casefold);
}

Ref splitlines(PyObject* s, bool keepends) {
    return check(PyUnicode_Splitlines(s, keepends ? 1 : 0));
}

}  // namespace tnx
