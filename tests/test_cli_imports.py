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

from clirun import COMMAND, one_line, require_chromium, settle_sources, tarnix
from tarnix import cli, commands

SAMPLES = Path(cli.__file__).resolve().parent / "samples"
# Libraries that take tens to hundreds of milliseconds to import, each needed by a few commands only.
HEAVY = {"httpx", "asyncio", "cryptography", "http.server", "ssl", "playwright", "matplotlib", "rich", "logging",
         "openpyxl"}
ROOT = Path(cli.__file__).resolve().parent
COMMAND_MODULES = {f"tarnix.commands.{m.name}" for m in pkgutil.iter_modules(commands.__path__)
                   if not m.name.startswith("_")}
NATIVE_MODULES = {".".join(source.relative_to(ROOT.parent).with_suffix("").parts) for source in ROOT.rglob("*.cpp")}


def loaded_modules(*args: str, cwd: Path, code: int = 0, env: dict[str, str] | None = None) -> set[str]:
    """The modules a real run of the command imported (from the interpreter's own import log)."""
    environ = dict(os.environ, TARNIX_CONFIG_DIR=str(cwd / "config"), **(env or {}))
    environ.pop("TARNIX_DEBUG", None)
    entry = COMMAND[1:] if COMMAND[0] == sys.executable else COMMAND
    run = subprocess.run([sys.executable, "-X", "importtime", *entry, *args], cwd=cwd, env=environ,
                         capture_output=True, text=True, timeout=300)
    log = [line for line in run.stderr.splitlines() if line.startswith("import time:")]
    errors = [line for line in run.stderr.splitlines() if not line.startswith("import time:")]
    assert run.returncode == code and len(errors) == code // 2, run.stderr  # a refusal is one line
    return {line.split("|")[-1].strip() for line in log}


def _rows_file(folder: Path) -> str:
    rows = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    (folder / "rows.json").write_text(json.dumps(rows), encoding="utf-8")
    return "rows.json"


# (arguments, the heavy libraries its work imports, the command modules (commands.NAME) and native modules
# (last name) it imports)
LOADS = [
    (["--help"], set(), set()),
    (["--version"], set(), set()),
    (["completion", "bash"], set(), set()),
    (["product-url", "B0ABC12345", "--country", "de"], set(), {"commands.marketplace", "region_lookup"}),
    (["product-url", "B0ABC12345", "--country", "de", "--json"], set(), {"commands.marketplace", "region_lookup"}),
    (["product-url", "B0ABC12345", "--country", "fr"], set(), {"commands.marketplace"}),
    (["machine-tag"], set(), {"commands.identity", "machine_tag"}),
    (["credential-dir", "key", "--root", "credentials"], set(), {"commands.identity", "digest_dirs"}),
    (["rufus-report", str(SAMPLES / "rufus_result.json")], set(), {"commands.rufus_report", "reply_digest_writer"}),
    (["rufus-replay", str(SAMPLES / "rufus_seed.json"), "-q", "Is it safe?", "--dry-run"], set(),
     {"commands.rufus", "commands.rufus_report", "replay"}),
    (["niche-scan", str(SAMPLES / "niche_scan.html"), "--json"], set(), {"commands.niche_scan", "niche_scan"}),
    (["resolve-category", "--help"], set(), {"commands.categories", "categories"}),
    (["export", "ROWS", "--scenario", "niche-scan", "--out", "x.xlsx"], {"openpyxl", "logging"},
     {"commands.sprite_export", "xlsx"}),
]


# Modules of the standard library a start-up does not need, each a few milliseconds (dataclasses brings
# inspect and ast): the commands that print and exit stay clear of them.
STDLIB_AVOIDED = {"json", "dataclasses", "inspect", "typing", "pathlib", "shutil"}


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["completion", "bash"]], ids=" ".join)
def test_the_commands_that_print_and_exit_load_no_more_than_the_line_needs(tmp_path, args):
    assert sorted(STDLIB_AVOIDED & loaded_modules(*args, cwd=tmp_path)) == []


# argparse brings re and gettext, about one bare interpreter start: the lines that print and exit do without it
# (answering as it would: tests/test_cli_kept.py), the main help and the completion script (whose quoting needs
# shlex and re) from where an earlier run kept them; so does a plain product-url line, whose host models need
# no typing either (their annotations are text).
WITHOUT_PARSER = [(["--version"], {"argparse", "gettext", "re"}),
                  (["completion", "bash"], {"argparse", "gettext", "re", "shlex"}),
                  (["--help"], {"argparse", "gettext", "re", "textwrap"}),
                  (["product-url", "B0ABC12345", "--country", "de"], {"argparse", "gettext", "typing"})]


@pytest.mark.parametrize("args, avoided", WITHOUT_PARSER, ids=[" ".join(args) for args, _ in WITHOUT_PARSER])
def test_the_lines_that_print_and_exit_start_without_argparse(tmp_path, args, avoided):
    settle_sources()
    env = {"XDG_CACHE_HOME": str(tmp_path / "cache")}
    loaded_modules(*args, cwd=tmp_path, env=env)  # the first is made as before, and kept
    assert sorted(avoided & loaded_modules(*args, cwd=tmp_path, env=env)) == []


def test_product_url_loads_no_option_checks_or_configuration(tmp_path):
    """The marketplace module makes the host's Marketplace records when it is imported (that it must); nothing
    else comes along: not the other commands' option checks, the configuration module, pathlib, or the
    dataclasses the host's other records are made with."""
    loaded = loaded_modules("product-url", "B0ABC12345", "--country", "de", cwd=tmp_path)
    avoided = {"tarnix.commands._checks", "tarnix.config", "textwrap", "tarnix.amazon_rufus.domain._records"}
    assert sorted((avoided | STDLIB_AVOIDED) & loaded) == []


@pytest.mark.parametrize("args, needed, own", LOADS,
                         ids=[" ".join(arg for arg in args if "/" not in arg) for args, _, _ in LOADS])
def test_a_command_loads_only_what_its_work_needs(tmp_path, args, needed, own):
    args = [_rows_file(tmp_path) if arg == "ROWS" else arg for arg in args]
    expected_code = 2 if "fr" in args else 0
    loaded = loaded_modules(*args, cwd=tmp_path, code=expected_code)
    assert sorted(library for library in HEAVY - needed
                  if library in loaded or any(name.startswith(library + ".") for name in loaded)) == []
    # The other commands are known by name alone, and each runs only its own native module.
    ours = {name.replace("tarnix.", "", 1) for name in loaded & COMMAND_MODULES}
    ours |= {name.rsplit(".", 1)[1] for name in loaded & NATIVE_MODULES}
    assert ours == own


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


def test_the_completion_script_is_argcompletes_own(monkeypatch):
    import importlib.machinery

    import argcomplete

    for shell in ("bash", "zsh", "fish"):
        assert cli._shellcode()(["tarnix"], shell=shell) == argcomplete.shellcode(["tarnix"], shell=shell)
    # Where the package's files are not where they are looked for, the package itself gives it.
    find_spec = importlib.machinery.PathFinder.find_spec
    monkeypatch.setattr(importlib.machinery.PathFinder, "find_spec",
                        lambda name, *args: None if name == "argcomplete" else find_spec(name, *args))
    assert cli._shellcode() is argcomplete.shellcode
