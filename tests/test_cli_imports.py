"""What a command loads: each command imports only what its own work needs, and the commands are known
by name (the main help, completion, refusals) without importing the modules that define them."""

from __future__ import annotations

import json
import os
import pkgutil
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from clirun import COMMAND, one_line, require_chromium, tarnix
from tarnix import cli, commands

SAMPLES = Path(cli.__file__).resolve().parent / "samples"
# Libraries that take tens to hundreds of milliseconds to import, each needed by a few commands only.
HEAVY = {"httpx", "asyncio", "cryptography", "http.server", "ssl", "playwright", "matplotlib", "rich", "logging",
         "openpyxl"}
COMMAND_MODULES = {f"tarnix.commands.{m.name}" for m in pkgutil.iter_modules(commands.__path__)
                   if not m.name.startswith("_")}


def loaded_modules(*args: str, cwd: Path) -> set[str]:
    """The modules a real run of the command imported (from the interpreter's own import log)."""
    environ = dict(os.environ, TARNIX_CONFIG_DIR=str(cwd / "config"))
    environ.pop("TARNIX_DEBUG", None)
    entry = COMMAND[1:] if COMMAND[0] == sys.executable else COMMAND
    run = subprocess.run([sys.executable, "-X", "importtime", *entry, *args], cwd=cwd, env=environ,
                         capture_output=True, text=True, timeout=300)
    log = [line for line in run.stderr.splitlines() if line.startswith("import time:")]
    errors = [line for line in run.stderr.splitlines() if not line.startswith("import time:")]
    assert (run.returncode, errors) == (0, []), run.stderr
    return {line.split("|")[-1].strip() for line in log}


def _rows_file(folder: Path) -> str:
    rows = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    (folder / "rows.json").write_text(json.dumps(rows), encoding="utf-8")
    return "rows.json"


# (arguments, the heavy libraries that command's own work imports, the command module it may load)
LOADS = [
    (["--help"], set(), None),
    (["--version"], set(), None),
    (["completion", "bash"], set(), None),
    (["product-url", "B0ABC12345", "--country", "de"], set(), "marketplace"),
    (["product-url", "B0ABC12345", "--country", "de", "--json"], set(), "marketplace"),
    (["machine-tag"], set(), "identity"),
    (["credential-dir", "key", "--root", "credentials"], set(), "identity"),
    (["rufus-report", str(SAMPLES / "rufus_result.json")], set(), "rufus_report"),
    (["rufus-replay", str(SAMPLES / "rufus_seed.json"), "-q", "Is it safe?", "--dry-run"], set(), "rufus"),
    (["niche-scan", str(SAMPLES / "niche_scan.html"), "--json"], set(), "niche_scan"),
    (["resolve-category", "--help"], set(), "categories"),
    (["export", "ROWS", "--scenario", "niche-scan", "--out", "x.xlsx"], {"openpyxl", "logging"}, "sprite_export"),
]


@pytest.mark.parametrize("args, needed, module", LOADS,
                         ids=[" ".join(arg for arg in args if "/" not in arg) for args, _, _ in LOADS])
def test_a_command_loads_only_what_its_work_needs(tmp_path, args, needed, module):
    args = [_rows_file(tmp_path) if arg == "ROWS" else arg for arg in args]
    loaded = loaded_modules(*args, cwd=tmp_path)
    assert sorted(library for library in HEAVY - needed
                  if library in loaded or any(name.startswith(library + ".") for name in loaded)) == []
    # The commands of other modules are known by name alone.
    others = COMMAND_MODULES - ({f"tarnix.commands.{module}"} if module else set())
    if module == "niche_scan":  # it writes its --xlsx output through the export command's code
        others.discard("tarnix.commands.sprite_export")
    if module == "rufus":  # it prints --report as rufus-report does
        others.discard("tarnix.commands.rufus_report")
    assert not loaded & others


def test_the_command_table_is_what_the_modules_define(monkeypatch, capsys):
    """The parser built for one command lists and defines every command as the full parser does."""
    monkeypatch.setenv("COLUMNS", "100")
    assert {f"tarnix.commands.{module}" for _, module, _ in cli.COMMANDS if module} == COMMAND_MODULES
    full = cli.build_parser()
    for name, _, _ in [(None, None, None), *cli.COMMANDS]:
        lazy = cli.build_parser([] if name is None else ["--debug", name])
        assert lazy.format_help() == full.format_help(), name
        if name is None:
            continue
        helps = []
        for parser in (lazy, full):
            with pytest.raises(SystemExit):
                parser.parse_args([name, "--help"])
            helps.append(capsys.readouterr().out)
        assert helps[0] == helps[1] and helps[0].startswith(f"usage: tarnix {name}"), name


@pytest.mark.parametrize("argv, named", [
    ([], None), (["--debug"], None), (["--debug", "export", "x"], "export"), (["--", "export"], "export"),
    (["--"], None), (["niche-scan", "--json"], "niche-scan"), (["-h"], None)])
def test_the_command_word(argv, named):
    assert cli.command_named(argv) == named


@pytest.mark.parametrize("columns", [None, "", "0", "-3", "abc", "61", "250"])
def test_help_is_as_wide_as_argparse_makes_it(monkeypatch, columns):
    if columns is None:
        monkeypatch.delenv("COLUMNS", raising=False)
    else:
        monkeypatch.setenv("COLUMNS", columns)
    assert cli._columns() == shutil.get_terminal_size().columns


def test_unknown_commands_are_refused_with_the_known_ones(tmp_path):
    run = tarnix("niche_scan", "page.html", cwd=tmp_path)
    assert run.returncode == 2 and run.stdout == ""
    line = one_line(run.stderr)
    assert line.startswith("tarnix: error: argument COMMAND: invalid choice: 'niche_scan' (choose from ")
    assert all(f"'{name}'" in line for name, _, _ in cli.COMMANDS)


def test_a_failure_inside_the_browser_is_one_line(tmp_path):
    require_chromium()
    with socket.socket() as probe:  # a port nothing listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    run = tarnix("rufus-replay", str(SAMPLES / "rufus_seed.json"), "-q", "Is it safe?",
                 "--page-url", f"http://127.0.0.1:{port}/", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    assert f"127.0.0.1:{port}" in one_line(run.stderr)
