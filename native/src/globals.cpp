#include "tnx/compat.hpp"
#include "tnx/globals.hpp"
#include "tnx/module.hpp"

namespace tnx {
namespace {

PyObject* builtins_dict() {
    static PyObject* dict = nullptr;
    if (!dict) {
        PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
        if (!builtins) throw Raised{};
        dict = PyModule_GetDict(builtins);
    }
    return dict;
}

}  // namespace

PyObject* Global::look_up() const {
    PyObject* module = this_module();
    if (!module) raise(PyExc_SystemError, "module globals read before the module was loaded");
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = builtins_dict();
    if (value_ && globals == globals_ && builtins == builtins_ && compat::dict_stamp(globals) == globals_stamp_ &&
        compat::dict_stamp(builtins) == builtins_stamp_)
        return value_;
    compat::watch_dict(globals);
    compat::watch_dict(builtins);
    // Stamped before the lookup: a change made while looking (a key's
    // __eq__ can run code) is seen on the next read.
    const uint64_t globals_stamp = compat::dict_stamp(globals);
    const uint64_t builtins_stamp = compat::dict_stamp(builtins);
    PyObject* key = name_.get();
    PyObject* value = PyDict_GetItemWithError(globals, key);
    if (!value) {
        if (PyErr_Occurred()) throw Raised{};
        value = PyDict_GetItemWithError(builtins, key);
        if (!value) {
            if (PyErr_Occurred()) throw Raised{};
            raise_format(PyExc_NameError, "name '%U' is not defined", key);
        }
    }
    // Borrowed: neither dict changed while the stamps match, so the value
    // is still held by one of them.
    value_ = value;
    globals_ = globals;
    builtins_ = builtins;
    globals_stamp_ = globals_stamp;
    builtins_stamp_ = builtins_stamp;
    return value;
}

void Global::set(PyObject* value) const {
    PyObject* module = this_module();
    if (!module) raise(PyExc_SystemError, "module globals written before the module was loaded");
    check_status(PyDict_SetItem(PyModule_GetDict(module), name_.get(), value));
}

}  // namespace tnx
