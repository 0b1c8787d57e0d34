"""The export's value rules where they are written natively: site times across
daylight saving changes, JSON text written and read, and the interpreter's
route taken again whenever something they stand in for is rebound."""

from __future__ import annotations

import json
import math
import random
import struct
import time
from datetime import datetime, timezone

import openpyxl
import pytest

from leakcheck import assert_no_leak
from xlsx_routes import assert_same_parts, openpyxl_route
from tarnix.seller_sprite.export import xlsx
from tarnix.seller_sprite.export.columns import ExportColumn

SITES = ["US", "ca", "DE", "uk", "FR", "IT", "ES", "IN", "MX", "JP", "CN", "BR"]


def utc_millis(text: str) -> int:
    return int(datetime.fromisoformat(text).replace(tzinfo=timezone.utc).timestamp() * 1000)


# Instants either side of the changes of the zones above (UTC): Los Angeles,
# Europe, Mexico City's last change; a whole minute reached only by rounding
# the microseconds up; before 1970; before the year 1000.
EDGES = [
    utc_millis("2024-03-10T10:00:00") + d for d in (-60001, -1, 0, 1, 59999, 3600000)
] + [
    utc_millis("2024-11-03T09:00:00") + d for d in (-3600001, -1, 0, 1)
] + [
    utc_millis("2024-03-31T01:00:00") + d for d in (-1, 0, 1)
] + [
    utc_millis("2024-10-27T01:00:00") + d for d in (-1, 0, 60000)
] + [
    utc_millis("2022-10-30T07:00:00") - 1, utc_millis("2022-10-30T07:00:00"),
    1710036059999.9996, 1710036059999.9994, -0.0004, -1, -86400000 * 365 * 30 + 123,
    -40000000000000, "1711846800000", 1711846800000.5, True,
]


def zone_of(code: str):
    """_timezone_for_site as the interpreter would run it."""
    name, fallback = xlsx.SITE_TIMEZONES.get(code.upper(), xlsx.SITE_TIMEZONES["CN"])
    try:
        return xlsx.ZoneInfo(name)
    except xlsx.ZoneInfoNotFoundError:
        return fallback


def python_updated_time(value, site):
    seconds = float(value) / 1000
    china = datetime.fromtimestamp(seconds, tz=zone_of("CN"))
    local = datetime.fromtimestamp(seconds, tz=zone_of(site))
    label = xlsx.SITE_TIME_LABELS.get(site.upper(), site.upper())
    return "中" + china.strftime("%m.%d %H:%M") + "\n" + f"{label}" + local.strftime("%m.%d %H:%M")


def python_date(value):
    return datetime.fromtimestamp(float(value) / 1000, tz=timezone.utc).strftime("%Y-%m-%d")


def outcome(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # the same error, or the same text
        return type(exc), str(exc)


def no_zone_database(name):
    raise xlsx.ZoneInfoNotFoundError(name)


@pytest.mark.parametrize("zone_database", [True, False], ids=["zones", "fixed-offsets"])
def test_site_times_match_the_interpreter_across_daylight_saving(zone_database, monkeypatch):
    if not zone_database:
        monkeypatch.setattr(xlsx, "ZoneInfo", no_zone_database)
    for value in EDGES:
        assert outcome(xlsx._date_millis, value) == outcome(python_date, value), value
        for site in SITES:
            assert outcome(xlsx._keyword_reverse_updated_time, value, site=site) == \
                outcome(python_updated_time, value, site), (value, site)


def test_site_times_at_the_ends_of_the_calendar_fail_as_the_interpreter_does():
    for value in (253402300799999, 253402300800000, -62135596800000, -62135596800001, 1e30, float("nan"), "inf"):
        assert outcome(xlsx._date_millis, value) == outcome(python_date, value), value
        for site in ("US", "JP"):
            assert outcome(xlsx._keyword_reverse_updated_time, value, site=site) == \
                outcome(python_updated_time, value, site), value


class _ShiftedDatetime(datetime):
    @classmethod
    def fromtimestamp(cls, t, tz=None):
        return datetime.fromtimestamp(t + 3600, tz=tz)


def test_time_rules_see_rebound_globals_and_changed_tables(monkeypatch):
    value = utc_millis("2024-03-10T10:30:00")
    assert xlsx._keyword_reverse_updated_time(value, site="us") == "中03.10 18:30\n美03.10 03:30"
    monkeypatch.setitem(xlsx.SITE_TIMEZONES, "US", ("Asia/Tokyo", timezone.utc))
    assert xlsx._keyword_reverse_updated_time(value, site="us") == "中03.10 18:30\n美03.10 19:30"
    monkeypatch.setitem(xlsx.SITE_TIME_LABELS, "US", 7)
    assert xlsx._keyword_reverse_updated_time(value, site="us") == "中03.10 18:30\n703.10 19:30"
    monkeypatch.setattr(xlsx, "datetime", _ShiftedDatetime)
    assert xlsx._keyword_reverse_updated_time(value, site="us") == "中03.10 19:30\n703.10 20:30"
    assert xlsx._date_millis(utc_millis("2024-03-10T23:30:00")) == "2024-03-11"
    monkeypatch.setattr(time, "strftime", lambda fmt, t: "<" + fmt + ">")
    assert xlsx._date_millis(value) == "<%Y-%m-%d>"
    monkeypatch.setattr(xlsx, "_timezone_for_site", lambda site: timezone.utc)
    assert xlsx._keyword_reverse_updated_time(value, site="us") == "中<%m.%d %H:%M>\n7<%m.%d %H:%M>"


def test_money_rules_see_a_changed_label_table(monkeypatch):
    from tarnix.seller_sprite.export import columns

    def money(site):
        return xlsx._apply_transform(1, "currency", {}, site=site), xlsx._bid_range({"bidMin": 1, "bidMax": 2}, site=site)

    # Each change comes right after an answer for the same site.
    assert money("jp") == ("¥1.00", "¥1.00-¥2.00") and money("US") == ("$1.00", "$1.00-$2.00")
    monkeypatch.setitem(columns.CURRENCY_LABELS, "US", "US$")
    assert money("US") == ("US$1.00", "US$1.00-US$2.00")
    monkeypatch.setattr(columns, "CURRENCY_LABELS", {"JP": "円"})
    assert money("US") == ("US 1.00", "US 1.00-US 2.00") and money("") == ("$1.00", "$1.00-$2.00")
    monkeypatch.setattr(columns, "DEFAULT_CURRENCY_LABEL", "?")
    assert money("") == ("?1.00", "?1.00-?2.00")
    monkeypatch.setattr(columns.currency_label, "__code__", (lambda site: "C").__code__)
    assert money("") == ("C1.00", "C1.00-C2.00")


# Two-place amounts: ties of the binary value (rounded to even), ties that
# are not ties in binary, negative zero, the largest and smallest doubles,
# and the values that have no digits.
FIXED_VALUES = [0.125, 0.375, 2.675, 1.005, -0.001, -0.0, 0.005, 1e22, 123456789.995, 1.7976931348623157e308,
                -1.7976931348623157e308, 5e-324, float("nan"), -float("nan"), float("inf"), -float("inf")]


@pytest.mark.parametrize("x", FIXED_VALUES, ids=range(len(FIXED_VALUES)))
def test_amounts_have_the_digits_format_gives(x):
    assert xlsx._apply_transform(x, "currency", {}, site="US") == "$" + format(x, ".2f")
    assert xlsx._bid_range({"bidMin": x, "bidMax": 1}, site="US") == f"${x:.2f}-$1.00"
    if math.isfinite(x * 100):
        assert xlsx._percentage(x) == format(x * 100, ".2f") + "%"


# Where repr() turns from positional to exponent form, the shortest digits
# of awkward doubles, and the values that have no digits.
REPR_VALUES = [1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.00012345678901234567, -0.0, 5e-324,
               1.7976931348623157e308, 123456789012345678.0, 0.1 + 0.2, 2 ** 53 + 0.0, float("nan"), -float("inf")]


@pytest.mark.parametrize("x", REPR_VALUES, ids=range(len(REPR_VALUES)))
def test_floats_are_written_as_their_repr(x):
    assert xlsx._apply_transform(x, "percentSuffix", {}, site="US") == f"{x}%"
    assert xlsx._cell_value({"x": [x]}) == json.dumps({"x": [x]}, ensure_ascii=False)


def test_floats_of_every_size_are_written_as_their_repr():
    # Random bit patterns (every exponent, both signs) and random decimals near the forms' borders.
    rnd = random.Random(19)
    values = [struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0] for _ in range(20_000)]
    values += [rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-6, 18) for _ in range(20_000)]
    values += [round(rnd.uniform(0, 10 ** rnd.randint(0, 17)), rnd.randint(0, 6)) for _ in range(5_000)]
    values = [x for x in values if math.isfinite(x)]
    assert [xlsx._apply_transform(x, "percentSuffix", {}, site="US") for x in values] == [f"{x}%" for x in values]


# ---- JSON text of raw values ----------------------------------------------------------------


JSON_VALUES = [
    {"名": "中文", "n": 1, "f": 2.5, "t": True, "z": None, "l": [1, "a", []], "d": {}},
    ["\"quoted\" \\ back/slash", "\x00\x01\x1f\x7f", "\b\f\n\r\t", "\ud800 lone", "\U0001f600"],
    [float("nan"), float("inf"), -float("inf"), -0.0, 1e16, 1e-05, 5e-324, 0.1 + 0.2],
    [2 ** 64, -(2 ** 63), 10 ** 30, 0, -1, (1, "tuple", ())],
    {1: "a", 2.5: "b", True: "c", None: "d", float("nan"): "e", -7: "f"},
    [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],
    {"x": [{"y": {"z": ["deep", {"k": 1.0}]}}]},
]


@pytest.mark.parametrize("value", JSON_VALUES, ids=range(len(JSON_VALUES)))
def test_raw_values_are_written_as_json_dumps_writes_them(value):
    assert xlsx._cell_value(value) == json.dumps(value, ensure_ascii=False)
    assert xlsx._list_join([{"other": value}]) == json.dumps({"other": value}, ensure_ascii=False)


def test_raw_values_json_refuses_fail_as_json_fails():
    looped = [1]
    looped.append(looped)
    for value in (looped, {(1, 2): 3}, [object()], {"a": {1, 2}}, [10 ** 5000]):
        with pytest.raises(Exception) as native:
            xlsx._cell_value(value)
        with pytest.raises(Exception) as reference:
            json.dumps(value, ensure_ascii=False)
        assert (type(native.value), str(native.value)) == (type(reference.value), str(reference.value))


class _Tagged(dict):
    def items(self):
        return [("tagged", True)]


def test_json_text_follows_a_changed_json(monkeypatch):
    assert xlsx._cell_value(_Tagged(a=1)) == '{"tagged": true}'  # a dict subclass goes through json
    monkeypatch.setattr(json.JSONEncoder, "item_separator", ",")
    monkeypatch.setattr(json.JSONEncoder, "key_separator", ":")
    assert xlsx._cell_value({"a": [1, 2]}) == '{"a":[1,2]}'
    monkeypatch.undo()
    monkeypatch.setattr(json, "dumps", lambda value, ensure_ascii: f"dumped {ensure_ascii}")
    assert xlsx._cell_value([1]) == "dumped False"
    monkeypatch.setattr(xlsx, "json", type("Json", (), {"dumps": staticmethod(lambda value, ensure_ascii: "own")}))
    assert xlsx._cell_value([1]) == "own"


# ---- JSON text read by jsonObjectLines ------------------------------------------------------


def python_object_lines(value):
    try:
        value = json.loads(value)
    except json.JSONDecodeError:
        return value
    if not isinstance(value, dict):
        return value
    return "\n".join(f"{key}:{item}" for key, item in value.items())


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b) or (math.isnan(a) and math.isnan(b))
    if isinstance(a, list):
        return len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


JSON_TEXTS = [
    '{"color": "red", "size": 2}', ' \t\r\n{"a" : [1, 2.50, -0, 1e400, -1E-2, NaN, -Infinity, true, null]}\n',
    '{"a": 1, "b": 2, "a": 3}', '{"\\ud83d\\ude00": "\\ud83d", "low": "\\udc00\\ud800", "x": "\\ud800\\u0041"}',
    '{"esc": "\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u4E2D"}', '{"n": 123456789012345678901234567890}',
    "[1,2]", "[]", "{}", '"just text"', "12.5", "-0.0", "true", "null", '{"a": {"b": [1, {"c": 2}]}}',
    '{"a": "x\x01y"}', "\ufeff{}", '{"a": 1} extra', "[1,]", "{'a': 1}", '{"a": 01}', '{"a": 1.}', "1e", "-",
    '{"a": "\\x"}', '{"a": "\\u12G4"}', '{"a": "open', "[" * 40 + "]" * 40, "NaNa", "not json", " ",
    "[" + "9" * 700 + "]",
]


@pytest.mark.parametrize("text", JSON_TEXTS, ids=range(len(JSON_TEXTS)))
def test_json_object_lines_reads_json_text_as_json_loads(text):
    got = outcome(xlsx._apply_transform, text, "jsonObjectLines", {}, site="US")
    want = outcome(python_object_lines, text)
    assert same(got, want), (got, want)


def test_json_object_lines_follows_a_changed_json(monkeypatch):
    monkeypatch.setattr(json, "loads", lambda text: {"loaded": text})
    assert xlsx._json_object_lines('{"a": 1}') == 'loaded:{"a": 1}'
    monkeypatch.undo()
    decoder = json._default_decoder
    monkeypatch.setattr(decoder, "scan_once", lambda text, idx: ({"scanned": idx}, len(text)))
    assert xlsx._json_object_lines('{"a": 1}') == "scanned:0"


# ---- the whole export, every column with a rule --------------------------------------------

TRANSFORMS = [
    "emptyIfNegative", "jsonObjectLines", "amazonProductUrl", "amazonSellerUrl", "badgeFlag", "amazonChoiceKeyword",
    "booleanY", "departmentsJoin", "percentage", "percentSuffix", "dateMillis", "keywordReverseUpdatedTime",
    "rankPosition", "rankPage", "divide10", "sellerNation", "currency", "yen", "bidRange", "asinList", "listJoin",
    "badgeLabels", "trafficSourceLabels", "trafficKeywordTypeLabels", "conversionKeywordTypeLabels",
]


def rule_rows():
    values = {
        "emptyIfNegative": [-3, 5, "7"], "jsonObjectLines": ['{"a": "\\ud83d\\ude00", "b": 1e400}', {"k": [1]}, "[1, 2]"],
        "amazonProductUrl": ["B01", "http://x", None], "amazonSellerUrl": ["S1", "", None],
        "badgeFlag": ["", "x", 0], "amazonChoiceKeyword": [None, "y", 1], "booleanY": [0, "0", []],
        "departmentsJoin": [[{"label": "A"}, {"label": "厨房"}], "x", None],
        "percentage": [0.1, "", 2], "percentSuffix": [12.5, None, "3"], "dateMillis": EDGES[:3],
        "keywordReverseUpdatedTime": EDGES[6:9], "rankPosition": [None, {"position": 7}, 12],
        "rankPage": [{"page": 1, "index": 3, "pageSize": 48}, {"page": ""}, 5], "divide10": [125, "", 3.5],
        "sellerNation": ["HK", "hk", None], "currency": [12, 3.456, ""], "yen": [1, None, "2"],
        "bidRange": [None, None, None], "asinList": [[{"asin": "B1"}, {"asin": None}], None, "x"],
        "listJoin": [["a", {"name": "b"}, {"x": 1}, None, 3], "plain", None],
        "badgeLabels": [["ADS", "amazonChoice"], "AMAZON_CHOICH", [1, None]],
        "trafficSourceLabels": [["search", "AD"], "", "x"], "trafficKeywordTypeLabels": ["preciseLongTail", [], None],
        "conversionKeywordTypeLabels": [["LOST", "invalid"], "STABLE", None],
    }
    rows = []
    for k in range(3):
        row = {f"t{i}": values[t][k] for i, t in enumerate(TRANSFORMS)}
        row.update(bidMin=[0.5, None, 1][k], bidMax=[1.25, 2, None][k], station=["japan", "", None][k], marketId=[1, 6, 4][k],
                   raw_dict={"名": "中文", "n": [1, 2.5]}, raw_list=[k, "a", {"b": None}], fallback=f"fb{k}", amount=[1.5, 2, None][k],
                   blank=["", None, "kept"][k], path={"a": [k, {"b": "deep"}]})
        rows.append(row)
    columns = [ExportColumn(f"c{i}", f"t{i}", None, t) for i, t in enumerate(TRANSFORMS)]
    columns += [ExportColumn("raw dict", "raw_dict"), ExportColumn("raw list", "raw_list"),
                ExportColumn("fallback", "blank", "fallback"), ExportColumn("fallback currency", "nothing", "amount", "currency"),
                ExportColumn("dotted", "path.a.1.b"), ExportColumn("none", None, "fallback")]
    return columns, rows


@pytest.mark.parametrize("site", ["US", "de", "BR"])
def test_export_with_every_rule_writes_what_the_openpyxl_route_writes(site, tmp_path, monkeypatch):
    columns, rows = rule_rows()
    monkeypatch.setattr(xlsx, "columns_for_scenario", lambda scenario, site: columns)
    native = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "native.xlsx", scenario="rules", site=site)
    with openpyxl_route():
        reference = xlsx.export_rows_to_xlsx(rows=rows, output_path=tmp_path / "openpyxl.xlsx", scenario="rules", site=site)
    assert_same_parts(native.path, reference.path)
    ws = openpyxl.load_workbook(native.path).active
    cells = {ws.cell(row=1, column=c).value: [ws.cell(row=r, column=c).value for r in (2, 3, 4)]
             for c in range(1, ws.max_column + 1)}
    assert cells["raw dict"][0] == '{"名": "中文", "n": [1, 2.5]}'
    assert cells["fallback"] == ["fb0", "fb1", "kept"]
    assert cells["dotted"] == ["deep"] * 3
    i = TRANSFORMS.index("keywordReverseUpdatedTime")
    assert cells[f"c{i}"] == [python_updated_time(v, site) for v in EDGES[6:9]]


# ---- leaks ----------------------------------------------------------------------------------


@pytest.mark.parametrize("fn, args, kwargs, raises", [
    (xlsx._cell_value, (JSON_VALUES[0],), {}, None),
    (xlsx._cell_value, (JSON_VALUES[1],), {}, None),
    (xlsx._cell_value, ([object()],), {}, TypeError),
    (xlsx._cell_value, ([10 ** 5000],), {}, ValueError),
    (xlsx._json_object_lines, (JSON_TEXTS[1],), {}, None),
    (xlsx._json_object_lines, (JSON_TEXTS[3],), {}, None),
    (xlsx._json_object_lines, ('{"a": [1, 2, {"b": "x"}] extra',), {}, None),
    (xlsx._json_object_lines, ("[" + "9" * 700 + "]",), {}, None),
    (xlsx._keyword_reverse_updated_time, (EDGES[2],), {"site": "de"}, None),
    (xlsx._keyword_reverse_updated_time, (253402300799999,), {"site": "jp"}, OverflowError),
    (xlsx._date_millis, (-40000000000000,), {}, None),
], ids=lambda x: getattr(x, "__name__", None))
def test_native_rules_do_not_leak(fn, args, kwargs, raises):
    assert_no_leak(fn, *args, raises=raises, **kwargs)
