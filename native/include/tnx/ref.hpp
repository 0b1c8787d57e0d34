// Owned references and the error convention shared by every module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tnx {

// Thrown when a Python exception is already set. Native bodies let it
// propagate; the function boundary turns it back into a NULL return.
struct Raised {};

// An owned reference. Destruction releases it; copies add a reference.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* o) noexcept { return Ref(o); }
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* o) noexcept : p_(o) {}
    PyObject* p_ = nullptr;
};

// Takes ownership of a new reference; throws Raised when it is NULL.
inline Ref check(PyObject* o) {
    if (!o) throw Raised{};
    return Ref::steal(o);
}

// Throws Raised when a C API status call failed (returned -1).
inline int check_status(int status) {
    if (status < 0) throw Raised{};
    return status;
}

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// Raises `type` with a message and throws Raised.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Raised{};
}

// printf-style variant of raise (PyUnicode_FromFormat conversions).
template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
    PyErr_Format(type, format, args...);
    throw Raised{};
}

}  // namespace tnx
