// Interned str constants for attribute names, keywords and dict keys.
#pragma once

#include "ref.hpp"

#include <initializer_list>
#include <vector>

namespace tnx {

// A str made once, on first use, interned, and kept for the life of the
// process. Declare them `static` at namespace scope or inside a function.
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    // The text read on first use from where `text` points (say, a member of
    // a definition that is initialised after this Name).
    constexpr explicit Name(const char* const* text) noexcept : source_(text) {}
    PyObject* get() const;  // borrowed; throws Raised if it cannot be made
    const char* c_str() const noexcept { return source_ ? *source_ : text_; }

private:
    const char* text_ = nullptr;
    const char* const* source_ = nullptr;
    mutable PyObject* obj_ = nullptr;
};

// A tuple of interned keyword names, for calls with keyword arguments.
class KwNames {
public:
    KwNames(std::initializer_list<const char*> names) : names_(names) {}
    PyObject* get() const;  // borrowed tuple
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(names_.size()); }

private:
    std::vector<const char*> names_;
    mutable PyObject* tuple_ = nullptr;
};

}  // namespace tnx
