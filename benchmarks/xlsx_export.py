"""Benchmark: export 10,000 rows x 30 columns with a mix of transforms.

Times the whole export on its native route against the same export on the
openpyxl route (how every export ran before the native route), turn by turn
in one run, and compares the two workbooks' cells. Target: 10x or more.

    .venv/bin/python benchmarks/xlsx_export.py [--rows N] [--repeat K]
"""

from __future__ import annotations

import argparse
from contextlib import contextmanager
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import openpyxl  # noqa: E402
from openpyxl import load_workbook  # noqa: E402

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


@contextmanager
def openpyxl_route():
    """The export as it ran before the native route: a stand-in Workbook (a
    plain subclass, no other change) sends it down the openpyxl route."""
    own = openpyxl.Workbook
    openpyxl.Workbook = type("Workbook", (own,), {})
    try:
        yield
    finally:
        openpyxl.Workbook = own


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    columns = make_columns()
    rows = make_rows(args.rows)
    xlsx.columns_for_scenario = lambda scenario, site: columns  # the benchmark's own catalogue

    def export(path: Path) -> None:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=path, scenario="bench")

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "native.xlsx"
        base = Path(tmp) / "openpyxl.xlsx"
        best_native = best_openpyxl = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            export(out)
            t1 = time.perf_counter()
            with openpyxl_route():
                export(base)
            t2 = time.perf_counter()
            best_native = min(best_native, t1 - t0)
            best_openpyxl = min(best_openpyxl, t2 - t1)

        a = load_workbook(out, read_only=True).active
        b = load_workbook(base, read_only=True).active
        same = all(x == y for x, y in zip(a.values, b.values))

    cells = args.rows * len(columns)
    print(f"rows x columns      : {args.rows} x {len(columns)} ({cells} cells, transforms in 20 columns)")
    print(f"native route        : {best_native:.3f} s (best of {args.repeat})")
    print(f"openpyxl route      : {best_openpyxl:.3f} s (best of {args.repeat})")
    print(f"speed-up            : {best_openpyxl / best_native:.1f}x (target >= 10)")
    print(f"same cell values    : {same}")
    return 0 if same and best_openpyxl / best_native >= 10 else 1


if __name__ == "__main__":
    sys.exit(main())
