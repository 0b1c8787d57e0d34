/*
 * Gives Python's mapping lookup, slicing and iteration to native code, with short paths for exact
 * dicts, lists and tuples. Other types go through their own protocol, so overrides in subclasses
 * still take effect. Python errors leave as Raised.
 */
#include "tnx/objects.hpp"

namespace tnx {

namespace {
const Name s_get("get");
}

// A null from the dict lookup means either a missing key or a failed hash or comparison; only
// PyErr_Occurred tells them apart.
Ref get(PyObject* mapping, PyObject* key) {
    if (!PyDict_CheckExact(mapping)) return call_method(mapping, s_get, key);
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (!value && PyErr_Occurred()) throw Raised{};
    return Ref::borrow(value ? value : Py_None);
}

Ref get(PyObject* mapping, PyObject* key, PyObject* dflt) {
    if (!PyDict_CheckExact(mapping)) return call_method(mapping, s_get, key, dflt);
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (!value && PyErr_Occurred()) throw Raised{};
    return Ref::borrow(value ? value : dflt);
}

// PY_SSIZE_T_MAX stands for an open end: start 2 with that stop is obj[2:].
Ref slice(PyObject* obj, Py_ssize_t start, Py_ssize_t stop) {
    Ref first = check(PyLong_FromSsize_t(start));
    Ref last = stop == PY_SSIZE_T_MAX ? none() : check(PyLong_FromSsize_t(stop));
    Ref range = check(PySlice_New(first.get(), last.get(), nullptr));
    return check(PyObject_GetItem(obj, range.get()));
}

// An empty Ref means the iterator is exhausted; PyIter_Next has already cleared any StopIteration.
Ref next(PyObject* iterator) {
    Ref item = Ref::steal(PyIter_Next(iterator));
    if (!item && PyErr_Occurred()) throw Raised{};
    return item;
}

Iterate::Iterate(PyObject* iterable) {
    if (PyList_CheckExact(iterable)) {
        source_ = Ref::borrow(iterable);
        kind_ = Kind::list;
    } else if (PyTuple_CheckExact(iterable)) {
        source_ = Ref::borrow(iterable);
        kind_ = Kind::tuple;
    } else {
        source_ = check(PyObject_GetIter(iterable));
        kind_ = Kind::iterator;
    }
}

Ref Iterate::next() {
    switch (kind_) {
        case Kind::list:
            // The size is read again on each step, so a list that grows or shrinks during the loop
            // is followed as in Python.
            if (index_ < PyList_GET_SIZE(source_.get())) return Ref::borrow(PyList_GET_ITEM(source_.get(), index_++));
            return Ref();
        case Kind::tuple:
            if (index_ < PyTuple_GET_SIZE(source_.get())) return Ref::borrow(PyTuple_GET_ITEM(source_.get(), index_++));
            return Ref();
        case Kind::iterator: return tnx::next(source_.get());
    }
    return Ref();
}

// The interpreter's own presized constructor (what BUILD_MAP uses),
// exported unchanged on every version we build for.
Ref new_dict(Py_ssize_t keys) { return check(_PyDict_NewPresized(keys)); }

}  // namespace tnx
