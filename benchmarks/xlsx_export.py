"""Benchmark: export 10,000 rows x 30 columns with a mix of transforms.

Compares the whole export with a baseline in which openpyxl alone builds and
saves a workbook holding the same final values, styles and widths (values
computed beforehand, outside the timing). Target: export / baseline <= 1.2.

    .venv/bin/python benchmarks/xlsx_export.py [--rows N] [--repeat K]
"""

from __future__ import annotations

import argparse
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

TRANSFORMS = [
    None, None, None, None, None, None, None, None, None, None,
    "percentage", "currency", "percentSuffix", "divide10", "emptyIfNegative", "booleanY",
    "badgeLabels", "departmentsJoin", "rankPage", "rankPosition", "sellerNation", "listJoin",
    "amazonProductUrl", "dateMillis", "bidRange", "asinList", "badgeFlag", "yen",
    "trafficSourceLabels", "jsonObjectLines",
]
TITLES = ["商品标题", "ASIN", "品牌", "价格", "月销量", "评分数", "星级", "类目路径", "卖家信息", "主图"]


def make_columns() -> list[ExportColumn]:
    cols = []
    for i, transform in enumerate(TRANSFORMS):
        title = f"{TITLES[i % len(TITLES)]}{i}"
        cols.append(ExportColumn(title, f"f{i}", None, transform))
    return cols


def make_rows(n: int) -> list[dict]:
    rnd = random.Random(7)
    rows = []
    for k in range(n):
        row = {"bidMin": rnd.random(), "bidMax": 1 + rnd.random(), "asin": f"B0{k:08d}", "marketId": rnd.choice([1, 6, 4])}
        for i, transform in enumerate(TRANSFORMS):
            if transform is None:
                row[f"f{i}"] = rnd.choice([rnd.randint(0, 10**6), rnd.random() * 1000, f"text {k} {i}", None])
            elif transform in ("percentage", "currency", "percentSuffix", "divide10", "yen"):
                row[f"f{i}"] = rnd.random() * 100
            elif transform == "emptyIfNegative":
                row[f"f{i}"] = rnd.randint(-5, 1000)
            elif transform == "booleanY":
                row[f"f{i}"] = rnd.choice([True, False, 0, "x"])
            elif transform in ("badgeLabels", "trafficSourceLabels"):
                row[f"f{i}"] = ["ADS", "amazonChoice", "SEARCH"][: rnd.randint(0, 3)]
            elif transform in ("departmentsJoin", "listJoin"):
                row[f"f{i}"] = [{"label": "Home"}, {"label": "Kitchen"}, "x"]
            elif transform == "asinList":
                row[f"f{i}"] = [{"asin": "B000000001"}, {"asin": "B000000002"}]
            elif transform == "rankPage":
                row[f"f{i}"] = {"page": 2, "index": 15, "pageSize": 48}
            elif transform == "rankPosition":
                row[f"f{i}"] = rnd.choice([None, {"position": 7}, 12])
            elif transform == "sellerNation":
                row[f"f{i}"] = rnd.choice(["HK", "CN", "US"])
            elif transform == "amazonProductUrl":
                row[f"f{i}"] = f"B0{k:08d}"
            elif transform == "dateMillis":
                row[f"f{i}"] = 1700000000000 + k * 86400000
            elif transform == "jsonObjectLines":
                row[f"f{i}"] = {"color": "red", "size": k}
            else:
                row[f"f{i}"] = f"v{k}"
        rows.append(row)
    return rows


def baseline(path: Path, title: str, headers: list[str], values: list[list], widths: list[int]) -> None:
    """openpyxl alone: the same final values, header styles, number formats, panes and widths."""
    wb = Workbook()
    ws = wb.active
    ws.title = title
    fill = PatternFill("solid", fgColor="EAF2F8")
    font = Font(bold=True)
    cell = ws.cell
    for i, h in enumerate(headers, start=1):
        c = cell(row=1, column=i, value=h)
        c.font = font
        c.fill = fill
    for r, row in enumerate(values, start=2):
        for i, v in enumerate(row, start=1):
            c = cell(row=r, column=i, value=v)
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                c.number_format = "#,##0" if float(v).is_integer() else "#,##0.00"
    ws.freeze_panes = "A2"
    for i, w in enumerate(widths, start=1):
        ws.column_dimensions[get_column_letter(i)].width = w
    wb.save(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    columns = make_columns()
    rows = make_rows(args.rows)
    xlsx.columns_for_scenario = lambda scenario, site: columns  # the benchmark's own catalogue

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "export.xlsx"
        base = Path(tmp) / "baseline.xlsx"
        # Final values, as the export derives them, computed outside the timing.
        values = [[xlsx._cell_value(xlsx._column_value(row, c, site="US")) for c in columns] for row in rows]
        headers = [c.title for c in columns]
        widths = [xlsx._column_width(c.title) for c in columns]
        title = xlsx._main_sheet_title(scenario="bench", site="US", period="30d", params={}, rows=rows)

        best_export = best_base = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="bench")
            t1 = time.perf_counter()
            baseline(base, title, headers, values, widths)
            t2 = time.perf_counter()
            best_export = min(best_export, t1 - t0)
            best_base = min(best_base, t2 - t1)

        a = load_workbook(out, read_only=True).active
        b = load_workbook(base, read_only=True).active
        same = all(x == y for x, y in zip(a.values, b.values))

    cells = args.rows * len(columns)
    print(f"rows x columns      : {args.rows} x {len(columns)} ({cells} cells)")
    print(f"export_rows_to_xlsx : {best_export:.3f} s (best of {args.repeat})")
    print(f"openpyxl baseline   : {best_base:.3f} s (best of {args.repeat})")
    print(f"ratio               : {best_export / best_base:.3f} (target <= 1.2)")
    print(f"same cell values    : {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
