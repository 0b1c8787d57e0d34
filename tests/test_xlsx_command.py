"""`tarnix export`: the line saying what was written, and progress on a terminal."""

from __future__ import annotations

import json
import os
import pty
import subprocess
import sys

import openpyxl
import pytest

from tarnix.cli import main


def test_export_says_what_it_wrote(tmp_path, capsys):
    rows = tmp_path / "rows.json"
    rows.write_text(json.dumps([{"a": 1, "b": "x"}, {"a": 2, "c": None}]), encoding="utf-8")
    out = tmp_path / "book.xlsx"
    assert main(["export", str(rows), "--scenario", "custom", "--out", str(out)]) == 0
    captured = capsys.readouterr()
    assert captured.out.splitlines()[-1] == f"2 rows × 3 columns → {out.resolve()}"
    assert captured.err.startswith("tarnix: warning: unknown scenario 'custom'")
    assert [c.value for c in openpyxl.load_workbook(out).active[1]] == ["a", "b", "c"]


@pytest.mark.parametrize("before", ["nothing", "a workbook", "a link to a workbook"])
def test_a_plain_target_is_saved_once_by_the_export_itself(tmp_path, capsys, monkeypatch, before):
    """The export's own save is atomic already: the command makes no temporary file of its own around it."""
    rows = tmp_path / "rows.json"
    rows.write_text(json.dumps([{"a": 1}]), encoding="utf-8")
    out, real = tmp_path / "book.xlsx", tmp_path / "kept" / "real.xlsx"
    real.parent.mkdir()
    if before == "a workbook":
        out.write_bytes(b"an earlier workbook")
        out.chmod(0o640)
    elif before == "a link to a workbook":
        real.write_bytes(b"an earlier workbook")
        real.chmod(0o640)
        out.symlink_to(real)
    calls = []
    for name in ("replace", "rename", "fsync"):
        monkeypatch.setattr(os, name, lambda *a, _own=getattr(os, name), _name=name: calls.append(_name) or _own(*a))
    assert main(["export", str(rows), "--scenario", "custom", "--out", str(out)]) == 0
    assert calls == [] and sorted(os.listdir(tmp_path)) == ["book.xlsx", "kept", "rows.json"]
    written = real if before == "a link to a workbook" else out
    umask = os.umask(0)
    os.umask(umask)
    mode = 0o666 & ~umask if before == "nothing" else 0o640
    assert (out.is_symlink(), os.stat(written).st_mode & 0o777) == (before == "a link to a workbook", mode)
    assert openpyxl.load_workbook(out).active["A2"].value == 1
    assert capsys.readouterr().out.splitlines()[-1] == f"1 rows × 1 columns → {written.resolve()}"


def test_long_export_shows_progress_on_a_terminal(tmp_path):
    rows = tmp_path / "rows.json"
    rows.write_text(json.dumps([{"a": k, "b": f"row {k}"} for k in range(12_000)]), encoding="utf-8")
    out = tmp_path / "book.xlsx"
    master, slave = pty.openpty()
    try:
        run = subprocess.run([sys.executable, "-m", "tarnix", "export", str(rows), "--scenario", "custom", "--out",
                              str(out)], stdout=subprocess.PIPE, stderr=slave, text=True, timeout=300)
        os.close(slave)
        slave = -1
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the terminal is closed once everything is read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    assert run.returncode == 0
    assert run.stdout.splitlines()[-1] == f"12000 rows × 2 columns → {out.resolve()}"
    assert b"writing rows" in shown and b"/12000" in shown
