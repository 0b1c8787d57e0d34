#include "tnx/compat.hpp"

#include <frameobject.h>

#include <cstring>

namespace tnx::compat {

Ref take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return Ref();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void set_raised(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyObject* tb = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), tb);
#endif
}

Ref new_code(PyObject* qualified_name, PyObject* filename, int line, PyObject* varnames, int argcount,
             int kwonlyargcount) {
#if PY_VERSION_HEX >= 0x030B0000
    // Since 3.11 a code object needs a body with line positions, or
    // traceback.extract_tb() fails on it: start from the interpreter's empty
    // code (whose body raises) and give it the parameters.
    Ref file = check(PyUnicode_AsUTF8String(filename));
    Ref name = check(PyUnicode_AsUTF8String(qualified_name));
    Ref code = check(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(PyBytes_AS_STRING(file.get()), PyBytes_AS_STRING(name.get()), line)));
    Ref replace = check(PyObject_GetAttrString(code.get(), "replace"));
    Ref kwargs = check(Py_BuildValue("{s:O,s:O,s:O,s:i,s:i,s:i,s:i}", "co_filename", filename, "co_varnames",
                                     varnames, "co_qualname", qualified_name, "co_argcount", argcount,
                                     "co_kwonlyargcount", kwonlyargcount, "co_nlocals",
                                     static_cast<int>(PyTuple_GET_SIZE(varnames)), "co_flags",
                                     CO_OPTIMIZED | CO_NEWLOCALS));
    Ref args = check(PyTuple_New(0));
    return check(PyObject_Call(replace.get(), args.get(), kwargs.get()));
#else
    Ref empty_bytes = check(PyBytes_FromStringAndSize(nullptr, 0));
    Ref empty_tuple = check(PyTuple_New(0));
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return check(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, kwonlyargcount, nlocals, 0, CO_OPTIMIZED | CO_NEWLOCALS, empty_bytes.get(),
        empty_tuple.get(), empty_tuple.get(), varnames, empty_tuple.get(), empty_tuple.get(), filename,
        qualified_name, line, empty_bytes.get())));
#endif
}

Ref new_frame(PyObject* code, PyObject* globals) {
    auto* c = reinterpret_cast<PyCodeObject*>(code);
    Ref frame = check(reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), c, globals, nullptr)));
#if PY_VERSION_HEX < 0x030B0000
    // A body-less 3.10 code object has no line table: the frame says its line.
    reinterpret_cast<PyFrameObject*>(frame.get())->f_lineno = c->co_firstlineno;
#endif
    // Since 3.11 a frame that has not run stands at its code's first line.
    return frame;
}

Ref generator_code(PyObject* generator) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(generator))));
#else
    return Ref::borrow(reinterpret_cast<PyObject*>(reinterpret_cast<PyGenObject*>(generator)->gi_code));
#endif
}

#if PY_VERSION_HEX >= 0x030C0000

namespace {

// Kept in the interpreter's dict for extensions, so that the modules (each
// with its own copy of this runtime) find one watcher rather than adding
// one each.
struct SharedWatch {
    int id;
    uint64_t changes;
};
constexpr const char kWatchKey[] = "tarnix.native.dict_watch";
SharedWatch* g_watch = nullptr;  // this copy's view of the shared one

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++g_watch->changes;
    return 0;
}

SharedWatch& shared_watch() {
    if (g_watch) return *g_watch;
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) raise(PyExc_SystemError, "no interpreter dict for the dict watcher");
    PyObject* capsule = PyDict_GetItemString(dict, kWatchKey);
    if (capsule) {
        g_watch = static_cast<SharedWatch*>(PyCapsule_GetPointer(capsule, kWatchKey));
        if (!g_watch) throw Raised{};
        return *g_watch;
    }
    // The first module: the callback is this copy's, and reads this copy's
    // pointer, which stays set (modules are never unloaded).
    auto* watch = new SharedWatch{-1, 0};
    g_watch = watch;
    watch->id = PyDict_AddWatcher(on_change);
    if (watch->id < 0) {
        g_watch = nullptr;
        delete watch;
        throw Raised{};
    }
    Ref made = check(PyCapsule_New(watch, kWatchKey, nullptr));  // kept for the process
    check_status(PyDict_SetItemString(dict, kWatchKey, made.get()));
    return *watch;
}

}  // namespace

void watch_dict(PyObject* dict) { check_status(PyDict_Watch(shared_watch().id, dict)); }

uint64_t dict_stamp(PyObject*) noexcept { return g_watch ? g_watch->changes : 0; }

#else

void watch_dict(PyObject*) {}

uint64_t dict_stamp(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

#endif

// ---- filling a dict in place --------------------------------------------------

namespace {

// The head of a dict's table of keys; its index table follows it, then the entries.
#if PY_VERSION_HEX < 0x030B0000
struct KeysHead {
    Py_ssize_t refcnt;
    Py_ssize_t size;
    void* lookup;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
#else
struct KeysHead {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;  // 0 any keys, 1 str keys only, 2 split
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
#endif
struct Entry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
struct StrEntry {  // 3.11 on, in a table of str keys only
    PyObject* key;
    PyObject* value;
};

// A dict's combined table: its head, its index table, and its entries as
// (key, value) pairs `stride` pointers apart (after the hash, if any).
struct Table {
    PyDictObject* dict = nullptr;
    KeysHead* head = nullptr;
    char* indices = nullptr;
    size_t index_bytes = 0;
    PyObject** first = nullptr;
    size_t stride = 0;
    bool hashes = false;  // each key's hash just before it

    PyObject** key(Py_ssize_t i) const noexcept { return first + static_cast<size_t>(i) * stride; }
    explicit operator bool() const noexcept { return dict != nullptr; }
};

// The table of an exact dict that no watcher follows, or an empty Table.
Table table_of(PyObject* obj) noexcept {
#ifdef Py_GIL_DISABLED
    return {};  // the entries are guarded by the dict's lock there
#else
    if (!PyDict_CheckExact(obj)) return {};
    auto* d = reinterpret_cast<PyDictObject*>(obj);
    if (d->ma_values != nullptr) return {};
#if PY_VERSION_HEX >= 0x030C0000
    // its low eight bits say which watchers follow it: they would be told of each change
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (d->ma_version_tag & 0xff) return {};
#pragma GCC diagnostic pop
#endif
    Table t;
    t.dict = d;
    t.head = reinterpret_cast<KeysHead*>(d->ma_keys);
    t.indices = reinterpret_cast<char*>(t.head) + sizeof(KeysHead);
#if PY_VERSION_HEX < 0x030B0000
    const size_t size = static_cast<size_t>(t.head->size);
    t.index_bytes = size * (size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffff ? 4 : 8);
    const bool str_keys = false;
#else
    if (t.head->kind > 1) return {};
    t.index_bytes = size_t{1} << t.head->log2_index_bytes;
    const bool str_keys = t.head->kind == 1;
#endif
    char* entries = t.indices + t.index_bytes;
    t.hashes = !str_keys;
    t.first = str_keys ? &reinterpret_cast<StrEntry*>(entries)->key : &reinterpret_cast<Entry*>(entries)->key;
    t.stride = (str_keys ? sizeof(StrEntry) : sizeof(Entry)) / sizeof(PyObject*);
    return t;
#endif
}

// Whether the first n entries of both tables hold the same keys.
bool same_keys(const Table& a, const Table& b, Py_ssize_t n) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (*a.key(i) != *b.key(i)) return false;
    return true;
}

// As insertdict does: a dict holding a container is tracked by the collector.
void track_for(PyObject* dict, PyObject* const* values, Py_ssize_t n) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyType_IS_GC(Py_TYPE(values[i]))) {
            if (!PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
            return;
        }
}

}  // namespace

bool dict_fill(PyObject* dict, PyObject* const* keys, PyObject* const* values, Py_ssize_t n) noexcept {
    const Table t = table_of(dict);
    if (!t || n > t.head->nentries) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* const* entry = t.key(i);
        if (entry[0] != keys[i] || !entry[1]) return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject** slot = t.key(i) + 1;
        PyObject* old = *slot;
        *slot = Py_NewRef(values[i]);
        Py_DECREF(old);
    }
    track_for(dict, values, n);
    return true;
}

bool dict_extend_as(PyObject* dict, PyObject* like, PyObject* const* values) noexcept {
    const Table t = table_of(dict), l = table_of(like);
    if (!t || !l || t.index_bytes != l.index_bytes || t.hashes != l.hashes) return false;
#if PY_VERSION_HEX < 0x030B0000
    if (t.head->size != l.head->size || t.head->lookup != l.head->lookup) return false;
#else
    if (t.head->log2_size != l.head->log2_size) return false;
#endif
    // nothing ever deleted from either (no entry left empty), `dict` the start of `like`
    const Py_ssize_t n = t.dict->ma_used, m = l.dict->ma_used;
    if (t.head->nentries != n || l.head->nentries != m || m < n || t.head->usable < m - n) return false;
    if (!same_keys(t, l, n)) return false;
    // A key's place in the index table depends only on the table's size and
    // the keys inserted before it: `like`'s index table is `dict`'s with the
    // later keys' places added.
    std::memcpy(t.indices, l.indices, t.index_bytes);
    for (Py_ssize_t i = n; i < m; ++i) {
        PyObject** to = t.key(i);
        PyObject* const* from = l.key(i);
        if (t.hashes) reinterpret_cast<Py_hash_t*>(to)[-1] = reinterpret_cast<const Py_hash_t*>(from)[-1];
        to[0] = Py_NewRef(from[0]);
        to[1] = Py_NewRef(values[i - n]);
    }
    t.head->nentries = m;
    t.head->usable -= m - n;
    t.dict->ma_used = m;
#if PY_VERSION_HEX >= 0x030B0000
    t.head->version = 0;  // as for any new key: what was specialised on the old keys no longer holds
#endif
    track_for(dict, values, m - n);
    return true;
}

}  // namespace tnx::compat
