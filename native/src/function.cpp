// The function type of the runtime. A call binds the arguments exactly as
// the interpreter's argument conventions for native functions describe,
// tests their types, runs the C++ body, checks a "str" result and, when an
// exception leaves, adds a traceback entry naming the function.
#include "tnx/coroutine.hpp"
#include "tnx/compat.hpp"
#include "tnx/function.hpp"
#include "tnx/module.hpp"
#include "tnx/traceback.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tnx {
namespace {

// Sizes the two stack arrays in function_vectorcall. make_function refuses a definition with more
// parameters, so bind and test_types index those arrays without a bounds check.
constexpr Py_ssize_t kMaxParams = 16;

// str, dict, list and exact_integer demand the exact built-in type; integer also takes int
// subclasses and converts other numbers. none lets any object through.
enum class Test : unsigned char { none, str, dict, list, integer, exact_integer };

struct ParamInfo {
    Ref name;           // interned
    Test test = Test::none;
    bool allows_none = false;
    bool keyword_only = false;
    bool optional = false;
    // Calls receive this same object as a borrowed pointer, so a default is shared between calls
    // and lives as long as the Impl.
    Ref value;          // default, when optional
};

// Belongs to one FunctionObject, which deletes it. params holds the required positional parameters
// first, then the optional positional ones, then the keyword-only ones; make_function enforces
// this order, and the index arithmetic in bind and accepts_as_is depends on it.
struct Impl {
    const FunctionDef* def = nullptr;
    std::vector<ParamInfo> params;
    Py_ssize_t npos = 0;         // positional-or-keyword parameters
    Py_ssize_t nreq_pos = 0;     // of which required
    bool returns_str = false;
    Ref name, qualname, module, doc, annotations, defaults, kwdefaults, code;
};

// PyObject_New allocates this without running C++ constructors, so make_function has to set each
// field after the header itself. The type finds vectorcall and weakrefs by their offsets.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl* impl;
    PyObject* weakrefs;
};

// ---- annotation texts -> tests --------------------------------------------

void test_of(const Param& p, ParamInfo& info) {
    if (p.check == Check::none || !p.annotation) return;
    std::string_view text(p.annotation);
    constexpr std::string_view or_none = " | None";
    // "str | None" has 10 characters and the suffix 7, which leaves "str" with None allowed. The
    // strict comparison keeps a text that is nothing but the suffix from becoming empty.
    if (text.size() > or_none.size() && text.substr(text.size() - or_none.size()) == or_none) {
        info.allows_none = true;
        text.remove_suffix(or_none.size());
    }
    // Without a bracket, find gives npos and substr returns the whole text. "dict[str, int]" gives
    // "dict", so only the container is tested and never its items. A text that matches no branch
    // below stays untested, and its None flag is cleared again.
    const std::string_view base = text.substr(0, text.find('['));
    if (base == "str" && base.size() == text.size()) info.test = Test::str;
    else if (base == "dict") info.test = Test::dict;
    else if (base == "list") info.test = Test::list;
    else if (text == "int") info.test = p.check == Check::exact ? Test::exact_integer : Test::integer;
    else info.allows_none = false;
}

Ref default_object(const Default& d) {
    switch (d.tag) {
        case Default::Tag::none: return none();
        case Default::Tag::boolean: return boolean(d.i != 0);
        case Default::Tag::integer: return check(PyLong_FromLongLong(d.i));
        case Default::Tag::real: return check(PyFloat_FromDouble(d.d));
        case Default::Tag::text: return check(PyUnicode_FromString(d.s));
    }
    return none();
}

const char* test_name(Test t) {
    switch (t) {
        case Test::str: return "str";
        case Test::dict: return "dict";
        case Test::list: return "list";
        case Test::integer:
        case Test::exact_integer: return "int";
        case Test::none: break;
    }
    return "object";
}

// Must agree with test_name: the error message prints that name, while this type decides whether
// the rejected value counts as a subclass.
PyTypeObject* test_type(Test t) {
    switch (t) {
        case Test::str: return &PyUnicode_Type;
        case Test::dict: return &PyDict_Type;
        case Test::list: return &PyList_Type;
        case Test::integer:
        case Test::exact_integer: return &PyLong_Type;
        case Test::none: break;
    }
    return &PyBaseObject_Type;
}

// ---- argument errors --------------------------------------------------------

const char* fname(const Impl& im) { return im.def->name; }

// With 2 required of 3 positional parameters, 4 arguments report "at most 3" and 1 argument
// reports "at least 2"; when none are optional, both cases say "exactly".
void positional_count_error(const Impl& im, Py_ssize_t given, bool too_many) {
    const bool exact = im.nreq_pos == im.npos;
    const Py_ssize_t expected = too_many ? im.npos : im.nreq_pos;
    const char* more_or_less = exact ? "exactly" : (too_many ? "at most" : "at least");
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fname(im), more_or_less, expected, expected == 1 ? "" : "s", given);
}

void incorrect_type_error(const ParamInfo& p, PyObject* given) {
    PyTypeObject* expected = test_type(p.test);
    // True for a bool given to an exact int parameter, for example, where the message would
    // otherwise puzzle a caller whose value passes isinstance.
    const bool subclass = Py_TYPE(given) != expected && PyType_IsSubtype(Py_TYPE(given), expected);
    Ref note = Ref::steal(PyUnicode_FromString(
        subclass ? "Subclasses of built-in types are not accepted, pass an exact instance." : ""));
    if (!note) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                 PyUnicode_AsUTF8(p.name.get()), test_name(p.test), Py_TYPE(given)->tp_name,
                 subclass ? ". " : "", note.get());
}

// ---- binding ----------------------------------------------------------------

bool same_name(PyObject* a, PyObject* b) {
    // PyUnicode_Compare needs two strings. Only the first argument is checked, so the second has
    // to be a parameter name.
    return a == b || (PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0);
}

// The value of keyword `name`, or nullptr.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, PyObject* name) {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    // Names written at a call site are normally interned like the parameter names, so comparing
    // pointers usually settles it. The second pass catches equal strings that are distinct
    // objects, such as names built at run time.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == name) return kwvalues[i];
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return kwvalues[i];
    }
    return nullptr;
}

// Reports the first keyword, in the caller's order, that binds nothing.
void keyword_error(const Impl& im, PyObject* kwnames, Py_ssize_t nargs) {
    // Called once bind has counted a keyword that bound nothing. For a function with parameter a,
    // the call f(1, a=2) has index 0 below nargs 1, which means a already has a positional value.
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname(im));
            return;
        }
        Py_ssize_t index = -1;
        for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(im.params.size()) && index < 0; ++j)
            if (same_name(key, im.params[static_cast<size_t>(j)].name.get())) index = j;
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname(im), key);
            return;
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         fname(im), key);
            return;
        }
    }
    // Reached when each keyword names a parameter that was open to it, as when the same name
    // stands twice in kwnames: only the first is matched, yet both pass the loop.
    PyErr_Format(PyExc_SystemError, "%s(): keyword arguments could not be bound", fname(im));
}

// Fills out with one borrowed pointer per parameter, taken from the caller's arguments or from the
// stored defaults. On false an exception is set and out may be only partly filled.
bool bind(const Impl& im, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    const auto nparams = static_cast<Py_ssize_t>(im.params.size());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nparams == 0) {
        if (nkw) PyErr_Format(PyExc_TypeError, "%.200s() %s", fname(im), "takes no keyword arguments");
        else if (nargs) PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", fname(im), "takes no arguments", nargs);
        return nkw == 0 && nargs == 0;
    }
    // Has to come before the copy below: it keeps nargs within npos, and so within the array
    // behind out.
    if (nargs > im.npos) {
        positional_count_error(im, nargs, true);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    // In the vectorcall convention keyword values follow the positional ones in the same array, in
    // the order of kwnames.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t matched = 0;
    // Required parameters are resolved before the optional ones and before the count of matched
    // keywords, so a missing argument is reported ahead of an unexpected keyword.
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        const ParamInfo& p = im.params[static_cast<size_t>(i)];
        if (p.optional) continue;
        PyObject* v = nkw ? find_keyword(kwnames, kwvalues, p.name.get()) : nullptr;
        // A null can also mean that a comparison failed, and that error must not be replaced.
        // Otherwise i serves as the number given: for required a and b, f(a=1) stops at index 1
        // and reports 1 given.
        if (!v) {
            if (PyErr_Occurred()) return false;
            if (p.keyword_only)
                PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", fname(im), p.name.get());
            else
                positional_count_error(im, i, false);
            return false;
        }
        out[i] = v;
        ++matched;
    }
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        const ParamInfo& p = im.params[static_cast<size_t>(i)];
        if (!p.optional) continue;
        PyObject* v = nkw ? find_keyword(kwnames, kwvalues, p.name.get()) : nullptr;
        if (v) ++matched;
        else if (PyErr_Occurred()) return false;
        out[i] = v ? v : p.value.get();
    }
    // Each parameter matches at most one keyword, so a shortfall proves that some keyword is
    // unknown, repeats a positional argument or is a duplicate. Comparing counts leaves the search
    // for the culprit to the failing case.
    if (matched < nkw) {
        keyword_error(im, kwnames, nargs);
        return false;
    }
    return true;
}

// Type tests in parameter order; `int` parameters may be replaced by their
// conversion, owned by `converted`.
bool test_types(const Impl& im, PyObject** bound, Ref* converted) {
    // Stops at the first argument that fails, leaving its exception set. Values already converted
    // stay owned by the caller's array.
    for (size_t i = 0; i < im.params.size(); ++i) {
        const ParamInfo& p = im.params[i];
        PyObject* v = bound[i];
        if (p.test == Test::none || (v == Py_None && p.allows_none)) continue;
        bool ok = false;
        switch (p.test) {
            case Test::str: ok = PyUnicode_CheckExact(v); break;
            case Test::dict: ok = PyDict_CheckExact(v); break;
            case Test::list: ok = PyList_CheckExact(v); break;
            case Test::exact_integer: ok = PyLong_CheckExact(v); break;
            // An int or a subclass such as bool passes unchanged. Another type needs an int or
            // index slot: the float 2.7 becomes 2, whereas a str has neither slot and is rejected
            // even if it holds digits.
            case Test::integer: {
                if (PyLong_Check(v)) {
                    ok = true;
                    break;
                }
                PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
                if (nb && (nb->nb_int || nb->nb_index)) {
                    // The conversion can run Python code and raise; that exception is passed on as
                    // it is. bound only borrows the new object, so converted must outlive the
                    // body.
                    converted[i] = Ref::steal(PyNumber_Long(v));
                    if (!converted[i]) return false;
                    bound[i] = converted[i].get();
                    ok = true;
                }
                break;
            }
            case Test::none: ok = true; break;
        }
        if (!ok) {
            incorrect_type_error(p, v);
            return false;
        }
    }
    return true;
}

PyObject* run_body(const Impl& im, PyObject** bound) {
    // The body does not run here. bound and the converted values live in function_vectorcall's
    // frame, so whatever the coroutine needs after this call must be kept alive by make_coroutine.
    // returns_str goes along because the result check in function_vectorcall skips coroutines.
    if (im.def->coroutine)
        return make_coroutine(im.def->coroutine, Args{bound, static_cast<Py_ssize_t>(im.params.size())},
                              CoroutineInfo{im.name.get(), im.qualname.get(), im.code.get(), im.returns_str});
    // No C++ exception may unwind into the interpreter's C code, so each is turned into a Python
    // error. Raised means the Python error is already set; bad_alloc derives from std::exception
    // and therefore has to be caught before it.
    try {
        Ref result = im.def->body(Args{bound, static_cast<Py_ssize_t>(im.params.size())});
        // A null result must come with an exception set, or the interpreter sees a broken call.
        if (!result && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s() returned no result", fname(im));
        return result.release();
    } catch (const Raised&) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s() failed without an exception", fname(im));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    }
    return nullptr;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Impl& im = *reinterpret_cast<FunctionObject*>(self)->impl;
    PyObject* bound[kMaxParams];
    // Released when this function returns, after the body has finished with the borrowed pointers
    // in bound.
    Ref converted[kMaxParams];
    PyObject* result = nullptr;
    // PyVectorcall_NARGS strips the flag bit that may be set in nargsf. bound is uninitialized
    // until bind succeeds, so the order of these two calls matters.
    if (bind(im, args, PyVectorcall_NARGS(nargsf), kwnames, bound) && test_types(im, bound, converted)) {
        result = run_body(im, bound);
        // None passes even when the declared result is "str", while a str subclass does not. For a
        // coroutine function the result here is the coroutine object, so it is exempt.
        if (result && im.returns_str && !im.def->coroutine && result != Py_None && !PyUnicode_CheckExact(result)) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result)->tp_name);
            Py_CLEAR(result);
        }
    }
    // Runs for binding and type errors too, so the entry appears even if the body never started.
    if (!result) add_traceback(im.code.get());
    return result;
}

// ---- the type -----------------------------------------------------------------

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Weak references are cleared while the object is still whole, before its Impl goes.
    // PyObject_Free matches PyObject_New; the type does not take part in garbage collection, so
    // there is nothing to untrack.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    delete f->impl;
    PyObject_Free(self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through a class passes no instance and yields the function itself; access through an
    // instance yields a bound method that puts the instance first.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    const Impl& im = *reinterpret_cast<FunctionObject*>(self)->impl;
    return PyUnicode_FromFormat("<function %U at %p>", im.qualname.get(), self);
}

// The member pointer is a template argument, so each attribute gets its own getter without a
// closure. make_function stores None for a missing docstring or missing defaults, which leaves a
// real object to return.
template <Ref Impl::*Field>
PyObject* get_field(PyObject* self, void*) {
    return Py_NewRef((reinterpret_cast<FunctionObject*>(self)->impl->*Field).get());
}

// The null setters make these attributes read-only. __annotations__ still hands out the actual
// dict, but editing it changes no test, since those were fixed in ParamInfo at creation.
PyGetSetDef function_getset[] = {
    {"__name__", get_field<&Impl::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<&Impl::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_field<&Impl::module>, nullptr, nullptr, nullptr},
    {"__doc__", get_field<&Impl::doc>, nullptr, nullptr, nullptr},
    {"__annotations__", get_field<&Impl::annotations>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<&Impl::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_field<&Impl::kwdefaults>, nullptr, nullptr, nullptr},
    {"__code__", get_field<&Impl::code>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Built on first use. If PyType_Ready fails, ready stays false and the next call tries again.
PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(&t, 1);
        Py_SET_TYPE(&t, &PyType_Type);
        t.tp_name = "tarnix_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = function_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = function_repr;
        // Serves callers that pass a tuple and a dict by forwarding to the vectorcall slot, so
        // both routes share one binding path.
        t.tp_call = PyVectorcall_Call;
        // The method descriptor flag lets the interpreter call a method with the instance as first
        // argument and skip the temporary bound method. It is valid only while function_descr_get
        // binds in that same way.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_doc = "Function of a tarnix native module.";
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_getset = function_getset;
        t.tp_descr_get = function_descr_get;
        return t;
    }();
    static bool ready = false;
    if (!ready) {
        if (PyType_Ready(&type) < 0) throw Raised{};
        ready = true;
    }
    return &type;
}

std::string qualified(const char* qualname) {
    return std::string(module_path()) + "." + qualname;
}

}  // namespace

namespace {

// Every function object made, by definition, for function_of(). Kept for the
// life of the process (and never destroyed: the interpreter is gone by the
// time static destructors run).
std::unordered_map<const FunctionDef*, PyObject*>& made_functions() {
    static auto* made = new std::unordered_map<const FunctionDef*, PyObject*>;
    return *made;
}

// Counts creations, so it exceeds the size of the map when one definition is made more than once.
uint64_t made_count = 0;

// Casts without checking; the object must be one for which is_function holds.
const Impl& impl_of(PyObject* fn) noexcept { return *reinterpret_cast<FunctionObject*>(fn)->impl; }

}  // namespace

// The result is a borrowed reference, and a null result sets no exception. The lookup goes by the
// address of the definition, so an equal copy elsewhere is not found.
PyObject* function_of(const FunctionDef& def) noexcept {
    auto& made = made_functions();
    auto found = made.find(&def);
    return found == made.end() ? nullptr : found->second;
}

uint64_t functions_made() noexcept { return made_count; }

// Returns a new reference, or null with an exception set and the traceback entry already added. fn
// is not checked.
PyObject* call_function(PyObject* fn, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return function_vectorcall(fn, args, nargsf, kwnames);
}

// Answers for n positional arguments and no keywords, without setting an exception. It is stricter
// than a call: a float for an int parameter gives false here, though test_types would convert it.
// True may still leave optional parameters for the caller to fill with defaults.
bool accepts_as_is(PyObject* fn, PyObject* const* args, Py_ssize_t n) noexcept {
    const Impl& im = impl_of(fn);
    if (n < im.nreq_pos || n > im.npos) return false;
    for (Py_ssize_t i = im.nreq_pos; i < static_cast<Py_ssize_t>(im.params.size()); ++i)
        if (i >= n && !im.params[static_cast<size_t>(i)].optional) return false;  // a required keyword-only one
    for (Py_ssize_t i = 0; i < n; ++i) {
        const ParamInfo& p = im.params[static_cast<size_t>(i)];
        PyObject* v = args[i];
        if (p.test == Test::none || (v == Py_None && p.allows_none)) continue;
        switch (p.test) {
            case Test::str: if (!PyUnicode_CheckExact(v)) return false; break;
            case Test::dict: if (!PyDict_CheckExact(v)) return false; break;
            case Test::list: if (!PyList_CheckExact(v)) return false; break;
            case Test::integer: if (!PyLong_Check(v)) return false; break;
            case Test::exact_integer: if (!PyLong_CheckExact(v)) return false; break;
            case Test::none: break;
        }
    }
    return true;
}

void add_function_traceback(PyObject* fn) noexcept {
    const Impl& im = impl_of(fn);
    add_traceback(im.code.get());
}

// The offset alone could match a foreign type; the dealloc function settles it. function_type()
// may throw and is not needed here, which fits noexcept.
bool is_function(PyObject* obj) noexcept {
    return Py_TYPE(obj)->tp_vectorcall_offset == offsetof(FunctionObject, vectorcall) &&
           Py_TYPE(obj)->tp_dealloc == function_dealloc;
}

// Returns a new reference or throws. The function keeps the address of def and is registered under
// it, so def must outlive the function and must not move.
Ref make_function(const FunctionDef& def) {
    if (static_cast<Py_ssize_t>(def.params.size()) > kMaxParams)
        raise_format(PyExc_SystemError, "%s() declares more than %zd parameters", def.name, kMaxParams);
    // Owns the half-built Impl, so a throw from any of the checks below frees it.
    auto impl = std::make_unique<Impl>();
    Impl& im = *impl;
    im.def = &def;
    im.name = check(PyUnicode_FromString(def.name));
    im.qualname = check(PyUnicode_FromString(def.qualname));
    im.module = check(PyUnicode_FromString(module_path()));
    im.doc = def.doc ? check(PyUnicode_FromString(def.doc)) : none();
    im.annotations = check(PyDict_New());
    // Only the exact text "str" turns on the result check; "str | None" leaves the result
    // untested.
    im.returns_str = def.returns && std::strcmp(def.returns, "str") == 0;

    Ref varnames = check(PyTuple_New(static_cast<Py_ssize_t>(def.params.size())));
    Ref defaults = check(PyList_New(0));
    Ref kwdefaults = check(PyDict_New());
    int kwonly = 0;
    for (size_t i = 0; i < def.params.size(); ++i) {
        const Param& p = def.params[i];
        ParamInfo info;
        info.name = check(PyUnicode_InternFromString(p.name));
        info.keyword_only = p.keyword_only;
        info.optional = p.optional;
        test_of(p, info);
        if (p.optional) {
            info.value = default_object(p.value);
            if (p.keyword_only) check_status(PyDict_SetItem(kwdefaults.get(), info.name.get(), info.value.get()));
            else check_status(PyList_Append(defaults.get(), info.value.get()));
        }
        if (p.keyword_only) {
            ++kwonly;
        } else {
            // These two checks guarantee the parameter order that bind relies on. For (a, b=1, c),
            // npos is 2 and nreq_pos 1 on reaching c; the difference shows that an optional
            // parameter came before. The test must precede the increments.
            if (kwonly) raise_format(PyExc_SystemError, "%s(): positional parameter after keyword-only", def.name);
            if (!p.optional && im.npos != im.nreq_pos)
                raise_format(PyExc_SystemError, "%s(): required parameter after optional", def.name);
            ++im.npos;
            if (!p.optional) ++im.nreq_pos;
        }
        if (p.annotation) {
            Ref text = check(PyUnicode_FromString(p.annotation));
            check_status(PyDict_SetItem(im.annotations.get(), info.name.get(), text.get()));
        }
        // The macro steals a reference, hence the extra one. It has to run before info is moved
        // into params, which would leave the name empty.
        PyTuple_SET_ITEM(varnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(info.name.get()));
        im.params.push_back(std::move(info));
    }
    if (def.returns) {
        Ref text = check(PyUnicode_FromString(def.returns));
        check_status(PyDict_SetItemString(im.annotations.get(), "return", text.get()));
    }
    // None rather than an empty tuple or dict, as Python's own functions report it.
    im.defaults = PyList_GET_SIZE(defaults.get()) ? check(PyList_AsTuple(defaults.get())) : none();
    im.kwdefaults = PyDict_GET_SIZE(kwdefaults.get()) ? kwdefaults : none();
    Ref full = check(PyUnicode_FromString(qualified(def.qualname).c_str()));
    im.code = compat::new_code(full.get(), module_file(), def.line, varnames.get(),
                        static_cast<int>(im.npos), kwonly);

    // function_type() can throw as well; the Impl is released from its unique_ptr only once the
    // object exists to take it over.
    auto* f = PyObject_New(FunctionObject, function_type());
    if (!f) throw Raised{};
    f->vectorcall = function_vectorcall;
    f->impl = impl.release();
    f->weakrefs = nullptr;
    // From here a failure, such as the map running out of memory, destroys the object through
    // function_dealloc, so all its fields must be set by now.
    Ref fn = Ref::steal(reinterpret_cast<PyObject*>(f));
    // The map's own reference is never given back. Replacing an entry therefore leaves pointers
    // handed out earlier by function_of valid.
    made_functions()[&def] = Py_NewRef(fn.get());  // an earlier one, if any, stays alive
    ++made_count;
    return fn;
}

}  // namespace tnx
