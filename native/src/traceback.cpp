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

namespace {

// Holds the exception being raised off the thread state for the duration of
// a scope (PyFrame_New must not see a pending error) and puts it back.
class PendingError {
public:
    PendingError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~PendingError() { PyErr_Restore(type_, value_, tb_); }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* tb_;
};

Ref new_frame(PyObject* code) {
    PyObject* module = this_module();
    Ref globals = module ? Ref::borrow(PyModule_GetDict(module)) : check(PyDict_New());
    return check(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
}

}  // namespace

void add_traceback(PyObject* code, int line) noexcept {
    Ref frame;
    {
        PendingError pending;
        try {
            frame = new_frame(code);
        } catch (const Raised&) {
            PyErr_Clear();
        }
    }
    if (!frame) return;
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = line;
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

void add_traceback(const char* qualified_name, int line) noexcept {
    Ref code;
    {
        PendingError pending;
        try {
            Ref name = check(PyUnicode_FromString(qualified_name));
            Ref varnames = check(PyTuple_New(0));
            code = make_code(name.get(), module_file(), line, varnames.get(), 0, 0);
        } catch (const Raised&) {
            PyErr_Clear();
        }
    }
    if (code) add_traceback(code.get(), line);
}

}  // namespace tnx
