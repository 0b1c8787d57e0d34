// Classes and frozen records.
#pragma once

#include "errors.hpp"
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

}  // namespace tnx
