#include "tnx/call.hpp"
#include "tnx/names.hpp"

namespace tnx {

PyObject* Name::get() const {
    if (!obj_) {
        PyObject* s = PyUnicode_InternFromString(c_str());
        if (!s) throw Raised{};
        obj_ = s;  // kept for the life of the process
    }
    return obj_;
}

PyObject* KwNames::get() const {
    if (!tuple_) {
        Ref t = check(PyTuple_New(size()));
        for (Py_ssize_t i = 0; i < size(); ++i) {
            PyObject* s = PyUnicode_InternFromString(names_[static_cast<size_t>(i)]);
            if (!s) throw Raised{};
            PyTuple_SET_ITEM(t.get(), i, s);
        }
        tuple_ = t.release();
    }
    return tuple_;
}

Ref import(const char* dotted) {
    Ref name = check(PyUnicode_FromString(dotted));
    Ref top = check(PyImport_Import(name.get()));
    // PyImport_Import returns the named module itself via sys.modules.
    return top;
}

}  // namespace tnx
