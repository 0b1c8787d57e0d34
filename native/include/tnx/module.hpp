// Module loading: the definition returned by PyInit_<name>, the create and
// exec steps, and the builder a module body uses to bind its globals.
#pragma once

#include "function.hpp"
#include "ref.hpp"

#include <initializer_list>

namespace tnx {

class Module;

struct ModuleDef {
    const char* short_name;  // "machine_tag"
    const char* path;        // "tarnix.telemetry.machine_tag"
    const char* doc;
    void (*body)(Module&);   // binds the globals in source order
};

// The whole of a module's PyInit_<short name>.
PyObject* init_module(const ModuleDef& def);

// What a module body sees while it runs.
class Module {
public:
    explicit Module(PyObject* module) noexcept : module_(module) {}
    PyObject* object() const noexcept { return module_; }
    PyObject* dict() const noexcept { return PyModule_GetDict(module_); }

    void set(const char* name, const Ref& value);
    Ref get(const char* name) const;               // from the module dict
    Ref def(const FunctionDef& fn);                // binds and returns the function
    Ref import(const char* dotted);                // `import a.b` binds `a`
    Ref import_as(const char* dotted, const char* as);   // `import a.b as x`
    void import_from(const char* dotted, std::initializer_list<const char*> names);

private:
    PyObject* module_;
};

// The module of this shared library, once exec has recorded it (borrowed).
PyObject* this_module() noexcept;
// Its dotted path ("tarnix.telemetry.machine_tag") and source file
// ("tarnix/telemetry/machine_tag.py").
const char* module_path() noexcept;
PyObject* module_file();  // borrowed str

}  // namespace tnx
