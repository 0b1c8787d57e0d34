// Traceback entries for exceptions leaving native code.
#pragma once

#include "ref.hpp"

namespace tnx {

// Adds an entry for `code`, at its first line, to the traceback of the
// exception being raised.
void add_traceback(PyObject* code) noexcept;

// Same, for a name and line without a prepared code object.
void add_traceback(const char* qualified_name, int line) noexcept;

}  // namespace tnx
