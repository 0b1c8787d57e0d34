// Multi-phase loading of a native module. Each shared library holds one
// module, so its state lives in this file's statics (one copy per library).
#include "tnx/call.hpp"
#include "tnx/compat.hpp"
#include "tnx/module.hpp"
#include "tnx/traceback.hpp"

#include <atomic>
#include <cstring>
#include <string>

namespace tnx {
namespace {

// Loading state shared by every step: init_module fills def, slots and pydef, create claims the
// interpreter, and exec publishes the module. pydef points into slots, so both must stay at one
// address for the life of the process.
struct State {
    const ModuleDef* def = nullptr;
    PyModuleDef pydef{};
    // Room for create, exec, the two optional slots and the zero terminator; one more slot needs a
    // larger array.
    PyModuleDef_Slot slots[5]{};
    std::atomic<int64_t> interpreter{-1};  // the interpreter that created us first
    PyObject* module = nullptr; // owned once exec has recorded it
    PyObject* file = nullptr;   // "tarnix/telemetry/machine_tag.py"
};

State& state() {
    static State s;
    return s;
}

// spec.<attr> copied to module.<name>; None is skipped where `skip_none`.
void copy_spec(PyObject* spec, PyObject* module, const char* attr, const char* name, bool skip_none) {
    // A spec without the attribute leaves the module without the name; an error other than
    // AttributeError still stops the load.
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
        PyErr_Clear();
        return;
    }
    if (skip_none && value.get() == Py_None) return;
    check_status(PyObject_SetAttrString(module, name, value.get()));
}

// Called by the import machinery before exec. It gives a new reference, or null with a Python
// error set; Raised is caught here because the caller is C code.
PyObject* create(PyObject* spec, PyModuleDef*) {
    State& s = state();
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // One compare-and-set: interpreters with GILs of their own may import at once.
    int64_t first = -1;
    // On failure the exchange writes the stored id into first. The first import swaps -1 for, say,
    // 0 and passes; a repeat from interpreter 0 fails the swap but finds first == 0 and passes;
    // interpreter 1 also finds 0 and is refused.
    if (!s.interpreter.compare_exchange_strong(first, current) && first != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the same object back, for which exec then returns at once without
    // running the body again.
    if (s.module) return Py_NewRef(s.module);
    try {
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name.get()));
        copy_spec(spec, module.get(), "loader", "__loader__", false);
        copy_spec(spec, module.get(), "origin", "__file__", false);
        copy_spec(spec, module.get(), "parent", "__package__", false);
        // None is skipped here because the mere presence of __path__ makes the import system treat
        // a module as a package.
        copy_spec(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module.release();
    } catch (const Raised&) {
        return nullptr;
    }
}

void warn_on_other_version() {
    const char* version = Py_GetVersion();
    const size_t n = std::strlen(compat::kBuiltFor);
    // The character after the prefix must not be a digit: with a kBuiltFor of "3.1", a runtime
    // "3.12.4" matches the prefix, and only the "2" after it tells the two apart.
    if (std::strncmp(version, compat::kBuiltFor, n) == 0 && (version[n] < '0' || version[n] > '9')) return;
    // Under a warnings filter that turns warnings into errors this returns -1, and the import
    // fails instead of going on.
    check_status(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "module '%.100s' was built for CPython %s but runs on %.20s",
                                  state().def->path, compat::kBuiltFor, version));
}

int exec(PyObject* module) {
    State& s = state();
    if (s.module) {
        if (s.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     s.def->short_name);
        return -1;
    }
    // Recorded before the body runs, since Global reads and writes go through this_module() and
    // raise SystemError while it is null.
    s.module = Py_NewRef(module);
    try {
        PyObject* dict = PyModule_GetDict(module);
        Ref builtins = import("builtins");
        check_status(PyDict_SetItemString(dict, "__builtins__", builtins.get()));
        PyObject* modules = PyImport_GetModuleDict();
        Ref path = check(PyUnicode_FromString(s.def->path));
        // An entry already registered under the dotted path is left in place.
        if (!check_status(PyDict_Contains(modules, path.get())))
            check_status(PyDict_SetItem(modules, path.get(), module));
        warn_on_other_version();
        Module builder(module);
        s.def->body(builder);
        Ref test = check(PyDict_New());
        check_status(PyDict_SetItemString(dict, "__test__", test.get()));
        return 0;
    } catch (const Raised&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    // Every caught failure arrives here with a Python error set. Clearing the module makes
    // this_module() null again, so a later import can run the body afresh instead of ending in the
    // "already imported" error.
    std::string entry = std::string("init ") + s.def->path;
    add_traceback(entry.c_str(), 1);
    Py_CLEAR(s.module);
    return -1;
}

}  // namespace

// Keeps the address of def, which must therefore outlive the module. What is returned is the
// definition, not a module: the import machinery then runs create and exec from its slots.
PyObject* init_module(const ModuleDef& def) {
    // Filled once: every interpreter that imports the module calls this.
    static const bool filled = [&def] {
        State& s = state();
        s.def = &def;
        int n = 0;
        s.slots[n++] = {Py_mod_create, reinterpret_cast<void*>(create)};
        s.slots[n++] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
#ifdef Py_mod_multiple_interpreters
        // Let any interpreter reach create, which refuses all but the first
        // with the module's own text.
        s.slots[n++] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
#endif
#ifdef Py_mod_gil
        s.slots[n++] = {Py_mod_gil, Py_MOD_GIL_USED};
#endif
        s.slots[n] = {0, nullptr};
        // The zero after doc is the per-module state size; multi-phase loading rejects a negative
        // one.
        s.pydef = {PyModuleDef_HEAD_INIT, def.short_name, def.doc, 0, nullptr, s.slots, nullptr, nullptr, nullptr};
        return true;
    }();
    (void)filled;
    return PyModuleDef_Init(&state().pydef);
}

// Borrowed, and null until exec has started and again after it has failed.
PyObject* this_module() noexcept { return state().module; }

const char* module_path() noexcept { return state().def ? state().def->path : "?"; }

PyObject* module_file() {
    State& s = state();
    if (!s.file) {
        std::string file = module_path();
        for (char& c : file)
            if (c == '.') c = '/';
        file += ".py";
        s.file = check(PyUnicode_FromString(file.c_str())).release();  // kept for the process
    }
    return s.file;
}

void Module::set(const char* name, const Ref& value) {
    check_status(PyDict_SetItemString(dict(), name, value.get()));
}

Ref Module::get(const char* name) const {
    PyObject* v = PyDict_GetItemString(dict(), name);
    if (!v) raise_format(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::borrow(v);
}

Ref Module::def(const FunctionDef& fn) {
    Ref f = make_function(fn);
    set(fn.name, f);
    return f;
}

// Follows the import statement: for "a.b.c" the name bound in the module is "a", while the caller
// gets a.b.c itself. Without a dot, find gives npos, top equals dotted and one import serves both.
Ref Module::import(const char* dotted) {
    Ref module = tnx::import(dotted);
    std::string top(dotted);
    top = top.substr(0, top.find('.'));
    Ref bound = top == dotted ? module : tnx::import(top.c_str());
    set(top.c_str(), bound);
    return module;
}

Ref Module::import_as(const char* dotted, const char* as) {
    Ref module = tnx::import(dotted);
    set(as, module);
    return module;
}

// Names are bound one at a time, so those before a failing name stay bound.
void Module::import_from(const char* dotted, std::initializer_list<const char*> names) {
    Ref module = tnx::import(dotted);
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(module.get(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
            PyErr_Clear();
            // Only a missing attribute becomes ImportError; whatever else a module's attribute
            // lookup raises passes through unchanged.
            raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, dotted);
        }
        set(name, value);
    }
}

}  // namespace tnx
