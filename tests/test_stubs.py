"""Every native module ships a stub that names its public functions and classes."""

from __future__ import annotations

import ast
import importlib
from pathlib import Path

import pytest

import tarnix

PACKAGE = Path(tarnix.__file__).parent
SOURCES = sorted(PACKAGE.rglob("*.cpp"))


def test_package_is_typed():
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("source", SOURCES, ids=lambda p: str(p.relative_to(PACKAGE.parent)))
def test_stub_names_match_module(source):
    stub = source.with_suffix(".pyi")
    assert stub.exists(), f"{stub} missing"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    stubbed = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))}
    dotted = ".".join(source.relative_to(PACKAGE.parent).with_suffix("").parts)
    module = importlib.import_module(dotted)
    public = {name for name, value in vars(module).items()
              if callable(value) and getattr(value, "__module__", None) == dotted and not name.startswith("__")}
    assert public <= stubbed, f"not in {stub.name}: {sorted(public - stubbed)}"
