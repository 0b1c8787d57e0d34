/*
 * Assembles a Python class at run time: the constructor creates the base tuple and the namespace
 * dict, the chained methods add entries to that dict, and build() calls the metaclass with both. A
 * failing C API call leaves any of these steps as Raised. frozen_dataclass() then passes a
 * finished class through the standard dataclasses decorator, which reads the annotations, so
 * annotate() has to come before build().
 */
#include "tnx/call.hpp"
#include "tnx/classes.hpp"
#include "tnx/module.hpp"

namespace tnx {

ClassBuilder::ClassBuilder(const char* name, const char* doc, std::initializer_list<PyObject*> bases)
    : name_(name) {
    bases_ = check(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, so each borrowed base first gets one of its own.
    for (PyObject* base : bases) PyTuple_SET_ITEM(bases_.get(), i++, Py_NewRef(base));
    ns_ = check(PyDict_New());
    Ref module = check(PyUnicode_FromString(module_path()));
    Ref qualname = check(PyUnicode_FromString(name));
    check_status(PyDict_SetItemString(ns_.get(), "__module__", module.get()));
    check_status(PyDict_SetItemString(ns_.get(), "__qualname__", qualname.get()));
    if (doc) {
        Ref text = check(PyUnicode_FromString(doc));
        check_status(PyDict_SetItemString(ns_.get(), "__doc__", text.get()));
    }
}

ClassBuilder& ClassBuilder::attr(const char* name, const Ref& value) {
    check_status(PyDict_SetItemString(ns_.get(), name, value.get()));
    return *this;
}

ClassBuilder& ClassBuilder::def(const FunctionDef& method) { return attr(method.name, make_function(method)); }

ClassBuilder& ClassBuilder::annotate(std::initializer_list<std::pair<const char*, const char*>> fields) {
    // The dict enters the namespace while still empty; later calls add to the same object.
    if (!annotations_) {
        annotations_ = check(PyDict_New());
        attr("__annotations__", annotations_);
    }
    for (const auto& [field, text] : fields) {
        Ref value = check(PyUnicode_FromString(text));
        check_status(PyDict_SetItemString(annotations_.get(), field, value.get()));
    }
    return *this;
}

Ref ClassBuilder::build() {
    // The first base's type serves as metaclass, so a custom one carries over; without bases it is
    // `type`.
    PyObject* meta = PyTuple_GET_SIZE(bases_.get())
                         ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases_.get(), 0)))
                         : reinterpret_cast<PyObject*>(&PyType_Type);
    Ref name = check(PyUnicode_FromString(name_));
    return call(meta, name, bases_, ns_);
}

Ref frozen_dataclass(const Ref& cls) {
    static const Name s_dataclass("dataclass");
    static const KwNames kw_frozen{"frozen"};
    Ref dataclasses = import("dataclasses");
    Ref decorator = call_kw(getattr(dataclasses, s_dataclass), kw_frozen, Py_True);
    return call(decorator, cls);
}

}  // namespace tnx
