// Module globals read at call time: the module dict, then the builtins, so
// rebinding a global from outside takes effect on the next call. The last
// result is kept while neither dict has changed (compat::dict_stamp).
#pragma once

#include "call.hpp"
#include "ref.hpp"

namespace tnx {

class Global {
public:
    constexpr explicit Global(const char* name) noexcept : name_(name) {}
    // The name read on first use from where `name` points.
    constexpr explicit Global(const char* const* name) noexcept : name_(name) {}

    // Borrowed value; NameError "name 'X' is not defined" when missing.
    PyObject* borrowed() const;
    Ref get() const { return Ref::borrow(borrowed()); }

    // Calls the global with positional arguments. The callee is held for
    // the call, since the call itself may rebind the global.
    template <class... A>
    Ref operator()(const A&... args) const {
        return call(get(), args...);
    }
    // Rebinds the global in the module dict.
    void set(PyObject* value) const;
    const char* name() const noexcept { return name_.c_str(); }

private:
    Name name_;
    mutable PyObject* value_ = nullptr;
    mutable uint64_t globals_stamp_ = 0;
    mutable uint64_t builtins_stamp_ = 0;
};

}  // namespace tnx
