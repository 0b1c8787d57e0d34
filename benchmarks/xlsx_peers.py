"""Benchmark: the export against peer XLSX writers on one plain table, side by side.

10,000 rows x 30 columns of ints, floats and text; a bold, shaded header row,
the first row frozen, column widths and number formats ("#,##0" for ints,
"#,##0.00" for floats). Every writer writes the same table in the same run,
turn by turn, so a loaded machine slows them alike; the figures that matter
are the ratios. Before timing, each writer's workbook is read back and its
cells compared with the export's.

    .venv/bin/python benchmarks/xlsx_peers.py [--rows N] [--repeat K]
"""

from __future__ import annotations

import argparse
import math
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from openpyxl import Workbook, load_workbook  # noqa: E402
from openpyxl.styles import Font, PatternFill  # noqa: E402
from openpyxl.utils import get_column_letter  # noqa: E402

from tarnix.seller_sprite.export import xlsx  # noqa: E402
from tarnix.seller_sprite.export.columns import ExportColumn  # noqa: E402

COLUMNS = 30
TITLE = "Plain"
WIDTH = 12  # what the export gives these titles


def make_table(n: int) -> tuple[list[str], list[dict]]:
    """Ints, floats and text in turn across the columns."""
    rnd = random.Random(11)
    headers = [f"c{i}" for i in range(COLUMNS)]
    rows = []
    for k in range(n):
        row = {}
        for i, h in enumerate(headers):
            kind = i % 3
            row[h] = rnd.randint(0, 10**6) if kind == 0 else rnd.random() * 1000 if kind == 1 else f"item {k}-{i}"
        rows.append(row)
    return headers, rows


def fmt(kind: int) -> str | None:
    return "#,##0" if kind == 0 else "#,##0.00" if kind == 1 else None


def write_export(path: Path, headers: list[str], rows: list[dict]) -> None:
    xlsx.export_rows_to_xlsx(rows=rows, output_path=path, scenario=TITLE)


def write_openpyxl(path: Path, headers: list[str], rows: list[dict]) -> None:
    wb = Workbook()
    ws = wb.active
    ws.title = TITLE
    font, fill = Font(bold=True), PatternFill("solid", fgColor="EAF2F8")
    for i, h in enumerate(headers, start=1):
        c = ws.cell(row=1, column=i, value=h)
        c.font, c.fill = font, fill
    formats = [fmt(i % 3) for i in range(len(headers))]
    for r, row in enumerate(rows, start=2):
        for i, h in enumerate(headers):
            c = ws.cell(row=r, column=i + 1, value=row[h])
            if formats[i]:
                c.number_format = formats[i]
    ws.freeze_panes = "A2"
    for i in range(1, len(headers) + 1):
        ws.column_dimensions[get_column_letter(i)].width = WIDTH
    wb.save(path)


def write_xlsxwriter(path: Path, headers: list[str], rows: list[dict]) -> None:
    import xlsxwriter

    wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
    ws = wb.add_worksheet(TITLE)
    head = wb.add_format({"bold": True, "bg_color": "#EAF2F8", "pattern": 1})
    formats = [wb.add_format({"num_format": fmt(i % 3)}) if fmt(i % 3) else None for i in range(len(headers))]
    ws.set_column(0, len(headers) - 1, WIDTH)
    ws.freeze_panes(1, 0)
    ws.write_row(0, 0, headers, head)
    for r, row in enumerate(rows, start=1):
        for i, h in enumerate(headers):
            if formats[i]:
                ws.write(r, i, row[h], formats[i])
            else:
                ws.write(r, i, row[h])
    wb.close()


def write_pyexcelerate(path: Path, headers: list[str], rows: list[dict]) -> None:
    from pyexcelerate import Color, Fill, Font as PFont, Format, Panes, Style, Workbook as PWorkbook

    wb = PWorkbook()
    data = [headers] + [[row[h] for h in headers] for row in rows]
    ws = wb.new_sheet(TITLE, data=data)
    ws.set_row_style(1, Style(font=PFont(bold=True), fill=Fill(background=Color(0xEA, 0xF2, 0xF8))))
    for i in range(len(headers)):
        f = fmt(i % 3)
        ws.set_col_style(i + 1, Style(size=WIDTH, format=Format(f) if f else None))
    ws.panes = Panes(0, 1)
    wb.save(str(path))


def write_rustpy(path: Path, headers: list[str], rows: list[dict]) -> None:
    from rustpy_xlsxwriter import Format as RFormat, write_worksheet

    formats = {h: RFormat().set_num_format(fmt(i % 3)) for i, h in enumerate(headers) if fmt(i % 3)}
    write_worksheet(rows, str(path), sheet_name=TITLE, freeze_row=1, column_widths=[WIDTH] * len(headers),
                    column_formats=formats,
                    header_format=RFormat().set_bold().set_background_color("#EAF2F8"))


WRITERS = {
    "tarnix export": write_export,
    "openpyxl": write_openpyxl,
    "XlsxWriter (constant_memory)": write_xlsxwriter,
    "PyExcelerate": write_pyexcelerate,
    "rustpy-xlsxwriter": write_rustpy,
}


def cells(path: Path, limit: int) -> list[tuple]:
    ws = load_workbook(path, read_only=True).worksheets[0]
    return [tuple(row) for row in ws.iter_rows(max_row=limit, values_only=True)]


def same_cells(a: list[tuple], b: list[tuple]) -> bool:
    """Equal cells; floats to 15 significant digits (PyExcelerate writes no more)."""
    def same(x, y):
        return math.isclose(x, y, rel_tol=1e-14) if isinstance(x, float) and isinstance(y, float) else x == y
    return len(a) == len(b) and all(len(r) == len(s) and all(map(same, r, s)) for r, s in zip(a, b))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    headers, rows = make_table(args.rows)
    columns = [ExportColumn(h, h) for h in headers]
    widths = {xlsx._column_width(h) for h in headers}
    assert widths == {WIDTH}, widths
    xlsx.columns_for_scenario = lambda scenario, site: columns  # the benchmark's own catalogue

    best = {name: float("inf") for name in WRITERS}
    with tempfile.TemporaryDirectory() as tmp:
        paths = {name: Path(tmp) / f"{i}.xlsx" for i, name in enumerate(WRITERS)}
        for name, write in WRITERS.items():
            write(paths[name], headers, rows)
        reference = cells(paths["tarnix export"], 200)
        for name, path in paths.items():
            if not same_cells(cells(path, 200), reference):
                print(f"{name}: cells differ from the export's")
                return 1
        for _ in range(args.repeat):
            for name, write in WRITERS.items():
                t0 = time.perf_counter()
                write(paths[name], headers, rows)
                best[name] = min(best[name], time.perf_counter() - t0)

    base = best["openpyxl"]
    print(f"plain table {args.rows} x {COLUMNS}, best of {args.repeat}, one run")
    print(f"{'writer':30} {'seconds':>8} {'x openpyxl':>11}")
    for name in sorted(WRITERS, key=best.get):
        print(f"{name:30} {best[name]:8.3f} {base / best[name]:10.1f}x")
    fastest = min(best, key=best.get)
    print(f"fastest: {fastest}")
    return 0 if fastest == "tarnix export" else 1


if __name__ == "__main__":
    sys.exit(main())
