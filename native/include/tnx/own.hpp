// Calling the module's own functions and methods the way the Python form
// does: through the module global (`_helper(x)`) or the instance
// (`self._helper(x)`), so that a rebinding, a subclass override or an
// instance attribute takes effect on the next call. While the global (or
// `self._helper`) still finds the module's own function object, the call
// goes straight into the runtime's function entry: the same binding, type
// tests, body, "str" return check and traceback entry as a call through the
// interpreter, without the call protocol or a bound method.
//
//     extern const FunctionDef label_def;            // defined below, beside its body
//     const OwnFunction own_label{label_def};        // the global "_label"
//     ...
//     Ref text = own_label(item);                    // _label(item)
//
// A body may stand in for a helper with its own C++ when `accepts(args...)`
// says the global is the module's function and the arguments pass its type
// tests as they are; `traced` then gives errors the helper's traceback entry:
//
//     if (own_is_blank.accepts(v)) return own_is_blank.traced([&] { return blank(v); });
//     return truthy(own_is_blank(v).get());
//
// The lookups that need the interpreter's private API (the type attribute
// cache, the instance dict pointer) live in this file and own.cpp only.
#pragma once

#include "call.hpp"
#include "function.hpp"
#include "globals.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <array>
#include <utility>
#include <vector>

namespace tnx {

namespace own_detail {
// function_of(def), looked up again only when functions were made since.
inline PyObject* cached_function(const FunctionDef& def, PyObject*& fn, uint64_t& made) noexcept {
    if (made != functions_made()) {
        fn = function_of(def);
        made = functions_made();
    }
    return fn;
}
template <class... A>
Ref call_entry(PyObject* fn, const KwNames* names, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> v{nullptr, ptr(args)...};
    const size_t npos = sizeof...(A) - static_cast<size_t>(names ? names->size() : 0);
    return check(call_function(fn, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               names ? names->get() : nullptr));
}
template <class F>
auto traced(PyObject* fn, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Raised&) {
        if (fn) add_function_traceback(fn);
        throw;
    }
}
}  // namespace own_detail

// A module function the module calls itself, found through its global
// (named by the definition's `name`).
class OwnFunction {
public:
    // The definition may be defined after this declaration: it is read on first use.
    explicit OwnFunction(const FunctionDef& def) noexcept : def_(&def), global_(&def.name) {}

    // _helper(*args)
    template <class... A>
    Ref operator()(const A&... args) const {
        return call_kw_impl(nullptr, args...);
    }
    // _helper(*positional, **keywords): the last names.size() arguments are keyword values.
    template <class... A>
    Ref call_kw(const KwNames& names, const A&... args) const {
        return call_kw_impl(&names, args...);
    }

    // `f = _helper` taken before the arguments are evaluated, as the
    // interpreter takes the callee first: `callee()(x, self.key)`.
    class Callee {
    public:
        template <class... A>
        Ref operator()(const A&... args) const {
            if (own_) return own_detail::call_entry(fn_.get(), nullptr, args...);
            return tnx::call(fn_, args...);
        }
        template <class... A>
        Ref call_kw(const KwNames& names, const A&... args) const {
            if (own_) return own_detail::call_entry(fn_.get(), &names, args...);
            return tnx::call_kw(fn_, names, args...);
        }

    private:
        friend class OwnFunction;
        Callee(Ref fn, bool own) : fn_(std::move(fn)), own_(own) {}
        Ref fn_;
        bool own_;
    };
    Callee callee() const {
        PyObject* f = global_.borrowed();
        return Callee(Ref::borrow(f), f == own());
    }

    // The global still holds the module's own function object.
    bool is_own() const { return global_.borrowed() == own(); }
    // is_own(), and the positional arguments pass the helper's type tests as
    // they are: C++ standing in for its body gives the same result.
    template <class... A>
    bool accepts(const A&... args) const {
        const std::array<PyObject*, sizeof...(A)> v{ptr(args)...};
        return is_own() && accepts_as_is(own(), v.data(), static_cast<Py_ssize_t>(v.size()));
    }
    // Runs C++ standing in for the body; an error leaving it gets the
    // helper's traceback entry, as the function boundary adds it.
    template <class F>
    auto traced(F&& f) const -> decltype(f()) {
        return own_detail::traced(own(), std::forward<F>(f));
    }

    const Global& global() const noexcept { return global_; }

private:
    PyObject* own() const noexcept { return own_detail::cached_function(*def_, fn_, made_); }
    template <class... A>
    Ref call_kw_impl(const KwNames* names, const A&... args) const {
        PyObject* f = global_.borrowed();
        if (f == own()) return own_detail::call_entry(f, names, args...);  // kept alive by the runtime
        Ref held = Ref::borrow(f);  // the call itself may rebind the global
        return names ? tnx::call_kw(held, *names, args...) : tnx::call(held, args...);
    }

    const FunctionDef* def_;
    Global global_;
    mutable PyObject* fn_ = nullptr;  // function_of(*def_) while made_ == functions_made()
    mutable uint64_t made_ = 0;
};

// A method of one of the module's classes that the module calls on an
// instance, looked up as `self.<name>` (the definition's `name`).
class OwnMethod {
public:
    explicit OwnMethod(const FunctionDef& def) noexcept : def_(&def), name_(&def.name) {}

    // self.<name>(*args)
    template <class... A>
    Ref operator()(PyObject* self, const A&... args) const {
        return call_kw_impl(self, nullptr, args...);
    }
    template <class... A>
    Ref operator()(const Ref& self, const A&... args) const {
        return call_kw_impl(self.get(), nullptr, args...);
    }
    // self.<name>(*positional, **keywords): the last names.size() arguments are keyword values.
    template <class... A>
    Ref call_kw(PyObject* self, const KwNames& names, const A&... args) const {
        return call_kw_impl(self, &names, args...);
    }

    // `self.<name>` finds exactly the module's own function: the ordinary
    // attribute lookup, the class attribute is that function and the
    // instance dict does not shadow it.
    bool is_own(PyObject* self) const;
    // is_own(self), and the arguments pass the method's type tests as they are.
    template <class... A>
    bool accepts(PyObject* self, const A&... args) const {
        const std::array<PyObject*, sizeof...(A) + 1> v{self, ptr(args)...};
        return is_own(self) && accepts_as_is(own(), v.data(), static_cast<Py_ssize_t>(v.size()));
    }
    template <class F>
    auto traced(F&& f) const -> decltype(f()) {
        return own_detail::traced(own(), std::forward<F>(f));
    }

    const Name& name() const noexcept { return name_; }

private:
    PyObject* own() const noexcept { return own_detail::cached_function(*def_, fn_, made_); }
    template <class... A>
    Ref call_kw_impl(PyObject* self, const KwNames* names, const A&... args) const {
        if (is_own(self)) return own_detail::call_entry(own(), names, self, args...);
        return names ? tnx::call_method_kw(self, name_, *names, args...) : tnx::call_method(self, name_, args...);
    }

    const FunctionDef* def_;
    Name name_;
    mutable PyObject* fn_ = nullptr;
    mutable uint64_t made_ = 0;
};

// The attribute `name` as the class `type` finds it (its own dict, then its
// bases in method resolution order), without the instance: borrowed, or
// nullptr when there is none.
PyObject* class_attribute(PyObject* type, PyObject* name);
inline PyObject* class_attribute(PyObject* type, const Name& name) { return class_attribute(type, name.get()); }

// What the module bound at import, recorded to tell later whether a native
// stand-in may still replace the interpreter's route: module globals,
// attributes of other modules, attributes as a class finds them. The values
// are kept for the life of the process (safe as a static: nothing is
// released when the process ends).
class Snapshot {
public:
    void keep(const Global& global);                       // the global's value now
    void keep_module_attribute(PyObject* module, PyObject* name);   // name: a str
    void keep_class_attribute(PyObject* type, PyObject* name);
    void keep_module_attribute(PyObject* module, const Name& name) { keep_module_attribute(module, name.get()); }
    void keep_class_attribute(PyObject* type, const Name& name) { keep_class_attribute(type, name.get()); }
    // Every recorded value is still in place (a missing one counts as changed).
    bool intact() const;

private:
    enum class Kind : unsigned char { global, module_attribute, class_attribute };
    struct Kept {
        Kind kind;
        const Global* global;
        PyObject* owner;  // the module or the class (strong, never released)
        PyObject* name;   // strong, never released
        PyObject* value;  // strong, never released; nullptr when missing
    };
    PyObject* current(const Kept& k) const;
    std::vector<Kept> kept_;
};

}  // namespace tnx
