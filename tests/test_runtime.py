"""The conventions every native function and module shares, through the probe module."""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import subprocess
import sys
import traceback

import pytest
import tnx_probe as p

import leakcheck
from leakcheck import MEMORY_CHECK, assert_no_leak

NOTE = ". Subclasses of built-in types are not accepted, pass an exact instance."


class S(str):
    pass


class D(dict):
    pass


class L(list):
    pass


class Intish:
    def __int__(self):
        return 9


class Indexish:
    def __index__(self):
        return 4


def message(fn, *args, **kwargs) -> str:
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


# ---- argument binding ---------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    # too many positional arguments
    (lambda: p.exact("a", {}, [], 1), "exact() takes exactly 3 positional arguments (4 given)"),
    (lambda: p.optional(1, 2, 3, 4, 5, 6, 7), "optional() takes at most 6 positional arguments (7 given)"),
    (lambda: p.keywords(1, 2, 3), "keywords() takes exactly 2 positional arguments (3 given)"),
    (lambda: p.keyword_only(1), "keyword_only() takes exactly 0 positional arguments (1 given)"),
    (lambda: p.integer(1, 2), "integer() takes exactly 1 positional argument (2 given)"),
    # missing required: count is the number of leading parameters supplied
    (lambda: p.exact("a"), "exact() takes exactly 3 positional arguments (1 given)"),
    (lambda: p.exact(mapping={}, items=[]), "exact() takes exactly 3 positional arguments (0 given)"),
    (lambda: p.exact("a", items=[]), "exact() takes exactly 3 positional arguments (1 given)"),
    (lambda: p.optional(), "optional() takes at least 1 positional argument (0 given)"),
    (lambda: p.integer(), "integer() takes exactly 1 positional argument (0 given)"),
    (lambda: p.keywords(1, {}), "keywords() needs keyword-only argument key"),
    (lambda: p.keyword_only(rows=[]), "keyword_only() needs keyword-only argument scenario"),
    # stray keywords, in the caller's order, only after the required ones bound
    (lambda: p.exact("a", {}, [], text="b"), "exact() got multiple values for keyword argument 'text'"),
    (lambda: p.exact("a", {}, [], bogus=1, text="b"), "exact() got an unexpected keyword argument 'bogus'"),
    (lambda: p.exact("a", {}, [], text="b", bogus=1), "exact() got multiple values for keyword argument 'text'"),
    (lambda: p.call_with_int_keyword(p.exact), "exact() keywords must be strings"),
    (lambda: p.exact("a", bogus=1), "exact() takes exactly 3 positional arguments (1 given)"),
    (lambda: p.keywords(1, None, key="k", other=1), "keywords() got an unexpected keyword argument 'other'"),
    (lambda: p.keywords(1, bogus=2), "keywords() takes exactly 2 positional arguments (1 given)"),
    # no parameters: keywords are refused first
    (lambda: p.nothing(1), "nothing() takes no arguments (1 given)"),
    (lambda: p.nothing(1, 2), "nothing() takes no arguments (2 given)"),
    (lambda: p.nothing(a=1), "nothing() takes no keyword arguments"),
    (lambda: p.nothing(1, a=1), "nothing() takes no keyword arguments"),
    # methods count the instance
    (lambda: p.Probe().method(), "method() takes at least 2 positional arguments (1 given)"),
    (lambda: p.Probe().method("a", 1, 2), "method() takes at most 3 positional arguments (4 given)"),
])
def test_binding_messages(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_binding_values_and_defaults():
    assert p.exact("a", {"k": 1}, [{}]) == ("a", {"k": 1}, [{}])
    assert p.exact(items=[], mapping={}, text="t") == ("t", {}, [])
    assert p.optional(1) == (1, None, 3, 0.5, True, "x")
    assert p.optional(1, "t", label="y", count=5) == (1, "t", 5, 0.5, True, "y")
    assert p.keywords(1, None, key="k") == (1, None, "k", None)
    assert p.keyword_only(rows=[], scenario="s") == ([], "s", "US")
    assert p.nothing() is None
    probe = p.Probe()
    assert probe.method("a") == (probe, "a", 0)
    assert p.Probe.method(probe, text="b", count=2) == (probe, "b", 2)


# ---- type tests -------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: p.exact(1, {}, []), "Argument 'text' has incorrect type (expected str, got int)"),
    (lambda: p.exact(None, {}, []), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda: p.exact(S("a"), {}, []), "Argument 'text' has incorrect type (expected str, got S)" + NOTE),
    (lambda: p.exact("a", D(), []), "Argument 'mapping' has incorrect type (expected dict, got D)" + NOTE),
    (lambda: p.exact("a", {}, ()), "Argument 'items' has incorrect type (expected list, got tuple)"),
    (lambda: p.exact("a", {}, L()), "Argument 'items' has incorrect type (expected list, got L)" + NOTE),
    (lambda: p.exact(1, 2, 3), "Argument 'text' has incorrect type (expected str, got int)"),  # first in order
    (lambda: p.optional(1, b"x"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (lambda: p.optional(1, None, "3"), "Argument 'count' has incorrect type (expected int, got str)"),
    (lambda: p.keywords(1, [], key="k"), "Argument 'second' has incorrect type (expected dict, got list)"),
    (lambda: p.keywords(1, {}, key=None), "Argument 'key' has incorrect type (expected str, got NoneType)"),
    (lambda: p.integer(None), "Argument 'number' has incorrect type (expected int, got NoneType)"),
])
def test_type_messages(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_binding_errors_come_before_type_errors():
    assert message(p.exact, 1, 2) == "exact() takes exactly 3 positional arguments (2 given)"


@pytest.mark.parametrize("given, expected", [
    (5, 5), (True, True), (2.9, 2), (-2.9, -2), (Intish(), 9), (Indexish(), 4), (2**80, 2**80),
])
def test_int_parameters_convert(given, expected):
    (got,) = p.integer(given)
    assert got == expected and type(got) is type(expected)


def test_int_conversion_errors_pass_through():
    with pytest.raises(ValueError):
        p.integer(float("nan"))


def test_return_check():
    assert p.returns_str("x") == "x"
    assert p.returns_str(None) is None
    assert message(p.returns_str, 5) == "Expected str, got int"
    assert message(p.returns_str, S("x")) == "Expected str, got S"


# ---- function objects -----------------------------------------------------------

def test_function_attributes():
    f = p.keywords
    assert (f.__name__, f.__qualname__, f.__module__) == ("keywords", "keywords", "tnx_probe")
    assert f.__annotations__ == {"first": "Any", "second": "dict | None", "key": "str",
                                 "extra": "list | None", "return": "dict[str, Any]"}
    assert f.__defaults__ is None and f.__kwdefaults__ == {"extra": None}
    assert p.optional.__defaults__ == (None, 3, 0.5, True, "x") and p.optional.__kwdefaults__ is None
    assert p.exact.__doc__ == "Exact types." and p.optional.__doc__ is None
    assert str(inspect.signature(f)) == "(first: 'Any', second: 'dict | None', *, key: 'str', extra: 'list | None' = None) -> 'dict[str, Any]'"
    method = p.Probe.method
    assert method.__qualname__ == "Probe.method" and p.Probe().method.__func__ is method
    assert f == f and f != p.exact and hash(f) == hash(f)


def test_classes_and_records():
    assert p.Probe.__module__ == "tnx_probe" and p.Probe.__qualname__ == "Probe"
    assert p.Probe.__doc__ == "A probe class." and p.Probe.LIMIT == 7
    r = p.Record("a", 2)
    assert r == p.Record(name="a", size=2) and hash(r) == hash(p.Record("a", 2))
    assert p.Record.__annotations__ == {"name": "str", "size": "int"}
    with pytest.raises(Exception) as info:
        r.name = "b"
    assert type(info.value).__name__ == "FrozenInstanceError"
    assert issubclass(p.Error, ValueError) and p.Error.__module__ == "tnx_probe"


# ---- traceback entries, chaining ------------------------------------------------

def last_entry(exc: BaseException):
    return traceback.extract_tb(exc.__traceback__)[-1]


@pytest.mark.parametrize("call", [lambda: p.fails("boom"), lambda: p.fails(1), lambda: p.fails()])
def test_traceback_entry_names_the_function(call):
    with pytest.raises((ValueError, TypeError)) as info:
        call()
    entry = last_entry(info.value)
    assert (entry.name, entry.filename, entry.lineno) == ("tnx_probe.fails", "tnx_probe.py", 42)


def test_method_traceback_entry_uses_qualified_name():
    with pytest.raises(TypeError) as info:
        p.Probe().method(1)
    assert last_entry(info.value).name == "tnx_probe.Probe.method"


def test_native_to_native_calls_test_types_and_add_entries():
    assert p.call_helper("x") == "helper:x"
    with pytest.raises(TypeError) as info:
        p.call_helper(5)
    assert str(info.value) == "Argument 'value' has incorrect type (expected str, got int)"
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)][-2:]
    assert names == ["tnx_probe.call_helper", "tnx_probe.helper"]


def test_raise_from_sets_cause_and_suppresses_context():
    with pytest.raises(LookupError) as info:
        p.chained("k")
    exc = info.value
    assert str(exc) == "wrapped" and type(exc.__cause__) is KeyError
    assert exc.__suppress_context__ and exc.__context__ is exc.__cause__


class _Unmakeable(Exception):
    def __new__(cls, *args):
        return 5


def _raise_made(factory, message):
    raise factory(message)


def _raise_made_from(factory, message):
    try:
        {}[message]
    except KeyError as e:
        raise factory(message) from e


def _outcome(fn, *args):
    try:
        fn(*args)
    except Exception as e:  # noqa: BLE001 - every outcome is compared
        chain = [(type(x).__name__, str(x)) for x in (e.__cause__, e.__context__) if x is not None]
        return type(e).__name__, str(e), chain, e.__suppress_context__
    raise AssertionError("nothing raised")


# `raise factory(message)` for whatever the factory is or returns.
RAISE_FACTORIES = [ValueError, str, lambda *a: None, lambda *a: ValueError, lambda *a: int, lambda *a: _Unmakeable,
                   lambda *a: KeyError("made"), p.Error, int]


@pytest.mark.parametrize("factory", RAISE_FACTORIES)
@pytest.mark.parametrize("native, python", [(p.raise_made, _raise_made), (p.raise_made_from, _raise_made_from)])
def test_checked_raise_matches_the_raise_statement(native, python, factory):
    assert _outcome(native, factory, "m") == _outcome(python, factory, "m")


# ---- module globals ------------------------------------------------------------

def test_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(p, "helper", lambda v: ("rebound", v))
    assert p.call_helper(1) == ("rebound", 1)
    monkeypatch.delattr(p, "helper")
    with pytest.raises(NameError) as info:
        p.call_helper(1)
    assert str(info.value) == "name 'helper' is not defined"
    import builtins
    monkeypatch.setattr(builtins, "helper", lambda v: ("builtin", v), raising=False)
    assert p.call_helper(2) == ("builtin", 2)


# ---- calling the module's own functions (own.hpp) ----------------------------------

def test_own_function_direct_while_bound(monkeypatch):
    assert p.call_own_helper("x") == "helper:x"
    assert p.own_helper_state("x") == (True, True)
    assert p.own_helper_state(5) == (True, False)
    with pytest.raises(TypeError) as info:
        p.call_own_helper(5)
    assert str(info.value) == "Argument 'value' has incorrect type (expected str, got int)"
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)][-2:]
    assert names == ["tnx_probe.call_own_helper", "tnx_probe.helper"]
    monkeypatch.setattr(p, "helper", lambda v: ("rebound", v))
    assert p.call_own_helper(5) == ("rebound", 5)
    assert p.own_helper_state("x") == (False, False)
    monkeypatch.delattr(p, "helper")
    with pytest.raises(NameError, match="name 'helper' is not defined"):
        p.call_own_helper("x")


def test_own_function_stand_in_only_when_it_accepts(monkeypatch):
    assert p.stand_in("x") == "stand-in:x"
    with pytest.raises(ValueError) as info:
        p.stand_in("")
    assert [e.name for e in traceback.extract_tb(info.value.__traceback__)][-2:] == [
        "tnx_probe.stand_in", "tnx_probe.helper"]
    with pytest.raises(TypeError, match="expected str, got int"):
        p.stand_in(5)
    monkeypatch.setattr(p, "helper", str.upper)
    assert p.stand_in("x") == "X"


def test_own_method_follows_overrides():
    probe = p.Probe()
    assert probe.method_is_own() and probe.call_method("a") == (probe, "a", 0)
    assert probe.call_method_kw("a") == (probe, "a", 2)
    with pytest.raises(TypeError, match="expected str, got int"):
        probe.call_method(5)

    class Sub(p.Probe):
        def method(self, text, count=0):
            return ("sub", text, count)

    sub = Sub()
    assert not sub.method_is_own() and sub.call_method(5) == ("sub", 5, 0)
    assert sub.call_method_kw("a") == ("sub", "a", 2)

    class Plain(p.Probe):
        pass

    plain = Plain()
    assert plain.method_is_own() and plain.call_method("a") == (plain, "a", 0)
    plain.method = lambda text: ("instance", text)
    assert not plain.method_is_own() and plain.call_method("a") == ("instance", "a")

    class Hooked(p.Probe):
        def __getattribute__(self, name):
            if name == "method":
                return lambda text: ("hooked", text)
            return super().__getattribute__(name)

    assert Hooked().call_method("a") == ("hooked", "a")


@pytest.mark.parametrize("args, text", [
    (("a", True), "Argument 'number' has incorrect type (expected int, got bool). "
                  "Subclasses of built-in types are not accepted, pass an exact instance."),
    (("a", 2.5), "Argument 'number' has incorrect type (expected int, got float)"),
    (("a", Intish()), "Argument 'number' has incorrect type (expected int, got Intish)"),
    (("a", 1, "2"), "Argument 'limit' has incorrect type (expected int, got str)"),
    ((5, 2.5), "Argument 'text' has incorrect type (expected str, got int)"),
])
def test_exact_int_parameters(args, text):
    assert message(p.exact_integer, *args) == text


def test_exact_int_parameters_take_ints_as_they_are():
    big = 2**100
    assert p.exact_integer("a", big) == ("a", big, None)
    assert p.exact_integer("a", -2**63, limit=2**63 - 1) == ("a", -2**63, 2**63 - 1)


def test_snapshot_tells_whether_what_the_module_bound_is_in_place(monkeypatch):
    import re

    assert p.snapshot_intact()
    for owner, name, value in [(p, "helper", p.helper), (re, "search", re.search), (p.Probe, "method", print)]:
        with monkeypatch.context() as patch:
            patch.setattr(owner, name, value if owner is p.Probe else (lambda *a: None))
            assert not p.snapshot_intact()
        assert p.snapshot_intact()
    with monkeypatch.context() as patch:
        patch.delattr(p, "helper")
        assert not p.snapshot_intact()


@pytest.mark.parametrize("count, expected", [(-2**63, "xy"), (-1, "xy"), (0, "xy"), (3, "x   y")])
def test_text_builder_repeat_counts(count, expected):
    assert p.padded(count) == expected


@pytest.mark.parametrize("count, error", [(2**63 - 1, "strings are too large to concat"),
                                          (2**63, "Python int too large to convert to C ssize_t"),
                                          (2**64 + 5, "Python int too large to convert to C ssize_t")])
def test_text_builder_refuses_lengths_past_a_str(count, error):
    with pytest.raises(OverflowError, match=error):
        p.padded(count)


class _Mapping(dict):
    def get(self, key, default="missing"):
        return ("get", key, default)


@pytest.mark.parametrize("mapping", [{"a": 1}, _Mapping(a=1)])
@pytest.mark.parametrize("key", ["a", "b"])
def test_mapping_get(mapping, key):
    assert p.mapping_get(mapping, key) == mapping.get(key)
    assert p.mapping_get_default(mapping, key, 0) == mapping.get(key, 0)


def test_mapping_get_errors_as_the_method():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        p.mapping_get({}, [])
    with pytest.raises(AttributeError):
        p.mapping_get(5, "a")


def _grow(seq):
    def fn(item):
        if item < 3:
            seq.append(item + 10)
        return item
    return fn


@pytest.mark.parametrize("make", [list, tuple, iter, lambda v: (x for x in v), dict.fromkeys])
def test_walk_matches_a_for_loop(make):
    native_src, python_src = make([1, 2, 5]), make([1, 2, 5])
    if isinstance(native_src, list):
        assert p.walk(native_src, _grow(native_src)) == [x for x in python_src if _grow(python_src)(x) or True]
    else:
        assert p.walk(native_src, lambda x: x) == [x for x in python_src]


def test_walk_over_a_dict_changed_midway():
    d = {1: 1, 2: 2}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        p.walk(d, lambda k: d.clear())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        p.walk(5, print)


@pytest.mark.parametrize("obj, start, stop", [
    (b"0123456789abcdefXYZ", 0, 16), (b"0123456789abcdefXYZ", 16, None), ("abc", 1, 2), ([1, 2, 3], -2, None),
    ((1, 2), 0, 2**62)])
def test_slice(obj, start, stop):
    assert p.slice_of(obj, start, stop) == obj[start:stop]


def test_slice_error_is_the_subscription_error():
    with pytest.raises(TypeError, match="'int' object is not subscriptable"):
        p.slice_of(5, 0, 16)


def test_missing_global_message():
    with pytest.raises(NameError) as info:
        p.read_missing()
    assert str(info.value) == "name 'no_such_global_anywhere' is not defined"


# ---- text helpers ---------------------------------------------------------------

def test_whitespace_and_digits_match_the_interpreter():
    spaces, digits = p.char_classes()
    assert spaces == [c for c in range(0x110000) if chr(c).isspace()]
    assert digits == [c for c in range(0x110000) if chr(c).isdecimal()]


@pytest.mark.parametrize("text", [
    "", "  a b  ", "\u3000全角\u3000", "\x1c\x1d\x1e\x1fx\x85\xa0", "abcXYZ", "straße", "ǅ ﬁ ß ſ İ",
    "a\nb\r\nc\rd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l", "x\n", "\n\n", "é\u0301", "😀 tail ",
])
def test_text_helpers_match_str_methods(text):
    assert p.strip(text) == text.strip()
    assert p.upper(text) == text.upper()
    assert p.casefold(text) == text.casefold()
    assert p.splitlines(text) == text.splitlines()


# ---- module loading -------------------------------------------------------------

def test_modules_come_from_the_tree_under_test():
    import os
    import tarnix.telemetry.machine_tag as m
    tree = os.environ.get("TARNIX_MODULE_TREE")
    if tree:
        assert m.__file__.startswith(tree) and p.__file__.startswith(tree)


def test_module_attributes():
    import tarnix.telemetry.machine_tag as m
    assert m.__test__ == {} and m.__builtins__ is __import__("builtins")
    assert sys.modules["tarnix.telemetry.machine_tag"] is m
    assert m.__name__ == "tarnix.telemetry.machine_tag" and m.__package__ == "tarnix.telemetry"
    assert m.__file__ == m.__spec__.origin and m.__loader__ is m.__spec__.loader
    assert not hasattr(m, "__path__")


NATIVE_MODULES = [
    "tarnix.seller_sprite.export.xlsx", "tarnix.seller_sprite.api.niche_scan", "tarnix.seller_sprite.api.categories",
    "tarnix.amazon_rufus.services.reply_digest_writer", "tarnix.amazon_rufus.services.replay",
    "tarnix.amazon_rufus.runtime.region_lookup", "tarnix.shared.linked_logins", "tarnix.telemetry.machine_tag",
    "tarnix.mcp.digest_dirs",
]


def test_modules_import_without_warnings_on_the_version_they_were_built_for():
    # The built-for check compares with the build's own version, so a module
    # built for the running interpreter imports silently, whatever it is.
    code = f"import sys; sys.path[:0] = {sys.path[:3]!r}\n" + "".join(f"import {m}\n" for m in NATIVE_MODULES)
    out = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stderr == "", out


def test_second_load_returns_the_same_module():
    import tarnix.mcp.digest_dirs as m
    spec = importlib.util.spec_from_file_location(m.__name__, m.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is m
    spec.loader.exec_module(again)  # executing the same object again succeeds at once
    assert importlib.reload(m) is m


def test_exec_into_another_module_object_fails():
    with pytest.raises(RuntimeError) as info:
        p.exec_elsewhere()
    assert str(info.value) == "Module 'tnx_probe' has already been imported. Re-initialisation is not supported."


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=None,
                          cwd=str(__import__("pathlib").Path(__file__).parent), timeout=60)


# The interpreters' private module: renamed in 3.13, where create() takes a
# config name; 3.12's create() gives an interpreter with its own GIL.
_SUBINTERPRETERS = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"
_KINDS = ["legacy", "isolated"] if sys.version_info >= (3, 13) else ["default"]


@pytest.mark.parametrize("kind", _KINDS)
def test_second_interpreter_is_refused(kind):
    inner = (f"import sys; sys.path[:0] = {sys.path[:3]!r}\n"
             "try:\n    import tnx_probe\nexcept ImportError as exc:\n    print('ImportError:', exc, flush=True)\n")
    create = "subs.create()" if kind == "default" else f"subs.create({kind!r})"
    code = f"""
import sys; sys.path[:0] = {sys.path[:3]!r}
import tnx_probe, {_SUBINTERPRETERS} as subs
interp = {create}
subs.run_string(interp, {inner!r})
"""
    out = run_python(code)
    assert out.stdout == ("ImportError: Interpreter change detected - this module can only be loaded into one "
                          "interpreter per process.\n"), out


def test_failing_exec_adds_init_entry_and_forgets_the_module():
    code = f"""
import sys, traceback, types; sys.path[:0] = {sys.path[:3]!r}
import tarnix.amazon_rufus.domain.models as real
sys.modules["tarnix.amazon_rufus.domain.models"] = types.ModuleType("tarnix.amazon_rufus.domain.models")
try:
    import tarnix.amazon_rufus.runtime.region_lookup
except ImportError as exc:
    print("error:", exc)
    print("entry:", traceback.extract_tb(exc.__traceback__)[-1].name)
print("registered:", "tarnix.amazon_rufus.runtime.region_lookup" in sys.modules)
sys.modules["tarnix.amazon_rufus.domain.models"] = real
import tarnix.amazon_rufus.runtime.region_lookup as r
print("retry:", r.build_product_url("a", "us"))
"""
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("error: cannot import name 'Marketplace'")
    assert lines[1:] == ["entry: init tarnix.amazon_rufus.runtime.region_lookup", "registered: False",
                         "retry: https://www.amazon.com/dp/A"]


# ---- leaks ---------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, kwargs, raises", [
    (p.exact, ("a", {}, []), {}, None),
    (p.exact, ("a", {}, ()), {}, TypeError),
    (p.optional, (1,), {"label": "y"}, None),
    (p.keywords, (1, None), {"key": "k", "extra": None}, None),
    (p.keywords, (1, None), {"key": "k", "bogus": 1}, TypeError),
    (p.keyword_only, (), {"rows": []}, TypeError),
    (p.integer, (2.5,), {}, None),
    (p.returns_str, (5,), {}, TypeError),
    (p.fails, ("x",), {}, ValueError),
    (p.call_helper, ("x",), {}, None),
    (p.call_helper, (5,), {}, TypeError),
    (p.chained, ("k",), {}, LookupError),
    (p.call_own_helper, ("x",), {}, None),
    (p.call_own_helper, (5,), {}, TypeError),
    (p.stand_in, ("",), {}, ValueError),
    (p.Probe().call_method, ("x",), {}, None),
    (p.Probe().call_method_kw, ("x",), {}, None),
    (p.exact_integer, ("a", 2**70), {}, None),
    (p.exact_integer, ("a", True), {}, TypeError),
    (p.walk, ([1, 2], str), {}, None),
    (p.walk, ({1: 1}, str), {}, None),
    (p.mapping_get, ({"a": 1}, "a"), {}, None),
    (p.mapping_get_default, (_Mapping(), "a", 1), {}, None),
    (p.slice_of, (b"abc", 1, None), {}, None),
    (p.slice_of, (5, 1, None), {}, TypeError),
    (p.padded, (3,), {}, None),
    (p.padded, (2**63 - 1,), {}, OverflowError),
    (p.snapshot_intact, (), {}, None),
    (p.raise_made, (str, "m"), {}, TypeError),
    (p.raise_made, (lambda *a: ValueError, "m"), {}, ValueError),
    (p.raise_made_from, (lambda *a: None, "m"), {}, TypeError),
    (p.raise_made_from, (ValueError, "m"), {}, ValueError),
    (p.read_missing, (), {}, NameError),
    (p.strip, ("  ä  ",), {}, None),
    (p.upper, ("abc",), {}, None),
    (p.upper, ("straße",), {}, None),
    (p.splitlines, ("a\nb",), {}, None),
])
def test_no_leaks(fn, args, kwargs, raises):
    assert_no_leak(fn, *args, raises=raises, **kwargs)


_KEPT: list = []


def _keep_a_bare_object() -> None:
    _KEPT.append(object())  # 16 bytes, the smallest object there is


_MEMORY = pytest.mark.skipif(not MEMORY_CHECK, reason="memory is judged on CPython 3.10 without ASan")


# One reference, one empty list or one bare object kept per call: the check's
# rounds are short, and must still be long enough for the smallest leak.
@pytest.mark.parametrize("fn, args, counts_only, finding", [
    pytest.param(p.leak_argument, (object(),), False, "argument reference counts grew", id="reference"),
    # the short check of CPython 3.11-3.13 and of the ASan run
    pytest.param(p.leak_argument, (object(),), True, "argument reference counts grew", id="reference-counts-only"),
    pytest.param(p.leak_object, (), False, "allocator blocks more", id="list", marks=_MEMORY),
    pytest.param(_keep_a_bare_object, (), False, "allocator blocks more", id="bare-object", marks=_MEMORY),
])
def test_leak_check_catches_leaks(monkeypatch, fn, args, counts_only, finding):
    if counts_only:
        monkeypatch.setattr(leakcheck, "MEMORY_CHECK", False)
        monkeypatch.setattr(leakcheck, "ROUNDS", leakcheck.MIN_ROUNDS)
    try:
        with pytest.raises(AssertionError, match=finding):
            assert_no_leak(fn, *args)
    finally:
        _KEPT.clear()
