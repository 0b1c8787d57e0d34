/*
 * Checks whether names still lead to the objects native code expects, so that a caller can tell
 * when something was replaced at run time. OwnMethod tests one method on one instance; Snapshot
 * records values through its keep methods and intact() later looks each one up again and compares
 * identity.
 */
#include "tnx/own.hpp"

namespace tnx {

PyObject* class_attribute(PyObject* type, PyObject* name) {
    // The interpreter's type attribute cache answers this without a walk.
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name);
}

bool OwnMethod::is_own(PyObject* self) const {
    PyObject* fn = own();
    PyTypeObject* type = Py_TYPE(self);
    // A type with its own attribute access could return anything for the name, so the checks below
    // would prove nothing.
    if (!fn || type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* name = name_.get();
    if (_PyType_Lookup(type, name) != fn) return false;
    PyObject** dict = _PyObject_GetDictPtr(self);
    // An instance entry shadows a plain function found on the class, so it must be ruled out too.
    if (dict && *dict && PyDict_GET_SIZE(*dict) != 0) {
        if (PyDict_GetItemWithError(*dict, name)) return false;
        if (PyErr_Occurred()) throw Raised{};
    }
    return true;
}

// Stores the address of global, which must outlive the snapshot. The new reference keeps the value
// alive, so its address cannot be reused by another object and match by chance.
void Snapshot::keep(const Global& global) {
    kept_.push_back({Kind::global, &global, nullptr, nullptr, Py_NewRef(global.borrowed())});
}

void Snapshot::keep_module_attribute(PyObject* module, PyObject* name) {
    Kept k{Kind::module_attribute, nullptr, Py_NewRef(module), Py_NewRef(name), nullptr};
    k.value = Py_XNewRef(current(k));
    kept_.push_back(k);
}

void Snapshot::keep_class_attribute(PyObject* type, PyObject* name) {
    Kept k{Kind::class_attribute, nullptr, Py_NewRef(type), Py_NewRef(name), nullptr};
    k.value = Py_XNewRef(current(k));
    kept_.push_back(k);
}

PyObject* Snapshot::current(const Kept& k) const {
    switch (k.kind) {
        case Kind::global: {
            try {
                return k.global->borrowed();
            } catch (const Raised&) {
                if (!PyErr_ExceptionMatches(PyExc_NameError)) throw;
                PyErr_Clear();
                return nullptr;
            }
        }
        case Kind::module_attribute: {
            PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(k.owner), k.name);
            if (!value && PyErr_Occurred()) throw Raised{};
            return value;
        }
        case Kind::class_attribute: return class_attribute(k.owner, k.name);
    }
    return nullptr;
}

bool Snapshot::intact() const {
    for (const Kept& k : kept_) {
        PyObject* now = current(k);
        // A name that was missing when kept has a null value and counts as not intact, even if
        // still missing.
        if (!now || now != k.value) return false;
    }
    return true;
}

}  // namespace tnx
