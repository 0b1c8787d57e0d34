"""Seller Sprite XLSX export: workbooks read back with openpyxl, helpers by tables of cases."""

from __future__ import annotations

import json
import subprocess
import sys
import traceback
from datetime import timedelta, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import openpyxl
import pytest
from openpyxl import Workbook

from leakcheck import assert_no_leak
from xlsx_routes import WORKBOOK_SLACK, WORKBOOK_WARMUP, assert_same_parts, openpyxl_route
from tarnix.seller_sprite.domain.exceptions import SellerSpriteConfigError
from tarnix.seller_sprite.domain.models import SellerSpriteExportResult
from tarnix.seller_sprite.export import xlsx
from tarnix.seller_sprite.export.columns import ExportColumn

MOD = "tarnix.seller_sprite.export.xlsx"
SAMPLES = Path(xlsx.__file__).resolve().parents[2] / "samples"


def export(tmp_path, name="out.xlsx", **kw):
    """The export on both routes: the native route's result, once the openpyxl route has written the same
    parts (or raised the same error)."""
    kw.setdefault("rows", [])
    kw.setdefault("scenario", "keyword-miner")
    try:
        result = xlsx.export_rows_to_xlsx(output_path=tmp_path / name, **kw)
    except Exception as exc:
        with openpyxl_route(), pytest.raises(type(exc)) as info:
            xlsx.export_rows_to_xlsx(output_path=tmp_path / "openpyxl-route" / name, **kw)
        assert str(info.value) == str(exc)
        raise
    with openpyxl_route():
        reference = xlsx.export_rows_to_xlsx(output_path=tmp_path / "openpyxl-route" / name, **kw)
    assert_same_parts(result.path, reference.path)
    return result


def load(result):
    return openpyxl.load_workbook(result.path)


def values(ws):
    return [[c.value for c in row] for row in ws.iter_rows()]


def custom_columns(monkeypatch, columns):
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)


# ---- module surface ---------------------------------------------------------------------


def test_module_globals_docstrings_and_annotations():
    names = [n for n in vars(xlsx) if not n.startswith("__")]
    assert names == [
        "json", "datetime", "timedelta", "timezone", "Real", "Path", "Any", "ZoneInfo", "ZoneInfoNotFoundError",
        "SellerSpriteConfigError", "SellerSpriteExportResult", "ExportColumn", "columns_for_scenario",
        "currency_label", "export_rows_to_xlsx", "_collect_fields", "_main_sheet_title", "_safe_sheet_title",
        "_period_label", "_column_width", "BADGE_LABELS", "TRAFFIC_SOURCE_LABELS", "TRAFFIC_KEYWORD_TYPE_LABELS",
        "CONVERSION_KEYWORD_TYPE_LABELS", "_get_value", "_column_value", "_apply_transform", "_cell_value",
        "_percentage", "_bid_range", "_rank_page", "_rank_position", "_seller_nation", "_departments_join",
        "_json_object_lines", "_asin_list", "_list_join", "_enum_list_join", "SITE_TIME_LABELS", "SITE_TIMEZONES",
        "AMAZON_DOMAINS", "DEFAULT_AMAZON_DOMAIN", "_timezone_for_site", "_date_millis",
        "_keyword_reverse_updated_time", "_amazon_domain", "_amazon_product_url", "_amazon_seller_url",
        "_add_high_frequency_sheet", "_is_blank", "_is_number", "_apply_number_format",
    ]
    assert xlsx.__doc__ == "卖家精灵 XLSX 导出。"
    f = xlsx.export_rows_to_xlsx
    assert f.__doc__ == "将接口 rows 导出为 XLSX。"
    assert f.__annotations__ == {
        "rows": "list[dict[str, Any]]", "output_path": "Path", "scenario": "str", "site": "str", "period": "str",
        "params": "dict[str, Any] | None", "high_frequency_rows": "list[dict[str, Any]] | None",
        "return": "SellerSpriteExportResult",
    }
    assert f.__kwdefaults__ == {"site": "US", "period": "30d", "params": None, "high_frequency_rows": None}
    assert xlsx._main_sheet_title.__annotations__ == {
        "scenario": "str", "site": "str", "period": "str", "params": "dict[str, Any]",
        "rows": "list[dict[str, Any]]", "return": "str"}
    assert xlsx._apply_transform.__annotations__ == {
        "value": "Any", "transform": "str | None", "row": "dict[str, Any]", "site": "str", "return": "Any"}
    assert xlsx._timezone_for_site.__annotations__ == {"site": "str"}
    assert xlsx._add_high_frequency_sheet.__annotations__ == {"rows": "list[dict[str, Any]]", "return": "None"}
    assert xlsx._apply_number_format.__annotations__ == {"return": "None"}
    assert xlsx._column_width.__annotations__ == {"title": "str", "return": "int"}
    assert xlsx._enum_list_join.__annotations__ == {"value": "Any", "labels": "dict[str, str]", "return": "str"}


def test_openpyxl_is_not_imported_with_the_module():
    code = f"import sys, {MOD}; print('openpyxl' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={"PYTHONPATH": str(Path(xlsx.__file__).resolve().parents[3])})
    assert out.stdout.strip() == "False"


def test_constant_tables():
    assert len(xlsx.BADGE_LABELS) == 17 and xlsx.BADGE_LABELS["AMAZON_CHOICH"] == "AC推荐词"
    assert list(xlsx.BADGE_LABELS)[:5] == ["NATURAL_SEARCHING", "naturalSearching", "AMAZON_CHOICE",
                                           "AMAZON_CHOICH", "amazonChoice"]
    assert len(xlsx.TRAFFIC_SOURCE_LABELS) == 6 and xlsx.TRAFFIC_SOURCE_LABELS["ad"] == "PPC广告"
    assert len(xlsx.TRAFFIC_KEYWORD_TYPE_LABELS) == 6
    assert len(xlsx.CONVERSION_KEYWORD_TYPE_LABELS) == 8 and xlsx.CONVERSION_KEYWORD_TYPE_LABELS["INVALID"] == "无效曝光词"
    assert list(xlsx.SITE_TIME_LABELS) == ["US", "JP", "DE", "UK", "FR", "IT", "ES", "CA", "IN", "MX"]
    assert list(xlsx.SITE_TIMEZONES) == ["CN", "US", "JP", "DE", "UK", "FR", "IT", "ES", "CA", "IN", "MX"]
    assert xlsx.SITE_TIMEZONES["CA"][0] == "America/Los_Angeles"
    assert xlsx.SITE_TIMEZONES["UK"][1] is timezone.utc
    assert xlsx.SITE_TIMEZONES["IN"][1] == timezone(timedelta(hours=5, minutes=30))
    assert xlsx.SITE_TIMEZONES["US"][1] == timezone(timedelta(hours=-7))


# ---- argument errors --------------------------------------------------------------------


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: xlsx.export_rows_to_xlsx([]), "export_rows_to_xlsx() takes exactly 0 positional arguments (1 given)"),
        (lambda: xlsx.export_rows_to_xlsx(output_path=Path("x"), scenario="s"),
         "export_rows_to_xlsx() needs keyword-only argument rows"),
        (lambda: xlsx.export_rows_to_xlsx(rows=[], scenario="s"),
         "export_rows_to_xlsx() needs keyword-only argument output_path"),
        (lambda: xlsx.export_rows_to_xlsx(rows=(), output_path=Path("x"), scenario="s"),
         "Argument 'rows' has incorrect type (expected list, got tuple)"),
        (lambda: xlsx.export_rows_to_xlsx(rows=[], output_path=Path("x"), scenario="s", params=[]),
         "Argument 'params' has incorrect type (expected dict, got list)"),
        (lambda: xlsx.export_rows_to_xlsx(rows=[], output_path=Path("x"), scenario="s", site=None),
         "Argument 'site' has incorrect type (expected str, got NoneType)"),
        (lambda: xlsx.export_rows_to_xlsx(rows=[], output_path=Path("x"), scenario="s", bogus=1),
         "export_rows_to_xlsx() got an unexpected keyword argument 'bogus'"),
        (lambda: xlsx._column_value({}, ExportColumn("a", "a")), "_column_value() needs keyword-only argument site"),
        (lambda: xlsx._column_value({}, ExportColumn("a", 3), site="US"),
         "Argument 'field' has incorrect type (expected str, got int)"),
        (lambda: xlsx._column_value({}, ExportColumn("a", "a", None, 5), site="US"),
         "Argument 'transform' has incorrect type (expected str, got int)"),
        (lambda: xlsx._column_value([], ExportColumn("a", "a"), site="US"),
         "Argument 'row' has incorrect type (expected dict, got list)"),
        (lambda: xlsx._amazon_domain(None), "Argument 'row' has incorrect type (expected dict, got NoneType)"),
        (lambda: xlsx._column_width(3), "Argument 'title' has incorrect type (expected str, got int)"),
        (lambda: xlsx._main_sheet_title(scenario="s", site="US", period="30d", params=None, rows=[]),
         "Argument 'params' has incorrect type (expected dict, got NoneType)"),
        (lambda: xlsx._add_high_frequency_sheet(Workbook(), ()),
         "Argument 'rows' has incorrect type (expected list, got tuple)"),
        (lambda: xlsx._keyword_reverse_updated_time(1), "_keyword_reverse_updated_time() needs keyword-only argument site"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_subclass_of_str_is_refused_with_a_note():
    with pytest.raises(TypeError, match=r"^Argument 'period' has incorrect type \(expected str, got StrSub\)\. "):
        xlsx._period_label(StrSub("30d"))


def test_positional_call_creates_nothing(tmp_path):
    with pytest.raises(TypeError):
        xlsx.export_rows_to_xlsx([], tmp_path / "new" / "x.xlsx", "s")
    assert not (tmp_path / "new").exists()


# ---- the workbook -----------------------------------------------------------------------


def test_keyword_miner_workbook(tmp_path):
    rows = json.loads((SAMPLES / "seller_sprite_keyword_miner.json").read_text(encoding="utf-8"))
    words = json.loads((SAMPLES / "seller_sprite_unique_words.json").read_text(encoding="utf-8"))
    result = export(tmp_path, "deep/dir/kw.xlsx", rows=rows, params={"keyword": "yoga mat"}, high_frequency_rows=words)
    path = (tmp_path / "deep/dir/kw.xlsx").resolve()
    assert isinstance(result, SellerSpriteExportResult)
    assert (result.path, result.filename, result.url) == (str(path), "kw.xlsx", path.as_uri())

    wb = load(result)
    assert wb.sheetnames == ["US-yoga mat(8)_", "Unique Words"]
    ws = wb.worksheets[0]
    assert ws.freeze_panes == "A2"
    header = [c.value for c in ws[1]]
    assert header[:4] == ["关键词", "关键词翻译", "所属类目", "月搜索量"] and len(header) == 22
    for c in ws[1]:
        assert c.font.b is True and c.fill.fill_type == "solid" and c.fill.fgColor.rgb == "00EAF2F8"
    assert ws["A2"].font.b is False and ws["A2"].fill.fill_type is None
    widths = {k: v.width for k, v in ws.column_dimensions.items()}
    assert widths["A"] == 12 and widths["I"] == 48 and widths["T"] == 22 and widths["U"] == 16

    first, fourth, sixth = rows[0], rows[3], rows[5]
    r2 = {h: c for h, c in zip(header, ws[2])}
    assert r2["所属类目"].value == "Sports & Outdoors&Yoga"
    assert r2["月搜索量"].value == first["searches"] and r2["月搜索量"].number_format == "#,##0"
    assert r2["购买率"].value == f"{first['purchaseRate'] * 100:.2f}%"
    assert r2["PPC竞价"].value == f"${first['bidMin']:.2f}-${first['bidMax']:.2f}"
    assert r2["建议竞价"].value == f"${first['bid']:.2f}"
    assert r2["平均星级"].number_format == "#,##0.00"
    assert r2["流量词类型"].value == "自然搜索词/AC推荐词"
    assert r2["Amazon's Choice"].value == "Amazon's Choice"
    assert r2["更新时间"].value == "2024-05-01"
    assert ws.cell(row=5, column=2).value == fourth["keywordJp"]  # blank source, fallback used
    assert ws.cell(row=7, column=header.index("ABA周排名") + 1).value is None  # -1 -> ""
    assert ws.cell(row=7, column=header.index("流量词类型") + 1).value == "ER推荐词"
    assert ws.max_row == 9 and sixth

    words_ws = wb["Unique Words"]
    assert values(words_ws)[:4] == [["词语", "出现频次", "百分比"], ["yoga", 8, 1], ["mat", 8, 1], ["thick", 1, 0.125]]
    assert values(words_ws)[4] == ["women", 1, 0.125]
    assert [c.font.b for c in words_ws[1]] == [True, True, True] and words_ws["A1"].fill.fill_type is None
    assert (words_ws["B2"].number_format, words_ws["C2"].number_format, words_ws["C4"].number_format,
            words_ws["A2"].number_format) == ("#,##0", "#,##0", "#,##0.00", "General")
    assert {k: v.width for k, v in words_ws.column_dimensions.items()} == {"A": 24, "B": 14, "C": 14}
    assert words_ws.freeze_panes is None


def test_niche_scan_sample_uses_the_catalogue(tmp_path):
    rows = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    wb = load(export(tmp_path, rows=rows, scenario="niche-scan", site="JP", period="2024-05"))
    ws = wb.active
    assert ws.title == "Niche-scan-JP-202405"
    header = [c.value for c in ws[1]]
    row3 = dict(zip(header, [c.value for c in ws[3]]))
    assert row3["卖家所属地"] == "CN(HK)" and row3["平均价格"] == "¥12.49" and row3["FBA占比"] == "88.0%"
    assert ws.column_dimensions["D"].width == 32  # 类目路径


def test_empty_rows_without_catalogue(tmp_path):
    wb = load(export(tmp_path, rows=[], scenario="keyword-miner-x"))
    ws = wb.active
    assert ws.title == "keyword-miner-x" and ws.freeze_panes == "A2"
    assert values(ws) == [] and not ws.column_dimensions
    assert wb.sheetnames == ["keyword-miner-x"]


def test_empty_rows_keyword_miner_title(tmp_path, monkeypatch):
    custom_columns(monkeypatch, [])
    wb = load(export(tmp_path, rows=[], params=None, high_frequency_rows=[]))
    assert wb.sheetnames == ["US-keyword(0)_"]


def test_default_columns_from_row_keys(tmp_path):
    rows = [{"a": 1, "b": 2, "x.y": 5}, {"b": 3, "c": 4.5, "flag": True, "obj": {"k": "中"}}]
    ws = load(export(tmp_path, rows=rows, scenario="custom")).active
    assert values(ws) == [
        ["a", "b", "x.y", "c", "flag", "obj"],
        [1, 2, None, None, None, None],
        [None, 3, None, 4.5, "是", '{"k": "中"}'],
    ]
    assert ws["D3"].number_format == "#,##0.00" and ws["A2"].number_format == "#,##0"
    assert ws.column_dimensions["A"].width == 12


def test_existing_file_is_replaced(tmp_path, monkeypatch):
    target = tmp_path / "same.xlsx"
    target.write_bytes(b"old")
    custom_columns(monkeypatch, (ExportColumn("ASIN", "asin"),))
    load(export(tmp_path, "same.xlsx", rows=[{"asin": "B1"}]))
    assert values(openpyxl.load_workbook(target).active) == [["ASIN"], ["B1"]]


def test_missing_openpyxl(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    with pytest.raises(SellerSpriteConfigError) as info:
        export(tmp_path, "nodir/x.xlsx", rows=[{"a": 1}])
    assert str(info.value) == "缺少 openpyxl 依赖，无法导出 XLSX"
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert not (tmp_path / "nodir").exists()


def test_failures_do_not_save(tmp_path, monkeypatch):
    custom_columns(monkeypatch, [ExportColumn("n", "n", None, "divide10")])
    with pytest.raises(ValueError) as info:
        export(tmp_path, "d/bad.xlsx", rows=[{"n": 5}, {"n": "n/a"}])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-3:] == [f"{MOD}.export_rows_to_xlsx", f"{MOD}._column_value", f"{MOD}._apply_transform"]
    assert traceback.extract_tb(info.value.__traceback__)[-1].filename == "tarnix/seller_sprite/export/xlsx.py"
    assert (tmp_path / "d").is_dir() and not (tmp_path / "d/bad.xlsx").exists()

    custom_columns(monkeypatch, [ExportColumn(7, "n")])
    with pytest.raises(TypeError, match="Argument 'title'"):
        export(tmp_path, "t.xlsx", rows=[{"n": 1}])
    assert not (tmp_path / "t.xlsx").exists()

    custom_columns(monkeypatch, [ExportColumn("n", "n")])
    with pytest.raises(TypeError, match="Argument 'row' has incorrect type"):
        export(tmp_path, "r.xlsx", rows=[{"n": 1}, None])
    custom_columns(monkeypatch, [])
    with pytest.raises(AttributeError):
        export(tmp_path, "r.xlsx", rows=[{"n": 1}, None])
    with pytest.raises(AttributeError):
        export(tmp_path, "r.xlsx", rows=[{"n": 1}], high_frequency_rows=[{"word": "a"}, None])
    assert not (tmp_path / "r.xlsx").exists()


def test_text_is_never_a_formula_and_illegal_characters_are_dropped(tmp_path):
    rows = [{"=HYPERLINK(\"http://x\")": "=1+1", "title": "bad\x00 \x07text\x1f\tok\n", "one": "=", "plain": "a=b"}]
    words = [{"keyword": "=cmd|' /C calc'!A0", "frequency": "\x0b3"}]
    ws_path = export(tmp_path, rows=rows, scenario="custom", high_frequency_rows=words).path
    wb = openpyxl.load_workbook(ws_path)
    ws = wb.active
    assert values(ws) == [['=HYPERLINK("http://x")', "title", "one", "plain"],
                          ["=1+1", "bad text\tok\n", "=", "a=b"]]
    assert ws["A1"].data_type == "s" and ws["A2"].data_type == "s"
    assert values(wb["Unique Words"])[1] == ["=cmd|' /C calc'!A0", "3", None]
    assert wb["Unique Words"]["A2"].data_type == "s"


# ---- titles and widths --------------------------------------------------------------------


@pytest.mark.parametrize(
    "scenario, site, period, params, count, expected",
    [
        ("keyword-miner", "us", "30d", {"keyword": "yoga mat"}, 120, "US-yoga mat(120)_"),
        ("keyword-miner", "us", "30d", {"keyword": "", "q": 7}, 1, "US-7(1)_"),
        ("keyword-miner", "de", "30d", {"keyword": "a/b:c"}, 2, "DE-abc(2)_"),
        ("keyword-reverse", "jp", "30d", {"asin": "B0X"}, 3, "JP-B0X-Keywords(3)_"),
        ("keyword-reverse", "US", "30d", {}, 0, "US-ASIN-Keywords(0)_"),
        ("product-research", "JP", "30d", {}, 0, "Product-JP-Last-30-days"),
        ("competitor-lookup", "uk", "2024-05", {}, 0, "Competitor-UK-202405"),
        ("niche-scan", "us", "LAST30", {}, 0, "Niche-scan-US-LAST30"),
        ("Niche-Scan", "us", "30d", {}, 0, "Niche-Scan"),
        ("*/:?[]\\", "US", "30d", {}, 0, "seller-sprite"),
        ("", "US", "30d", {}, 0, "seller-sprite"),
        ("keyword-miner", "US", "30d", {"keyword": "x" * 40}, 5, "US-" + "x" * 28),
        ("it's a [test]", "US", "30d", {}, 0, "it's a test"),
    ],
)
def test_main_sheet_title(scenario, site, period, params, count, expected):
    rows = [{}] * count
    assert xlsx._main_sheet_title(scenario=scenario, site=site, period=period, params=params, rows=rows) == expected


@pytest.mark.parametrize("period, expected", [
    ("30d", "Last-30-days"), ("", "Last-30-days"), ("nearly", "Last-30-days"), ("latest30", "Last-30-days"),
    ("last30", "Last-30-days"), ("2024-05-01", "20240501"), ("LAST30", "LAST30"), ("7d", "7d")])
def test_period_label(period, expected):
    assert xlsx._period_label(period) == expected


@pytest.mark.parametrize("title, width", [
    ("商品标题", 48), ("详细参数", 48), ("卖家信息x", 48), ("商品链接", 38), ("主图", 38), ("前十ASIN", 38),
    ("类目路径", 32), ("尺寸", 32), ("ASIN", 18), ("SKU", 18), ("品牌", 18), ("价格", 12), ("", 12), ("abcde", 14),
    ("评分数量说明", 16), ("abcdefgh", 20), ("x" * 9, 22), ("x" * 30, 22)])
def test_column_width(title, width):
    assert xlsx._column_width(title) == width


def test_collect_fields():
    assert xlsx._collect_fields([{"a": 1, "b": 2}, {"b": 3, 4: 5}, {}]) == ["a", "b", 4]
    with pytest.raises(AttributeError):
        xlsx._collect_fields([{"a": 1}, None])


# ---- cell values and transforms ---------------------------------------------------------------

NESTED = {"a": {"b": [10, 20]}, "s": "", "n": None, "z": 0, "fb": "fallback"}


@pytest.mark.parametrize("field, expected", [
    ("a.b.1", 20), ("a.b.2", None), ("a.b.x", None), ("a.c", None), ("a..b", None), ("z", 0), ("a.b.0.x", None),
    ("a.b.99999999999999999999999", None), ("missing", None)])
def test_get_value(field, expected):
    assert xlsx._get_value(NESTED, field) == expected


def test_one_path_reads_every_row_afresh():
    # The path is split once and kept; what each step finds is each row's own.
    field = "".join(["a", ".1"])
    rows = [{"a": [1, 2]}, {"a": {"1": "x"}}, {"a": "s"}, {"a": [1]}, {"a": [1, [3]]}, {}]
    assert [xlsx._get_value(row, field) for row in rows * 2] == [2, "x", None, None, [3], None] * 2
    # Digits int() cannot read raise for every row that reaches a list with them, as int() does.
    for _ in range(2):
        with pytest.raises(ValueError):
            xlsx._get_value({"a": [1, 2]}, "a.²")
        assert xlsx._get_value({"a": {"²": 3}}, "a.²") == 3


@pytest.mark.parametrize("column, expected", [
    (ExportColumn("t", None), ""),
    (ExportColumn("t", "s", "fb"), "fallback"),
    (ExportColumn("t", "n", "fb"), "fallback"),
    (ExportColumn("t", "z", "fb"), 0),
    (ExportColumn("t", "s", "n"), None),
    (ExportColumn("t", "s", ""), ""),
    (ExportColumn("t", "z", None, "booleanY"), ""),
])
def test_column_value(column, expected):
    assert xlsx._column_value(NESTED, column, site="US") == expected


JSON_OBJ = json.dumps({"color": "red", "size": 2})


@pytest.mark.parametrize("transform, value, expected", [
    (None, 5, 5), ("", 5, 5), ("upper", "abc", "abc"),
    ("emptyIfNegative", -3, ""), ("emptyIfNegative", "-3", ""), ("emptyIfNegative", "abc", "abc"),
    ("emptyIfNegative", 0, 0), ("emptyIfNegative", "7", "7"),
    ("booleanY", 0, ""), ("booleanY", "0", "Y"), ("booleanY", [], ""), ("booleanY", "false", "Y"),
    ("badgeFlag", 0, "Y"), ("badgeFlag", "", ""), ("amazonChoiceKeyword", None, ""),
    ("amazonChoiceKeyword", False, "Amazon's Choice"),
    ("divide10", 125, 12.5), ("divide10", "", ""),
    ("currency", 12, "$12.00"), ("yen", 3.456, "$3.46"), ("currency", "", ""), ("yen", None, ""),
    ("percentage", 0.1, "10.00%"), ("percentage", 0.1234, "12.34%"), ("percentage", "0.5", "50.00%"),
    ("percentage", None, ""), ("percentSuffix", 0.1, "0.1%"), ("percentSuffix", 12.5, "12.5%"),
    ("percentSuffix", 1e16, "1e+16%"), ("percentSuffix", "", ""),
    ("rankPage", {"page": 1}, "第1页"), ("rankPage", {"page": 1, "index": 3, "pageSize": 48}, "第1页,3/48"),
    ("rankPage", {"page": ""}, ""), ("rankPage", [1], ""), ("rankPage", {"page": 2, "index": 15, "pageSize": None}, "第2页"),
    ("rankPosition", None, "前3页无排名"), ("rankPosition", {"position": 7}, 7),
    ("rankPosition", {"position": None}, "前3页无排名"), ("rankPosition", 12, 12), ("rankPosition", "", "前3页无排名"),
    ("sellerNation", "HK", "CN(HK)"), ("sellerNation", "hk", "hk"), ("sellerNation", "CN", "CN"),
    ("sellerNation", None, ""), ("sellerNation", 5, "5"),
    ("departmentsJoin", [{"label": "A"}, {"label": ""}, "x", {"label": 3}], "A&3"), ("departmentsJoin", "A", ""),
    ("asinList", [{"asin": "B1"}, {"asin": None}, {"asin": "B2"}], "B1,B2"), ("asinList", None, ""),
    ("jsonObjectLines", JSON_OBJ, "color:red\nsize:2"), ("jsonObjectLines", "not json", "not json"),
    ("jsonObjectLines", "[1,2]", [1, 2]), ("jsonObjectLines", {}, ""), ("jsonObjectLines", "", ""),
    ("jsonObjectLines", {"a": {"b": 1}, "c": 1.0}, "a:{'b': 1}\nc:1.0"), ("jsonObjectLines", 5, 5),
    ("listJoin", ["a", {"name": "b"}, None, 3, ""], "a/b/3"), ("listJoin", [{"x": 1}], '{"x": 1}'),
    ("listJoin", "plain", "plain"), ("listJoin", None, ""), ("listJoin", 0, "0"),
    ("listJoin", [{"label": "", "code": "C"}], "C"),
    ("badgeLabels", ["ADS", "amazonChoice"], "SP广告词/AC推荐词"), ("badgeLabels", "AMAZON_CHOICH", "AC推荐词"),
    ("badgeLabels", "NEW_BADGE", "NEW_BADGE"), ("badgeLabels", [1, None], "1/None"), ("badgeLabels", "", ""),
    ("trafficSourceLabels", ["search", "AD"], "自然搜索/PPC广告"),
    ("trafficKeywordTypeLabels", "preciseLongTail", "转化流失词"),
    ("conversionKeywordTypeLabels", ["LOST", "invalid"], "转化流失词/无效曝光词"),
    ("dateMillis", 1700000000000, "2023-11-14"), ("dateMillis", "1700000000000", "2023-11-14"),
    ("dateMillis", 0, "1970-01-01"), ("dateMillis", None, ""),
    ("amazonProductUrl", "http://x/y", "http://x/y"), ("amazonProductUrl", "B0X", "https://www.amazon.com/dp/B0X"),
    ("amazonSellerUrl", "S1", "https://www.amazon.com/gp/help/seller/at-a-glance.html?seller=S1"),
])
def test_apply_transform(transform, value, expected):
    result = xlsx._apply_transform(value, transform, {}, site="US")
    assert result == expected and type(result) is type(expected)


def test_transform_identity_and_errors():
    marker = object()
    assert xlsx._apply_transform(marker, "unknown", {}, site="US") is marker
    value = 7
    assert xlsx._apply_transform(value, "emptyIfNegative", {}, site="US") is value
    for transform in ("divide10", "currency", "yen", "percentage"):
        with pytest.raises(ValueError):
            xlsx._apply_transform("n/a", transform, {}, site="US")
    with pytest.raises(TypeError):
        xlsx._apply_transform([1], "divide10", {}, site="US")
    with pytest.raises(ValueError):
        xlsx._bid_range({"bidMin": "x", "bidMax": 1}, site="US")


class _EmptiesWhenShown:
    """A value whose text empties the dict that holds it."""

    def __init__(self, holder):
        self.holder = holder

    def __format__(self, spec):
        self.holder.clear()
        return "x"

    __str__ = lambda self: format(self)


class _ItemsOfThree(dict):
    def items(self):
        return [("a", 1, 2)]


def test_json_object_lines_walks_the_dict_as_python_does():
    holder = {}
    holder["a"] = _EmptiesWhenShown(holder)
    holder["b"] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        xlsx._json_object_lines(holder)
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        xlsx._json_object_lines(_ItemsOfThree(k=1))
    assert xlsx._json_object_lines({"a": {"b": [1]}, 2: None}) == "a:{'b': [1]}\n2:None"


@pytest.mark.parametrize("row, site, expected", [
    ({"bidMin": 0.35, "bidMax": 1.2}, "US", "$0.35-$1.20"),
    ({"bidMin": 0.5, "bidMax": None}, "US", "-"),
    ({"bidMin": "", "bidMax": 1}, "US", "-"),
    ({"bidMin": 0, "bidMax": "2.005"}, "jp", "¥0.00-¥2.00"),
    ({"bidMin": 1, "bidMax": 2}, "QQ", "QQ 1.00-QQ 2.00"),
])
def test_bid_range(row, site, expected):
    assert xlsx._bid_range(row, site=site) == expected


def test_currency_label_is_read_at_call_time(monkeypatch):
    monkeypatch.setattr(xlsx, "currency_label", lambda site: 42)
    assert xlsx._apply_transform(1, "currency", {}, site="US") == "421.00"


@pytest.mark.parametrize("value, expected", [
    (True, "是"), (False, "否"), ({"名": "中文"}, '{"名": "中文"}'), ([1, "a"], '[1, "a"]'), (None, None),
    (3, 3), (2.5, 2.5), ("x", "x")])
def test_cell_value(value, expected):
    assert xlsx._cell_value(value) == expected


def test_module_functions_are_called_through_their_globals(tmp_path, monkeypatch):
    monkeypatch.setattr(xlsx, "_cell_value", lambda value: f"<{value}>")
    monkeypatch.setattr(xlsx, "_is_blank", lambda value: value in (None, "", "-"))
    ws = load(export(tmp_path, rows=[{"a": "-", "b": 2}], scenario="custom")).active
    assert values(ws) == [["a", "b"], ["<->", "<2>"]]
    assert xlsx._percentage("-") == ""
    monkeypatch.setattr(xlsx, "_column_width", lambda title: 30)
    monkeypatch.setattr(xlsx, "_apply_number_format", lambda cell: setattr(cell, "number_format", "0.0"))
    ws = load(export(tmp_path, rows=[{"a": 1}], scenario="custom")).active
    assert ws.column_dimensions["A"].width == 30 and ws["A2"].number_format == "0.0"


def test_str_results_are_checked_when_called_from_inside(tmp_path, monkeypatch):
    # A rebound helper that answers a non-str must fail in the calling helper
    # whose result is declared str, as it does when called from outside.
    monkeypatch.setattr(xlsx, "_safe_sheet_title", lambda value: 5)
    with pytest.raises(TypeError, match="^Expected str, got int$") as info:
        export(tmp_path, scenario="custom")
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == f"{MOD}._main_sheet_title"
    assert not (tmp_path / "out.xlsx").exists()
    monkeypatch.setattr(xlsx, "AMAZON_DOMAINS", (("JAPAN", 6, 7),))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        xlsx._amazon_product_url("B0", {"station": "JAPAN"})


# ---- site time and links ------------------------------------------------------------------


def no_zone_database(name):
    raise xlsx.ZoneInfoNotFoundError(name)


@pytest.mark.parametrize("site, zone_name", [
    ("us", "America/Los_Angeles"), ("ca", "America/Los_Angeles"), ("UK", "Europe/London"),
    ("in", "Asia/Kolkata"), ("BR", "Asia/Shanghai"), ("", "Asia/Shanghai")])
def test_timezone_for_site(site, zone_name, monkeypatch):
    assert xlsx._timezone_for_site(site) == ZoneInfo(zone_name)
    monkeypatch.setattr(xlsx, "ZoneInfo", no_zone_database)
    code = site.upper() if site.upper() in xlsx.SITE_TIMEZONES else "CN"
    assert xlsx._timezone_for_site(site) is xlsx.SITE_TIMEZONES[code][1]


@pytest.mark.parametrize("site, with_db, without_db", [
    ("us", "中11.15 06:13\n美11.14 14:13", "中11.15 06:13\n美11.14 15:13"),
    ("CN", "中11.15 06:13\nCN11.15 06:13", "中11.15 06:13\nCN11.15 06:13"),
    ("BR", "中11.15 06:13\nBR11.15 06:13", "中11.15 06:13\nBR11.15 06:13"),
    ("uk", "中11.15 06:13\n英11.14 22:13", "中11.15 06:13\n英11.14 22:13"),
    ("in", "中11.15 06:13\n印11.15 03:43", "中11.15 06:13\n印11.15 03:43"),
])
def test_keyword_reverse_updated_time(site, with_db, without_db, monkeypatch):
    assert xlsx._keyword_reverse_updated_time(1700000000000, site=site) == with_db
    assert xlsx._keyword_reverse_updated_time("", site=site) == ""
    monkeypatch.setattr(xlsx, "ZoneInfo", no_zone_database)
    assert xlsx._keyword_reverse_updated_time(1700000000000, site=site) == without_db


def test_time_errors():
    with pytest.raises(ValueError):
        xlsx._date_millis("soon")
    with pytest.raises((OverflowError, ValueError, OSError)):
        xlsx._date_millis(1e30)


@pytest.mark.parametrize("row, host", [
    ({"station": "japan"}, "www.amazon.co.jp"), ({"marketId": 6}, "www.amazon.co.jp"),
    ({"marketId": 6.0}, "www.amazon.co.jp"), ({"marketId": "6"}, "www.amazon.com"),
    ({"station": "GERMANY", "marketId": 6}, "www.amazon.co.jp"), ({}, "www.amazon.com"),
    ({"station": "MEXICO"}, "www.amazon.com"), ({"station": "United_Kingdom"}, "www.amazon.co.uk"),
    ({"marketId": 7}, "www.amazon.ca"), ({"station": "FRANCE"}, "www.amazon.fr"), ({"marketId": 8}, "www.amazon.it"),
    ({"station": "spain"}, "www.amazon.es"), ({"marketId": 10}, "www.amazon.in"), ({"marketId": 4}, "www.amazon.de"),
    ({"station": 0, "marketId": 3}, "www.amazon.co.uk")])
def test_amazon_domain(row, host):
    assert xlsx._amazon_domain(row) == host


@pytest.mark.parametrize("value, row, expected", [
    ("http://a/b", {}, "http://a/b"), ("https://x", {"station": "JAPAN"}, "https://x"),
    ("HTTP://X", {}, "https://www.amazon.com/dp/HTTP://X"), ("", {"asin": "B0A", "marketId": 4}, "https://www.amazon.de/dp/B0A"),
    (None, {}, ""), (" b0x ", {}, "https://www.amazon.com/dp/ b0x ")])
def test_amazon_product_url(value, row, expected):
    assert xlsx._amazon_product_url(value, row) == expected


@pytest.mark.parametrize("value, expected", [
    ("", ""), (None, ""), ("A1 B", "https://www.amazon.co.jp/gp/help/seller/at-a-glance.html?seller=A1 B"),
    (12, "https://www.amazon.co.jp/gp/help/seller/at-a-glance.html?seller=12")])
def test_amazon_seller_url(value, expected):
    assert xlsx._amazon_seller_url(value, {"station": "JAPAN"}) == expected


# ---- high-frequency words sheet -----------------------------------------------------------


def test_high_frequency_sheet_cases():
    wb = Workbook()
    xlsx._add_high_frequency_sheet(wb, [
        {"keyword": "yoga", "frequency": 12, "percentage": 0.25},
        {"词语": "瑜伽垫", "出现频次": 3, "百分比": "5%"},
        {"word": "mat"},
        {"keyword": "", "word": "mat"},
        {"keyword": "", "词语": ""},
        {"keyword": "a", "frequency": 0},
        {"keyword": "t", "frequency": True},
        {"keyword": "yoga", "frequency": 12, "percentage": 0.25},
    ])
    ws = wb["Unique Words"]
    assert wb.sheetnames == ["Sheet", "Unique Words"]
    assert values(ws) == [
        ["词语", "出现频次", "百分比"], ["yoga", 12, 0.25], ["瑜伽垫", 3, "5%"], ["mat", None, None],
        ["mat", None, None], [None, None, None], ["a", None, None], ["t", True, None], ["yoga", 12, 0.25]]
    formats = [(r[1].number_format, r[2].number_format) for r in ws.iter_rows(min_row=2)]
    assert formats[0] == ("#,##0", "#,##0.00") and formats[1] == ("#,##0", "General")
    assert formats[6] == ("General", "General")
    assert ws["A1"].font.b and ws["A1"].font is not ws["B1"].font


# ---- value tests and number formats ----------------------------------------------------------


@pytest.mark.parametrize("value, blank", [
    (None, True), ("", True), (0, False), (False, False), ([], False), ({}, False), (" ", False), (StrSub(""), True)])
def test_is_blank(value, blank):
    assert xlsx._is_blank(value) is blank


@pytest.mark.parametrize("value, number", [
    (3, True), (2.5, True), (True, True), ("12", True), (" 7 ", True), ("nan", True), ("inf", True),
    ("abc", False), ("", False), (None, False), ([], False), ({}, False)])
def test_is_number(value, number):
    assert xlsx._is_number(value) is number


def test_is_number_passes_overflow_through():
    with pytest.raises(OverflowError):
        xlsx._is_number(10 ** 400)


@pytest.mark.parametrize("value, fmt", [
    (1500, "#,##0"), (1500.0, "#,##0"), (3.0, "#,##0"), (0.25, "#,##0.00"), (12.5, "#,##0.00"),
    ("1500", "General"), (True, "General"), (False, "General"), (None, "General"),
    (float("nan"), "#,##0.00"), (float("inf"), "#,##0.00"), (-2, "#,##0")])
def test_apply_number_format(value, fmt):
    cell = Workbook().active.cell(row=1, column=1, value=value)
    assert xlsx._apply_number_format(cell) is None
    assert cell.number_format == fmt


# ---- leaks ---------------------------------------------------------------------------------------


def test_export_does_not_leak(tmp_path, monkeypatch):
    import leakcheck

    columns = [ExportColumn("价格", "p", None, "currency"), ExportColumn("类目", "d", None, "departmentsJoin"),
               ExportColumn("时间", "t", None, "keywordReverseUpdatedTime"), ExportColumn("n", "n")]
    custom_columns(monkeypatch, columns)
    rows = [{"p": 1.5 + k, "d": [{"label": "A"}], "t": 1700000000000, "n": "=x\x01"} for k in range(25)]
    words = [{"keyword": "a", "frequency": 2, "percentage": 0.5}] * 10
    out = tmp_path / "leak.xlsx"
    monkeypatch.setattr(leakcheck, "PER_CALL_SLACK", WORKBOOK_SLACK)
    assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=out, scenario="leak-check", high_frequency_rows=words,
                   rounds=60, warmup=WORKBOOK_WARMUP)
    assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows + [{"p": "bad"}], output_path=out, scenario="leak-check",
                   raises=ValueError, rounds=60)

    def words_sheet(rows):
        xlsx._add_high_frequency_sheet(Workbook(), rows)

    assert_no_leak(words_sheet, words * 10, rounds=60)
    assert_no_leak(words_sheet, words + [None], raises=AttributeError, rounds=60)
    monkeypatch.undo()
    # Early failures: strict check.
    assert_no_leak(xlsx.export_rows_to_xlsx, rows=(), output_path=out, scenario="leak-check", raises=TypeError)
    monkeypatch.setitem(sys.modules, "openpyxl", None)
    assert_no_leak(xlsx.export_rows_to_xlsx, rows=rows, output_path=out, scenario="leak-check", raises=SellerSpriteConfigError)


def fresh(text):
    """A str object of its own, so the reference-count check does not see interned copies."""
    return "".join(list(text))


HELPER_CASES = [
    (xlsx._collect_fields, ([{"a": 1}, {"b": 2}],), {}, None),
    (xlsx._collect_fields, ([None],), {}, AttributeError),
    (xlsx._main_sheet_title, (), dict(scenario="keyword-miner", site="us", period="30d", params={"q": 1}, rows=[]), None),
    (xlsx._main_sheet_title, (), dict(scenario="x", site="us", period="30d", params=None, rows=[]), TypeError),
    (xlsx._safe_sheet_title, ("a[b]" * 20,), {}, None),
    (xlsx._period_label, ("2024-05",), {}, None),
    (xlsx._column_width, ("商品标题",), {}, None),
    (xlsx._get_value, (NESTED, "a.b.1"), {}, None),
    (xlsx._get_value, (NESTED, None), {}, TypeError),
    (xlsx._column_value, (NESTED, ExportColumn("t", "s", "fb", "listJoin")), {"site": "US"}, None),
    (xlsx._apply_transform, ({"color": "red"}, "jsonObjectLines", {}), {"site": "US"}, None),
    (xlsx._apply_transform, ("x", "percentage", {}), {"site": "US"}, ValueError),
    (xlsx._apply_transform, (["ADS", 1], "badgeLabels", {}), {"site": "US"}, None),
    (xlsx._apply_transform, ("nope", "jsonObjectLines", {}), {"site": "US"}, None),
    (xlsx._cell_value, ({"a": [1]},), {}, None),
    (xlsx._bid_range, ({"bidMin": 1, "bidMax": 2},), {"site": "US"}, None),
    (xlsx._list_join, ([{"x": 1}, "a", 2],), {}, None),
    (xlsx._rank_page, ({"page": 1, "index": 2, "pageSize": 3},), {}, None),
    (xlsx._enum_list_join, (["a"], []), {}, TypeError),
    (xlsx._keyword_reverse_updated_time, (1700000000000,), {"site": fresh("us")}, None),
    (xlsx._keyword_reverse_updated_time, (fresh("x1"),), {"site": fresh("us")}, ValueError),
    (xlsx._timezone_for_site, ("br",), {}, None),
    (xlsx._date_millis, (1700000000000,), {}, None),
    (xlsx._amazon_product_url, ([], {"asin": "B1", "station": "japan"}), {}, None),
    (xlsx._amazon_seller_url, (fresh("S1"), []), {}, TypeError),
    (xlsx._is_blank, (fresh("blank?"),), {}, None),
    (xlsx._is_number, ("abc",), {}, None),
]


@pytest.mark.parametrize("fn, args, kwargs, raises", HELPER_CASES, ids=lambda x: getattr(x, "__name__", None))
def test_helpers_do_not_leak(fn, args, kwargs, raises):
    assert_no_leak(fn, *args, raises=raises, **kwargs)


def test_apply_number_format_does_not_leak():
    cell = Workbook().active.cell(row=1, column=1, value=2.5)
    assert_no_leak(xlsx._apply_number_format, cell)
    assert_no_leak(xlsx._apply_number_format, None, raises=AttributeError)
