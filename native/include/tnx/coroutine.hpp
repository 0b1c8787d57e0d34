// Native coroutines: an `async def` written as a C++20 coroutine.
//
// A FunctionDef with `.coroutine = body` binds and tests its arguments when
// called and returns a coroutine object; the body runs when the object is
// awaited (or driven with send/throw by an event loop). Inside the body,
// `co_await` on any Python awaitable (a Ref) is Python's `await`: values the
// awaited object yields pass out to the event loop, values and exceptions
// sent or thrown in pass to the awaited object, and its result (or its
// exception, thrown as Raised) comes back from the `co_await` expression.
//
//     Task fetch(Params a) {
//         Ref page = co_await call_method(a[0], s_load, a[1]);   // await self.load(url)
//         co_return strip(page.get());
//     }
//     const FunctionDef fetch_def{.name = "fetch", .qualname = "Reader.fetch", .doc = nullptr,
//                                 .params = {arg("self"), arg("url", "str")}, .returns = "str",
//                                 .body = nullptr, .coroutine = fetch};
#pragma once

#include "function.hpp"
#include "ref.hpp"

#include <coroutine>

namespace tnx {

// The bound arguments of a coroutine call, in parameter order (the instance
// first for methods). The coroutine object owns them for its whole life, so
// the body may read them across awaits.
struct Params {
    PyObject* args;  // tuple, borrowed from the coroutine object
    PyObject* operator[](Py_ssize_t i) const noexcept { return PyTuple_GET_ITEM(args, i); }
    Py_ssize_t size() const noexcept { return PyTuple_GET_SIZE(args); }
};

struct TaskPromise;

// `co_await awaitable` inside a Task body. Made by the promise; not used
// directly.
class Awaiter {
public:
    explicit Awaiter(Ref awaitable);  // awaitable.__await__(), with await's checks
    bool await_ready();               // first step: sends None to the awaited object
    void await_suspend(std::coroutine_handle<TaskPromise> frame) noexcept;
    Ref await_resume();               // its result, or throws Raised with its exception

private:
    Ref iter_;
    Ref value_;  // first yielded value, or the result when it finished at once
    bool failed_ = false;
    TaskPromise* promise_ = nullptr;  // set once the body suspended here
};

// The C++ coroutine type of a body. Owns its frame until the coroutine
// object takes it over.
class Task {
public:
    using promise_type = TaskPromise;
    using Handle = std::coroutine_handle<TaskPromise>;

    explicit Task(Handle frame) noexcept : frame_(frame) {}
    Task(Task&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    ~Task() {
        if (frame_) frame_.destroy();
    }
    Handle release() noexcept { return std::exchange(frame_, {}); }

private:
    Handle frame_;
};

struct TaskPromise {
    // While the body is suspended on an awaited object:
    Ref awaiting;         // the iterator it delegates to (cr_await)
    Ref yielded;          // what that iterator yielded, handed out by the driver
    Ref sent;             // the iterator's result, given back to the body
    bool failed = false;  // the iterator raised; the error indicator is set
    // When the body has ended:
    Ref result;
    Ref exception;        // what it raised, with its traceback

    Task get_return_object() noexcept { return Task(Task::Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Ref value) noexcept { result = std::move(value); }
    void unhandled_exception() noexcept;  // keeps the Python exception for the driver
    Awaiter await_transform(Ref awaitable) { return Awaiter(std::move(awaitable)); }
};

// What the coroutine object shows of the function that made it.
struct CoroutineInfo {
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* code;      // cr_code; names the traceback entry
    bool returns_str;    // the result must be a str or None
};

// Used by the function runtime: runs `body` over the bound arguments and
// returns the coroutine object (new reference), or NULL with an exception.
PyObject* make_coroutine(CoroutineBody body, Args args, const CoroutineInfo& info) noexcept;

// True when `obj` is a coroutine object of this runtime.
bool is_coroutine(PyObject* obj) noexcept;

}  // namespace tnx
