#include "tnx/compat.hpp"
#include "tnx/errors.hpp"

#include <exception>

namespace tnx {

namespace {

// True when `exc` is `target` or has it in its context chain.
bool in_context_chain(PyObject* exc, PyObject* target) noexcept {
    for (int depth = 0; exc && depth < 1000; ++depth) {
        if (exc == target) return true;
        PyObject* next = PyException_GetContext(exc);  // new reference or NULL
        Py_XDECREF(next);                              // the chain keeps it alive
        exc = next;
    }
    return false;
}

// The error being raised gets `handled` as its context, as an exception
// raised inside an `except` clause does; `only_if_unset` keeps a context
// the error already has.
void chain_context(PyObject* handled, bool only_if_unset) noexcept {
    if (!handled || !PyExceptionInstance_Check(handled) || !PyErr_Occurred()) return;
    Ref value = compat::take_raised();
    if (value && PyExceptionInstance_Check(value.get()) && !in_context_chain(handled, value.get())) {
        PyObject* context = PyException_GetContext(value.get());
        if (!context || !only_if_unset) PyException_SetContext(value.get(), Py_NewRef(handled));
        Py_XDECREF(context);
    }
    compat::set_raised(std::move(value));
}

}  // namespace

Caught::Caught() : value_(compat::take_raised()), unwinding_(std::uncaught_exceptions()) {}

Caught::~Caught() {
    if (std::uncaught_exceptions() > unwinding_) chain_context(value_.get(), true);
}

void Caught::discard() noexcept { value_ = Ref(); }

bool Caught::matches(PyObject* exc_type) const {
    bool catchable = PyExceptionClass_Check(exc_type);
    if (!catchable && PyTuple_Check(exc_type)) {
        catchable = true;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exc_type); ++i)
            catchable = catchable && PyExceptionClass_Check(PyTuple_GET_ITEM(exc_type, i));
    }
    if (!catchable) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return value_ && PyErr_GivenExceptionMatches(value_.get(), exc_type);
}

void Caught::reraise() {
    compat::set_raised(std::move(value_));
    throw Raised{};
}

HeldError::HeldError() noexcept : exc_(compat::take_raised()) {}

HeldError::~HeldError() { compat::set_raised(std::move(exc_)); }

namespace {

// What `raise obj` raises: the instance itself, or the instance a class
// makes when called without arguments.
Ref exception_instance(PyObject* obj, const char* refusal) {
    if (PyExceptionInstance_Check(obj)) return Ref::borrow(obj);
    if (!PyExceptionClass_Check(obj)) raise(PyExc_TypeError, refusal);
    Ref value = check(PyObject_CallNoArgs(obj));
    if (!PyExceptionInstance_Check(value.get()))
        raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", obj,
                     reinterpret_cast<PyObject*>(Py_TYPE(value.get())));
    return value;
}

[[noreturn]] void set_raised(Ref value) {
    compat::set_raised(std::move(value));  // its traceback kept, as `raise` keeps it
    throw Raised{};
}

}  // namespace

void raise_exc(PyObject* exc) { set_raised(exception_instance(exc, "exceptions must derive from BaseException")); }

void raise_from(PyObject* exc, PyObject* cause) {
    Ref value, fixed_cause;
    try {
        value = exception_instance(exc, "exceptions must derive from BaseException");
        if (cause != Py_None) fixed_cause = exception_instance(cause, "exception causes must derive from BaseException");
    } catch (const Raised&) {
        chain_context(cause, false);
        throw;
    }
    PyException_SetCause(value.get(), fixed_cause.release());  // also suppresses the context
    if (value.get() != cause && PyExceptionInstance_Check(cause)) PyException_SetContext(value.get(), Py_NewRef(cause));
    set_raised(std::move(value));
}

}  // namespace tnx
