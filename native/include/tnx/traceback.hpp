// Traceback entries for exceptions leaving native code.
#pragma once

#include "ref.hpp"

namespace tnx {

// A code object that names the function (fully qualified) and the module
// source file in traceback entries; it also carries the parameter names so
// that inspect.signature() can read them.
Ref make_code(PyObject* qualified_name, PyObject* filename, int line, PyObject* varnames,
              int argcount, int kwonlyargcount);

// Adds an entry for `code`, at its first line, to the traceback of the
// exception being raised.
void add_traceback(PyObject* code) noexcept;

// Same, for a name and line without a prepared code object.
void add_traceback(const char* qualified_name, int line) noexcept;

}  // namespace tnx
