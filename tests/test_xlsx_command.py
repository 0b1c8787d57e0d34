"""`tarnix export`: the line saying what was written, and progress on a terminal."""

from __future__ import annotations

import json
import os
import pty
import subprocess
import sys

import openpyxl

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
