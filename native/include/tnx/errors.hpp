// Catching and raising exceptions the way `except` and `raise` do.
#pragma once

#include "call.hpp"
#include "ref.hpp"

namespace tnx {

// The exception being handled, taken off the thread state (normalised), as
// an `except` clause holds it: dropped at the end of the scope unless
// `reraise()` puts it back. As in an `except` clause, another exception
// that leaves the scope gets the handled one as its `__context__` (when it
// has none yet).
class Caught {
public:
    Caught();  // fetches the current exception; there must be one
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    ~Caught();
    // `except exc_type:` (a class or a tuple of them); anything else is the
    // interpreter's TypeError "catching classes that do not inherit from
    // BaseException is not allowed".
    bool matches(PyObject* exc_type) const;
    PyObject* value() const noexcept { return value_.get(); }
    [[noreturn]] void reraise();       // put it back and throw Raised
    // Drops the handled exception now: nothing raised afterwards links to
    // it (for an exception that must not be reachable, e.g. one holding a secret).
    void discard() noexcept;

private:
    Ref value_;
    int unwinding_;  // exceptions in flight when the handler began
};

// Holds the exception being raised off the thread state for the length of
// a scope (for work that must not see it pending, such as releasing
// objects or making a frame) and puts it back at the end.
class HeldError {
public:
    HeldError() noexcept;
    ~HeldError();
    HeldError(const HeldError&) = delete;
    HeldError& operator=(const HeldError&) = delete;

private:
    Ref exc_;
};

// The one checked raise. `raise exc` exactly as the interpreter's statement
// treats any object: an exception instance is raised as it is; an exception
// class is called without arguments and must give an instance ("calling X
// should have returned an instance of BaseException, not Y"); anything else
// is TypeError "exceptions must derive from BaseException". Throws Raised.
//
//     raise_exc(g_config_error(message));     // raise ConfigError(message)
//
// where the global may have been rebound to anything at all.
[[noreturn]] void raise_exc(PyObject* exc);
[[noreturn]] inline void raise_exc(const Ref& exc) { raise_exc(exc.get()); }

// `raise exc from cause`, inside the handler of `cause` (a Caught's value):
// exc is checked as by raise_exc; the cause is an exception instance, an
// exception class (instantiated) or None ("exception causes must derive
// from BaseException" otherwise). The raised exception's context is `cause`,
// shown or suppressed as the statement does; when exc is refused, the
// TypeError carries `cause` as its context, as the interpreter's does.
[[noreturn]] void raise_from(PyObject* exc, PyObject* cause);
[[noreturn]] inline void raise_from(const Ref& exc, PyObject* cause) { raise_from(exc.get(), cause); }

}  // namespace tnx
