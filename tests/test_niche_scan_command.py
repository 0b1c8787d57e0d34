"""The niche-scan command: records as text or JSON, and the workbook export read back with openpyxl."""

from __future__ import annotations

import json
from pathlib import Path

import openpyxl
import pytest

from tarnix.cli import main
from tarnix.seller_sprite.api import niche_scan as ns
from tarnix.seller_sprite.export.columns import columns_for_scenario

SAMPLE = Path(ns.__file__).resolve().parents[2] / "samples" / "niche_scan.html"
RECORDS = ns.parse_niche_scan_html(SAMPLE.read_text(encoding="utf-8"))


def run(capsys, *args: str) -> tuple[int, str, str]:
    code = main(["niche-scan", *args])
    out, err = capsys.readouterr()
    return code, out, err


def test_text_and_json_output(capsys):
    code, out, err = run(capsys, str(SAMPLE))
    assert (code, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == "6 market(s)" and len(lines) == 8
    assert lines[1].split() == ["#", "market", "market", "(zh)", "monthly", "sales", "avg", "price", "rating",
                                "reviews", "products", "new", "%", "path"]
    assert lines[2].startswith("1  Kitchen Knives       厨房刀具           692,554     $35.21     4.1    3,527 ")
    code, out, err = run(capsys, str(SAMPLE), "--json")
    assert (code, err, json.loads(out)) == (0, "", RECORDS)


@pytest.mark.parametrize("site, currency", [(None, "$"), ("UK", "£"), ("JP", "¥")])
def test_xlsx_export(capsys, tmp_path, site, currency):
    target = tmp_path / "out" / "markets.xlsx"
    code, out, err = run(capsys, str(SAMPLE), "--xlsx", str(target), *(["--site", site] if site else []))
    assert (code, err) == (0, "")
    assert out.splitlines()[-1] == f"6 rows × {len(columns_for_scenario('niche-scan', 'US'))} columns → {target.resolve()}"
    workbook = openpyxl.load_workbook(target)
    sheet = workbook.worksheets[0]
    assert sheet.title == f"Niche-scan-{site or 'US'}-Last-30-days"
    header = [cell.value for cell in sheet[1]]
    assert header[:6] == ["排名", "细分市场", "细分市场(中文)", "类目路径", "类目路径(中文)", "类目节点ID"]
    rows = [[cell.value for cell in row] for row in sheet.iter_rows(min_row=2)]
    assert rows[0][header.index("平均价格")] == f"{currency}35.21"
    assert len(rows) == len(RECORDS) == 6
    assert [row[:6] for row in rows] == [
        [r["rank"], r["market"], r["marketCn"], r.get("marketPath"), r.get("marketPathCn"), r.get("nodeIdPath")]
        for r in RECORDS]
    assert rows[0][5] == "1055398:284507:289851"


def test_xlsx_with_json_prints_only_the_records(capsys, tmp_path):
    target = tmp_path / "m.xlsx"
    code, out, err = run(capsys, str(SAMPLE), "--json", "--xlsx", str(target))
    assert (code, err, json.loads(out)) == (0, "", RECORDS)
    assert openpyxl.load_workbook(target).worksheets[0].max_row == 7


@pytest.mark.parametrize("args, code, message", [
    (["missing.html"], 1, "tarnix: error: cannot read page missing.html: No such file or directory\n"),
    (["missing-*.html"], 1, "tarnix: error: no page matches missing-*.html\n"),
    ([str(SAMPLE), "--chart", "m.gif"], 2, "tarnix: error: --chart m.gif: give a file name ending in .svg or .png\n"),
])
def test_errors_are_one_line(capsys, tmp_path, monkeypatch, args, code, message):
    monkeypatch.chdir(tmp_path)
    assert run(capsys, *args) == (code, "", message)


def test_page_that_is_not_utf8(capsys, tmp_path):
    page = tmp_path / "p.html"
    page.write_bytes(b"<table>\xff</table>")
    code, out, err = run(capsys, str(page))
    assert (code, out) == (1, "")
    assert err == f"tarnix: error: page {page} is not UTF-8 text: byte 0xff at line 1, column 8\n"
