#include "tnx/module.hpp"
#include "tnx/traceback.hpp"

#include <frameobject.h>

namespace tnx {

Ref make_code(PyObject* qualified_name, PyObject* filename, int line, PyObject* varnames,
              int argcount, int kwonlyargcount) {
    Ref empty_bytes = check(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = check(PyTuple_New(0));
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return check(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, kwonlyargcount, nlocals, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(),
        empty_tuple.get(), empty_tuple.get(), varnames, empty_tuple.get(), empty_tuple.get(),
        filename, qualified_name, line, empty_bytes.get())));
}

void add_traceback(PyObject* code, int line) noexcept {
    // The frame needs globals; the module dict serves, or an empty dict
    // before the module is recorded.
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);  // PyFrame_New must not see a pending error
    PyObject* globals = this_module() ? PyModule_GetDict(this_module()) : nullptr;
    Ref scratch;
    if (!globals) {
        scratch = Ref::steal(PyDict_New());
        globals = scratch.get();
    }
    PyFrameObject* frame =
        globals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals,
                              nullptr)
                : nullptr;
    PyErr_Restore(type, value, tb);
    if (!frame) return;
    frame->f_lineno = line;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

void add_traceback(const char* qualified_name, int line) noexcept {
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref code;
    try {
        Ref name = check(PyUnicode_FromString(qualified_name));
        Ref varnames = check(PyTuple_New(0));
        code = make_code(name.get(), module_file(), line, varnames.get(), 0, 0);
    } catch (const Raised&) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    if (code) add_traceback(code.get(), line);
}

}  // namespace tnx
