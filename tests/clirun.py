"""Running the real `tarnix` command, as a user would, for the command-line tests."""

from __future__ import annotations

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import threading
from pathlib import Path

# The venv's console script when the build made one, else the same entry through -m.
_SCRIPT = Path(sys.executable).parent / "tarnix"
COMMAND = [str(_SCRIPT)] if _SCRIPT.is_file() else [sys.executable, "-m", "tarnix"]

CLASS_NAME = re.compile(r"\b[A-Z][A-Za-z]*(Error|Exception|Warning)\b|Traceback|\{'|\[\{|<[a-z_.]+ object at ")


def tarnix(*args: str, cwd: Path, env: dict[str, str] | None = None, stdin: bytes | None = None,
           text: bool = True, timeout: float = 300) -> subprocess.CompletedProcess:
    environ = dict(os.environ, TARNIX_CONFIG_DIR=str(cwd / "config"))
    environ.pop("TARNIX_DEBUG", None)
    environ.update(env or {})
    return subprocess.run([*COMMAND, *args], cwd=str(cwd), env=environ, input=stdin, capture_output=True,
                          timeout=timeout, **({"text": True, "encoding": "utf-8", "errors": "replace"}
                                              if text else {}))


# The command as a user's shell starts it, whatever started the tests: a job
# put in the background by a non-interactive shell has SIGINT ignored, and
# ignored or blocked signals pass on to every child, so a test's signal would
# never reach the command. The launcher sets the dispositions the test relies
# on, then becomes the command (same process).
_WITH_DEFAULT_SIGNALS = """
import os, signal, sys
wanted = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
for signum in wanted:
    signal.signal(signum, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, wanted)
os.execv(sys.argv[1], sys.argv[1:])
"""


def spawn(*args: str, **popen) -> subprocess.Popen:
    """Starts tarnix with SIGINT, SIGTERM and SIGHUP at their defaults and unblocked, for a test to send them."""
    return subprocess.Popen([sys.executable, "-c", _WITH_DEFAULT_SIGNALS, *COMMAND, *args], **popen)


def settle_sources() -> None:
    """Waits until every source a tarnix run loads is older than the kept texts trust (a few seconds).

    A source changed moments before a run is not trusted, and the main help or
    completion script not kept that run: after a developer's edit, a test that
    needs them kept waits those seconds out rather than fail. Nothing waits
    otherwise.
    """
    import time

    from tarnix.commands import _kept

    root = Path(_kept.__file__).resolve().parents[2]
    sources = [*root.joinpath("tarnix").rglob("*.py"), *root.joinpath("tests").glob("*.py"), Path(COMMAND[0])]
    newest = max(path.stat().st_mtime_ns for path in sources)
    time.sleep(max(0, newest + _kept._SETTLED_NS + 10**9 - time.time_ns()) / 1e9)


def require_chromium() -> None:
    """Skips the calling test, with the reason, where no headless Chromium can run (CI must have one)."""
    import pytest

    from tarnix.amazon_rufus.runtime.browser import browser_unavailable_reason

    reason = browser_unavailable_reason()
    if reason:
        if os.environ.get("CI") == "true":
            pytest.fail(f"the browser tests must run in CI, but {reason}")
        pytest.skip(f"headless chromium unavailable: {reason}")


def one_line(stderr: str) -> str:
    """The single line a failure prints, checked for what users must never see."""
    assert stderr.endswith("\n") and stderr.count("\n") == 1, stderr
    assert not CLASS_NAME.search(stderr), stderr
    return stderr.rstrip("\n")


def on_terminal(*args: str, stream: str = "stdout", columns: int = 200, cwd: Path | None = None,
                env: dict[str, str] | None = None) -> tuple[int, str, str]:
    """Runs tarnix with stdout (or stderr) on a pseudo-terminal; returns (code, terminal text, other stream)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    streams = {"stdout": slave, "stderr": subprocess.PIPE} if stream == "stdout" else \
        {"stdout": subprocess.PIPE, "stderr": slave}
    environ = dict(os.environ, TERM="xterm-256color", COLUMNS=str(columns))
    environ.update(env or {})
    for name in ("NO_COLOR", "FORCE_COLOR", "TARNIX_DEBUG"):
        environ.pop(name, None)
    process = subprocess.Popen([*COMMAND, *args], stdin=subprocess.DEVNULL, cwd=cwd, env=environ, **streams)
    os.close(slave)
    # The other stream is read alongside, so that neither can fill up and
    # stall the command while the other is waited on.
    piped = process.stderr if stream == "stdout" else process.stdout
    other: list[bytes] = []
    reader = threading.Thread(target=lambda: other.append(piped.read()))
    reader.start()
    seen = b""
    try:
        # Until the terminal closes, or, when something the command started
        # still holds it open, until the command has ended and everything it
        # wrote before that has been read.
        ended = False
        while True:
            ready, _, _ = select.select([master], [], [], 0 if ended else 0.1)
            if not ready:
                if ended:
                    break
                ended = process.poll() is not None
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal has closed
                break
            if not chunk:
                break
            seen += chunk
        process.wait(timeout=120)
        reader.join(timeout=120)
    finally:
        os.close(master)
        piped.close()
    return process.returncode, seen.decode("utf-8", "replace"), b"".join(other).decode()
