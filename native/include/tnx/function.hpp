// Module functions and methods: declaration, argument binding, type tests,
// the return check and the traceback entry, behind one vectorcall entry.
#pragma once

#include "ref.hpp"

#include <vector>

namespace tnx {

// The bound arguments of a call, in parameter order (the instance first for
// methods). Borrowed for the duration of the body.
struct Args {
    PyObject* const* v;
    Py_ssize_t n;
    PyObject* operator[](Py_ssize_t i) const noexcept { return v[i]; }
};

// A function body: returns a new reference, or throws Raised with the
// Python exception set.
using Body = Ref (*)(Args);

// A coroutine body (see coroutine.hpp): a C++20 coroutine over the bound
// arguments. A function declared with one returns a coroutine object.
class Task;
struct Params;
using CoroutineBody = Task (*)(Params);

// A default value, made once when the function object is made.
struct Default {
    enum class Tag : unsigned char { none, boolean, integer, real, text } tag = Tag::none;
    long long i = 0;
    double d = 0;
    const char* s = nullptr;
};
namespace dflt {
inline constexpr Default none{};
constexpr Default boolean(bool b) { return {Default::Tag::boolean, b ? 1 : 0}; }
constexpr Default integer(long long v) { return {Default::Tag::integer, v}; }
constexpr Default real(double v) { return {Default::Tag::real, 0, v}; }
constexpr Default text(const char* v) { return {Default::Tag::text, 0, 0, v}; }
}  // namespace dflt

// How an argument is tested after binding. `from_annotation` derives the
// test from the annotation text: "str", "dict", "list" (also "dict[...]",
// "list[...]") are exact-type tests, optionally "| None"; "int" converts
// with int(); anything else is not tested. `exact` is the same, except that
// "int" accepts exactly an int (no bool, no conversion), with the message of
// the other exact tests.
enum class Check : unsigned char { from_annotation, none, exact };

struct Param {
    const char* name;
    const char* annotation = nullptr;  // nullptr: no annotation (e.g. self)
    bool keyword_only = false;
    bool optional = false;
    Default value{};
    Check check = Check::from_annotation;
};

// Positional-or-keyword, required.
constexpr Param arg(const char* name, const char* annotation = nullptr, Check check = Check::from_annotation) {
    return {name, annotation, false, false, {}, check};
}
// Positional-or-keyword with a default.
constexpr Param opt(const char* name, const char* annotation, Default value,
                    Check check = Check::from_annotation) {
    return {name, annotation, false, true, value, check};
}
// Keyword-only, required.
constexpr Param kwarg(const char* name, const char* annotation = nullptr) {
    return {name, annotation, true};
}
// Keyword-only with a default.
constexpr Param kwopt(const char* name, const char* annotation, Default value) {
    return {name, annotation, true, true, value};
}

struct FunctionDef {
    const char* name;      // "get_accounts"
    const char* qualname;  // "IntegrationAccountClient.get_accounts"
    const char* doc;       // nullptr: no docstring
    std::vector<Param> params;
    const char* returns;   // return annotation text; nullptr: none
    Body body;
    int line = 1;          // line number shown in traceback entries
    // Set instead of `body` for an `async def`: calling the function binds
    // and tests the arguments, then returns a coroutine object running this.
    CoroutineBody coroutine = nullptr;
};

// Makes the function object of a definition, for the module being executed.
Ref make_function(const FunctionDef& def);

// True when `obj` is a function object made by this runtime.
bool is_function(PyObject* obj) noexcept;

// ---- for own.hpp ------------------------------------------------------------------

// The function object last made from `def` (borrowed; every one made is kept
// for the life of the process), or nullptr before the module made it.
PyObject* function_of(const FunctionDef& def) noexcept;
// How many function objects have been made so far: what function_of answers
// changes only when this does.
uint64_t functions_made() noexcept;

// Calls a function object of this runtime with vectorcall arguments: the
// very entry the interpreter's call takes (binding, type tests, body, return
// check, traceback entry), without going through the call protocol.
PyObject* call_function(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// True when `n` positional arguments bind to the function without keywords
// and each passes its parameter's type test as it is (no int() conversion).
bool accepts_as_is(PyObject* fn, PyObject* const* args, Py_ssize_t n) noexcept;

// Adds the traceback entry of a function object of this runtime to the
// exception being raised.
void add_function_traceback(PyObject* fn) noexcept;

}  // namespace tnx
