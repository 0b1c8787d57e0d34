// Small helpers over the interpreter's containers, each with the semantics
// of the Python it stands for (written beside it).
#pragma once

#include "call.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <iterator>

namespace tnx {

// mapping.get(key) / mapping.get(key, default): read straight from an exact
// dict, through the mapping's own `get` otherwise (subclasses and other
// mappings keep their behaviour).
Ref get(PyObject* mapping, PyObject* key);
Ref get(PyObject* mapping, PyObject* key, PyObject* dflt);
inline Ref get(PyObject* mapping, const Name& key) { return get(mapping, key.get()); }
inline Ref get(PyObject* mapping, const Name& key, PyObject* dflt) { return get(mapping, key.get(), dflt); }
inline Ref get(const Ref& mapping, const Name& key) { return get(mapping.get(), key.get()); }

// obj[start:stop], as the subscription does it (PY_SSIZE_T_MAX: open end).
Ref slice(PyObject* obj, Py_ssize_t start, Py_ssize_t stop);

// An empty dict with room for `keys` keys: filling it never resizes it.
Ref new_dict(Py_ssize_t keys);

// next(iterator): the next item, or an empty Ref at the end.
Ref next(PyObject* iterator);
inline Ref next(const Ref& iterator) { return next(iterator.get()); }

// `for item in iterable:` An exact list is walked by index over its storage
// as the list iterator does (items appended during the walk are seen, the
// walk ends at the current length), an exact tuple over its storage, and
// anything else through iter()/next(), so a dict changed during the walk
// raises the interpreter's RuntimeError. Items are owned references.
//
//     for (Ref item : Iterate(values)) ...
//     Iterate it(values); while (Ref item = it.next()) ...
class Iterate {
public:
    explicit Iterate(PyObject* iterable);
    explicit Iterate(const Ref& iterable) : Iterate(iterable.get()) {}
    Ref next();

    class iterator {
    public:
        using value_type = Ref;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(Iterate* owner) : owner_(owner), item_(owner->next()) {}
        const Ref& operator*() const noexcept { return item_; }
        iterator& operator++() {
            item_ = owner_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const noexcept { return !item_ && !other.item_; }

    private:
        Iterate* owner_ = nullptr;
        Ref item_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    Ref source_;  // the list or tuple walked by index, or the iterator
    Py_ssize_t index_ = 0;
    enum class Kind : unsigned char { list, tuple, iterator } kind_;
};

// A new list being built: `out = []; out.append(x); ...`
class List {
public:
    List() : list_(check(PyList_New(0))) {}
    void append(PyObject* item) { check_status(PyList_Append(list_.get(), item)); }
    void append(const Ref& item) { append(item.get()); }
    void append(const Name& item) { append(item.get()); }
    Py_ssize_t size() const noexcept { return PyList_GET_SIZE(list_.get()); }
    PyObject* get() const noexcept { return list_.get(); }
    const Ref& ref() const noexcept { return list_; }
    Ref tuple() const { return check(PyList_AsTuple(list_.get())); }  // tuple(out)

private:
    Ref list_;
};

}  // namespace tnx
