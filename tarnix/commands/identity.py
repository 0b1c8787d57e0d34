"""Commands of the local identity area: the machine identifier and credential directories."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from tarnix import config
from tarnix.cli import CommandError, command_parser
from tarnix.commands._checks import not_blank


def _stored_tag() -> str | None:
    from tarnix.telemetry import machine_tag

    try:
        return Path(machine_tag._MACHINE_TAG_FILE).read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError):
        return None


def _machine_tag(args: argparse.Namespace) -> int:
    from tarnix.telemetry import machine_tag

    tag = machine_tag.get_machine_tag()
    print(tag)
    if _stored_tag() != tag:
        print(f"tarnix: warning: could not store the identifier in {machine_tag._MACHINE_TAG_FILE}; "
              f"the next run will make a new one (set {config.ENV_CONFIG_DIR} to a writable folder)",
              file=sys.stderr)
    return 0


def _credential_dir(args: argparse.Namespace) -> int:
    from tarnix.mcp import digest_dirs

    try:
        path = digest_dirs.get_credential_dir_for_key(args.api_key, Path(args.root), args.agent)
    except OSError as exc:
        raise CommandError(f"cannot create the credential folder under {args.root}: "
                           f"{exc.strerror or exc}") from exc
    print(path)
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "machine-tag",
        description="Prints the machine identifier, a UUID v4 made on first use and kept in the configuration "
                    "folder; warns when it could not be stored (the next run would make another).",
        examples=["tarnix machine-tag", "TARNIX_CONFIG_DIR=/srv/tarnix tarnix machine-tag"],
        env={config.ENV_CONFIG_DIR: "unset; the configuration folder (default: $XDG_CONFIG_HOME/tarnix, "
                                    "else ~/.config/tarnix)",
             "XDG_CONFIG_HOME": "unset; its tarnix folder is the configuration folder"})
    p.set_defaults(run=_machine_tag)
    p = command_parser(
        sub, "credential-dir",
        description="Creates (mode 0o700) and prints the folder that keeps one API key's credentials, "
                    "named by a digest of the key, optionally one per agent.",
        examples=["tarnix credential-dir \"$API_KEY\" --root ~/.tarnix/credentials --agent cursor"])
    p.add_argument("api_key", metavar="API_KEY", type=not_blank("API key"))
    p.add_argument("--root", required=True, type=not_blank("credential root"), help="credential root folder")
    p.add_argument("--agent", default=None, help="agent name, for a per-agent folder")
    p.set_defaults(run=_credential_dir)


def demo(out: Path, say) -> None:
    from tarnix.mcp import digest_dirs
    from tarnix.telemetry import machine_tag

    # Point the identifier file into the demo folder (the module reads its
    # globals at call time), so the user's own configuration is untouched.
    tag_file = out / "config" / "machine_tag"
    saved = machine_tag._MACHINE_TAG_FILE, machine_tag._cached
    machine_tag._MACHINE_TAG_FILE, machine_tag._cached = tag_file, None
    try:
        tag = machine_tag.get_machine_tag()
    finally:
        machine_tag._MACHINE_TAG_FILE, machine_tag._cached = saved
    say(f"  machine-tag: {tag} (stored in {tag_file})")
    root = out / "credentials"
    for agent in (None, "claude-code", "cursor"):
        path = digest_dirs.get_credential_dir_for_key("demo-api-key", root, agent)
        say(f"  credential-dir: key 'demo-api-key', agent {agent or '-'} -> {path} (mode 0o700)")
