// Module globals read at call time: the module dict, then the builtins, so
// rebinding a global from outside takes effect on the next call. The last
// result is kept while neither dict has changed (compat::dict_stamp).
#pragma once

#include "call.hpp"
#include "compat.hpp"
#include "module.hpp"
#include "ref.hpp"

namespace tnx {

class Global {
public:
    constexpr explicit Global(const char* name) noexcept : name_(name) {}
    // The name read on first use from where `name` points.
    constexpr explicit Global(const char* const* name) noexcept : name_(name) {}

    // Borrowed value; NameError "name 'X' is not defined" when missing.
    // Read inline while the module's dict is the one the value was found
    // in and neither dict has changed since: most module code reads a few
    // globals for every item it handles.
    PyObject* borrowed() const {
        if (value_) {
            PyObject* module = this_module();
            if (module && PyModule_GetDict(module) == globals_ && compat::dict_stamp(globals_) == globals_stamp_ &&
                compat::dict_stamp(builtins_) == builtins_stamp_)
                return value_;
        }
        return look_up();
    }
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
    PyObject* look_up() const;

    Name name_;
    mutable PyObject* value_ = nullptr;
    mutable PyObject* globals_ = nullptr;   // the dicts value_ was found through, compared with the
    mutable PyObject* builtins_ = nullptr;  // live ones before their stamps are read
    mutable uint64_t globals_stamp_ = 0;
    mutable uint64_t builtins_stamp_ = 0;
};

}  // namespace tnx
