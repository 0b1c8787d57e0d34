// str helpers with the interpreter's own Unicode semantics, reading the
// str's storage directly where that is worth it.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <string_view>

namespace tnx {

// Read access to the code points of a (ready) str without copying.
class StrView {
public:
    explicit StrView(PyObject* s) noexcept
        : kind_(PyUnicode_KIND(s)), data_(PyUnicode_DATA(s)), len_(PyUnicode_GET_LENGTH(s)) {}
    Py_ssize_t size() const noexcept { return len_; }
    Py_UCS4 operator[](Py_ssize_t i) const noexcept { return PyUnicode_READ(kind_, data_, i); }
    int kind() const noexcept { return kind_; }
    const void* data() const noexcept { return data_; }

private:
    int kind_;
    const void* data_;
    Py_ssize_t len_;
};

// Whitespace as str.isspace()/str.strip() see it.
inline bool is_space(Py_UCS4 c) noexcept { return Py_UNICODE_ISSPACE(c); }
// No character above U+3000 (the ideographic space) is whitespace or a line
// boundary: a test that keeps Chinese text out of the interpreter's tables.
inline constexpr Py_UCS4 kLastSpaceOrBreak = 0x3000;
// Decimal digits of every script, as str.isdecimal() and int() see them.
inline bool is_decimal(Py_UCS4 c) noexcept { return Py_UNICODE_ISDECIMAL(c); }
inline int decimal_value(Py_UCS4 c) noexcept { return Py_UNICODE_TODECIMAL(c); }

Ref str(std::string_view utf8);                  // new str from UTF-8 text
std::string_view utf8(PyObject* s);              // UTF-8 view of a str, owned by the str
// Concatenation of strs (or of str constants given as Name/Ref).
Ref concat(std::initializer_list<PyObject*> parts);
Ref substr(PyObject* s, Py_ssize_t start, Py_ssize_t end);

Ref strip(PyObject* s);       // s.strip()
Ref upper(PyObject* s);       // s.upper()
Ref casefold(PyObject* s);    // s.casefold()
Ref splitlines(PyObject* s, bool keepends = false);  // s.splitlines(keepends)

bool is_ascii(PyObject* s) noexcept;

}  // namespace tnx
