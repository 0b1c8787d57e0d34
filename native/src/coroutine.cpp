// The coroutine object of the runtime: drives a C++20 coroutine body with
// the interpreter's coroutine protocol (send, throw, close, __await__,
// am_await/am_send), delegating to whatever the body awaits, the way a
// Python coroutine delegates with `await`.
#include "tnx/call.hpp"
#include "tnx/compat.hpp"
#include "tnx/coroutine.hpp"
#include "tnx/errors.hpp"
#include "tnx/module.hpp"
#include "tnx/traceback.hpp"

#include <exception>
#include <new>

namespace tnx {
namespace {

// Three fields give the state: created (frame set, started false), suspended (frame set, started
// true), running (running true) and ended (frame null). The promise lives inside the frame, so
// `frame` must be tested before the promise is read.
struct CoroutineObject {
    PyObject_HEAD
    Task::Handle frame;  // null once the body has ended or the coroutine is closed
    PyObject* args;      // the bound arguments, read by the frame through Params
    PyObject* name;
    PyObject* qualname;
    PyObject* code;
    PyObject* weakrefs;
    // When set, finish() rejects a result that is neither None nor an exact str.
    bool returns_str;
    bool started;
    // Also true while an awaited object is being driven on the body's behalf, so that code called
    // from there cannot re-enter this coroutine.
    bool running;
};

struct WrapperObject {  // what __await__ returns: an iterator over the coroutine
    PyObject_HEAD
    PyObject* coroutine;
};

CoroutineObject* as_coroutine(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

PyTypeObject* coroutine_type();

// ---- helpers -------------------------------------------------------------------

// Destroys the frame (releasing the body's locals) and marks the coroutine ended.
void drop_frame(CoroutineObject* c) noexcept {
    // The handle is cleared before the frame is destroyed: releasing the body's locals can run
    // Python code, which must already see the coroutine as ended and cannot destroy the frame a
    // second time.
    if (Task::Handle frame = std::exchange(c->frame, {})) frame.destroy();
}

// raise StopIteration(value), so that a tuple or an exception stays one value.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // The instance is built here because PyErr_SetObject would unpack a tuple into constructor
    // arguments: a result of (1, 2) would become StopIteration(1, 2), whose value is 1 instead of
    // the pair.
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

// The value of a pending StopIteration, taken off the thread state; false
// (error left set) when the pending exception is something else.
bool take_stop_iteration(Ref& value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    Ref exc = compat::take_raised();
    value = Ref::borrow(exc ? reinterpret_cast<PyStopIterationObject*>(exc.get())->value : Py_None);
    if (!value) value = none();
    return true;
}

// Recognises generators marked by types.coroutine, which `await` accepts directly although they
// are not coroutine objects.
bool is_iterable_coroutine(PyObject* obj) {
    if (!PyGen_CheckExact(obj)) return false;
    Ref code = compat::generator_code(obj);
    return reinterpret_cast<PyCodeObject*>(code.get())->co_flags & CO_ITERABLE_COROUTINE;
}

// The iterator that `await obj` delegates to, with await's own checks.
Ref awaitable_iter(Ref obj) {
    // A coroutine of this runtime is its own iterator, which spares the __await__ wrapper. One
    // that is suspended on something already has another awaiter and is refused here; one that has
    // ended passes and fails at its first send, in check_idle().
    if (is_coroutine(obj.get())) {
        const CoroutineObject* c = as_coroutine(obj.get());
        if (c->frame && c->frame.promise().awaiting)
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return obj;
    }
    if (PyCoro_CheckExact(obj.get()) || is_iterable_coroutine(obj.get())) return obj;
    PyTypeObject* type = Py_TYPE(obj.get());
    if (!type->tp_as_async || !type->tp_as_async->am_await)
        raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
    Ref iter = check(type->tp_as_async->am_await(obj.get()));
    // As in the interpreter, __await__ must hand back a plain iterator. A coroutine returned here
    // would be driven without the check for a second awaiter above.
    if (PyCoro_CheckExact(iter.get()) || is_iterable_coroutine(iter.get()) || is_coroutine(iter.get()))
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iter.get()))
        raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iter.get())->tp_name);
    return iter;
}

// ---- running the body ----------------------------------------------------------------

// The body has reached its end: hand out its result or its exception.
PySendResult finish(CoroutineObject* c, PyObject** out) {
    // Both outcomes are moved out first, because destroying the frame destroys the promise. The
    // exception becomes pending only after that, so the release of what the frame held runs
    // without an error set.
    TaskPromise& p = c->frame.promise();
    Ref result = std::move(p.result);
    Ref exception = std::move(p.exception);
    drop_frame(c);
    if (exception) {
        if (PyErr_GivenExceptionMatches(exception.get(), PyExc_StopIteration)) {
            // A StopIteration leaving the body would read as its return.
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            Ref error = compat::take_raised();
            // Both setters steal a reference: the cause gets a new one and the context takes the
            // last one held here, so `exception` is empty afterwards.
            PyException_SetCause(error.get(), Py_NewRef(exception.get()));
            PyException_SetContext(error.get(), exception.release());
            compat::set_raised(std::move(error));
        } else {
            compat::set_raised(std::move(exception));
        }
    } else if (!result) {
        PyErr_Format(PyExc_SystemError, "%U() returned no result", c->name);
    } else if (c->returns_str && result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result.get())->tp_name);
    } else {
        *out = result.release();
        return PYGEN_RETURN;
    }
    add_traceback(c->code);
    return PYGEN_ERROR;
}

// Resumes the body (with `sent` set, or `failed` and the error indicator
// set) until it waits on an awaited object that yielded, or ends.
PySendResult run(CoroutineObject* c, PyObject** out) {
    // Set before the resume, so a body that fails in its very first step still counts as started.
    // `running` covers exactly the time in which the body executes, and finish() runs after it is
    // cleared.
    c->started = true;
    c->running = true;
    c->frame.resume();
    c->running = false;
    if (c->frame.done()) return finish(c, out);
    *out = c->frame.promise().yielded.release();
    return PYGEN_NEXT;
}

// Gives the outcome of the awaited object back to the body and runs on.
PySendResult resume_after(CoroutineObject* c, PySendResult status, PyObject* value, PyObject** out) {
    // Shared tail of send, throw and close. NEXT passes the value straight to the caller and
    // leaves the body suspended with `awaiting` in place, so the next send reaches the same
    // object. RETURN and ERROR end the delegation and wake the body; await_resume() then returns
    // `sent` or throws Raised. With ERROR the value is null and the error indicator must be set.
    TaskPromise& p = c->frame.promise();
    if (status == PYGEN_NEXT) {
        *out = value;
        return PYGEN_NEXT;
    }
    p.failed = status == PYGEN_ERROR;
    p.sent = Ref::steal(value);
    {
        HeldError pending;  // releasing the awaited object must not see a pending error
        p.awaiting = Ref();
    }
    return run(c, out);
}

// Guards each entry that may resume the body. Resuming a C++ coroutine that is executing, or whose
// frame is gone, is undefined behaviour, so both cases become Python exceptions here.
bool check_idle(CoroutineObject* c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    if (!c->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

PySendResult send(CoroutineObject* c, PyObject* arg, PyObject** out) {
    if (!check_idle(c)) return PYGEN_ERROR;
    if (!c->started) {
        // Before its first step the body has no await expression that could receive a value, so
        // only None is accepted, as for Python coroutines.
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return run(c, out);
    }
    PyObject* awaited = c->frame.promise().awaiting.get();
    if (!awaited) {
        PyErr_SetString(PyExc_SystemError, "suspended coroutine awaits nothing");
        return PYGEN_ERROR;
    }
    PyObject* value = nullptr;
    // The flag is raised although the body itself stays suspended: the awaited object may run any
    // Python code, and a nested send or close on this coroutine could otherwise drop the reference
    // that `awaited` borrows from the promise.
    c->running = true;
    const PySendResult status = PyIter_Send(awaited, arg, &value);
    c->running = false;
    return resume_after(c, status, value, out);
}

PyObject* close(CoroutineObject* c);

// Closes an awaited iterator: 0 when done (or it cannot be closed), -1 with an error.
int close_iter(PyObject* iter) {
    Ref result;
    if (is_coroutine(iter)) {
        // close() returns a new reference to None or null with an error set, so stealing it gives
        // the same success test as the method call below.
        result = Ref::steal(close(as_coroutine(iter)));
    } else {
        Ref method = Ref::steal(PyObject_GetAttrString(iter, "close"));
        if (!method) {
            // A missing `close` is normal for a plain iterator and is ignored. Any other lookup
            // error is reported as unraisable, and both cases count as closed.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(iter);
            PyErr_Clear();
            return 0;
        }
        result = Ref::steal(PyObject_CallNoArgs(method.get()));
    }
    return result ? 0 : -1;
}

// What `raise typ(val)` makes of a class and a value, as the interpreter
// normalises an exception: the value itself when it is already an instance.
Ref thrown_instance(PyObject* typ, PyObject* val) {
    // An error inside the isinstance test leaves as Raised. Otherwise, with typ ValueError, a
    // ValueError instance is used as it is, None gives ValueError(), the tuple (1, 2) gives
    // ValueError(1, 2) and the string "x" gives ValueError("x").
    if (val && check_status(PyObject_IsInstance(val, typ))) return Ref::borrow(val);
    Ref exc;
    if (!val || val == Py_None) exc = check(PyObject_CallNoArgs(typ));
    else if (PyTuple_Check(val)) exc = check(PyObject_Call(typ, val, nullptr));
    else exc = check(PyObject_CallOneArg(typ, val));
    if (!PyExceptionInstance_Check(exc.get()))
        raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", typ,
                     reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    return exc;
}

// Sets the exception of throw(typ[, val[, tb]]) as the interpreter does.
bool set_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    // Returns false with an error set when the arguments are unusable. In that case the pending
    // error describes the bad call and is not meant for the body, so the caller returns it without
    // resuming.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Ref exc;
    if (PyExceptionClass_Check(typ)) {
        // Raised is turned into a return value here, since the callers are reached from C slots
        // that no C++ exception may cross.
        try {
            exc = thrown_instance(typ, val);
        } catch (const Raised&) {
            return false;
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        exc = Ref::borrow(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return false;
    }
    if (tb) PyException_SetTraceback(exc.get(), tb);
    compat::set_raised(std::move(exc));
    return true;
}

// While the body waits on something, the exception goes to that object first, and what comes of it
// decides whether the body resumes at all. Only when there is nothing to delegate to, or the
// awaited object has been closed, is the exception set here and raised at the body's await.
PySendResult throw_in(CoroutineObject* c, PyObject* args, PyObject** out) {
    PyObject* typ;
    PyObject* val = nullptr;
    PyObject* tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return PYGEN_ERROR;
    if (!check_idle(c)) return PYGEN_ERROR;
    if (c->started && c->frame.promise().awaiting) {
        TaskPromise& p = c->frame.promise();
        PyObject* awaited = p.awaiting.get();
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // The awaited object is closed, then GeneratorExit reaches the body.
            c->running = true;
            const int status = close_iter(awaited);
            c->running = false;
            // If closing the awaited object fails, that new error reaches the body in place of
            // GeneratorExit.
            if (status < 0) return resume_after(c, PYGEN_ERROR, nullptr, out);
            p.awaiting = Ref();
        } else {
            PyObject* value = nullptr;
            c->running = true;
            // Calling throw_in() directly returns a status, so a nested result need not travel as
            // a StopIteration. The argument tuple is passed on unchanged at each level.
            if (is_coroutine(awaited)) {
                const PySendResult status = throw_in(as_coroutine(awaited), args, &value);
                c->running = false;
                return resume_after(c, status, value, out);
            }
            Ref method = Ref::steal(PyObject_GetAttrString(awaited, "throw"));
            if (method) {
                // A Python-level throw() has three outcomes: a returned value means the object
                // yielded again, a StopIteration carries its result, and any other exception is
                // its failure. They map to NEXT, RETURN and ERROR.
                value = PyObject_Call(method.get(), args, nullptr);
                c->running = false;
                if (value) return resume_after(c, PYGEN_NEXT, value, out);
                Ref returned;
                if (take_stop_iteration(returned)) return resume_after(c, PYGEN_RETURN, returned.release(), out);
                return resume_after(c, PYGEN_ERROR, nullptr, out);
            }
            c->running = false;
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return resume_after(c, PYGEN_ERROR, nullptr, out);
            PyErr_Clear();  // nothing to delegate to: the exception is raised at the await
            p.awaiting = Ref();
        }
    }
    if (!set_thrown(typ, val, tb)) return PYGEN_ERROR;
    if (!c->started) {
        // Thrown before the first step: the body never runs.
        drop_frame(c);
        add_traceback(c->code);
        return PYGEN_ERROR;
    }
    // With the error indicator set and `failed` true, the resumed await throws Raised, so the
    // exception unwinds the body from the place where it was suspended.
    c->frame.promise().failed = true;
    return run(c, out);
}

PyObject* close(CoroutineObject* c) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    // Closing an ended coroutine does nothing. One that was never started is ended by destroying
    // its frame, without running any of the body.
    if (!c->frame) Py_RETURN_NONE;
    if (!c->started) {
        drop_frame(c);
        Py_RETURN_NONE;
    }
    TaskPromise& p = c->frame.promise();
    int status = 0;
    if (p.awaiting) {
        c->running = true;
        status = close_iter(p.awaiting.get());
        c->running = false;
    }
    // When the awaited object closed without trouble, GeneratorExit is thrown into the body;
    // otherwise the error from closing it is already pending and takes its place.
    if (status == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* value = nullptr;
    const PySendResult result = resume_after(c, PYGEN_ERROR, nullptr, &value);
    // The body may still catch the exception. Awaiting something that yields again is an error,
    // returning normally counts as closed and the result is dropped, and a GeneratorExit that
    // comes back out is the expected end. Any other exception goes to the caller.
    if (result == PYGEN_NEXT) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (result == PYGEN_RETURN) {
        Py_DECREF(value);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// Python-level results: a yielded value, StopIteration(result), or NULL.
PyObject* as_python(PySendResult status, PyObject* value) {
    // Takes over the reference in `value`. For ERROR the value is null and the error indicator is
    // already set, so returning null is enough.
    if (status == PYGEN_NEXT) return value;
    if (status == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return nullptr;
}

// ---- the coroutine type ------------------------------------------------------------------

PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    // Serves PyIter_Send, which gets the result as a status and a value, so no StopIteration has
    // to be created between a coroutine and its awaiter.
    return send(as_coroutine(self), arg, out);
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    const PySendResult status = send(as_coroutine(self), arg, &value);
    return as_python(status, value);
}

PyObject* coroutine_throw(PyObject* self, PyObject* args) {
    PyObject* value = nullptr;
    const PySendResult status = throw_in(as_coroutine(self), args, &value);
    return as_python(status, value);
}

PyObject* coroutine_close(PyObject* self, PyObject*) { return close(as_coroutine(self)); }

PyObject* wrapper_new(PyObject* coroutine);

PyObject* coroutine_await(PyObject* self) { return wrapper_new(self); }

void coroutine_finalize(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    // An ended coroutine needs no cleanup. One never started gives the usual warning, and one
    // suspended in mid-body is closed, so that its handlers and destructors run. Neither outcome
    // can be raised from a finalizer, so failures are reported as unraisable, including a warning
    // that filters have turned into an exception.
    if (!c->frame) return;
    HeldError pending;
    if (!c->started) {
        drop_frame(c);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject* result = close(c);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(self);
    }
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* c = as_coroutine(self);
    Py_VISIT(c->args);
    Py_VISIT(c->code);
    // The promise can be visited only while the frame exists. Name and qualname are left out.
    if (c->frame) {
        TaskPromise& p = c->frame.promise();
        Py_VISIT(p.awaiting.get());
        Py_VISIT(p.yielded.get());
        Py_VISIT(p.sent.get());
        Py_VISIT(p.result.get());
        Py_VISIT(p.exception.get());
    }
    return 0;
}

int coroutine_clear(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    // Destroying a frame that is executing is undefined behaviour, so a running coroutine is left
    // alone. The name, qualname and code stay set because the getters and the repr use them
    // without a null check.
    if (c->running) return 0;
    drop_frame(c);  // before the arguments it reads
    Py_CLEAR(c->args);
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    CoroutineObject* c = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // The finalizer can run arbitrary Python code and may resurrect the object, so the object is
    // tracked again for that call. Only when it stays dead is it untracked for good and taken
    // apart, with the frame going before the arguments it reads.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    drop_frame(c);
    Py_CLEAR(c->args);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->code);
    PyObject_GC_Del(self);
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coroutine(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->qualname); }
PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_coroutine(self)->code); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->running); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// A frame naming the function while the coroutine has not ended (asyncio
// shows "running at file:line" from it), else None. Made on each access.
PyObject* get_frame(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    PyObject* module = this_module();
    // None is returned both after the end and when no module is registered, since a frame needs
    // the module's dict as its globals.
    if (!c->frame || !module) Py_RETURN_NONE;
    try {
        return compat::new_frame(c->code, PyModule_GetDict(module)).release();
    } catch (const Raised&) {
        return nullptr;
    }
}
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* c = as_coroutine(self);
    // The awaited object is known only while the body is suspended on it, so a coroutine not yet
    // started or already ended reports None.
    PyObject* awaited = c->frame ? c->frame.promise().awaiting.get() : nullptr;
    return Py_NewRef(awaited ? awaited : Py_None);
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coroutine_throw, METH_VARARGS, "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coroutine_async{coroutine_await, nullptr, nullptr, coroutine_am_send};

PyTypeObject* coroutine_type() {
    // The type is a function-local static, so its address is fixed and is_coroutine() can compare
    // pointers. A coroutine from another copy of this runtime has a different type and is awaited
    // through am_await instead.
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(&t, 1);
        Py_SET_TYPE(&t, &PyType_Type);
        t.tp_name = "tarnix_coroutine";
        t.tp_basicsize = sizeof(CoroutineObject);
        t.tp_dealloc = coroutine_dealloc;
        t.tp_as_async = &coroutine_async;
        t.tp_repr = coroutine_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_doc = "Coroutine of a tarnix native module.";
        t.tp_traverse = coroutine_traverse;
        t.tp_clear = coroutine_clear;
        t.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
        t.tp_methods = coroutine_methods;
        t.tp_getset = coroutine_getset;
        t.tp_finalize = coroutine_finalize;
        return t;
    }();
    return &type;
}

// ---- the __await__ iterator ------------------------------------------------------------

CoroutineObject* wrapped(PyObject* self) {
    return as_coroutine(reinterpret_cast<WrapperObject*>(self)->coroutine);
}

PyObject* wrapper_next(PyObject* self) {
    PyObject* value = nullptr;
    // Iterating is the same as sending None, which is valid for the first step as well as for
    // later ones. Each wrapper of one coroutine advances the same body.
    const PySendResult status = send(wrapped(self), Py_None, &value);
    return as_python(status, value);
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    return coroutine_send(reinterpret_cast<WrapperObject*>(self)->coroutine, arg);
}

PyObject* wrapper_throw(PyObject* self, PyObject* args) {
    return coroutine_throw(reinterpret_cast<WrapperObject*>(self)->coroutine, args);
}

PyObject* wrapper_close(PyObject* self, PyObject*) { return close(wrapped(self)); }

// The wrapper has no tp_clear: a reference cycle through it also passes through the coroutine,
// whose own tp_clear breaks it.
int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* wrapper_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{};
        Py_SET_REFCNT(&t, 1);
        Py_SET_TYPE(&t, &PyType_Type);
        t.tp_name = "tarnix_coroutine_wrapper";
        t.tp_basicsize = sizeof(WrapperObject);
        t.tp_dealloc = wrapper_dealloc;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = wrapper_traverse;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = wrapper_next;
        t.tp_methods = wrapper_methods;
        return t;
    }();
    return &type;
}

PyObject* wrapper_new(PyObject* coroutine) {
    auto* w = PyObject_GC_New(WrapperObject, wrapper_type());
    if (!w) return nullptr;
    // The field is set before tracking, because a collection may traverse the object as soon as it
    // is tracked.
    w->coroutine = Py_NewRef(coroutine);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// Readies both types once and registers the coroutine type as a
// collections.abc.Coroutine, which is how asyncio recognises it.
void ready_types() {
    static bool ready = false;
    if (ready) return;
    check_status(PyType_Ready(coroutine_type()));
    check_status(PyType_Ready(wrapper_type()));
    static const Name s_coroutine_abc("Coroutine");
    static const Name s_register("register");
    Ref abc = import("collections.abc");
    call_method(getattr(abc, s_coroutine_abc), s_register, reinterpret_cast<PyObject*>(coroutine_type()));
    // Set last, so that a failure in any step above is raised to the caller and the whole setup is
    // tried again for the next coroutine.
    ready = true;
}

}  // namespace

void TaskPromise::unhandled_exception() noexcept {
    try {
        // Rethrows the active C++ exception to sort it by type. Raised means that a Python error
        // is already set; the others are translated into one. The error is then taken off the
        // thread state and kept in the promise until finish() sets it again.
        throw;
    } catch (const Raised&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "coroutine failed without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "coroutine failed with an unknown C++ exception");
    }
    exception = compat::take_raised();
}

Awaiter::Awaiter(Ref awaitable) : iter_(awaitable_iter(std::move(awaitable))) {}

bool Awaiter::await_ready() {
    // The first step of the awaited object runs before the body suspends. If it finishes or fails
    // at once, the body carries on without a suspension; only a yielded value makes this return
    // false and leads to await_suspend().
    PyObject* value = nullptr;
    const PySendResult status = PyIter_Send(iter_.get(), Py_None, &value);
    value_ = Ref::steal(value);
    failed_ = status == PYGEN_ERROR;
    return status != PYGEN_NEXT;
}

void Awaiter::await_suspend(std::coroutine_handle<TaskPromise> frame) noexcept {
    // Remembering the promise marks that a suspension took place. From here on the promise owns
    // the iterator, through which send(), throw_in() and close() reach the awaited object, and the
    // yielded value, which run() hands to the caller.
    promise_ = &frame.promise();
    promise_->awaiting = std::move(iter_);
    promise_->yielded = std::move(value_);
}

Ref Awaiter::await_resume() {
    if (promise_) {
        // After a suspension the outcome comes from the promise, where resume_after() or
        // throw_in() left it; otherwise it is the one await_ready() saved. `failed` is reset as it
        // is read, so that a later await does not inherit it.
        if (std::exchange(promise_->failed, false)) throw Raised{};
        return std::move(promise_->sent);
    }
    if (failed_) throw Raised{};
    return std::move(value_);
}

bool is_coroutine(PyObject* obj) noexcept { return Py_TYPE(obj) == coroutine_type(); }

PyObject* make_coroutine(CoroutineBody body, Args args, const CoroutineInfo& info) noexcept {
    try {
        ready_types();
        // The arguments are copied into an owned tuple because the body reads them on later
        // resumes, after the caller's array may be gone.
        Ref bound = check(PyTuple_New(args.n));
        for (Py_ssize_t i = 0; i < args.n; ++i) PyTuple_SET_ITEM(bound.get(), i, Py_NewRef(args[i]));
        // Creates the frame, which only borrows the tuple. Until release() below, `task` owns the
        // frame, so a failed allocation frees both on return.
        Task task = body(Params{bound.get()});
        auto* c = PyObject_GC_New(CoroutineObject, coroutine_type());
        if (!c) return nullptr;
        c->frame = task.release();
        c->args = bound.release();
        c->name = Py_NewRef(info.name);
        c->qualname = Py_NewRef(info.qualname);
        c->code = Py_NewRef(info.code);
        c->weakrefs = nullptr;
        c->returns_str = info.returns_str;
        c->started = false;
        c->running = false;
        // PyObject_GC_New leaves the fields uninitialised, so each of them must be filled in
        // before the collector can traverse the object.
        PyObject_GC_Track(c);
        return reinterpret_cast<PyObject*>(c);
    } catch (const Raised&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

}  // namespace tnx
