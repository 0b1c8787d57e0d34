"""Benchmark: the export's native route against the openpyxl route, on four shapes.

- mixed: 10,000 rows x 30 columns, transforms in 20 of them (target: 10x).
- rules: 10,000 rows x 33 columns, every column with a rule: every transform,
  raw dict and list values (written as JSON text), fallback and dotted paths
  (target: 15x).
- per rule: ten columns of each rule at a time, 2,000 rows, microseconds per
  cell on both routes beyond the export's fixed cost (a table for the README,
  no target).
- small: the mixed table at 10, 100 and 1,000 rows, where the fixed cost of an
  export (the parts around the cells, the file's sync) weighs most.

Every comparison runs both routes turn by turn in one run, so a loaded machine
slows them alike (the ratios are the figures that matter), and compares the
two workbooks' cells before any timing counts.

    .venv/bin/python benchmarks/xlsx_export.py [--rows N] [--repeat K] [--only mixed,rules,per-rule,small]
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

MIXED = [
    None, None, None, None, None, None, None, None, None, None,
    "percentage", "currency", "percentSuffix", "divide10", "emptyIfNegative", "booleanY",
    "badgeLabels", "departmentsJoin", "rankPage", "rankPosition", "sellerNation", "listJoin",
    "amazonProductUrl", "dateMillis", "bidRange", "asinList", "badgeFlag", "yen",
    "trafficSourceLabels", "jsonObjectLines",
]
TITLES = ["商品标题", "ASIN", "品牌", "价格", "月销量", "评分数", "星级", "类目路径", "卖家信息", "主图"]

# Every rule a column can have: each transform, then the values and paths that
# cost without a transform. (name, transform, how the column reads its value)
RULES = [
    ("emptyIfNegative", "emptyIfNegative", "plain"), ("jsonObjectLines", "jsonObjectLines", "plain"),
    ("jsonObjectLines (JSON text)", "jsonObjectLines", "text"),
    ("amazonProductUrl", "amazonProductUrl", "plain"), ("amazonSellerUrl", "amazonSellerUrl", "plain"),
    ("badgeFlag", "badgeFlag", "plain"), ("amazonChoiceKeyword", "amazonChoiceKeyword", "plain"),
    ("booleanY", "booleanY", "plain"), ("departmentsJoin", "departmentsJoin", "plain"),
    ("percentage", "percentage", "plain"), ("percentSuffix", "percentSuffix", "plain"),
    ("dateMillis", "dateMillis", "plain"), ("keywordReverseUpdatedTime", "keywordReverseUpdatedTime", "plain"),
    ("rankPosition", "rankPosition", "plain"), ("rankPage", "rankPage", "plain"), ("divide10", "divide10", "plain"),
    ("sellerNation", "sellerNation", "plain"), ("currency", "currency", "plain"), ("yen", "yen", "plain"),
    ("bidRange", "bidRange", "plain"), ("asinList", "asinList", "plain"), ("listJoin", "listJoin", "plain"),
    ("badgeLabels", "badgeLabels", "plain"), ("trafficSourceLabels", "trafficSourceLabels", "plain"),
    ("trafficKeywordTypeLabels", "trafficKeywordTypeLabels", "plain"),
    ("conversionKeywordTypeLabels", "conversionKeywordTypeLabels", "plain"),
    ("raw dict (JSON text)", None, "dict"), ("raw list (JSON text)", None, "list"),
    ("fallback path", None, "fallback"), ("fallback path + currency", "currency", "fallback"),
    ("dotted path", None, "dotted"), ("source None", None, "none"),
    ("keywordReverseUpdatedTime, DST site", "keywordReverseUpdatedTime", "dst"),
    ("plain value (no rule)", None, "bare"),
]
PER_RULE_COLUMNS = 10  # of one rule, so that the export's fixed cost is spread thin
BADGES = ["ADS", "amazonChoice", "SEARCH", "FOUR_STAR", "NEW_BADGE"]


def rule_value(rnd: random.Random, k: int, transform: str | None, shape: str):
    """A realistic value for a rule: what Seller Sprite sends in such a column."""
    if shape == "dict":
        return {"color": rnd.choice(["red", "黑色", "blue"]), "size": k % 40, "ok": k % 2 == 0, "w": rnd.random()}
    if shape == "list":
        return [f"B0{k:08d}", rnd.randint(0, 99), {"名": "中文"}, None]
    if shape == "text":
        return f'{{"颜色": "红", "size": {k % 40}, "price": {rnd.random() * 10:.2f}}}'
    if shape == "dst":  # hours either side of the spring and autumn changes, a year of them
        return 1710054000000 + (k % 400) * 1800000 + (k // 400) * 86400000
    if transform in ("percentage", "currency", "percentSuffix", "divide10", "yen"):
        return rnd.random() * 100
    if transform == "emptyIfNegative":
        return rnd.randint(-5, 1000)
    if transform == "booleanY":
        return rnd.choice([True, False, 0, "x"])
    if transform in ("badgeFlag", "amazonChoiceKeyword"):
        return rnd.choice(["", "x", None, 1])
    if transform in ("badgeLabels", "trafficSourceLabels", "trafficKeywordTypeLabels", "conversionKeywordTypeLabels"):
        return rnd.sample(BADGES + ["PRIMARY", "lost", "ad"], rnd.randint(0, 4))
    if transform == "departmentsJoin":
        return [{"label": "Home & Kitchen"}, {"label": "厨房"}, {"label": ""}]
    if transform == "listJoin":
        return ["a", {"name": "b"}, {"x": k}, None, 3]
    if transform == "asinList":
        return [{"asin": f"B0{k:08d}"}, {"asin": "B000000002"}]
    if transform == "rankPage":
        return {"page": 1 + k % 3, "index": k % 48, "pageSize": 48}
    if transform == "rankPosition":
        return rnd.choice([None, {"position": k % 50}, 12])
    if transform == "sellerNation":
        return rnd.choice(["HK", "CN", "US"])
    if transform in ("amazonProductUrl", "amazonSellerUrl"):
        return f"B0{k:08d}"
    if transform == "dateMillis":
        return 1700000000000 + k * 86400123
    if transform == "keywordReverseUpdatedTime":
        return 1700000000000 + k * 3600000 + rnd.randint(0, 59999)
    if transform == "jsonObjectLines":
        return {"color": "red", "size": k, "材质": "棉"}
    return rnd.choice([rnd.randint(0, 10**6), rnd.random() * 1000, f"text {k}"])


def rule_column(i: int, name: str, transform: str | None, shape: str) -> ExportColumn:
    title = f"{name[:12]}{i}"
    if shape == "fallback":
        return ExportColumn(title, f"missing{i}", f"f{i}", transform)
    if shape == "dotted":
        return ExportColumn(title, f"n{i}.a.1", None, transform)
    if shape == "none":
        return ExportColumn(title, None, None, transform)
    return ExportColumn(title, f"f{i}", None, transform)


def make_rule_table(n: int, rules: list[tuple[str, str | None, str]]) -> tuple[list[ExportColumn], list[dict]]:
    rnd = random.Random(19)
    columns = [rule_column(i, *rule) for i, rule in enumerate(rules)]
    rows = []
    for k in range(n):
        row = {"bidMin": rnd.random(), "bidMax": 1 + rnd.random(), "asin": f"B0{k:08d}", "marketId": rnd.choice([1, 6, 4]),
               "station": rnd.choice(["", "japan", "GERMANY"])}
        for i, (_, transform, shape) in enumerate(rules):
            value = rule_value(rnd, k, transform, shape)
            if shape == "fallback":
                row[f"missing{i}"] = rnd.choice([None, ""])
            if shape == "dotted":
                row[f"n{i}"] = {"a": [0, value]}
            else:
                row[f"f{i}"] = value
        rows.append(row)
    return columns, rows


def make_mixed_table(n: int) -> tuple[list[ExportColumn], list[dict]]:
    rnd = random.Random(7)
    columns = [ExportColumn(f"{TITLES[i % len(TITLES)]}{i}", f"f{i}", None, t) for i, t in enumerate(MIXED)]
    rows = []
    for k in range(n):
        row = {"bidMin": rnd.random(), "bidMax": 1 + rnd.random(), "asin": f"B0{k:08d}", "marketId": rnd.choice([1, 6, 4])}
        for i, transform in enumerate(MIXED):
            row[f"f{i}"] = (rnd.choice([rnd.randint(0, 10**6), rnd.random() * 1000, f"text {k} {i}", None])
                            if transform is None else rule_value(rnd, k, transform, "plain"))
        rows.append(row)
    return columns, rows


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


def side_by_side(tmp: Path, columns: list[ExportColumn], rows: list[dict], repeat: int,
                 site: str = "US") -> tuple[float, float, tuple[float, float]]:
    """Best seconds of each route over `repeat` turns, after checking that both write the same cells, and the
    native route's best CPU seconds: in all, and on the calling thread alone (the sheet is deflated on a thread
    of its own beside the rows; with a core free for it, the calling thread's time is the export's)."""
    xlsx.columns_for_scenario = lambda scenario, site: columns  # the benchmark's own catalogue

    def export(path: Path) -> tuple[float, float, float]:
        t0, c0, own0 = time.perf_counter(), time.process_time(), time.thread_time()
        xlsx.export_rows_to_xlsx(rows=rows, output_path=path, scenario="bench", site=site)
        return time.perf_counter() - t0, time.process_time() - c0, time.thread_time() - own0

    out, base = tmp / "native.xlsx", tmp / "openpyxl.xlsx"
    export(out)
    with openpyxl_route():
        export(base)
    a, b = load_workbook(out, read_only=True).active, load_workbook(base, read_only=True).active
    if list(a.values) != list(b.values):
        raise SystemExit(f"the routes wrote different cells ({len(columns)} columns, {len(rows)} rows)")
    native = other = cpu = own = float("inf")
    for _ in range(repeat):
        wall, used, used_here = export(out)
        native, cpu, own = min(native, wall), min(cpu, used), min(own, used_here)
        with openpyxl_route():
            other = min(other, export(base)[0])
    return native, other, (cpu, own)


def whole_table(tmp: Path, name: str, columns, rows, repeat: int, target: float) -> bool:
    native, other, (cpu, own) = side_by_side(tmp, columns, rows, repeat)
    ratio = other / native
    print(f"{name}: {len(rows)} rows x {len(columns)} columns, same cells on both routes")
    print(f"  native route   : {native:.3f} s (best of {repeat}; CPU {cpu:.3f} s, {own:.3f} s of it on the"
          " calling thread)")
    print(f"  openpyxl route : {other:.3f} s (best of {repeat})")
    print(f"  speed-up       : {ratio:.1f}x (target >= {target:g})")
    return ratio >= target


def per_rule(tmp: Path, n: int, repeat: int) -> None:
    print(f"per rule: {PER_RULE_COLUMNS} columns of the rule x {n} rows, microseconds per cell beyond the export's"
          " fixed cost (the best time of the export less the best time of the same export without rows)")
    print("| rule | native route | openpyxl route | × |")
    print("|---|---:|---:|---:|")
    for rule in RULES:
        site = "DE" if rule[2] == "dst" else "US"
        columns, rows = make_rule_table(n, [rule] * PER_RULE_COLUMNS)
        native_0, other_0, _ = side_by_side(tmp, columns, [], 4 * repeat, site)
        native_n, other_n, _ = side_by_side(tmp, columns, rows, repeat, site)
        cells = n * PER_RULE_COLUMNS
        native, other = (native_n - native_0) / cells * 1e6, (other_n - other_0) / cells * 1e6
        print(f"| {rule[0]} | {native:.2f} | {other:.1f} | {other / native:.0f} |")


def small(tmp: Path, repeat: int) -> None:
    print("small exports: the mixed table, milliseconds per export (best of turns)")
    print("| rows | native route | openpyxl route | × |")
    print("|---:|---:|---:|---:|")
    for n in (10, 100, 1000):
        columns, rows = make_mixed_table(n)
        native, other, _ = side_by_side(tmp, columns, rows, max(repeat, 30 if n < 1000 else 10))
        print(f"| {n:,} | {native * 1e3:.2f} | {other * 1e3:.1f} | {other / native:.1f} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="mixed,rules,per-rule,small")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        if "mixed" in parts:
            ok &= whole_table(Path(tmp), "mixed", *make_mixed_table(args.rows), args.repeat, 10)
        if "rules" in parts:
            ok &= whole_table(Path(tmp), "rules", *make_rule_table(args.rows, [r for r in RULES if r[2] != "bare"]), args.repeat, 15)
        if "per-rule" in parts:
            per_rule(Path(tmp), max(args.rows // 5, 100), args.repeat)
        if "small" in parts:
            small(Path(tmp), args.repeat)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
