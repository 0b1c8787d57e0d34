"""The export's walk on both routes: every value derived once, lists walked
as a Python `for` walks them while values change them, the dimension of the
rows written, errors in the same order, and every value type openpyxl takes."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import zipfile
from datetime import date, datetime, time, timedelta, timezone
from decimal import Decimal
from fractions import Fraction

import openpyxl
import pytest

import leakcheck
from leakcheck import assert_no_leak
from tarnix.seller_sprite.export import xlsx
from tarnix.seller_sprite.export.columns import ExportColumn
from xlsx_routes import WORKBOOK_SLACK, WORKBOOK_WARMUP, assert_same_parts, counting_saves, openpyxl_route

ROUTES = ["native", "openpyxl"]


def run_export(tmp_path, route, rows, name="out.xlsx", **kw):
    """The export on `route`: ("ok", path) or ("error", type, text); saves counted."""
    out = tmp_path / route / name
    kw.setdefault("scenario", "walk")
    with (openpyxl_route() if route == "openpyxl" else _nothing()), counting_saves() as saves:
        try:
            result = xlsx.export_rows_to_xlsx(rows=rows, output_path=out, **kw)
        except Exception as error:  # noqa: BLE001 - the outcome is compared
            return ("error", type(error), str(error)), saves
    return ("ok", result.path), saves


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def both_routes(tmp_path, make):
    """The outcomes of both routes, each on fresh arguments from `make()`; the same on both."""
    outcomes = []
    for route in ROUTES:
        outcome, saves = run_export(tmp_path, route, **make())
        if route == "native":
            assert saves == []  # written natively throughout
        outcomes.append(outcome)
    native, reference = outcomes
    assert native[0] == reference[0], outcomes
    if native[0] == "ok":
        assert_same_parts(native[1], reference[1])
    else:
        assert native == reference
    return native


def catalogue(monkeypatch, columns):
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns() if callable(columns) else columns)


def dimension(path, sheet=1):
    with zipfile.ZipFile(path) as z:
        xml = z.read(f"xl/worksheets/sheet{sheet}.xml").decode()
    return xml.split('<dimension ref="')[1].split('"')[0]


class Counted:
    """A value whose text is counted (and may act on the export's inputs)."""

    def __init__(self, text, calls, act=None):
        self.text, self.calls, self.act = text, calls, act

    def __str__(self):
        self.calls.append(self.text)
        if self.act:
            self.act()
        return f"{self.text}#{len(self.calls)}"


# ---- one derivation per value --------------------------------------------------------------------

@pytest.mark.parametrize("later", [Decimal("2.5"), date(2024, 5, 1), b"bytes", 10**400, "bad \ud800"],
                         ids=["decimal", "date", "bytes", "beyond-float", "surrogate"])
def test_every_value_is_derived_once_in_row_order(tmp_path, monkeypatch, later):
    catalogue(monkeypatch, [ExportColumn("t", "a", None, "percentSuffix"), ExportColumn("x", "x")])
    calls = {route: [] for route in ROUTES}

    def make(route):
        rows = [{"a": Counted(f"r{k}", calls[route]), "x": later if k == 2 else k} for k in range(4)]
        return {"rows": rows, "high_frequency_rows": [{"keyword": "w", "frequency": later}]}

    outcomes = {}
    for route in ROUTES:
        outcomes[route], saves = run_export(tmp_path, route, **make(route))
        assert saves == [] or route == "openpyxl"
    # Each value's text once, in row order; a refusal at row 2 ends the walk there.
    assert calls["native"] == calls["openpyxl"] == [f"r{k}" for k in range(len(calls["native"]))]
    assert len(calls["native"]) >= 3
    assert outcomes["native"][0] == outcomes["openpyxl"][0]
    if outcomes["native"][0] == "ok":
        assert_same_parts(outcomes["native"][1], outcomes["openpyxl"][1])
        assert openpyxl.load_workbook(outcomes["native"][1]).active["A3"].value == "r1#2%"
    else:
        assert outcomes["native"] == outcomes["openpyxl"]


VALUES = [
    date(2024, 5, 1), datetime(2024, 5, 1, 13, 45, 7, 120), time(8, 30), timedelta(days=1, hours=6),
    Decimal("1.5"), Decimal("-12"), Decimal("1e30"), b"bytes", 10**20, 2**70,
]


class Text(str):
    pass


class Whole(int):
    pass


class Real(float):
    pass


def test_every_value_type_openpyxl_takes_is_written_natively(tmp_path):
    rows = [{"v": v, "s": Text("sub"), "i": Whole(3), "f": Real(0.5)} for v in VALUES]
    words = [{"keyword": v, "frequency": v, "percentage": Decimal("0.25")} for v in VALUES]
    native = both_routes(tmp_path, lambda: {"rows": list(rows), "high_frequency_rows": list(words)})
    ws = openpyxl.load_workbook(native[1]).active
    assert [ws.cell(row=r, column=1).value for r in (2, 6, 7)] == [datetime(2024, 5, 1), 1.5, -12]
    assert [c.value for c in ws[2]][1:] == ["sub", 3, 0.5]
    assert ws["A2"].number_format == "yyyy-mm-dd" and ws["A3"].number_format == "yyyy-mm-dd h:mm:ss"


@pytest.mark.parametrize("rows, words", [
    ([{"a": Fraction(1, 3)}], None),
    ([{"a": 1}, {"a": object()}], None),
    ([{"a": datetime(2024, 1, 1, tzinfo=timezone.utc)}, {"b": 10**400}], None),
    ([{"a": "bad \ud800"}, {"a": (1,)}], None),
    ([{"a": "ok"}], [{"keyword": datetime(2024, 1, 1, tzinfo=timezone.utc)}, {"keyword": "w", "frequency": {1}}]),
    ([{"a": "bad \udfff"}], [{"keyword": "w", "frequency": 10**400}]),
])
def test_refusals_are_openpyxls_at_the_same_point(tmp_path, rows, words):
    outcome = both_routes(tmp_path, lambda: {"rows": list(rows), "high_frequency_rows": words and list(words)})
    assert outcome[0] == "error"


# ---- the walk --------------------------------------------------------------------------------------

class EmptyingColumn:
    """A column whose title empties the column list when read."""

    def __init__(self, columns, title):
        self.columns, self._title = columns, title
        self.source, self.fallback, self.transform = "a", None, None

    @property
    def title(self):
        self.columns.clear()
        return self._title


def test_a_title_that_empties_the_columns(tmp_path, monkeypatch):
    def columns():
        listed = []
        listed.extend(EmptyingColumn(listed, f"c{i}") for i in range(3))
        return listed

    catalogue(monkeypatch, columns)
    native = both_routes(tmp_path, lambda: {"rows": [{"a": 1}, {"a": 2}]})
    assert dimension(native[1]) == "A1:A1"


def appending_rows():
    rows = []
    rows.extend({"a": Counted(f"r{k}", [], (lambda: rows.append({"a": "late"})) if k == 1 else None)}
                for k in range(3))
    return {"rows": rows}


def removing_rows():
    rows = []
    rows.extend({"a": Counted(f"r{k}", [], (lambda: rows.__delitem__(slice(4, None))) if k == 2 else None)}
                for k in range(10))
    return {"rows": rows}


class AppendingWords(dict):
    """A words row whose get() appends a words row, once."""

    def __init__(self, words, *args):
        super().__init__(*args)
        self.words = words

    def get(self, key, default=None):
        if key == "keyword" and len(self.words) < 4:
            self.words.append(AppendingWords(self.words, {"keyword": f"late{len(self.words)}", "frequency": 2}))
        return super().get(key, default)


def appending_words():
    words = []
    words.append(AppendingWords(words, {"keyword": "yoga", "frequency": 1}))
    return {"rows": [{"a": 1}], "high_frequency_rows": words}


@pytest.mark.parametrize("make, sheet, rows_written", [
    (appending_rows, 1, 4), (removing_rows, 1, 4), (appending_words, 2, 4)])
def test_lists_changed_while_walked(tmp_path, monkeypatch, make, sheet, rows_written):
    catalogue(monkeypatch, [ExportColumn("a", "a", None, "percentSuffix")])
    native = both_routes(tmp_path, make)
    ws = openpyxl.load_workbook(native[1]).worksheets[sheet - 1]
    assert ws.max_row == rows_written + 1
    assert dimension(native[1], sheet) == f"A1:{'AC'[sheet - 1]}{rows_written + 1}"


def test_rows_appended_by_the_progress_hook_are_written(tmp_path):
    code = textwrap.dedent("""
        import sys, zipfile
        from pathlib import Path
        from tarnix.seller_sprite.export import xlsx
        sys.path.insert(0, "tests")
        from xlsx_routes import openpyxl_route, parts
        rows = [{"a": k} for k in range(1030)]
        def hook(event, args):
            if event == "tarnix.xlsx.rows" and len(rows) < 1100:
                rows.extend({"a": -k} for k in range(70))
        sys.addaudithook(hook)
        native = xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]) / "n.xlsx", scenario="s")
        del rows[1030:]
        with openpyxl_route():
            reference = xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]) / "o.xlsx", scenario="s")
        print(parts(native.path) == parts(reference.path), len(rows))
    """)
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, check=True,
                         timeout=300)
    assert run.stdout.split() == ["True", "1100"]
    ws = openpyxl.load_workbook(tmp_path / "n.xlsx").active
    assert ws.max_row == 1101 and ws["A1101"].value == -69


# ---- the order of errors ----------------------------------------------------------------------------

class Raising:
    def __init__(self, what):
        self.what = what

    def __str__(self):
        raise ValueError(self.what)


class RaisingTitle:
    source, fallback, transform = "a", None, None

    @property
    def title(self):
        raise KeyError("column title")


class RaisingWidth(ExportColumn):
    """A title that is a str while the header is written, then not."""

    reads = 0

    def __getattribute__(self, name):
        if name == "title":
            type(self).reads += 1
            return "t" if type(self).reads % 2 else 5
        return super().__getattribute__(name)


@pytest.mark.parametrize("params, columns, rows, message", [
    ({"keyword": Raising("params")}, [RaisingTitle()], [{"a": 1}], "params"),
    (None, [RaisingTitle()], [{"a": Raising("value")}], "'column title'"),
    (None, [ExportColumn("t", "a", None, "percentSuffix"), RaisingTitle()], [{"a": Raising("value")}],
     "'column title'"),
    (None, [ExportColumn("t", "a", None, "percentSuffix"), ExportColumn(3, "b")], [{"a": Raising("value")}],
     "value"),
    (None, [ExportColumn("t", "a"), ExportColumn(3, "b")], [{"a": 1, "b": object()}], "Cannot convert"),
    (None, [RaisingWidth("t", "a")], [{"a": 1}], "incorrect type"),
])
def test_errors_come_in_the_openpyxl_routes_order(tmp_path, monkeypatch, params, columns, rows, message):
    catalogue(monkeypatch, lambda: list(columns))
    outcome = both_routes(tmp_path, lambda: {"rows": list(rows), "params": params, "scenario": "keyword-miner"})
    assert outcome[0] == "error" and message in outcome[2]


# ---- leaks -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("value, raises", [
    (date(2024, 5, 1), None), (Decimal("2.5"), None), (Text("sub"), None),
    ("bad \ud800", ValueError), (datetime(2024, 1, 1, tzinfo=timezone.utc), TypeError), (Fraction(1, 3), ValueError),
], ids=["date", "decimal", "str-subclass", "refused-at-save", "timezone-at-save", "refused-at-cell"])
def test_cells_written_by_openpyxl_do_not_leak(tmp_path, monkeypatch, value, raises):
    monkeypatch.setattr(leakcheck, "PER_CALL_SLACK", WORKBOOK_SLACK)  # openpyxl's and lxml's caches
    rows = [{"n": k, "v": value if k % 5 == 0 else f"t{k}"} for k in range(25)]
    words = [{"keyword": value, "frequency": 3}, {"keyword": "w", "frequency": value}]
    assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=tmp_path / "o.xlsx", scenario="s",
                   high_frequency_rows=words, raises=raises, rounds=60, warmup=WORKBOOK_WARMUP)


def test_the_number_format_rule_rebound_while_walked_is_obeyed(tmp_path, monkeypatch):
    catalogue(monkeypatch, [ExportColumn("t", "a", None, "percentSuffix"), ExportColumn("n", "n")])
    own = xlsx._apply_number_format

    def percent(cell):
        cell.number_format = "0%"

    def make():
        monkeypatch.setattr(xlsx, "_apply_number_format", own)
        rebind = lambda: setattr(xlsx, "_apply_number_format", percent)  # noqa: E731
        return {"rows": [{"a": Counted(f"r{k}", [], rebind if k == 1 else None), "n": k} for k in range(3)]}

    native = both_routes(tmp_path, make)
    ws = openpyxl.load_workbook(native[1]).active
    assert [ws[f"{c}{r}"].number_format for c in "AB" for r in (2, 3, 4)] == ["General", "0%", "0%",
                                                                             "#,##0", "0%", "0%"]


def test_a_long_sheet_waits_for_the_save_outside_memory_and_comes_back_whole(tmp_path):
    import random

    rnd = random.Random(5)
    rows = [{"a": f"{rnd.getrandbits(128):032x}", "b": rnd.random(), "c": rnd.getrandbits(40)} for _ in range(6000)]
    native = both_routes(tmp_path, lambda: {"rows": rows})
    with zipfile.ZipFile(native[1]) as z:
        assert z.getinfo("xl/worksheets/sheet1.xml").compress_size > 1 << 18  # past what is kept in memory
    assert sorted(p.name for p in (tmp_path / "native").iterdir()) == ["out.xlsx"]
