"""The tarnix command line over the native modules.

Each module in tarnix.commands contributes its subcommands through
``add_commands(subparsers)`` and, optionally, a ``demo(out, say)`` step that
the ``demo`` command runs in module-name order. COMMANDS names every command,
its module and its summary, so that a run imports the module of its own
command only; a command module imports the heavy libraries (HTTP client,
browser driver, charts) inside the functions that use them.

Every failure reaches the user as one line on stderr; ``--debug`` (or
TARNIX_DEBUG=1) shows the traceback instead. Exit codes: see EXIT_CODES.

argparse itself (with re and gettext) costs about as much as the
interpreter's start, so it is loaded only to parse a command's line:
--version, the completion script and a kept main help do without it (see
commands/_kept.py).
"""

from __future__ import annotations

import os
import sys

# signal's own functions and numbers: signal.py also makes enum classes of them, which on every start
# would cost a fifth of the interpreter's own start.
import _signal as signal

from tarnix import __version__

TYPE_CHECKING = False  # typing itself is not loaded at run time
if TYPE_CHECKING:
    import argparse
    from collections.abc import Iterable, Sequence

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


def _columns() -> int:
    """The window's width as shutil.get_terminal_size() gives it: COLUMNS, else stdout's terminal, else 80."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 80
    return columns


# Every command in the order the main help lists them: its name, the module of
# tarnix.commands that defines it (None: this module) and the line the main
# help gives it. The commands are known by name before any of their modules is
# imported, so that a command starts without loading what only the others use
# (an HTTP client, a browser driver, a chart library).
COMMANDS = (
    ("accounts", "accounts", "print a platform's integration accounts from the ops system (passwords masked)"),
    ("resolve-category", "categories",
     "resolve Seller Sprite category text (label paths or node-id paths) to node-id paths"),
    ("machine-tag", "identity", "print this machine's identifier (made and stored on first use)"),
    ("credential-dir", "identity", "create and print the private credential folder of an API key"),
    ("product-url", "marketplace", "print the product page URL of an ASIN on a marketplace"),
    ("niche-scan", "niche_scan", "read the markets of saved Seller Sprite niche scan result pages"),
    ("rufus-replay", "rufus", "re-send a captured Rufus request once per question from a headless Chromium page"),
    ("rufus-report", "rufus_report", "print the terminal report of a Rufus run saved as JSON (UTF-8)"),
    ("export", "sprite_export", "write Seller Sprite query rows (a JSON list) to a styled XLSX workbook"),
    ("demo", None, "run every native module on the bundled samples"),
    ("completion", None, "print a shell completion script (bash, zsh or fish)"),
)
_SUMMARIES = {name: summary for name, _, summary in COMMANDS}


def command_parser(sub, name: str, *, description: str, examples: Iterable[str],
                   env: dict[str, str] | None = None) -> argparse.ArgumentParser:
    """A subcommand whose help carries its description, examples and the environment it reads.

    Its line in the main help is the one COMMANDS gives it.
    """
    lines = ["examples:"] + [f"  {example}" for example in examples]
    lines.append("")
    lines.append("environment:")
    named = dict(env or {})
    named.setdefault(ENV_DEBUG, "unset; 1 shows the traceback of a failure, like --debug")
    width = max(len(key) for key in named)
    lines += [f"  {key.ljust(width)}  {value}" for key, value in named.items()]
    return sub.add_parser(name, help=_SUMMARIES[name], description=description, epilog="\n".join(lines))


def offer(action: argparse.Action, values: Iterable[str]) -> None:
    """Shell completion (argcomplete) offers these values for an option."""
    listed = tuple(values)
    action.completer = lambda **_: listed  # type: ignore[attr-defined]


def _command_module(name: str):
    # The import statement's own machinery, so that `python -X importtime` lists it.
    dotted = f"tarnix.commands.{name}"
    __import__(dotted)
    return sys.modules[dotted]


def _command_modules():
    """Every module of tarnix.commands that defines commands, in module-name order (COMMANDS' order)."""
    for name in dict.fromkeys(module for _, module, _ in COMMANDS if module):
        yield _command_module(name)


def _run_demo(args: argparse.Namespace) -> int:
    from pathlib import Path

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


def _shellcode():
    """argcomplete's ``shellcode``, loaded without the rest of argcomplete when it can be.

    Shells run ``tarnix completion`` at every start (eval in ~/.bashrc); the
    package's own import brings its completers, subprocess and typing, which
    the script's text does not need and which would make that start several
    times slower.
    """
    import importlib.machinery
    import types

    spec = importlib.machinery.PathFinder.find_spec("argcomplete")
    for folder in (spec.submodule_search_locations or []) if spec else []:
        path = os.path.join(folder, "shell_integration.py")
        if os.path.isfile(path):
            loader = importlib.machinery.SourceFileLoader("argcomplete.shell_integration", path)
            module = types.ModuleType(loader.name)
            module.__file__ = path
            loader.exec_module(module)
            return module.shellcode
    import argcomplete

    return argcomplete.shellcode


SHELLS = ("bash", "zsh", "fish")


def _completion_script(shell: str) -> int:
    """argcomplete's script for the shell, kept from an earlier run where nothing it is made from changed."""
    from tarnix.commands import _kept

    name = f"completion-{shell}"
    text = _kept.kept(name)
    if text is None:
        shellcode = _shellcode()
        text = shellcode(["tarnix"], shell=shell)
        _kept.keep(name, text, made_from=[shellcode.__code__.co_filename])
    sys.stdout.write(text)
    return 0


def _completion(args: argparse.Namespace) -> int:
    return _completion_script(args.shell)


def _add_demo(sub) -> None:
    demo = command_parser(sub, "demo",
                          description="Runs every command on the samples bundled in tarnix/samples/ and writes "
                                      "what they make into one folder.",
                          examples=["tarnix demo", "tarnix demo --out /tmp/tarnix-demo"],
                          env={"TARNIX_CHROMIUM": "unset; the chromium on PATH runs the Rufus replay"})
    demo.add_argument("--out", default="out/demo", help="folder for what the demo writes (default: out/demo)")
    demo.set_defaults(run=_run_demo)


def _add_completion(sub) -> None:
    completion = command_parser(
        sub, "completion",
        description="Prints the script that completes tarnix commands and options in your shell.",
        examples=["eval \"$(tarnix completion bash)\"        # in ~/.bashrc",
                  "eval \"$(tarnix completion zsh)\"         # in ~/.zshrc",
                  "tarnix completion fish > ~/.config/fish/completions/tarnix.fish"])
    completion.add_argument("shell", choices=SHELLS)
    completion.set_defaults(run=_completion)


_OWN_COMMANDS = {"demo": _add_demo, "completion": _add_completion}


class _StandIn:
    """What the parser holds for a command that was not named: never parsed with, since naming a command
    makes it the real one; the main help and the refusal of unknown names need only its name and summary."""


def _subparser(*, stand_in: bool = False, **kwargs) -> argparse.ArgumentParser | _StandIn:
    # A whole parser for each of the others would cost more than the rest of --help.
    if stand_in:
        return _StandIn()
    from tarnix.commands._parser import Parser

    return Parser(**kwargs)


def command_named(argv: Sequence[str]) -> str | None:
    """The command word of a command line (its first argument that is not an option), or None."""
    for index, arg in enumerate(argv):
        if arg == "--":
            return argv[index + 1] if index + 1 < len(argv) else None
        if not arg.startswith("-") or arg == "-":
            return arg
    return None


def build_parser(argv: Sequence[str] | None = None) -> argparse.ArgumentParser:
    """The command line's parser.

    Given the arguments, only the module of the command they name is imported;
    every other command is there by name and summary alone, which is all the
    main help and the refusal of an unknown command need. Without arguments,
    every command is complete.
    """
    from tarnix.commands._parser import Parser

    wanted = None if argv is None else command_named(argv)
    codes = "\n".join(f"  {code:<3}  {text}" for code, text in EXIT_CODES.items())
    parser = Parser(
        prog="tarnix",
        description="Operations tool for Amazon sellers (native core).",
        epilog=f"exit codes:\n{codes}\n\nenvironment:\n  {ENV_DEBUG}  unset; 1 shows the traceback of a "
               "failure, like --debug\n\n'tarnix COMMAND --help' shows each command's options, examples "
               "and environment.",
    )
    parser.add_argument("--version", action="version", version=f"tarnix {__version__}")
    parser.add_argument("--debug", action="store_true",
                        help="show the full traceback of a failure (accepted anywhere on the line)")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=_subparser)
    wanted_module = next((module for name, module, _ in COMMANDS if name == wanted), None)
    added: set[str] = set()
    for name, module, summary in COMMANDS:
        if argv is not None and name != wanted and (module is None or module != wanted_module):
            sub.add_parser(name, help=summary, stand_in=True)
        elif module is None:
            _OWN_COMMANDS[name](sub)
        elif module not in added:  # a module adds all its commands at once, in COMMANDS' order
            _command_module(module).add_commands(sub)
            added.add(module)
    if argv is not None and wanted is None and argv[:1] != ["--version"] and _not_built():
        raise ImportError(_NOT_BUILT)  # the main help before a build: what a command's import would have found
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


def _print_traceback() -> None:
    import traceback

    traceback.print_exc()


def _say_error(message: str) -> None:
    from tarnix.commands._terminal import shown  # the message may quote what a server or a file said

    print(f"tarnix: error: {shown(message)}", file=sys.stderr)


_NOT_BUILT = "the native modules are not built here: run make build (see README.md)"


def _not_built(exc: ImportError | None = None) -> str | None:
    """The one-line hint when an import failed because the native modules were never built here."""
    for folder, subfolders, files in os.walk(os.path.dirname(os.path.abspath(__file__))):
        subfolders[:] = [name for name in subfolders if name != "__pycache__"]
        built = {name.split(".", 1)[0] for name in files if name.endswith(".so")}
        if any(name.endswith(".cpp") and name[:-len(".cpp")] not in built for name in files):
            return _NOT_BUILT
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
    from tarnix.commands import _stdout

    _quiet_streams()
    _stdout.steady_stdout()
    handlers = _CtrlC.install()
    try:
        code = _main(argv)
        # What stdout still holds is written here, so that a reader gone by
        # now is told as such rather than by the interpreter at exit.
        _stdout.finish_stdout()
    except BrokenPipeError:
        _stdout.abandon_stdout()
        return EXIT_BROKEN_PIPE
    except KeyboardInterrupt:  # a signal while stdout is written out
        _stdout.abandon_stdout()
        _CtrlC.say()
        return _CtrlC.exit_code()
    except OSError as exc:  # a full disk behind stdout: _main handles every other failure itself
        _stdout.abandon_stdout()
        _say_error(f"cannot write stdout: {exc.strerror or _text(exc)}")
        return EXIT_FAILED
    finally:
        _CtrlC.restore(handlers)
    return code


def _without_parser(argv: list[str]) -> int | None:
    """The lines answered without argparse, each as argparse answers it (the tests compare them): --version,
    the completion script, the main help and a plain product-url line; None for every other line.

    Only these exact spellings are taken; any other (an abbreviation, more
    arguments, a wrong shell) goes to argparse as before.
    """
    if argv == ["--version"]:
        sys.stdout.write(f"tarnix {__version__}\n")
        return EXIT_OK
    if len(argv) == 2 and argv[0] == "completion" and argv[1] in SHELLS:
        return _completion_script(argv[1])
    if argv == ["--help"] or argv == ["-h"]:
        return _main_help(argv)
    if argv[:1] == ["product-url"]:
        return _command_module("marketplace").plain_line(argv[1:])
    return None


def _main_help(argv: list[str]) -> int:
    """The main help, kept from an earlier run where everything it is made from is unchanged."""
    from tarnix.commands import _kept

    if _not_built():
        raise ImportError(_NOT_BUILT)  # as build_parser refuses it
    width = _columns()
    text = _kept.kept(f"main-help-{width}")
    if text is None:
        text = build_parser(argv).format_help()
        sys.stdout.write(text)
        if _columns() == width:  # the window did not change meanwhile: the text is this width's
            _kept.keep(f"main-help-{width}", text)
    else:
        sys.stdout.write(text)
    return EXIT_OK


def _main(argv: list[str] | None) -> int:
    debug, argv = _take_debug(list(sys.argv[1:] if argv is None else argv))
    try:
        completing = "_ARGCOMPLETE" in os.environ
        answered = None if completing else _without_parser(argv)
        if answered is not None:
            return answered
        parser = build_parser(os.environ.get("COMP_LINE", "").split()[1:] if completing else argv)
        if completing:
            import argcomplete

            argcomplete.autocomplete(parser)
        args = parser.parse_args(argv)
        return int(args.run(args) or 0)
    except SystemExit as exc:  # --help, --version
        return exc.code if isinstance(exc.code, int) else 0
    except KeyboardInterrupt:
        if debug:
            _print_traceback()
        _CtrlC.say()
        return _CtrlC.exit_code()
    except BrokenPipeError:
        raise
    except Exception as exc:  # every failure reaches the user as one line
        if debug:
            _print_traceback()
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


if __name__ == "__main__":
    sys.exit(main())
