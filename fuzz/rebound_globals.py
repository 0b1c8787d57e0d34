"""Fuzzing the modules with their globals rebound: odd replacements never crash the interpreter.

Each input rebinds a few module globals of one module (to classes and
functions returning odd types, non-exception classes, raising callables,
plain values) and then calls one of the module's functions or methods with
odd arguments. Any Python exception is fine; a crash (or a SystemError,
which means the C API was misused) is a finding.

    .venv/bin/python fuzz/rebound_globals.py -max_total_time=60 [libFuzzer options] [corpus dir]
"""

from __future__ import annotations

import base64
import copy
import importlib
import inspect
import os
import shutil
import sys
import types
from pathlib import Path

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

MODULES = [
    "tarnix.seller_sprite.api.niche_scan",
    "tarnix.amazon_rufus.services.reply_digest_writer",
    "tarnix.amazon_rufus.runtime.region_lookup",
    "tarnix.amazon_rufus.services.replay",
    "tarnix.shared.linked_logins",
    "tarnix.seller_sprite.api.categories",
    "tarnix.seller_sprite.export.xlsx",
    "tarnix.mcp.digest_dirs",
    "tarnix.telemetry.machine_tag",
]
# Calls that reach the network or start a browser whatever their arguments.
SKIPPED = {"IntegrationAccountClient.get_accounts", "RufusReplayService.replay"}

# Relative paths a call writes land here (emptied at each start).
WORK = Path(__file__).resolve().parents[1] / "build" / "fuzz" / "rebound_globals-work"
shutil.rmtree(WORK, ignore_errors=True)
WORK.mkdir(parents=True)
os.chdir(WORK)


class NotAnException:
    pass


class Str(str):
    pass


class Dict(dict):
    def get(self, key, default=None):
        return 7


def _raise(*args, **kwargs):
    raise ValueError("raised by a rebound global")


def _clearing(*args, **kwargs):
    """Empties every list and dict it is given (a container changed mid-walk), returns the first."""
    for value in (*args, *kwargs.values()):
        if isinstance(value, (list, dict)):
            value.clear()
    return args[0] if args else None


REPLACEMENTS = [
    _clearing,
    str, int, dict, list, tuple, None, 0, "", "x", NotAnException, ValueError, KeyError, Str, Dict, object(),
    lambda *a, **k: None, lambda *a, **k: 1, lambda *a, **k: -1, lambda *a, **k: 2**64, lambda *a, **k: "s",
    lambda *a, **k: b"b", lambda *a, **k: [], lambda *a, **k: ["a", 1], lambda *a, **k: {}, lambda *a, **k: {"a": 1},
    lambda *a, **k: (), lambda *a, **k: KeyError, lambda *a, **k: ValueError("made"), lambda *a, **k: NotAnException,
    lambda *a, **k: Str("s"), lambda *a, **k: object(), lambda *a, **k: iter([1, 2]), lambda *a, **k: a[0] if a else None,
    _raise, types.SimpleNamespace(), types.SimpleNamespace(search=_raise, sub=_raise, match=_raise),
]

EIGHT_BYTES = base64.b64encode(b"0" * 8).decode()
TABLE_PAGE = ('<table id="table-condition-search"><tr>' + "<td>商品: 1<br>2</td>" * 15 +
              '</tr><tr><td><a href="/v2/niche-scan?marketId=1&nodeIdPath=2">x</a>搜索购买比: 1%</td></tr></table>')
ARGUMENTS = [
    None, True, False, 0, 1, 2, 3, -1, -2**63, 2**63 - 1, 2**64, -2**100, 1.5, float("nan"), float("inf"), "", " ",
    "x", "fr", "US", "UK", "de", "B00TEST123", "{not json", "{}", '{"a": [1, {"b": null}]}', "!!!not base64!!!",
    EIGHT_BYTES, "a\nb|c", "# h\n- i\n| a | b |\n|---|---|\n| 1 | 2 |\n", "市场路径(中文):", "搜索购买比:", TABLE_PAGE,
    b"x", bytearray(b"y"), [], ["a", "b", "c"], [1, None], [{"lines": ["a"], "links": []}] * 15, [[1, 2], [3]],
    {}, {"lines": ["a", 5]}, {"links": [{"href": None}]}, {"a": {"b": 1}}, {"answers": [{"text": "t"}], "questions": 1},
    (), ("a",), object(), Str("s"), Dict(), WORK / "out.xlsx", WORK / "dir", NotAnException, ValueError,
    lambda *a, **k: None, _raise, iter([1]),
]


def _callables(module):
    """(qualified name, callable) of the module's own functions and its classes' methods."""
    found = []
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(value):
            found.append((name, value))
            for attribute, member in vars(value).items():
                if callable(member) and not isinstance(member, type):
                    found.append((f"{name}.{attribute}", member))
        elif callable(value):
            found.append((name, value))
    return [(name, fn) for name, fn in found if name not in SKIPPED]


with atheris.instrument_imports():  # coverage from the Python the modules reach (host modules, stdlib)
    LOADED = [importlib.import_module(name) for name in MODULES]
TARGETS = [(module, _callables(module)) for module in LOADED]

machine_tag = sys.modules["tarnix.telemetry.machine_tag"]  # keep its identifier file out of the real config dir
machine_tag.CONFIG_DIR = WORK / "config"
machine_tag._MACHINE_TAG_FILE = WORK / "config" / "machine_tag"


def _fresh(value):
    """A container argument copied, so a call that empties it leaves the pool as it was."""
    return copy.deepcopy(value) if type(value) in (list, dict) else value


def _arguments(fdp, fn):
    """Positional and keyword arguments for fn, drawn from ARGUMENTS."""
    try:
        parameters = list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        parameters = []
    args, kwargs = [], {}
    for p in parameters:
        if p.default is not p.empty and fdp.ConsumeBool():
            continue
        value = _fresh(fdp.PickValueInList(ARGUMENTS))
        if p.kind is p.KEYWORD_ONLY:
            kwargs[p.name] = value
        elif p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            args.append(value)
    for _ in range(fdp.ConsumeIntInRange(0, 1)):  # now and then one too many
        args.append(_fresh(fdp.PickValueInList(ARGUMENTS)))
    return args, kwargs


def _drive(result):
    """Runs a coroutine a few steps, as an event loop would."""
    if hasattr(result, "send") and hasattr(result, "close"):
        try:
            for _ in range(8):
                result.send(None)
        except StopIteration:
            pass
        finally:
            result.close()


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    module, targets = TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    names = sorted(name for name in vars(module) if not name.startswith("__"))
    saved = {}
    try:
        for _ in range(fdp.ConsumeIntInRange(0, 3)):
            name = fdp.PickValueInList(names)
            saved.setdefault(name, vars(module)[name])
            setattr(module, name, fdp.PickValueInList(REPLACEMENTS))
        _, fn = fdp.PickValueInList(targets)
        args, kwargs = _arguments(fdp, fn)
        try:
            _drive(fn(*args, **kwargs))
        except SystemError:
            raise
        except Exception:  # noqa: BLE001 - any ordinary Python exception is an acceptable outcome
            pass
    finally:
        for name, value in saved.items():
            setattr(module, name, value)


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
