"""Every native module ships a stub that names its public functions and classes."""

from __future__ import annotations

import ast
import importlib
from pathlib import Path

import pytest

import tarnix

PACKAGE = Path(tarnix.__file__).parent
# Each native module, named by its path without suffix: from its source in a
# checkout, from the built file in an installed wheel (which ships no sources
# but must ship the stubs).
MODULES = sorted({p.with_suffix("") for p in PACKAGE.rglob("*.cpp")}
                 | {p.with_name(p.name.split(".")[0]) for p in PACKAGE.rglob("*.so")})


def test_package_is_typed():
    assert (PACKAGE / "py.typed").exists()


@pytest.mark.parametrize("module", MODULES, ids=lambda p: str(p.relative_to(PACKAGE.parent)))
def test_stub_names_match_module(module):
    stub = module.with_suffix(".pyi")
    assert stub.exists(), f"{stub} missing"
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    stubbed = {n.name for n in tree.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef))}
    dotted = ".".join(module.relative_to(PACKAGE.parent).parts)
    loaded = importlib.import_module(dotted)
    public = {name for name, value in vars(loaded).items()
              if callable(value) and getattr(value, "__module__", None) == dotted and not name.startswith("__")}
    assert public <= stubbed, f"not in {stub.name}: {sorted(public - stubbed)}"
