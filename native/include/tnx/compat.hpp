// What differs between the CPython versions the modules build for
// (3.10 to 3.13), in one place: the rest of the runtime reads the same on
// every version. Each function names the interpreter API it stands for.
#pragma once

#include "ref.hpp"

namespace tnx::compat {

// The version the module was compiled against ("3.12").
inline constexpr const char kBuiltFor[] = Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION);

// From 3.12 the interpreter's coroutines warn on throw(type, value[, tb]).
inline constexpr bool kThreeArgumentThrowWarns = PY_VERSION_HEX >= 0x030C0000;

// ---- the exception being raised -------------------------------------------------

// PyErr_GetRaisedException: the exception being raised, taken off the
// thread state, normalised and carrying its traceback; null when none is set.
Ref take_raised() noexcept;

// PyErr_SetRaisedException: `exc` (an exception instance, or null for none)
// becomes the exception being raised, with the traceback it carries.
void set_raised(Ref exc) noexcept;

// ---- code objects and frames -----------------------------------------------------

// A code object named `qualified_name` in `filename`, starting at `line`,
// whose first `argcount + kwonlyargcount` varnames are its parameters (what
// inspect.signature() reads). It has no body of its own.
Ref new_code(PyObject* qualified_name, PyObject* filename, int line, PyObject* varnames, int argcount,
             int kwonlyargcount);

// A frame of `code` over `globals`, standing at the code's first line: what
// a traceback entry or a coroutine's cr_frame shows.
Ref new_frame(PyObject* code, PyObject* globals);

// gen.gi_code.
Ref generator_code(PyObject* generator);

// ---- knowing that a dict has not changed ---------------------------------------

// Makes dict_stamp() follow `dict`; call it before taking a stamp.
void watch_dict(PyObject* dict);

// A stamp that changes whenever `dict` (watched) may have changed. Up to
// 3.11 it is the dict's version tag. From 3.12 (the tag is deprecated and
// gone in 3.14) it is a count of the changes to every watched dict, kept by
// one dict watcher that all modules in the interpreter share: the
// interpreter has only a few watcher slots.
uint64_t dict_stamp(PyObject* dict) noexcept;

}  // namespace tnx::compat
