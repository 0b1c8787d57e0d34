/*
 * Adds an entry to the traceback of the exception being raised. One overload turns a name and line
 * into a code object and hands it to the other, which makes a frame for it; a failure in either
 * step is cleared and the entry left out.
 */
#include "tnx/compat.hpp"
#include "tnx/errors.hpp"
#include "tnx/module.hpp"
#include "tnx/traceback.hpp"

namespace tnx {

namespace {

Ref new_frame(PyObject* code) {
    PyObject* module = this_module();
    Ref globals = module ? Ref::borrow(PyModule_GetDict(module)) : check(PyDict_New());
    return compat::new_frame(code, globals.get());
}

}  // namespace

void add_traceback(PyObject* code) noexcept {
    Ref frame;
    {
        HeldError pending;  // making the frame must not see the error being raised
        try {
            frame = new_frame(code);
        } catch (const Raised&) {
            PyErr_Clear();
        }
    }
    // Must follow the closed block: PyTraceBack_Here extends the current exception's traceback,
    // which pending was holding.
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback(const char* qualified_name, int line) noexcept {
    Ref code;
    {
        HeldError pending;
        try {
            Ref name = check(PyUnicode_FromString(qualified_name));
            Ref varnames = check(PyTuple_New(0));
            code = compat::new_code(name.get(), module_file(), line, varnames.get(), 0, 0);
        } catch (const Raised&) {
            PyErr_Clear();
        }
    }
    if (code) add_traceback(code.get());
}

}  // namespace tnx
