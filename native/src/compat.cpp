#include "tnx/compat.hpp"

#include <frameobject.h>

namespace tnx::compat {

Ref take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return Ref();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void set_raised(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
#endif
}

Ref new_code(PyObject* qualified_name, PyObject* filename, int line, PyObject* varnames, int argcount,
             int kwonlyargcount) {
#if PY_VERSION_HEX >= 0x030B0000
    // Since 3.11 a code object needs a body with line positions, or
    // traceback.extract_tb() fails on it: start from the interpreter's empty
    // code (whose body raises) and give it the parameters.
    Ref file = check(PyUnicode_AsUTF8String(filename));
    Ref name = check(PyUnicode_AsUTF8String(qualified_name));
    Ref code = check(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyBytes_AS_STRING(file.get()), PyBytes_AS_STRING(name.get()), line)));
    Ref replace = check(PyObject_GetAttrString(code.get(), "replace"));
    Ref kwargs = check(Py_BuildValue("{s:O,s:O,s:O,s:i,s:i,s:i,s:i}", "co_filename", filename, "co_varnames",
                                     varnames, "co_qualname", qualified_name, "co_argcount", argcount,
                                     "co_kwonlyargcount", kwonlyargcount, "co_nlocals",
                                     static_cast<int>(PyTuple_GET_SIZE(varnames)), "co_flags",
                                     CO_OPTIMIZED | CO_NEWLOCALS));
    Ref args = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), args.get(), kwargs.get()));
#else
    Ref empty_bytes = check(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = check(PyTuple_New(0));
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return check(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, kwonlyargcount, nlocals, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(),
        empty_tuple.get(), empty_tuple.get(), varnames, empty_tuple.get(), empty_tuple.get(), filename,
        qualified_name, line, empty_bytes.get())));
#endif
}

Ref new_frame(PyObject* code, PyObject* globals) {
    auto* c = reinterpret_cast<PyCodeObject*>(code);
    Ref frame = check(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), c, globals, nullptr)));
#if PY_VERSION_HEX < 0x030B0000
    // A body-less 3.10 code object has no line table: the frame says its line.
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = c->co_firstlineno;
#endif
    // Since 3.11 a frame that has not run stands at its code's first line.
    return frame;
}

Ref generator_code(PyObject* generator) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(generator))));
#else
    return Ref::borrow(reinterpret_cast<PyObject*>(reinterpret_cast<PyGenObject*>(generator)->gi_code));
#endif
}

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// Kept in the interpreter's dict for extensions, so that the modules (each
// with its own copy of this runtime) find one watcher rather than adding
// one each.
struct SharedWatch {
    int id;
    uint64_t changes;
};
constexpr const char kWatchKey[] = "tarnix.native.dict_watch";
SharedWatch* g_watch = nullptr;  // this copy's view of the shared one

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++g_watch->changes;
    return 0;
}

SharedWatch& shared_watch() {
    if (g_watch) return *g_watch;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) raise(PyExc_SystemError, "no interpreter dict for the dict watcher");
    PyObject* capsule = PyDict_GetItemString(dict, kWatchKey);
    if (capsule) {
        g_watch = static_cast<SharedWatch*>(PyCapsule_GetPointer(capsule, kWatchKey));
        if (!g_watch) throw Raised{};
        return *g_watch;
    }
    // The first module: the callback is this copy's, and reads this copy's
    // pointer, which stays set (modules are never unloaded).
    auto* watch = new SharedWatch{-1, 0};
    g_watch = watch;
    watch->id = PyDict_AddWatcher(on_change);
    if (watch->id < 0) {
        g_watch = nullptr;
        delete watch;
        throw Raised{};
    }
    Ref made = check(PyCapsule_New(watch, kWatchKey, nullptr));  // kept for the process
    check_status(PyDict_SetItemString(dict, kWatchKey, made.get()));
    return *watch;
}

}  // namespace

void watch_dict(PyObject* dict) { check_status(PyDict_Watch(shared_watch().id, dict)); }

uint64_t dict_stamp(PyObject*) noexcept { return g_watch ? g_watch->changes : 0; }

#else

void watch_dict(PyObject*) {}

uint64_t dict_stamp(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

#endif

}  // namespace tnx::compat
