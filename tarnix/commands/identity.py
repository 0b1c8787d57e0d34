"""Commands of the local identity area: the machine identifier and credential directories."""

from __future__ import annotations

import argparse
from pathlib import Path

from tarnix.mcp import digest_dirs
from tarnix.telemetry import machine_tag


def _machine_tag(args: argparse.Namespace) -> int:
    print(machine_tag.get_machine_tag())
    return 0


def _credential_dir(args: argparse.Namespace) -> int:
    print(digest_dirs.get_credential_dir_for_key(args.api_key, Path(args.root), args.agent))
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("machine-tag", help="print this machine's identifier (made and stored on first use)")
    p.set_defaults(run=_machine_tag)
    p = sub.add_parser("credential-dir", help="create and print the private credential folder of an API key")
    p.add_argument("api_key")
    p.add_argument("--root", required=True, help="credential root folder")
    p.add_argument("--agent", default=None, help="agent name, for a per-agent folder")
    p.set_defaults(run=_credential_dir)


def demo(out: Path, say) -> None:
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
