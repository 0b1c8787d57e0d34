"""Shared test set-up: which module tree is tested, and the leak check."""

from __future__ import annotations

import os
import sys
from pathlib import Path

# The tree under test: the in-place build by default, or another build
# (the AddressSanitizer one) named by TARNIX_MODULE_TREE.
_TREE = os.environ.get("TARNIX_MODULE_TREE") or str(Path(__file__).resolve().parents[1])
sys.path.insert(0, _TREE)
sys.path.insert(0, str(Path(_TREE) / "tests" / "probe"))  # the runtime probe module
# Subprocesses started by tests see the same tree.
os.environ["PYTHONPATH"] = os.pathsep.join([_TREE, str(Path(_TREE) / "tests" / "probe")])
sys.path.insert(0, str(Path(__file__).resolve().parent))
