"""Coverage-guided fuzzing of the XLSX export: both routes write the same workbook or fail alike.

Each input becomes a table (rows of values of every kind openpyxl takes or
refuses, a catalogue of columns with transforms or the rows' own keys,
params, a words sheet) with hostile objects in it: values, column titles and
words rows whose methods and dunders change the rows, the current row, the
params, the words or the columns while the export walks them, or raise.
The table is built afresh for each route from the same input; the native
route and the openpyxl route must give the same parts (canonical XML) or
the same error, after the same calls into those objects in the same order.
Coverage comes from openpyxl, which is instrumented.

    .venv/bin/python fuzz/xlsx_export.py -max_total_time=60 [libFuzzer options] [corpus dir]
"""

from __future__ import annotations

import shutil
import sys
import tempfile
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import atheris

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests")]

# openpyxl's cell value rules and its cell writer: where the values go.
with atheris.instrument_imports(include=["openpyxl.cell", "openpyxl.compat", "openpyxl.utils"]):
    import openpyxl  # noqa: F401

from tarnix.seller_sprite.export import xlsx  # noqa: E402
from tarnix.seller_sprite.export.columns import ExportColumn  # noqa: E402
from xlsx_routes import openpyxl_route, parts  # noqa: E402


class Text(str):
    pass


class Whole(int):
    pass


VALUES = [
    None, "", " x ", "=1+1", "#N/A", "a\x01b", "bad \ud800", "\uffff", "中文", "x" * 40, 0, -1, 2**53 + 1, 10**400,
    0.5, -2.25, float("nan"), float("inf"), True, False, {"k": "值"}, [1, "二"], [], date(2024, 5, 1),
    datetime(2024, 5, 1, 12, 30), datetime(2024, 1, 1, tzinfo=timezone.utc), time(1, 2), timedelta(hours=3),
    Decimal("1.25"), Decimal("NaN"), b"bytes", (1, 2), {1}, Fraction(1, 3), Text("sub"), Whole(7),
]
FIELDS = ["a", "b", "c.d", "e"]
TRANSFORMS = [None, "", "percentSuffix", "percentage", "divide10", "emptyIfNegative", "booleanY", "listJoin",
              "jsonObjectLines", "currency", "badgeFlag", "rankPage", "unknown"]
SCENARIOS = ["keyword-miner", "product-research", "s", ""]
ACTS = ["append_row", "pop_row", "clear_rows", "row_add", "row_del", "params_clear", "params_set", "append_word",
        "pop_word", "append_column", "pop_column", "raise"]
DUNDERS = ["__str__", "__repr__", "__eq__", "__bool__", "__float__"]


class World:
    """The lists of one export, the log of calls into hostile objects, and a budget of acts."""

    def __init__(self):
        self.rows, self.words, self.params, self.columns = [], [], {}, []
        self.log, self.budget = [], 4

    def act(self, name, row, tag):
        self.log.append((tag, name))
        if name == "raise":
            raise ValueError(f"hostile {tag}")
        if self.budget <= 0:
            return
        self.budget -= 1
        if name == "append_row":
            self.rows.append({"a": f"late {tag}", "b": 3})
        elif name == "pop_row" and self.rows:
            self.rows.pop()
        elif name == "clear_rows":
            self.rows.clear()
        elif name == "row_add" and row is not None:
            row[f"k{tag}"] = tag
        elif name == "row_del" and row:
            del row[next(iter(row))]
        elif name == "params_clear":
            self.params.clear()
        elif name == "params_set":
            self.params["keyword"] = f"kw {tag}"
        elif name == "append_word":
            self.words.append({"keyword": f"w{tag}", "frequency": tag})
        elif name == "pop_word" and self.words:
            self.words.pop()
        elif name == "append_column":
            self.columns.append(ExportColumn(f"late{tag}", "a"))
        elif name == "pop_column" and self.columns:
            self.columns.pop()


class Hostile:
    """A value whose one dunder acts on the world; the others are plain."""

    def __init__(self, world, row, tag, dunder, act):
        self.world, self.row, self.tag, self.dunder, self.act = world, row, tag, dunder, act

    def _hit(self, name):
        if name == self.dunder:
            self.world.act(self.act, self.row, self.tag)

    def __str__(self):
        self._hit("__str__")
        return f"H{self.tag}"

    def __repr__(self):
        self._hit("__repr__")
        return f"Hostile({self.tag})"

    def __eq__(self, other):
        self._hit("__eq__")
        return other == f"H{self.tag}"

    __hash__ = object.__hash__

    def __bool__(self):
        self._hit("__bool__")
        return True

    def __float__(self):
        self._hit("__float__")
        return float(self.tag)


class HostileColumn:
    """A catalogue column whose title acts on the world when read."""

    def __init__(self, world, tag, act, source, transform):
        self.world, self.tag, self.act = world, tag, act
        self.source, self.fallback, self.transform = source, None, transform

    @property
    def title(self):
        self.world.act(self.act, None, self.tag)
        return f"col{self.tag}"


class HostileWords(dict):
    """A words row whose get() acts on the world."""

    def __init__(self, world, tag, act, entries):
        super().__init__(entries)
        self.world, self.tag, self.act = world, tag, act

    def get(self, key, default=None):
        if key == "keyword":
            self.world.act(self.act, self, self.tag)
        return super().get(key, default)


def _pick(fdp, items):
    return items[fdp.ConsumeIntInRange(0, len(items) - 1)]


def _recipe(fdp):
    """The table as plain data, so that each route gets its own copy of the same table."""
    recipe = {"scenario": _pick(fdp, SCENARIOS), "site": _pick(fdp, ["US", "jp"]), "columns": [], "rows": [],
              "words": None, "params": {}}
    if fdp.ConsumeBool():
        for _ in range(fdp.ConsumeIntInRange(1, 4)):
            hostile = fdp.ConsumeIntInRange(0, 5) == 0
            recipe["columns"].append((_pick(fdp, FIELDS), _pick(fdp, TRANSFORMS), hostile and _pick(fdp, ACTS)))
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        row = []
        for field in FIELDS:
            choice = fdp.ConsumeIntInRange(0, 9)
            if choice == 0:
                continue
            if choice == 1:
                row.append((field, "hostile", _pick(fdp, DUNDERS), _pick(fdp, ACTS)))
            else:
                row.append((field, "value", fdp.ConsumeIntInRange(0, len(VALUES) - 1)))
        recipe["rows"].append(row)
    if fdp.ConsumeBool():
        recipe["params"] = {"keyword": fdp.ConsumeIntInRange(0, len(VALUES) - 1)} if fdp.ConsumeBool() else {
            "q": ("hostile", _pick(fdp, DUNDERS[:1] + ["__bool__"]), _pick(fdp, ACTS))}
    if fdp.ConsumeBool():
        recipe["words"] = [(fdp.ConsumeIntInRange(0, len(VALUES) - 1), fdp.ConsumeIntInRange(0, len(VALUES) - 1),
                            fdp.ConsumeIntInRange(0, 5) == 0 and _pick(fdp, ACTS))
                           for _ in range(fdp.ConsumeIntInRange(0, 4))]
    return recipe


def _build(recipe):
    world = World()
    tags = iter(range(1, 10_000))
    for field, transform, act in recipe["columns"]:
        if act:
            world.columns.append(HostileColumn(world, next(tags), act, field, transform))
        else:
            world.columns.append(ExportColumn(f"t {field}", field, None, transform))
    for spec in recipe["rows"]:
        row = {}
        for field, kind, *rest in spec:
            if kind == "hostile":
                row[field] = Hostile(world, row, next(tags), *rest)
            else:
                row[field] = VALUES[rest[0]]
        world.rows.append(row)
    for key, value in recipe["params"].items():
        world.params[key] = Hostile(world, None, next(tags), *value[1:]) if isinstance(value, tuple) else VALUES[value]
    if recipe["words"] is not None:
        for word, frequency, act in recipe["words"]:
            entries = {"keyword": VALUES[word], "frequency": VALUES[frequency], "percentage": 0.5}
            world.words.append(HostileWords(world, next(tags), act, entries) if act else entries)
    return world


def _export(recipe, path):
    world = _build(recipe)
    xlsx.columns_for_scenario = lambda scenario, site: world.columns
    try:
        result = xlsx.export_rows_to_xlsx(rows=world.rows, output_path=path, scenario=recipe["scenario"],
                                          site=recipe["site"], params=world.params,
                                          high_frequency_rows=None if recipe["words"] is None else world.words)
        outcome = ("ok", parts(result.path))
    except Exception as exc:  # noqa: BLE001 - the routes must fail alike
        outcome = (type(exc), str(exc))
    return outcome, world.log


OWN_CATALOGUE = xlsx.columns_for_scenario


def check(data: bytes) -> None:
    recipe = _recipe(atheris.FuzzedDataProvider(data))
    # A folder per input: libFuzzer ends the process without unwinding.
    folder = Path(tempfile.mkdtemp(prefix="fuzz-xlsx-"))
    try:
        native = _export(recipe, folder / "native.xlsx")
        with openpyxl_route():
            reference = _export(recipe, folder / "openpyxl.xlsx")
    finally:
        xlsx.columns_for_scenario = OWN_CATALOGUE
        shutil.rmtree(folder, ignore_errors=True)
    assert native == reference, (recipe, native, reference)


def main() -> None:
    # A table takes a few hundred bytes: full-length inputs from the start,
    # rather than libFuzzer's slowly growing limit, in a short run.
    given = {arg.split("=")[0] for arg in sys.argv[1:]}
    defaults = [arg for arg in ("-len_control=0", "-max_len=1024") if arg.split("=")[0] not in given]
    atheris.Setup(sys.argv[:1] + defaults + sys.argv[1:], check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
