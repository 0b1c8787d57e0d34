// Calling interpreter objects with owned results.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <array>

namespace tnx {

// Turns C++ argument lists into vectorcall arrays, so a call needs no argument tuple or keyword
// dict. The ptr() overloads reduce raw pointers, Refs and Names to borrowed pointers, which each
// call template lays out in a stack array. Those pointers take no references, so the caller must
// keep every argument alive until the call returns. Results pass through check() or
// check_status().
inline PyObject* ptr(PyObject* o) noexcept { return o; }
inline PyObject* ptr(const Ref& r) noexcept { return r.get(); }
// Not noexcept, unlike its siblings: Name::get() makes the str on first use and may throw Raised,
// which then happens before the call starts.
inline PyObject* ptr(const Name& n) { return n.get(); }

// callable(*args)
template <class... A>
Ref call(PyObject* callable, const A&... args) {
    // Slot 0 is spare: PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee overwrite args[-1] for a
    // while, for instance to prepend self.
    std::array<PyObject*, sizeof...(A) + 1> v{nullptr, ptr(args)...};
    return check(PyObject_Vectorcall(callable, v.data() + 1,
                                     sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... A>
Ref call(const Ref& callable, const A&... args) {
    return call(callable.get(), args...);
}

// callable(*positional, **dict(zip(names, trailing)))
// The last names.size() arguments are the keyword values.
template <class... A>
Ref call_kw(PyObject* callable, const KwNames& names, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{nullptr, ptr(args)...};
    // Three arguments with one name give npos 2, and v[3] is the keyword's value. More names than
    // arguments would wrap this unsigned subtraction.
    const size_t npos = sizeof...(A) - static_cast<size_t>(names.size());
    return check(PyObject_Vectorcall(callable, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     names.get()));
}
template <class... A>
Ref call_kw(const Ref& callable, const KwNames& names, const A&... args) {
    return call_kw(callable.get(), names, args...);
}

// obj.name(*args)
template <class... A>
Ref call_method(PyObject* obj, const Name& name, const A&... args) {
    // The object is itself args[0], so no spare slot is needed; the flag here lets slot 0 be
    // changed during the call.
    std::array<PyObject*, sizeof...(A) + 1> v{obj, ptr(args)...};
    return check(PyObject_VectorcallMethod(name.get(), v.data(),
                                           (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}
template <class... A>
Ref call_method(const Ref& obj, const Name& name, const A&... args) {
    return call_method(obj.get(), name, args...);
}

// obj.name(*positional, **keywords); the last names.size() arguments are keyword values.
template <class... A>
Ref call_method_kw(PyObject* obj, const Name& name, const KwNames& names, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{obj, ptr(args)...};
    // The extra 1 counts obj: two arguments with one name give npos 2, obj and the first argument.
    const size_t npos = sizeof...(A) + 1 - static_cast<size_t>(names.size());
    return check(PyObject_VectorcallMethod(name.get(), v.data(),
                                           npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}
template <class... A>
Ref call_method_kw(const Ref& obj, const Name& name, const KwNames& names, const A&... args) {
    return call_method_kw(obj.get(), name, names, args...);
}

inline Ref getattr(PyObject* obj, const Name& name) {
    return check(PyObject_GetAttr(obj, name.get()));
}
inline Ref getattr(const Ref& obj, const Name& name) { return getattr(obj.get(), name); }

inline void setattr(PyObject* obj, const Name& name, PyObject* value) {
    // The reference to value stays with the caller; SetAttr does not steal it.
    check_status(PyObject_SetAttr(obj, name.get(), value));
}

// import a module by its dotted path; returns the named module itself.
Ref import(const char* dotted);

// Truth value, as `if obj:` sees it.
inline bool truthy(PyObject* obj) { return check_status(PyObject_IsTrue(obj)) != 0; }

}  // namespace tnx
