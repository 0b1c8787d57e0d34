"""Shared test set-up: which module tree is tested, a configuration folder of the
suite's own, and a loopback port that refuses connections."""

from __future__ import annotations

import importlib.util
import os
import shutil
import socket
import sys
import tempfile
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

# No test may write the user's own configuration folder (the machine
# identifier lives there), nor share one with the other test processes that
# run alongside: each process, and every command it starts, gets a folder of
# its own. Set before tarnix.config is first imported, which reads it.
_CONFIG_DIR = tempfile.mkdtemp(prefix="tarnix-test-config-")
os.environ["TARNIX_CONFIG_DIR"] = _CONFIG_DIR
# Nor the user's cache folder (where the main help is kept between runs).
_CACHE_DIR = tempfile.mkdtemp(prefix="tarnix-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE_DIR


def pytest_unconfigure(config):
    shutil.rmtree(_CONFIG_DIR, ignore_errors=True)
    shutil.rmtree(_CACHE_DIR, ignore_errors=True)


@pytest.fixture(scope="session")
def refused_port():
    """A loopback port where connections are refused, held for the session.

    The socket is bound but never listens, so the kernel refuses every
    connection to it, and no other process (another test worker's server on
    port 0) can be handed the port meanwhile, as it could once a socket that
    merely found a free port is closed again.
    """
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    yield held.getsockname()[1]
    held.close()


@pytest.fixture(scope="session")
def silent_port():
    """A loopback port that takes connections and never answers, held for the session.

    The kernel completes each connection into the listening socket's queue;
    nothing ever accepts it, so a client waits until its own timeout.
    """
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(64)
    yield held.getsockname()[1]
    held.close()
