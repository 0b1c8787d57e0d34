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

uint64_t version_of(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

}  // namespace

PyObject* Global::borrowed() const {
    PyObject* module = this_module();
    if (!module) raise(PyExc_SystemError, "module globals read before the module was loaded");
    PyObject* globals = PyModule_GetDict(module);
    PyObject* builtins = builtins_dict();
    if (value_ && version_of(globals) == globals_version_ && version_of(builtins) == builtins_version_)
        return value_;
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
    // Borrowed: neither dict changed while the versions match, so the value
    // is still held by one of them.
    value_ = value;
    globals_version_ = version_of(globals);
    builtins_version_ = version_of(builtins);
    return value;
}

void Global::set(PyObject* value) const {
    PyObject* module = this_module();
    if (!module) raise(PyExc_SystemError, "module globals written before the module was loaded");
    check_status(PyDict_SetItem(PyModule_GetDict(module), name_.get(), value));
}

}  // namespace tnx
