// Classes, frozen records and exception chaining.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace tnx {

// Builds a class the way a class statement would: the bases' metaclass is
// called with the name, the bases and a namespace holding __module__,
// __qualname__, __doc__, the attributes and the methods in order.
class ClassBuilder {
public:
    ClassBuilder(const char* name, const char* doc, std::initializer_list<PyObject*> bases = {});
    ClassBuilder& attr(const char* name, const Ref& value);
    ClassBuilder& def(const FunctionDef& method);
    // Field annotations (texts, never evaluated), in order.
    ClassBuilder& annotate(std::initializer_list<std::pair<const char*, const char*>> fields);
    Ref build();

private:
    const char* name_;
    Ref bases_;
    Ref ns_;
    Ref annotations_;
};

// dataclasses.dataclass(frozen=True)(cls)
Ref frozen_dataclass(const Ref& cls);

// The exception being handled, taken off the thread state (normalised), as
// an `except` clause holds it: dropped at the end of the scope unless
// `reraise()` puts it back.
class Caught {
public:
    Caught();  // fetches the current exception; there must be one
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    ~Caught() = default;
    bool matches(PyObject* exc_type) const noexcept;
    PyObject* value() const noexcept { return value_.get(); }
    [[noreturn]] void reraise();       // put it back and throw Raised

private:
    Ref type_, value_, tb_;
};

// `raise exc from cause`: cause and context set, context suppressed; throws Raised.
[[noreturn]] void raise_from(const Ref& exc, PyObject* cause);

}  // namespace tnx
