"""The tarnix command line over the native modules.

Each module in tarnix.commands contributes its subcommands through
``add_commands(subparsers)`` and, optionally, a ``demo(out, say)`` step that
the ``demo`` command runs in module-name order.
"""

from __future__ import annotations

import argparse
import importlib
import pkgutil
import sys
from pathlib import Path

from tarnix import commands


class CommandError(Exception):
    """An error meant for the user: printed as one line, exit status 1."""


def _command_modules():
    for info in sorted(pkgutil.iter_modules(commands.__path__), key=lambda i: i.name):
        if not info.name.startswith("_"):
            yield importlib.import_module(f"{commands.__name__}.{info.name}")


def _run_demo(args: argparse.Namespace) -> int:
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    print(f"tarnix demo: writing into {out}")
    for module in _command_modules():
        step = getattr(module, "demo", None)
        if step is not None:
            step(out, print)
    print("tarnix demo: done")
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tarnix", description="Operations tool for Amazon sellers (native core).")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in _command_modules():
        module.add_commands(sub)
    demo = sub.add_parser("demo", help="run every native module on the bundled samples")
    demo.add_argument("--out", default="out/demo", help="folder for what the demo writes (default: out/demo)")
    demo.set_defaults(run=_run_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return int(args.run(args) or 0)
    except KeyboardInterrupt:
        print("tarnix: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return 1
    except Exception as exc:  # every failure reaches the user as one line
        text = " ".join(str(exc).split()) or type(exc).__name__
        if not isinstance(exc, CommandError):
            text = f"{type(exc).__name__}: {text}"
        print(f"tarnix: error: {text}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
