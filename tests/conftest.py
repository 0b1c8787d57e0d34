"""Shared test set-up: which module tree is tested, and the leak check."""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

import pytest

_CHECKOUT = Path(__file__).resolve().parents[1]
# The tree under test: the in-place build by default, another build (the
# AddressSanitizer one) named by TARNIX_MODULE_TREE, or, with the value
# "installed", the package installed in this interpreter (a wheel under test,
# as in the release workflow's test step).
_TREE = os.environ.get("TARNIX_MODULE_TREE") or str(_CHECKOUT)
if _TREE == "installed":
    # Nothing of the checkout's package may shadow the wheel: its tarnix/
    # holds sources and no modules, so a test would fail for the wrong reason
    # or, after an in-place build, pass for one.
    os.environ["PYTHONPATH"] = str(Path(__file__).resolve().parent)  # subprocesses: the tests' helpers only
    _spec = importlib.util.find_spec("tarnix")
    if _spec is None or _spec.origin is None or Path(_spec.origin).resolve().is_relative_to(_CHECKOUT):
        raise pytest.UsageError(f"TARNIX_MODULE_TREE=installed, but tarnix is not installed or comes from "
                                f"the checkout ({_spec and _spec.origin}): run pytest from another folder")
else:
    sys.path.insert(0, _TREE)
    sys.path.insert(0, str(Path(_TREE) / "tests" / "probe"))  # the runtime probe module
    # Subprocesses started by tests see the same tree.
    os.environ["PYTHONPATH"] = os.pathsep.join([_TREE, str(Path(_TREE) / "tests" / "probe")])
sys.path.insert(0, str(Path(__file__).resolve().parent))
