// A test-only module that exercises the runtime's conventions through
// signatures the product modules do not all have.
#include <tnx/objects.hpp>
#include <tnx/own.hpp>
#include <tnx/text_builder.hpp>
#include <tnx/tnx.hpp>

namespace {
using namespace tnx;

const Global g_helper("helper");
const Global g_missing("no_such_global_anywhere");

// Returns the arguments just as the body received them, so a test can see order, defaults and any
// conversion made before the call. SET_ITEM takes over a reference while a[i] is only borrowed,
// hence the Py_NewRef; without it the tuple would release references it does not own.
Ref echo_args(Args a) {
    Ref t = check(PyTuple_New(a.n));
    for (Py_ssize_t i = 0; i < a.n; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(a[i]));
    return t;
}

const FunctionDef exact_def{.name = "exact", .qualname = "exact", .doc = "Exact types.",
    .params = {arg("text", "str"), arg("mapping", "dict[str, Any]"), arg("items", "list[dict[str, Any]]")},
    .returns = "tuple", .body = echo_args};

// Has one default of each kind used in this module: none, integer, real, boolean and text. Called
// with 1 alone it should echo (1, None, 3, 0.5, True, "x"). The first parameter has no annotation
// at all.
const FunctionDef optional_def{.name = "optional", .qualname = "optional", .doc = nullptr,
    .params = {arg("first"), opt("text", "str | None", dflt::none), opt("count", "int", dflt::integer(3)),
               opt("ratio", "float", dflt::real(0.5)), opt("flag", "bool", dflt::boolean(true)),
               opt("label", "str", dflt::text("x"))},
    .returns = nullptr, .body = echo_args};

// Mixes positional parameters with a required and an optional keyword-only one; keywords(1, None,
// key="k") echoes (1, None, "k", None). Keyword values take their slots in declaration order,
// after the positional ones.
const FunctionDef keywords_def{.name = "keywords", .qualname = "keywords", .doc = nullptr,
    .params = {arg("first", "Any"), arg("second", "dict | None"), kwarg("key", "str"), kwopt("extra", "list | None", dflt::none)},
    .returns = "dict[str, Any]", .body = echo_args};

// Has no positional parameters, so each value must be named. Leaving out site fills the last slot
// with "US".
const FunctionDef keyword_only_def{.name = "keyword_only", .qualname = "keyword_only", .doc = nullptr,
    .params = {kwarg("rows", "list[dict[str, Any]]"), kwarg("scenario", "str"), kwopt("site", "str", dflt::text("US"))},
    .returns = nullptr, .body = echo_args};

const FunctionDef integer_def{.name = "integer", .qualname = "integer", .doc = nullptr,
    .params = {arg("number", "int")}, .returns = nullptr, .body = echo_args};

const FunctionDef nothing_def{.name = "nothing", .qualname = "nothing", .doc = nullptr,
    .params = {}, .returns = "None", .body = [](Args) { return none(); }};

// Declared to return str but hands back whatever it was given, so a test can pass another type and
// see how the return annotation is treated.
const FunctionDef returns_str_def{.name = "returns_str", .qualname = "returns_str", .doc = nullptr,
    .params = {arg("value", "Any")}, .returns = "str", .body = [](Args a) { return Ref::borrow(a[0]); }};

// The Python error is set first and the C++ exception then only unwinds to the caller; Raised
// itself carries no message. The lambda spells out its Ref result because it has no return
// statement to deduce one from.
const FunctionDef fails_def{.name = "fails", .qualname = "fails", .doc = nullptr,
    .params = {arg("message", "str")}, .returns = nullptr,
    .body = [](Args a) -> Ref { PyErr_SetObject(PyExc_ValueError, a[0]); throw Raised{}; }, .line = 42};

// Calls the module global `helper` as it is bound now.
const FunctionDef call_helper_def{.name = "call_helper", .qualname = "call_helper", .doc = nullptr,
    .params = {arg("value")}, .returns = nullptr, .body = [](Args a) { return g_helper(a[0]); }};

// The prefix marks the result, so "a" gives "helper:a" and a test can tell that this body ran and
// not a replacement.
const FunctionDef helper_def{.name = "helper", .qualname = "helper", .doc = nullptr,
    .params = {arg("value", "str")}, .returns = "str",
    .body = [](Args a) { return concat({str("helper:").get(), a[0]}); }};

// _helper(value) through the one direct-call rule.
const OwnFunction own_helper{helper_def};
// The counterpart of call_helper: the same argument and the same helper, but reached through
// OwnFunction instead of the module global.
const FunctionDef call_own_helper_def{.name = "call_own_helper", .qualname = "call_own_helper", .doc = nullptr,
    .params = {arg("value")}, .returns = nullptr, .body = [](Args a) { return own_helper(a[0]); }};
const FunctionDef own_helper_state_def{.name = "own_helper_state", .qualname = "own_helper_state", .doc = nullptr,
    .params = {arg("value")}, .returns = nullptr, .body = [](Args a) {
        // The O format takes new references to its arguments, so the shared True and False objects
        // may be passed as they are. The first item depends only on the helper's state, the second
        // also on the value.
        return check(Py_BuildValue("(OO)", own_helper.is_own() ? Py_True : Py_False,
                                   own_helper.accepts(a[0]) ? Py_True : Py_False));
    }};
// C++ standing in for the helper when it may, errors traced as the helper's.
const FunctionDef stand_in_def{.name = "stand_in", .qualname = "stand_in", .doc = nullptr,
    .params = {arg("value")}, .returns = nullptr, .body = [](Args a) -> Ref {
        if (!own_helper.accepts(a[0])) return own_helper(a[0]);
        return own_helper.traced([&]() -> Ref {
            // PyUnicode_GET_LENGTH reads the str layout without checking the type, so this code
            // has to stay behind the accepts test. The empty string is the case that raises inside
            // traced.
            if (PyUnicode_GET_LENGTH(a[0]) == 0) raise(PyExc_ValueError, "empty");
            return concat({str("stand-in:").get(), a[0]});
        });
    }};

// The same int annotation as in integer_def, but with Check::exact, so the two kinds of check can
// be compared on equal input. The limit shows the exact check together with None.
const FunctionDef exact_integer_def{.name = "exact_integer", .qualname = "exact_integer", .doc = nullptr,
    .params = {arg("text", "str"), arg("number", "int", Check::exact), opt("limit", "int | None", dflt::none, Check::exact)},
    .returns = nullptr, .body = echo_args};

// [fn(item) for item in iterable], walked by tnx::Iterate.
const FunctionDef walk_def{.name = "walk", .qualname = "walk", .doc = nullptr,
    .params = {arg("iterable"), arg("fn")}, .returns = nullptr, .body = [](Args a) {
        // walk([1, 2], str) gives ["1", "2"]. An error from the iterator or from fn unwinds out of
        // the loop, and the partly filled list is released on the way.
        List out;
        for (Ref item : Iterate(a[0])) out.append(call(a[1], item));
        return out.ref();
    }};
const FunctionDef mapping_get_def{.name = "mapping_get", .qualname = "mapping_get", .doc = nullptr,
    .params = {arg("mapping"), arg("key")}, .returns = nullptr, .body = [](Args a) { return get(a[0], a[1]); }};
// Goes through the overload of get with a default, while mapping_get leaves the default out.
const FunctionDef mapping_get_default_def{.name = "mapping_get_default", .qualname = "mapping_get_default",
    .doc = nullptr, .params = {arg("mapping"), arg("key"), arg("default")}, .returns = nullptr,
    .body = [](Args a) { return get(a[0], a[1], a[2]); }};
const FunctionDef slice_of_def{.name = "slice_of", .qualname = "slice_of", .doc = nullptr,
    .params = {arg("obj"), arg("start", "int", Check::exact), arg("stop", "int | None", Check::exact)},
    .returns = nullptr, .body = [](Args a) {
        auto index = [](PyObject* v) {
            // PyLong_AsSsize_t returns -1 both for the number -1 and on failure, so the indicator
            // decides. A negative index is therefore passed on, and an int too large for
            // Py_ssize_t ends in OverflowError.
            const Py_ssize_t i = PyLong_AsSsize_t(v);
            if (i == -1 && PyErr_Occurred()) throw Raised{};
            return i;
        };
        // None stands for an open end and becomes the largest index: slice_of("abcdef", 2, None)
        // should give "cdef".
        return slice(a[0], index(a[1]), a[2] == Py_None ? PY_SSIZE_T_MAX : index(a[2]));
    }};

// "x" + " " * count + "y", built by TextBuilder.
const FunctionDef padded_def{.name = "padded", .qualname = "padded", .doc = nullptr,
    .params = {arg("count", "int", Check::exact)}, .returns = "str", .body = [](Args a) {
        // A count of 3 gives five characters: x, three spaces, y. As in slice_of, -1 alone does
        // not prove a failure.
        const Py_ssize_t count = PyLong_AsSsize_t(a[0]);
        if (count == -1 && PyErr_Occurred()) throw Raised{};
        TextBuilder out;
        out.add("x").repeat(' ', count).add("y");
        return out.build();
    }};

// Nothing in body binds this name and it is not a builtin, so the read has to fail; the test is
// about how it fails.
const FunctionDef read_missing_def{.name = "read_missing", .qualname = "read_missing", .doc = nullptr,
    .params = {}, .returns = nullptr, .body = [](Args) { return g_missing.get(); }};

// raise KeyError(key) ... except KeyError as e: raise LookupError("wrapped") from e
const FunctionDef chained_def{.name = "chained", .qualname = "chained", .doc = nullptr,
    .params = {arg("key")}, .returns = nullptr, .body = [](Args a) -> Ref {
        // Looking up a hashable key in an empty dict must raise KeyError, which gives a real
        // interpreter error to catch. An unhashable key raises TypeError instead and takes the
        // reraise path.
        try {
            Ref empty = check(PyDict_New());
            return check(PyObject_GetItem(empty.get(), a[0]));
        } catch (const Raised&) {
            Caught error;
            if (!error.matches(PyExc_KeyError)) error.reraise();
            raise_from(call(PyExc_LookupError, str("wrapped")), error.value());
        }
    }};

// raise factory(message)
const FunctionDef raise_made_def{.name = "raise_made", .qualname = "raise_made", .doc = nullptr,
    .params = {arg("factory"), arg("message")}, .returns = nullptr,
    .body = [](Args a) -> Ref { raise_exc(call(a[0], a[1])); }};

// try: {}[message] except KeyError as e: raise factory(message) from e
const FunctionDef raise_made_from_def{.name = "raise_made_from", .qualname = "raise_made_from", .doc = nullptr,
    .params = {arg("factory"), arg("message")}, .returns = nullptr, .body = [](Args a) -> Ref {
        // The message serves twice, as the missing key and as the argument of the factory. The
        // factory runs while the KeyError is held, so a factory that fails, or returns something
        // that is not an exception, can be tested in that state as well.
        try {
            Ref empty = check(PyDict_New());
            return check(PyObject_GetItem(empty.get(), a[1]));
        } catch (const Raised&) {
            Caught error;
            if (!error.matches(PyExc_KeyError)) error.reraise();
            raise_from(call(a[0], a[1]), error.value());
        }
    }};

// This and the next three only expose the runtime's text functions, so a test can compare each
// with the str method of the same name.
const FunctionDef strip_def{.name = "strip", .qualname = "strip", .doc = nullptr,
    .params = {arg("text", "str")}, .returns = "str", .body = [](Args a) { return strip(a[0]); }};
const FunctionDef upper_def{.name = "upper", .qualname = "upper", .doc = nullptr,
    .params = {arg("text", "str")}, .returns = "str", .body = [](Args a) { return upper(a[0]); }};
const FunctionDef casefold_def{.name = "casefold", .qualname = "casefold", .doc = nullptr,
    .params = {arg("text", "str")}, .returns = "str", .body = [](Args a) { return casefold(a[0]); }};
const FunctionDef splitlines_def{.name = "splitlines", .qualname = "splitlines", .doc = nullptr,
    .params = {arg("text", "str")}, .returns = "list[str]", .body = [](Args a) { return splitlines(a[0]); }};
// Code points that is_space / is_decimal accept, as two strs.
const FunctionDef classes_def{.name = "char_classes", .qualname = "char_classes", .doc = nullptr,
    .params = {}, .returns = nullptr, .body = [](Args) {
        Ref spaces = check(PyList_New(0)), digits = check(PyList_New(0));
        // Covers each code point up to the last one in Unicode, surrogates included. The result is
        // a pair of lists of integers in ascending order. PyList_Append takes its own reference,
        // so the temporary Ref may release the number at the end of the statement.
        for (Py_UCS4 c = 0; c <= 0x10FFFF; ++c) {
            if (is_space(c)) check_status(PyList_Append(spaces.get(), check(PyLong_FromUnsignedLong(c)).get()));
            if (is_decimal(c)) check_status(PyList_Append(digits.get(), check(PyLong_FromUnsignedLong(c)).get()));
        }
        return check(PyTuple_Pack(2, spaces.get(), digits.get()));
    }};

// Runs this module's exec step on a fresh module object.
const FunctionDef exec_elsewhere_def{.name = "exec_elsewhere", .qualname = "exec_elsewhere", .doc = nullptr,
    .params = {}, .returns = nullptr, .body = [](Args) {
        // The new module was not created from this definition, so its exec step meets a module
        // object other than the one that was imported. If that step fails, check_status throws and
        // the copy is released.
        Ref other = check(PyModule_New("tnx_probe_copy"));
        check_status(PyModule_ExecDef(other.get(), PyModule_GetDef(this_module())));
        return other;
    }};

// fn("a", {}, [], **{1: 2}) as only native code can make it: a non-str keyword.
const FunctionDef call_with_int_keyword_def{.name = "call_with_int_keyword", .qualname = "call_with_int_keyword",
    .doc = nullptr, .params = {arg("fn")}, .returns = nullptr, .body = [](Args a) {
        Ref key = check(PyLong_FromLong(1)), value = check(PyLong_FromLong(2));
        Ref kwnames = check(PyTuple_Pack(1, key.get()));
        Ref text = str("a"), mapping = check(PyDict_New()), items = check(PyList_New(0));
        // Vectorcall wants the positional values first and the keyword values after them in one
        // array. The count of 3 covers only the positional ones; the fourth value belongs to the
        // single entry in kwnames.
        PyObject* v[] = {text.get(), mapping.get(), items.get(), value.get()};
        return check(PyObject_Vectorcall(a[0], v, 3, kwnames.get()));
    }};

// Deliberate leaks, to prove the leak check catches them.
const FunctionDef leak_argument_def{.name = "leak_argument", .qualname = "leak_argument", .doc = nullptr,
    .params = {arg("value")}, .returns = nullptr, .body = [](Args a) {
        // The argument's count stays one higher after each call, so the object can no longer be
        // freed.
        Py_INCREF(a[0]);
        return none();
    }};
const FunctionDef leak_object_def{.name = "leak_object", .qualname = "leak_object", .doc = nullptr,
    .params = {}, .returns = nullptr, .body = [](Args) {
        Ref list = check(PyList_New(0));
        // The Ref gives up its own reference on return but the added one stays, so each call
        // leaves one unreachable list behind.
        Py_INCREF(list.get());
        return none();
    }};

// echo_args includes self, so calling method("a") on an instance gives (self, "a", 0).
const FunctionDef method_def{.name = "method", .qualname = "Probe.method", .doc = "A method.",
    .params = {arg("self"), arg("text", "str"), opt("count", "int", dflt::integer(0))},
    .returns = nullptr, .body = echo_args};

const OwnMethod own_method{method_def};
const FunctionDef call_method_def{.name = "call_method", .qualname = "Probe.call_method", .doc = nullptr,
    .params = {arg("self"), arg("text")}, .returns = nullptr,
    .body = [](Args a) { return own_method(a[0], a[1]); }};
const FunctionDef call_method_kw_def{.name = "call_method_kw", .qualname = "Probe.call_method_kw", .doc = nullptr,
    .params = {arg("self"), arg("text")}, .returns = nullptr, .body = [](Args a) {
        // Static, so the names are built on the first call and reused. The expected echo is (self,
        // text, 2), with count replacing its default of 0.
        static const KwNames kw_count{"count"};
        Ref two = check(PyLong_FromLong(2));
        return own_method.call_kw(a[0], kw_count, a[1], two);
    }};
// The question is put for a given instance, because a subclass or the instance itself may supply
// another method of that name.
const FunctionDef method_is_own_def{.name = "method_is_own", .qualname = "Probe.method_is_own", .doc = nullptr,
    .params = {arg("self")}, .returns = nullptr, .body = [](Args a) { return boolean(own_method.is_own(a[0])); }};

// Recorded at the end of the module body; `snapshot_intact` compares.
Snapshot snapshot;
const FunctionDef snapshot_intact_def{.name = "snapshot_intact", .qualname = "snapshot_intact", .doc = nullptr,
    .params = {}, .returns = nullptr, .body = [](Args) { return boolean(snapshot.intact()); }};

void body(Module& m) {
    m.import("re");
    m.import_from("typing", {"Any"});
    // A definition left out of this list cannot be called from Python. The Probe methods are
    // absent because they are attached to the class below, not to the module.
    for (const FunctionDef* def : {&exact_def, &optional_def, &keywords_def, &keyword_only_def, &integer_def,
                                   &nothing_def, &returns_str_def, &fails_def, &call_helper_def, &helper_def,
                                   &read_missing_def, &call_own_helper_def, &own_helper_state_def, &stand_in_def, &exact_integer_def,
                                   &walk_def, &padded_def, &snapshot_intact_def, &mapping_get_def, &mapping_get_default_def, &slice_of_def, &chained_def, &raise_made_def, &raise_made_from_def, &strip_def, &upper_def, &casefold_def,
                                   &splitlines_def, &classes_def, &exec_elsewhere_def, &call_with_int_keyword_def,
                                   &leak_argument_def, &leak_object_def})
        m.def(*def);
    m.set("Probe", ClassBuilder("Probe", "A probe class.").attr("LIMIT", check(PyLong_FromLong(7)))
                       .def(method_def).def(call_method_def).def(call_method_kw_def).def(method_is_own_def).build());
    Ref record = ClassBuilder("Record", "A frozen record.").annotate({{"name", "str"}, {"size", "int"}}).build();
    m.set("Record", frozen_dataclass(record));
    m.set("Error", ClassBuilder("Error", "A probe error.", {PyExc_ValueError}).build());
    static const Name s_search("search"), s_method("method");
    // These calls must stay at the end: helper and Probe have to be bound before they can be
    // recorded. The three entries cover a module global, an attribute of an imported module and a
    // class attribute, so rebinding each can be tested separately.
    snapshot.keep(g_helper);
    snapshot.keep_module_attribute(m.get("re").get(), s_search);
    snapshot.keep_class_attribute(m.get("Probe").get(), s_method);
}

const ModuleDef module{.short_name = "tnx_probe", .path = "tnx_probe", .doc = "Runtime probe.", .body = body};

}  // namespace

PyMODINIT_FUNC PyInit_tnx_probe() { return tnx::init_module(module); }
