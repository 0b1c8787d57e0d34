"""The export's native and openpyxl routes: which one runs, the same workbook
part for part, the same refusals, LibreOffice reading both alike, and saves
that never destroy an earlier workbook."""

from __future__ import annotations

import csv
import gc
import os
import random
import shutil
import subprocess
import sys
import textwrap
from datetime import date, datetime
from decimal import Decimal
from pathlib import Path

import openpyxl
import pytest

import leakcheck
from leakcheck import assert_no_leak
from tarnix.seller_sprite.domain.exceptions import SellerSpriteConfigError
from tarnix.seller_sprite.export import xlsx
from tarnix.seller_sprite.export.columns import ExportColumn
from xlsx_routes import (WORKBOOK_SLACK, WORKBOOK_WARMUP, StandInWorkbook, around_cells, assert_same_parts,
                         counting_saves, made_workbooks, openpyxl_route)

WORDS = [{"keyword": "yoga", "frequency": 12, "percentage": 0.25}, {"词语": "瑜伽垫", "出现频次": 3, "百分比": "5%"},
         {"word": "mat"}, {"keyword": "", "词语": ""}, {"keyword": "a", "frequency": True, "percentage": 1.5}]


def export_both(tmp_path, rows, name="out.xlsx", **kw):
    """(native result, openpyxl-route result) for the same arguments."""
    kw.setdefault("scenario", "routes")
    with counting_saves() as saves:
        native = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "native" / name, **kw)
    assert saves == []  # written natively
    with openpyxl_route(), counting_saves() as saves:
        reference = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "openpyxl" / name, **kw)
    assert len(saves) == 1
    return native, reference


# ---- the same workbook ----------------------------------------------------------------------------

EDGE_VALUES = [
    0, -1, 7, 2**53, 2**53 + 1, 2**63, -(2**64) - 3, 10**20, 10**300, 0.0, -0.0, 0.1, 1 / 3, 12.5, 1e16, 1e-5,
    123456789.123456789, 5e-324, 1.7976931348623157e308, float("nan"), float("inf"), float("-inf"),
    True, False, None, "", " ", " lead", "trail ", "\u3000全角\u3000", "=1+1", "=", "==", "#N/A", "#DIV/0!",
    "#n/a", "#N/A ", "a\x01b\x1fc", "\x00", "tab\tnew\nline\r\nend", "<&>\"'", "😀 non-BMP 𝄞", "x" * 40000,
    "é" * 32768, "\x01" + "y" * 32767, "中文", {"k": "值", "n": [1, 2]}, [1, "二", None], [], {},
]


def generated_rows(seed: int, n: int) -> list[dict]:
    rnd = random.Random(seed)
    fields = [f"f{i}" for i in range(12)]
    rows = []
    for _ in range(n):
        row = {}
        for f in fields:
            if rnd.random() < 0.8:
                row[f] = rnd.choice(EDGE_VALUES) if rnd.random() < 0.5 else rnd.choice(
                    [rnd.randint(-10**12, 10**12), rnd.random() * 10**rnd.randint(-8, 18), f"text {rnd.random()}"])
        rows.append(row)
    return rows


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_generated_tables_give_the_same_parts(tmp_path, seed):
    rows = generated_rows(seed, 60)
    words = [{"keyword": rnd_value, "frequency": v, "percentage": w}
             for rnd_value, v, w in zip(EDGE_VALUES, reversed(EDGE_VALUES), EDGE_VALUES[3:])
             if not isinstance(rnd_value, (dict, list)) and not isinstance(v, (dict, list))
             and not isinstance(w, (dict, list))]
    native, reference = export_both(tmp_path, rows, high_frequency_rows=words, site="jp", params={"q": "x"})
    assert_same_parts(native.path, reference.path)
    wb = openpyxl.load_workbook(native.path)
    assert wb.sheetnames == ["routes", "Unique Words"]


@pytest.mark.parametrize("rows, words", [
    ([], None),                                  # no columns at all
    ([{}, {}], []),                              # rows without fields
    ([{"a": None}], None),                       # a row of empty cells
    ([{"a": 1}], WORDS),
    ([{"x.y": 1, "z": 2.5}] * 3, WORDS[:1]),
])
def test_small_layouts_give_the_same_parts(tmp_path, rows, words):
    native, reference = export_both(tmp_path, rows, high_frequency_rows=words)
    assert_same_parts(native.path, reference.path)


def test_catalogue_columns_and_transforms_give_the_same_parts(tmp_path, monkeypatch):
    columns = (ExportColumn("商品标题", "t"), ExportColumn("价格", "p", None, "currency"),
               ExportColumn("比例", "r", None, "percentage"), ExportColumn("徽章", "b", None, "badgeLabels"),
               ExportColumn("空", None), ExportColumn("", "e"), ExportColumn("=公式", "f"), ExportColumn("#N/A", "n"))
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
    rows = [{"t": f"t{k}", "p": k / 3, "r": 0.5, "b": ["ADS", "X"], "e": k, "f": "=A1", "n": -k} for k in range(30)]
    native, reference = export_both(tmp_path, rows, scenario="keyword-miner", params={"keyword": "a/b:c"})
    assert_same_parts(native.path, reference.path)
    ws = openpyxl.load_workbook(native.path).active
    assert ws.title == "US-abc(30)_" and ws.freeze_panes == "A2" and ws["A1"].font.b
    assert ws["A1"].fill.fgColor.rgb == "00EAF2F8" and ws.column_dimensions["A"].width == 48
    assert ws["B3"].number_format == "General" and ws["F2"].number_format == "#,##0" and ws["E2"].value is None


# ---- parts kept from earlier exports ---------------------------------------------------------------

def test_parts_kept_from_earlier_exports_are_openpyxls_own_bytes(tmp_path, monkeypatch):
    """Exports in a row, each compared with the openpyxl route: the first of each shape makes the parts
    around the cells, the next ones write them kept, with their own titles, spans and times, and make no
    openpyxl workbook at all unless openpyxl must decide something (a sheet title it may rename, a value it
    writes itself)."""
    columns = [ExportColumn("商品标题", "t"), ExportColumn("价格", "p"), ExportColumn("x" * 30, "n")]
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
    rows = [{"t": f"t{k}", "p": k + 0.5, "n": k} for k in range(40)]
    # Values openpyxl writes itself, with styles of their own, once the export's own are numbered.
    dated = rows[:5] + [{"t": datetime(2024, 5, 1, 12, 30), "p": Decimal("1.5"), "n": date(2024, 5, 2)}]
    # (title, rows, words, workbooks made: None where it depends on the exports before)
    exports = [("first", rows[:3], None, None), ("first", rows[:3], None, 0), ("second", rows, None, 0),
               ("a<b & \"c\" 'd'", rows[:1], None, 0), ("keyword-miner", [], WORDS, None),
               ("中文标题", rows[:7], WORDS, None), ("中文", rows[:7], WORDS, 0), ("dated", dated, None, 1),
               ("dated", dated, WORDS, 1), ("Unique Words", rows[:2], WORDS, 1),
               ("unique words", rows[:2], WORDS[:1], 1), ("sheet", rows[:2], None, 1), ("Sheet", rows[:2], WORDS, 1),
               ("first", rows[:3], None, 0)]
    for k, (scenario, table, words, expected) in enumerate(exports):
        with made_workbooks() as made:
            native, reference = export_both(tmp_path, table, name=f"{k}.xlsx", scenario=scenario,
                                            high_frequency_rows=words)
        assert_same_parts(native.path, reference.path)
        assert expected is None or len(made) == expected + 1, scenario  # the openpyxl route makes one
    assert [ws.title for ws in openpyxl.load_workbook(native.path)] == ["first"]


def _default_font_arial(m):
    from openpyxl.styles import Font
    m.setattr("openpyxl.workbook.workbook.DEFAULT_FONT", Font(name="Arial", sz=9))


def _properties_by_someone(m):
    from openpyxl.packaging.core import DocumentProperties

    class Someones(DocumentProperties):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.creator = "someone"
    m.setattr("openpyxl.workbook.workbook.DocumentProperties", Someones)


def _workbook_writer_marked(m):
    from openpyxl.workbook._writer import WorkbookWriter
    own = WorkbookWriter.write
    m.setattr(WorkbookWriter, "write", lambda self: own(self).replace(b"</workbook>", b"<!--marked--></workbook>"))


def _sheet_rows_taller(m):
    from openpyxl.worksheet._writer import WorksheetWriter
    own = WorksheetWriter.write_format

    def write_format(self):
        self.ws.sheet_format.defaultRowHeight = 21
        own(self)
    m.setattr(WorksheetWriter, "write_format", write_format)


@pytest.mark.parametrize("rebind", [_default_font_arial, _properties_by_someone, _workbook_writer_marked,
                                    _sheet_rows_taller],
                         ids=["a global of Workbook's module", "the properties Workbook makes",
                              "a method of the workbook writer", "a method of the sheet writer"])
def test_kept_parts_follow_openpyxl_rebound(tmp_path, monkeypatch, rebind):
    """Kept parts are openpyxl's only as long as openpyxl is as it was: anything rebound in its writers is
    obeyed on the native route from the next export on, and once undone the stock parts come back."""
    rows = [{"a": 1, "b": "x"}, {"a": 2.5, "b": None}]
    before = around_cells(export_both(tmp_path, rows, name="before.xlsx")[0].path)
    with monkeypatch.context() as m:
        rebind(m)
        native, reference = export_both(tmp_path, rows, name="rebound.xlsx")
        assert_same_parts(native.path, reference.path)
        assert around_cells(native.path) != before
    native, reference = export_both(tmp_path, rows, name="after.xlsx")
    assert_same_parts(native.path, reference.path)
    assert around_cells(native.path) == before


class _OtherWorkbook(StandInWorkbook):
    """A Workbook of another kind: its workbook part and style sheet are not the stock ones."""

    def __init__(self):
        super().__init__()
        self.calculation.fullCalcOnLoad = False
        self._fonts[0] = openpyxl.styles.Font(name="Arial", sz=9)


def test_a_rebound_workbook_writes_its_own_parts_and_leaves_the_kept_ones(tmp_path, monkeypatch):
    rows = [{"a": 1, "b": "x"}]
    stock = around_cells(export_both(tmp_path, rows, name="stock.xlsx")[0].path)
    with monkeypatch.context() as m, counting_saves() as saves:
        m.setattr(openpyxl, "Workbook", _OtherWorkbook)
        other = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "other.xlsx", scenario="routes")
    assert len(saves) == 1 and around_cells(other.path) != stock
    assert around_cells(export_both(tmp_path, rows, name="again.xlsx")[0].path) == stock


class _RefusedWorkbook(StandInWorkbook):
    def __init__(self):
        raise RuntimeError("no workbook today")


@pytest.mark.parametrize("workbook, error", [(None, TypeError), (_RefusedWorkbook, RuntimeError)],
                         ids=["openpyxl's own", "a rebound one that fails"])
def test_the_workbook_is_made_before_any_row_is_read(tmp_path, monkeypatch, workbook, error):
    """openpyxl's own Workbook cannot fail, so the native route may make none; a rebound one that fails does so
    before a bad row is met, as on the openpyxl route."""
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: [ExportColumn("a", "a")])
    if workbook is not None:
        monkeypatch.setattr(openpyxl, "Workbook", workbook)
    with pytest.raises(error):
        xlsx.export_rows_to_xlsx(rows=[{"a": 1}, 5], output_path=tmp_path / "out.xlsx", scenario="s")
    assert os.listdir(tmp_path) == []


# ---- which route runs ------------------------------------------------------------------------------

def test_stand_ins_and_rebound_helpers_take_the_openpyxl_route(tmp_path, monkeypatch):
    import openpyxl.styles
    import openpyxl.utils

    rows = [{"a": 1, "b": "x"}]

    def saves_with(patch):
        with monkeypatch.context() as m:
            patch(m)
            with counting_saves() as saves:
                result = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "o.xlsx", scenario="s")
        return len(saves), result

    assert saves_with(lambda m: None)[0] == 0
    assert saves_with(lambda m: m.setattr(openpyxl, "Workbook", StandInWorkbook))[0] == 1
    font, fill, letter = openpyxl.styles.Font, openpyxl.styles.PatternFill, openpyxl.utils.get_column_letter
    assert saves_with(lambda m: m.setattr(openpyxl.styles, "Font", type("Font", (font,), {})))[0] == 1
    assert saves_with(lambda m: m.setattr(openpyxl.styles, "PatternFill", type("PatternFill", (fill,), {})))[0] == 1
    assert saves_with(lambda m: m.setattr(openpyxl.utils, "get_column_letter", lambda i: letter(i)))[0] == 1
    for helper in ("_column_value", "_cell_value", "_apply_number_format", "_column_width", "_get_value",
                   "_add_high_frequency_sheet", "_is_blank"):
        own = getattr(xlsx, helper)
        count, result = saves_with(lambda m: m.setattr(xlsx, helper, lambda *a, **k: own(*a, **k)))
        assert count == 1, helper
        assert openpyxl.load_workbook(result.path).active["A2"].value == 1


def test_rebound_number_format_helper_is_obeyed(tmp_path, monkeypatch):
    def percent(cell):
        cell.number_format = "0%"

    monkeypatch.setattr(xlsx, "_apply_number_format", percent)
    result = xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=tmp_path / "o.xlsx", scenario="s")
    assert openpyxl.load_workbook(result.path).active["A2"].number_format == "0%"


def test_values_openpyxl_converts_stay_on_the_native_route(tmp_path):
    from datetime import date
    from decimal import Decimal

    class Text(str):
        pass

    rows = [{"d": date(2024, 5, 1), "x": Decimal("1.5"), "s": Text("sub"), "b": b"bytes", "i": 3}]
    with counting_saves() as saves:
        result = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "o.xlsx", scenario="s")
    assert saves == []  # openpyxl's cells write them, inside the native route
    ws = openpyxl.load_workbook(result.path).active
    assert [c.value for c in ws[2]][1:] == [1.5, "sub", "bytes", 3]


# ---- refusals ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("rows, words", [
    ([{"a": (1, 2)}], None),
    ([{"a": 1}, {"a": {3}}], None),
    ([{"a": "ok"}], [{"keyword": "w", "frequency": {"n": 1}}]),
    ([{"a": "ok"}], [{"keyword": ["w"]}]),
    ([{"a": "bad \ufffe"}], None),
    ([{"a": "bad \uffff"}], None),
    ([{"a": "bad \ud800"}], None),
    ([{"a": 10**400}], None),
    ([{"a": 1}], [{"keyword": 10**400}]),
])
def test_refused_values_fail_alike_and_leave_no_file(tmp_path, rows, words):
    errors = []
    for folder, route in (("native", None), ("openpyxl", openpyxl_route)):
        out = tmp_path / folder / "out.xlsx"
        out.parent.mkdir()
        out.write_bytes(b"earlier workbook")
        with pytest.raises(Exception) as info:
            if route:
                with route():
                    xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s", high_frequency_rows=words)
            else:
                xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s", high_frequency_rows=words)
        errors.append((type(info.value), str(info.value)))
        assert os.listdir(out.parent) == ["out.xlsx"] and out.read_bytes() == b"earlier workbook"
    assert errors[0] == errors[1]


def test_config_error_rebound_to_a_non_exception(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    with pytest.raises(SellerSpriteConfigError) as info:
        xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "o.xlsx", scenario="s")
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    monkeypatch.setattr(xlsx, "SellerSpriteConfigError", str)
    with pytest.raises(TypeError, match="^exceptions must derive from BaseException$") as info:
        xlsx.export_rows_to_xlsx(rows=[], output_path=tmp_path / "o.xlsx", scenario="s")
    assert isinstance(info.value.__context__, ModuleNotFoundError)
    assert not (tmp_path / "o.xlsx").exists()


# ---- a real spreadsheet application ----------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice (soffice) is not installed")
def test_libreoffice_reads_both_routes_alike(tmp_path):
    rows = generated_rows(5, 40)
    for row in rows:  # text of 32,767 characters is more than a CSV comparison needs
        for k, v in row.items():
            if isinstance(v, str) and len(v) > 200:
                row[k] = v[:200]
    native, reference = export_both(tmp_path, rows, high_frequency_rows=WORDS)
    books = tmp_path / "books"
    books.mkdir()
    shutil.copy(native.path, books / "native.xlsx")
    shutil.copy(reference.path, books / "reference.xlsx")
    out = tmp_path / "csv"
    # Every sheet to its own CSV file (UTF-8, quoted text, as shown).
    target = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
    # LibreOffice is a program of its own: none of the sanitizer set-up of an ASan run.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp_path}/lo-profile", "--headless",
                    "--convert-to", target, "--outdir", str(out), str(books / "native.xlsx"),
                    str(books / "reference.xlsx")], check=True, capture_output=True, timeout=300, env=env)

    def sheets(stem):
        found = sorted(out.glob(f"{stem}-*.csv"))
        return {p.name.split("-", 1)[1]: list(csv.reader(p.open(encoding="utf-8"))) for p in found}

    native_csv, reference_csv = sheets("native"), sheets("reference")
    assert sorted(native_csv) == ["Unique Words.csv", "routes.csv"]
    assert native_csv == reference_csv
    assert native_csv["Unique Words.csv"][1][:2] == ["yoga", "12"]


# ---- saving ----------------------------------------------------------------------------------------

FAILING_SAVE = textwrap.dedent("""
    import random, resource, sys
    from pathlib import Path
    import openpyxl
    from tarnix.seller_sprite.export import xlsx
    from xlsx_routes import StandInWorkbook
    if sys.argv[2] == "openpyxl":
        openpyxl.Workbook = StandInWorkbook
    # Text that hardly compresses: about 600 KB zipped, well past the limit on either route.
    rnd = random.Random(1)
    rows = [{f"c{i}": f"{rnd.getrandbits(96):024x}" for i in range(20)} for k in range(1500)]
    limit = 256 * 1024
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    try:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(sys.argv[1]), scenario="s")
    except Exception as exc:  # OSError (EFBIG) on either route
        print("failed:", type(exc).__name__, getattr(exc, "errno", None))
""")


@pytest.mark.parametrize("route", ["native", "openpyxl"])
def test_a_failing_save_keeps_the_earlier_workbook(tmp_path, route):
    out = tmp_path / "book.xlsx"
    xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="s")
    earlier = out.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ["PYTHONPATH"], str(Path(__file__).parent)]))
    run = subprocess.run([sys.executable, "-c", FAILING_SAVE, str(out), route], capture_output=True, text=True,
                         timeout=600, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("failed: OSError 27")  # EFBIG
    assert "Exception ignored" not in run.stderr and run.stderr == ""
    assert os.listdir(tmp_path) == ["book.xlsx"] and out.read_bytes() == earlier


@pytest.mark.parametrize("route", ["native", "openpyxl"])
def test_an_interrupted_export_keeps_the_earlier_workbook(tmp_path, monkeypatch, capfd, route):
    calls = []

    def currency_label(site):
        calls.append(site)
        if len(calls) == 1500:
            raise KeyboardInterrupt
        return "$"

    monkeypatch.setattr(xlsx, "currency_label", currency_label)
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda s, site: [ExportColumn("价格", "p", None, "currency")])
    out = tmp_path / "book.xlsx"
    out.write_bytes(b"earlier")
    rows = [{"p": k} for k in range(3000)]
    with pytest.raises(KeyboardInterrupt):
        if route == "openpyxl":
            with openpyxl_route():
                xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s")
        else:
            xlsx.export_rows_to_xlsx(rows=rows, output_path=out, scenario="s")
    assert os.listdir(tmp_path) == ["book.xlsx"] and out.read_bytes() == b"earlier"


def test_an_interrupted_openpyxl_save_prints_nothing(tmp_path, monkeypatch, capfd):
    import openpyxl.writer.excel

    def interrupted(workbook):
        raise KeyboardInterrupt

    monkeypatch.setattr(openpyxl.writer.excel, "write_stylesheet", interrupted)
    out = tmp_path / "book.xlsx"
    out.write_bytes(b"earlier")
    with openpyxl_route(), pytest.raises(KeyboardInterrupt):
        xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="s")
    gc.collect()
    assert "Exception ignored" not in capfd.readouterr().err
    assert os.listdir(tmp_path) == ["book.xlsx"] and out.read_bytes() == b"earlier"


def test_a_save_replaces_the_file_and_keeps_its_mode(tmp_path):
    out = tmp_path / "book.xlsx"
    out.write_bytes(b"earlier")
    out.chmod(0o640)
    result = xlsx.export_rows_to_xlsx(rows=[{"a": 1}], output_path=out, scenario="s")
    assert openpyxl.load_workbook(result.path).active["A2"].value == 1
    assert (out.stat().st_mode & 0o777) == 0o640 and os.listdir(tmp_path) == ["book.xlsx"]


def test_progress_is_announced_to_audit_hooks(tmp_path):
    code = textwrap.dedent("""
        import sys
        from pathlib import Path
        from tarnix.seller_sprite.export import xlsx
        seen = []
        sys.addaudithook(lambda event, args: event == "tarnix.xlsx.rows" and seen.append(args))
        xlsx.export_rows_to_xlsx(rows=[{"a": k} for k in range(2500)], output_path=Path(sys.argv[1]), scenario="s")
        print(seen)
    """)
    run = subprocess.run([sys.executable, "-c", code, str(tmp_path / "o.xlsx")], capture_output=True, text=True,
                         check=True, timeout=120)
    assert run.stdout.strip() == "[(1024, 2500), (2048, 2500)]"


# ---- leaks ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("route", ["native", "openpyxl"])
def test_export_does_not_leak_on_either_route(tmp_path, monkeypatch, route):
    monkeypatch.setattr(leakcheck, "PER_CALL_SLACK", WORKBOOK_SLACK)  # openpyxl's and lxml's caches
    rows = [{"n": k, "f": k / 7, "t": f" t{k}", "x": None, "e": "#N/A"} for k in range(25)]
    with (openpyxl_route() if route == "openpyxl" else monkeypatch.context()):
        assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=tmp_path / "o.xlsx", scenario="s",
                       high_frequency_rows=WORDS, rounds=60, warmup=WORKBOOK_WARMUP)
        assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows + [{"n": (1,)}], output_path=tmp_path / "o.xlsx",
                       scenario="s", raises=ValueError, rounds=60)
