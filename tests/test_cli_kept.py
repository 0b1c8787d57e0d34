"""The main help and the completion scripts kept between runs: byte for byte argparse's and argcomplete's (the
help at every width and on a terminal), never used once anything they were made from changed, and harmless
when the cache folder is missing, unwritable or garbled. The lines answered without a parser (--version, the
completion script, the main help) are argparse's own answers, for every spelling of them."""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

import pytest

from clirun import on_terminal, settle_sources, tarnix
from tarnix import cli
from tarnix.commands import _kept

TAG = sys.implementation.cache_tag
KEPT = b"KEPT\n"


@pytest.fixture
def settled():
    settle_sources()


def argparse_help(monkeypatch, capsys, columns: int) -> str:
    """The main help as argparse prints it for `tarnix --help`."""
    monkeypatch.setenv("COLUMNS", str(columns))
    parser = cli.build_parser(["--help"])
    with pytest.raises(SystemExit):
        parser.parse_args(["--help"])
    return capsys.readouterr().out


def run_help(tmp_path: Path, cache: Path | str, columns: int = 80, **env: str):
    return tarnix("--help", cwd=tmp_path, env={"XDG_CACHE_HOME": str(cache), "COLUMNS": str(columns), **env})


def left_in(folder: Path) -> list[str]:
    return sorted(path.name for path in folder.iterdir())


@pytest.mark.parametrize("columns", [1, 20, 47, 61, 80, 100, 250])
def test_the_kept_help_is_argparses_at_every_width(tmp_path, monkeypatch, capsys, settled, columns):
    expected = argparse_help(monkeypatch, capsys, columns)
    made, kept = run_help(tmp_path, tmp_path / "cache", columns), run_help(tmp_path, tmp_path / "cache", columns)
    assert left_in(tmp_path / "cache" / "tarnix") == [f"main-help-{columns}.{TAG}"]
    assert (made.returncode, made.stdout, made.stderr) == (kept.returncode, kept.stdout, kept.stderr) == (0, expected, "")


def test_the_kept_help_is_as_wide_as_the_terminal(tmp_path, monkeypatch, capsys, settled):
    expected = argparse_help(monkeypatch, capsys, 57).replace("\n", "\r\n")
    env = {"COLUMNS": "", "XDG_CACHE_HOME": str(tmp_path / "cache")}  # no COLUMNS: the window's own width
    runs = [on_terminal("--help", columns=columns, cwd=tmp_path, env=env) for columns in (57, 57, 90)]
    assert runs[0] == runs[1] == (0, expected, "") and runs[2][1] != expected
    assert left_in(tmp_path / "cache" / "tarnix") == [f"main-help-57.{TAG}", f"main-help-90.{TAG}"]


@pytest.fixture
def entry(tmp_path, settled):
    """A kept help (COLUMNS=80) in tmp_path/cache: (its path, its head up to the text, the help itself)."""
    made = run_help(tmp_path, tmp_path / "cache")
    path = tmp_path / "cache" / "tarnix" / f"main-help-80.{TAG}"
    head, marker, rest = path.read_bytes().partition(b"\ntext ")
    assert marker and rest.split(b"\n", 1)[1] == made.stdout.encode()
    return path, head, made.stdout


def whole(head: bytes, body: bytes) -> bytes:
    return head + b"\ntext " + str(len(body)).encode() + b"\n" + body


def _file_line(head: bytes, change, source: bytes = b"/tarnix/cli.py") -> bytes:
    lines = head.split(b"\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(b"file ") and line.endswith(source))
    _, mtime, size, name = lines[at].split(b" ", 3)
    lines[at] = b" ".join([b"file", *change(mtime, size, name)])
    return b"\n".join(lines)


# (what the entry becomes, run with which extra environment) -> whether it is used
CHANGED = {
    "as kept": (lambda head, tmp: whole(head, KEPT), {}),
    "a source changed since": (lambda head, tmp: whole(_file_line(head, lambda m, s, n: (str(int(m) + 1).encode(), s, n)),
                                                       KEPT), {}),
    "a source of another size": (lambda head, tmp: whole(_file_line(head, lambda m, s, n: (m, s + b"0", n)), KEPT), {}),
    "a source gone": (lambda head, tmp: whole(_file_line(head, lambda m, s, n: (m, s, str(tmp / "gone.py").encode())),
                                              KEPT), {}),
    "a translation installed": (lambda head, tmp: whole(head + b"\nabsent " + str(tmp / "messages.mo").encode(), KEPT),
                                {}),
    "another language": (lambda head, tmp: whole(head, KEPT), {"LANGUAGE": "de"}),
    "another width": (lambda head, tmp: whole(head, KEPT), {"COLUMNS": "81"}),
    "a line of unknown kind": (lambda head, tmp: whole(head + b"\nkind of line", KEPT), {}),
    "cut short": (lambda head, tmp: whole(head, KEPT)[:-1], {}),
    "longer than it says": (lambda head, tmp: whole(head, KEPT) + b"\n", {}),
    "no text": (lambda head, tmp: head, {}),
    "head only": (lambda head, tmp: head.split(b"\n", 1)[0] + b"\ntext 5\n" + KEPT, {}),
    "not UTF-8": (lambda head, tmp: whole(head.replace(b"\nkey (", b"\nkey \xe9("), KEPT), {}),
    "empty": (lambda head, tmp: b"", {}),
    "garbage": (lambda head, tmp: bytes(range(256)) * 40, {}),
    "a pipe": ("fifo", {}),
    "a folder": ("folder", {}),
}


@pytest.mark.parametrize("case", CHANGED)
def test_an_entry_is_used_only_while_all_it_was_made_from_holds(tmp_path, entry, case):
    path, head, real = entry
    change, env = CHANGED[case]
    target = path.parent / f"main-help-{env.get('COLUMNS', '80')}.{TAG}"  # "another width": this entry there
    if change == "fifo":
        path.unlink()
        os.mkfifo(path)
    elif change == "folder":
        path.unlink()
        (path / "inside").mkdir(parents=True)
    else:
        (tmp_path / "messages.mo").write_bytes(b"")
        target.write_bytes(change(head, tmp_path))
    run = run_help(tmp_path, tmp_path / "cache", **env)
    assert (run.returncode, run.stderr) == (0, "")
    if case == "as kept":
        assert run.stdout == KEPT.decode()
        return
    assert run.stdout == real if target == path else run.stdout.startswith("usage: tarnix")
    # Made anew and kept whole where the old one can be replaced; never anything else left behind.
    assert all(not name.endswith(".tmp") for name in left_in(path.parent))
    if case != "a folder":
        rest = target.read_bytes().partition(b"\ntext ")[2]
        assert rest.split(b"\n", 1)[1] == run.stdout.encode()


@pytest.mark.parametrize("shell", cli.SHELLS)
def test_the_kept_completion_script_is_argcompletes(tmp_path, settled, shell):
    import argcomplete

    env = {"XDG_CACHE_HOME": str(tmp_path / "cache")}
    runs = [tarnix("completion", shell, cwd=tmp_path, env=env) for _ in range(2)]
    assert left_in(tmp_path / "cache" / "tarnix") == [f"completion-{shell}.{TAG}"]
    expected = argcomplete.shellcode(["tarnix"], shell=shell)
    assert [(run.returncode, run.stdout, run.stderr) for run in runs] == [(0, expected, "")] * 2


@pytest.mark.parametrize("changed", [False, True], ids=["as kept", "argcomplete's script changed since"])
def test_a_kept_completion_script_goes_with_argcompletes_own(tmp_path, settled, changed):
    env = {"XDG_CACHE_HOME": str(tmp_path / "cache")}
    real = tarnix("completion", "bash", cwd=tmp_path, env=env).stdout
    path = tmp_path / "cache" / "tarnix" / f"completion-bash.{TAG}"
    head = path.read_bytes().partition(b"\ntext ")[0]
    if changed:  # the file the script comes from, which the import system does not list
        head = _file_line(head, lambda m, s, n: (str(int(m) + 1).encode(), s, n), b"/argcomplete/shell_integration.py")
    path.write_bytes(whole(head, KEPT))
    assert tarnix("completion", "bash", cwd=tmp_path, env=env).stdout == (real if changed else KEPT.decode())


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_an_entry_of_another_users_is_not_used(tmp_path, entry):
    path, head, real = entry
    path.write_bytes(whole(head, KEPT))
    os.chown(path, 65534, 65534)
    run = run_help(tmp_path, tmp_path / "cache")
    assert (run.returncode, run.stdout, run.stderr) == (0, real, "")
    assert path.stat().st_uid == os.getuid()  # made anew, the user's own


def test_a_cache_folder_that_cannot_be_made_or_written_is_no_failure(tmp_path, monkeypatch, capsys, settled):
    expected = argparse_help(monkeypatch, capsys, 80)
    (tmp_path / "a-file").write_text("not a folder\n")
    for cache in (tmp_path / "a-file", tmp_path / "a-file" / "below"):
        assert (lambda run: (run.returncode, run.stdout, run.stderr))(run_help(tmp_path, cache)) == (0, expected, "")
    assert (tmp_path / "a-file").read_text() == "not a folder\n"
    # A missing folder is made (private), with the entry in it; a relative XDG_CACHE_HOME is not used.
    home = tmp_path / "home"
    run = run_help(tmp_path, "relative", HOME=str(home))
    assert (run.returncode, run.stdout) == (0, expected) and not (tmp_path / "relative").exists()
    folder = home / ".cache" / "tarnix"
    assert left_in(folder) == [f"main-help-80.{TAG}"] and folder.stat().st_mode & 0o777 == 0o700
    assert (folder / f"main-help-80.{TAG}").stat().st_mode & 0o777 == 0o600


# Every spelling of the lines answered without a parser: the exact ones are, the others go to argparse.
LINES = [["--version"], ["--debug", "--version"], ["--vers"], ["--version", "extra"],
         ["completion", "bash"], ["completion", "zsh"], ["--debug", "completion", "fish"], ["completion", "ksh"],
         ["completion"], ["completion", "bash", "zsh"], ["completion", "--", "bash"],
         ["--help"], ["-h"], ["--debug", "--help"], ["--help", "--debug"], ["--he"], ["--help", "export"],
         ["-h", "niche-scan"], ["--", "--help"], ["--", "-h"], ["--help", "--"],
         ["product-url", "B0ABC12345", "--country", "de"], ["--debug", "product-url", "--country", "gb", "b0abc12345"],
         ["product-url", " b0abc12345\n", "--json", "--country", " Jp\t"], ["product-url", "B0ABC12345", "--country"],
         ["product-url", "B0ABC12345", "--country", "de", "--country", "us"], ["product-url", "B0ABC12345", "--country=de"],
         ["product-url", "B0ABC12345", "--count", "de"], ["product-url", "B0ABC12345", "--country", "fr"],
         ["product-url", "B0ABC1234", "--country", "de"], ["product-url", "B0ÄBC12345", "--country", "de"],
         ["product-url", "--country", "de"], ["product-url", "B0ABC12345", "B0ABC12346", "--country", "de"],
         ["product-url", "B0ABC12345", "--country", "de", "--json", "--json"], ["product-url", "--", "B0ABC12345"],
         ["product-url", "B0ABC12345", "--country", "de", "--"], ["product-url", "B0ABC12345", "--country", "-de"],
         ["product-url", "B0ABC12345", "--country", "de", "-h"], ["product-url", "", "--country", "de"]]


@pytest.mark.parametrize("argv", LINES, ids=" ".join)
def test_the_lines_answered_without_a_parser_are_argparses_answers(tmp_path, monkeypatch, capsys, settled, argv):
    monkeypatch.setenv("COLUMNS", "80")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    monkeypatch.delenv("TARNIX_DEBUG", raising=False)
    # This process started long before: what it loaded is settled since (the fixture saw to that).
    monkeypatch.setattr(_kept, "_STARTED_NS", time.time_ns())

    def run():
        code = cli.main(list(argv))
        return (code, *capsys.readouterr())

    answers = [run(), run()]  # the second finds the main help or the completion script kept
    if argv in (["--help"], ["-h"]):
        assert left_in(tmp_path / "tarnix") == [f"main-help-80.{TAG}"]
    if argv[-2:-1] == ["completion"] and argv[-1] in cli.SHELLS:
        assert left_in(tmp_path / "tarnix") == [f"completion-{argv[-1]}.{TAG}"]
    monkeypatch.setattr(cli, "_without_parser", lambda line: None)
    assert answers[0] == answers[1] == run()
