"""The tarnix command line over the native modules.

Each module in tarnix.commands contributes its subcommands through
``add_commands(subparsers)`` and, optionally, a ``demo(out, say)`` step that
the ``demo`` command runs in module-name order.

Every failure reaches the user as one line on stderr; ``--debug`` (or
TARNIX_DEBUG=1) shows the traceback instead. Exit codes: see EXIT_CODES.
"""

from __future__ import annotations

import argparse
import importlib
import os
import pkgutil
import signal
import sys
import traceback
from pathlib import Path
from typing import Iterable

from tarnix import __version__

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_PARTLY = 3
EXIT_HUNG_UP = 129
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141
EXIT_TERMINATED = 143

EXIT_CODES = {
    EXIT_OK: "the job was done",
    EXIT_FAILED: "the job failed (unreadable input, nothing found, a write, network or server failure)",
    EXIT_USAGE: "refused before any work: a wrong option or value",
    EXIT_PARTLY: "partly done: the output was written but some items failed (rufus-replay answers)",
    EXIT_HUNG_UP: "the terminal closed (SIGHUP); files being written were left as they were",
    EXIT_INTERRUPTED: "interrupted (Ctrl-C); files being written were left as they were",
    EXIT_BROKEN_PIPE: "the reader of the output went away (for example `| head`)",
    EXIT_TERMINATED: "terminated (SIGTERM, kill); files being written were left as they were",
}

ENV_DEBUG = "TARNIX_DEBUG"


class CommandError(Exception):
    """An error meant for the user: printed as one line, with its exit status."""

    def __init__(self, message: str, exit_code: int = EXIT_FAILED) -> None:
        super().__init__(message)
        self.exit_code = exit_code


class UsageError(CommandError):
    """A wrong option or value, refused before any work (exit status 2)."""

    def __init__(self, message: str) -> None:
        super().__init__(message, EXIT_USAGE)


class _Parser(argparse.ArgumentParser):
    """argparse with one-line usage errors and help that keeps its line breaks."""

    def __init__(self, *args, **kwargs) -> None:
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str):  # type: ignore[override]
        raise UsageError(f"{message} (see '{self.prog} --help')")


def command_parser(sub, name: str, *, summary: str, description: str, examples: Iterable[str],
                   env: dict[str, str] | None = None) -> argparse.ArgumentParser:
    """A subcommand whose help carries its description, examples and the environment it reads."""
    lines = ["examples:"] + [f"  {example}" for example in examples]
    lines.append("")
    lines.append("environment:")
    named = dict(env or {})
    named.setdefault(ENV_DEBUG, "unset; 1 shows the traceback of a failure, like --debug")
    width = max(len(key) for key in named)
    lines += [f"  {key.ljust(width)}  {value}" for key, value in named.items()]
    return sub.add_parser(name, help=summary, description=description, epilog="\n".join(lines))


def _command_modules():
    from tarnix import commands

    for info in sorted(pkgutil.iter_modules(commands.__path__), key=lambda i: i.name):
        if not info.name.startswith("_"):
            yield importlib.import_module(f"{commands.__name__}.{info.name}")


def _run_demo(args: argparse.Namespace) -> int:
    out = Path(args.out).resolve()
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CommandError(f"cannot create the demo folder {out}: {exc.strerror or exc}") from exc
    print(f"tarnix demo: writing into {out}")
    for module in _command_modules():
        step = getattr(module, "demo", None)
        if step is not None:
            step(out, print)
    print("tarnix demo: done")
    return 0


def _completion(args: argparse.Namespace) -> int:
    import argcomplete

    sys.stdout.write(argcomplete.shellcode(["tarnix"], shell=args.shell))
    return 0


def build_parser() -> argparse.ArgumentParser:
    codes = "\n".join(f"  {code:<3}  {text}" for code, text in EXIT_CODES.items())
    parser = _Parser(
        prog="tarnix",
        description="Operations tool for Amazon sellers (native core).",
        epilog=f"exit codes:\n{codes}\n\nenvironment:\n  {ENV_DEBUG}  unset; 1 shows the traceback of a "
               "failure, like --debug\n\n'tarnix COMMAND --help' shows each command's options, examples "
               "and environment.",
    )
    parser.add_argument("--version", action="version", version=f"tarnix {__version__}")
    parser.add_argument("--debug", action="store_true",
                        help="show the full traceback of a failure (accepted anywhere on the line)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in _command_modules():
        module.add_commands(sub)
    demo = command_parser(sub, "demo", summary="run every native module on the bundled samples",
                          description="Runs every command on the samples bundled in tarnix/samples/ and writes "
                                      "what they make into one folder.",
                          examples=["tarnix demo", "tarnix demo --out /tmp/tarnix-demo"],
                          env={"TARNIX_CHROMIUM": "unset; the chromium on PATH runs the Rufus replay"})
    demo.add_argument("--out", default="out/demo", help="folder for what the demo writes (default: out/demo)")
    demo.set_defaults(run=_run_demo)
    completion = command_parser(
        sub, "completion", summary="print a shell completion script (bash, zsh or fish)",
        description="Prints the script that completes tarnix commands and options in your shell.",
        examples=["eval \"$(tarnix completion bash)\"        # in ~/.bashrc",
                  "eval \"$(tarnix completion zsh)\"         # in ~/.zshrc",
                  "tarnix completion fish > ~/.config/fish/completions/tarnix.fish"])
    completion.add_argument("shell", choices=("bash", "zsh", "fish"))
    completion.set_defaults(run=_completion)
    return parser


def _text(message: object) -> str:
    return " ".join(str(message).split())


def describe(exc: BaseException) -> str:
    """One line, in the user's terms, for a failure that no command put into words."""
    import httpx  # imported late: most commands never touch the network

    if isinstance(exc, httpx.TimeoutException):
        return f"no answer from {_url_of(exc)} in time"
    if isinstance(exc, httpx.TransportError):
        return f"cannot connect to {_url_of(exc)}: {network_reason(exc)}"
    if isinstance(exc, OSError):
        where = f"{exc.filename}: " if exc.filename else ""
        return f"{where}{exc.strerror or _text(exc)}"
    message = getattr(exc, "message", None) or _text(exc)
    if isinstance(exc, (MemoryError, RecursionError)):
        return "out of memory" if isinstance(exc, MemoryError) else "input nested too deeply"
    if not message:
        return "unexpected failure (run with --debug for the traceback)"
    return _text(message)


def _url_of(exc: BaseException) -> str:
    try:
        return str(exc.request.url)  # type: ignore[attr-defined]
    except (AttributeError, RuntimeError):
        return "the server"


def network_reason(exc: BaseException) -> str:
    """Why a connection failed, in a few words (the socket error's text without its number)."""
    text = _text(exc)
    if "111" in text or "refused" in text.lower() or "All connection attempts failed" in text:
        return "connection refused"
    if "Name or service not known" in text or "nodename nor servname" in text:
        return "unknown host"
    return text.split("] ", 1)[-1] or "network failure"


def _quiet_streams() -> None:
    # A terminal or pipe that cannot encode some text shows a replacement
    # character instead of crashing half-way through the output.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            try:
                reconfigure(errors="replace")
            except (ValueError, OSError):
                pass


def _take_debug(argv: list[str]) -> tuple[bool, list[str]]:
    """Whether a traceback is wanted, and the arguments without --debug (accepted anywhere before "--")."""
    end = argv.index("--") if "--" in argv else len(argv)
    flagged = "--debug" in argv[:end]
    rest = [arg for arg in argv[:end] if arg != "--debug"] + argv[end:]
    wanted = flagged or (os.environ.get(ENV_DEBUG) or "").strip().lower() in ("1", "true", "yes", "on")
    return wanted, rest


def _say_error(message: str) -> None:
    print(f"tarnix: error: {message}", file=sys.stderr)


def _not_built(exc: ImportError) -> str | None:
    """The one-line hint when an import failed because the native modules were never built here."""
    root = Path(__file__).resolve().parent
    missing = [source for source in root.rglob("*.cpp")
               if not any(source.parent.glob(f"{source.stem}.*.so"))]
    if missing:
        return "the native modules are not built here: run make build (see README.md)"
    return None


class _CtrlC:
    """Ctrl-C raises KeyboardInterrupt as usual, and is remembered.

    SIGTERM (kill, a service manager) and SIGHUP (a closing terminal) are
    taken the same way, so that a file being written is cleaned up rather
    than left half made; each ends with its own exit code (128 + signal).
    A signal the command was started with ignored (nohup) stays ignored.

    A library may turn the KeyboardInterrupt into an error of its own
    (openpyxl's bare ``except:`` around a value conversion makes it a
    TypeError); the command still ends as interrupted, not as a failure of
    the data.
    """

    signum = 0
    _handled = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    @classmethod
    def pressed(cls) -> bool:
        return cls.signum != 0

    @classmethod
    def install(cls) -> dict:
        """Installs the handler; returns the dispositions to put back."""
        cls.signum = 0
        previous = {}
        for signum in cls._handled:
            try:
                current = signal.getsignal(signum)
                default = signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
                if current is default or current == default:
                    previous[signum] = signal.signal(signum, cls._handle)
            except ValueError:  # not the main thread: leave signals as they are
                break
        return previous

    @staticmethod
    def restore(previous: dict) -> None:
        for signum, handler in previous.items():
            signal.signal(signum, handler)

    @classmethod
    def _handle(cls, signum, frame) -> None:
        cls.signum = cls.signum or signum  # the first one decides how the command ends
        raise KeyboardInterrupt

    @classmethod
    def exit_code(cls) -> int:
        return 128 + cls.signum if cls.signum else EXIT_INTERRUPTED

    @classmethod
    def say(cls) -> None:
        words = {signal.SIGTERM: "terminated", signal.SIGHUP: "hung up (the terminal closed)"}
        try:
            _say_error(words.get(cls.signum, "interrupted"))
        except OSError:  # the terminal is gone
            pass


def main(argv: list[str] | None = None) -> int:
    _quiet_streams()
    handlers = _CtrlC.install()
    debug, argv = _take_debug(list(sys.argv[1:] if argv is None else argv))
    try:
        parser = build_parser()
        if "_ARGCOMPLETE" in os.environ:
            import argcomplete

            argcomplete.autocomplete(parser)
        args = parser.parse_args(argv)
        return int(args.run(args) or 0)
    except SystemExit as exc:  # --help, --version
        return exc.code if isinstance(exc.code, int) else 0
    except KeyboardInterrupt:
        if debug:
            traceback.print_exc()
        _CtrlC.say()
        return _CtrlC.exit_code()
    except BrokenPipeError:
        # Nothing more can be written; point stdout at /dev/null so that the
        # interpreter's final flush does not complain about the closed pipe.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, AttributeError):
            pass
        return EXIT_BROKEN_PIPE
    except Exception as exc:  # every failure reaches the user as one line
        if debug:
            traceback.print_exc()
        if _CtrlC.pressed():
            _CtrlC.say()
            return _CtrlC.exit_code()
        if isinstance(exc, CommandError):
            _say_error(_text(exc))
            return exc.exit_code
        if isinstance(exc, ImportError) and _not_built(exc):
            if argv[:1] == ["--version"]:
                print(f"tarnix {__version__}")
                return EXIT_OK
            _say_error(_not_built(exc))
            return EXIT_FAILED
        _say_error(describe(exc))
        return EXIT_FAILED
    finally:
        _CtrlC.restore(handlers)


if __name__ == "__main__":
    sys.exit(main())
