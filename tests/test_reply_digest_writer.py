"""The Rufus answer report: whole reports, the private rules, overrides, errors and leaks.

Every case that takes the `writer` fixture runs on each route of the module:
the fast route (a plain instance), the method route (a subclass overriding
one helper with itself, so every call goes through the methods) and the
route where the line rules go through a rebound `re` global.
"""

from __future__ import annotations

import functools
import json
import random
import re
import traceback
import types
from pathlib import Path

import pytest

from leakcheck import assert_no_leak
from tarnix.amazon_rufus.services import reply_digest_writer as module
from tarnix.amazon_rufus.services.reply_digest_writer import ReplyDigestWriter

from oracles import reply_digest_writer as oracle
from oracles.reply_digest_writer import ReplyDigestWriter as PlainWriter

REPO = Path(__file__).resolve().parents[1]
SAMPLE = json.loads((REPO / "tarnix" / "samples" / "rufus_result.json").read_text(encoding="utf-8"))
W = ReplyDigestWriter()


class _PassThrough(ReplyDigestWriter):
    """One helper overridden with itself: the report goes through the methods."""

    def _parse_pipe_row(self, *args, **kwargs):
        return super()._parse_pipe_row(*args, **kwargs)


ROUTES = ["fast", "methods", "rebound_re"]


@pytest.fixture(params=ROUTES)
def writer(request, monkeypatch):
    if request.param == "methods":
        return _PassThrough()
    if request.param == "rebound_re":
        monkeypatch.setattr(module, "re", types.SimpleNamespace(match=re.match))
    return ReplyDigestWriter()


SAMPLE_REPORT = """\
## 第 1 题：Which insulated water bottle keeps drinks cold the longest?

### 相关产品

- B0SUMMIT32 - Summit 32 oz Insulated Bottle
  https://www.amazon.com/dp/B0SUMMIT32
  Keeps ice 36 hours
- https://www.amazon.com/dp/B0TRAIL024
  https://www.amazon.com/dp/B0TRAIL024
- https://www.amazon.com/dp/B0KIDS0012

### 答案

### Top picks for cold drinks

Double-wall vacuum bottles keep ice for 24 hours or more. These stood out in reviews:

- Stainless steel, 32 oz, keeps ice up to 36 hours
- Powder-coated finish that does not sweat

#### At a glance

| Model | Capacity | Cold for |
| --- | --- | --- |
| Summit 32 | 32 oz | 36 h |
| Trail 24 | 24 oz |  |
| Kids 12 | 12 oz | 18 h | straw lid |

Prices change often; check the product page before you buy.

### 推荐 ASIN

- B0SUMMIT32 - Summit 32 oz (sponsored)
- B0TRAIL024 (organic)

### 总结

The Summit 32 keeps drinks cold the longest of the bottles compared.

## 第 2 题：Is the 32 oz bottle dishwasher safe?

### 答案

#### Dishwasher safety

The **body** is dishwasher safe on the top rack; the powder coat may dull over time.

Care tips:

- Hand wash the lid to protect the seal
- Dry with the lid off
- Avoid bleach and abrasive pads

| Part | Dishwasher | Notes |
| --- | --- | --- |
| Body | Yes | top rack |
| Lid | No |  |
| Straw | Yes | replace yearly | extra |

To descale, soak overnight:
```
1 part vinegar

3 parts warm water
```
Rinse well before use.

### 推荐 ASIN

- B0SUMMIT32

### 总结

Body: top rack only. Lid and seal: hand wash.

## 第 3 题：Compare the lids that fit this bottle

### 答案

第 3 题未获取到答案

### 推荐 ASIN

- (ad)

## 第 4 题：Does it come in a kids size?

### 总结

Yes: the Kids 12 (12 oz) with a straw lid.
Ships in five colours."""


# ---- whole reports ---------------------------------------------------------------

def test_sample_report_is_exact(writer):
    assert writer.format_data(SAMPLE) == SAMPLE_REPORT


@pytest.mark.parametrize("data", [{}, {"answers": []}, {"answers": None}, {"answers": {"a": 1}}, {"answers": "x"}])
def test_nothing_to_report(data, writer):
    assert writer.format_data(data) == ""


@pytest.mark.parametrize("answer, expected", [
    ({"isSuccess": False}, "## 第 1 题：Q\n\n### 答案\n\n第 1 题未获取到答案"),
    ({"isSuccess": False, "text": "T"}, "## 第 1 题：Q\n\n### 答案\n\nT"),
    ({"isSuccess": False, "blocks": [{"type": "paragraph", "text": "B"}]}, "## 第 1 题：Q\n\n### 答案\n\n第 1 题未获取到答案"),
    ({"isSuccess": 0, "blocks": [{"type": "paragraph", "text": "B"}]}, "## 第 1 题：Q\n\n### 答案\n\nB"),
    ({"blocks": [{"type": "paragraph", "text": "B"}]}, "## 第 1 题：Q\n\n### 答案\n\nB"),
    ({"summaryText": "S"}, "## 第 1 题：Q\n\n### 总结\n\nS"),
    ("not a dict", "## 第 1 题：Q\n\n### 答案\n\n第 1 题未获取到答案"),
    ({"text": "\n\n  body  \n\n\n", "summaryText": " multi\nline "}, "## 第 1 题：Q\n\n### 答案\n\nbody\n\n### 总结\n\nmulti\nline"),
])
def test_sections(answer, expected, writer):
    assert writer.format_data({"questions": ["Q"], "answers": [answer]}) == expected


def test_questions_run_out_and_extra_questions_are_ignored(writer):
    report = writer.format_data({"questions": ["A"], "answers": [{"text": "x"}, {"text": "y"}]})
    assert report.split("\n")[6] == "## 第 2 题：第 2 题"
    assert writer.format_data({"questions": ["A", "B", "C"], "answers": [{"text": "x"}]}).count("## 第") == 1


@pytest.mark.parametrize("data, expected", [
    ({"questions": [{"question": " Q1 "}, {"text": "Q2"}, {"question": "", "text": "Q3"}, 5, "   "]}, ["Q1", "Q2", "Q3"]),
    ({"questions": [], "upload_payload": {"records": [{"questions": ["X"]}, {"questions": ["Y"]}]}}, ["X"]),
    ({"questions": "nope", "upload_payload": {"records": [5, {"questions": ["Y"]}]}}, []),
    ({"upload_payload": {"records": []}}, []),
    ({"upload_payload": ["x"]}, []),
    ({}, []),
])
def test_extract_questions(data, expected, writer):
    assert writer._extract_questions(data) == expected


@pytest.mark.parametrize("questions, index, expected", [
    (["a", "b"], 2, "b"), (["a"], 2, "第 2 题"), (["a"], 0, "第 0 题"), ([], -1, "第 -1 题"), (["a"], 10**30, f"第 {10**30} 题"),
])
def test_question_at(questions, index, expected, writer):
    assert writer._question_at(questions, index) == expected


@pytest.mark.parametrize("item, product, recommended", [
    ({"asin": "B0ABCDEFGH", "title": "Cup", "source": "ad"}, ["- B0ABCDEFGH - Cup"], ["- B0ABCDEFGH - Cup (ad)"]),
    ({"source": "ad"}, [], ["- (ad)"]),
    ({"href": "/dp/B0ABCDEFGH", "description": "d"}, ["- /dp/B0ABCDEFGH", "  /dp/B0ABCDEFGH", "  d"],
     ["- /dp/B0ABCDEFGH", "  /dp/B0ABCDEFGH", "  d"]),
    ("  B0X  ", ["- B0X"], ["- B0X"]),
    ("   ", [], []),
    (7, [], []),
    ({"asin": 12, "title": 0, "href": " ", "source": None}, ["- 12"], ["- 12"]),
])
def test_link_items(item, product, recommended, writer):
    assert writer._format_product_links([item]) == product
    assert writer._format_recommended_asins([item]) == recommended


class _Formatted(str):
    """A str subclass with its own strip and format, as a value's __str__ may return."""

    def strip(self):
        return self

    def __format__(self, spec):
        return "<" + str.__str__(self) + ">"


class _Gives:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize("item", [
    {"asin": _Gives(_Formatted(" a ")), "title": "t", "source": _Gives(_Formatted("s")), "href": _Gives(_Formatted("h"))},
    {"title": _Gives(_Formatted("")), "href": "h", "description": _Gives(_Formatted("d"))},
    {"asin": _Gives(_Formatted("a")), "source": "s"},
])
def test_link_items_with_str_subclass_values(item, writer):
    for name in ("_format_product_links", "_format_recommended_asins"):
        assert getattr(writer, name)([item]) == getattr(PlainWriter(), name)([item])
    data = {"answers": [{"productLinks": [item], "recommendedAsins": [item]}]}
    assert writer.format_data(data) == PlainWriter().format_data(data)


class _CountedFlag:
    """An include_source that counts its truth tests, and raises when told to."""

    def __init__(self, fails):
        self.fails, self.tests = fails, 0

    def __bool__(self):
        self.tests += 1
        if self.fails:
            raise ValueError("flag tested")
        return True


@pytest.mark.parametrize("items", [[], ["  s  ", 7], [{"asin": "a", "source": "s"}], ["s", {"title": "t"}, {"source": "x"}]])
@pytest.mark.parametrize("fails", [True, False], ids=["raising", "counting"])
def test_include_source_is_tested_once_per_dict_item(items, fails, writer):
    outcomes = []
    for w in (writer, PlainWriter()):
        flag = _CountedFlag(fails)
        outcomes.append((_outcome(lambda: w._format_link_items(list(items), include_source=flag)), flag.tests))
    assert outcomes[0] == outcomes[1]
    assert_no_leak(writer._format_link_items, list(items), include_source=_CountedFlag(fails),
                   raises=ValueError if fails and outcomes[0][1] else None)
    assert outcomes[0][1] == (min(1, sum(isinstance(i, dict) for i in items)) if fails else
                              sum(isinstance(i, dict) for i in items))


class _Level(int):
    pass


class _ConvertedLevel(int):
    def __int__(self):
        return 5


@pytest.mark.parametrize("level, display", [(_Level(3), 3), (_Level(9), 6), (_Level(-1), 1), (_ConvertedLevel(2), 5)])
def test_int_subclass_heading_level_becomes_an_exact_int(level, display, writer):
    structured = [{"type": "heading", "text": "t", "level": level}]
    for w in (writer, PlainWriter()):
        [block] = w._build_structured_answer_blocks(structured)
        assert block["level"] == display and type(block["level"]) is int
    data = {"answers": [{"blocks": structured}]}
    assert writer.format_data(data) == PlainWriter().format_data(data)
    assert_no_leak(writer._build_structured_answer_blocks, structured)


def test_report_never_ends_blank_and_no_trailing_spaces(writer):
    report = writer.format_data({"answers": [{"text": "a   \n\n\n\n  b \t\n\n"}, {"summaryText": "x  "}, {}]})
    assert not report.endswith("\n")
    assert all(line == line.rstrip() for line in report.split("\n"))
    assert "\n\n\n" not in report


# ---- answer body blocks ------------------------------------------------------------

STRUCTURED = [
    {"type": "heading", "text": "Intro", "level": 1}, {"type": "paragraph", "text": "P"},
    {"type": "list_item", "text": "a"}, {"type": "list_item", "text": "b"},
    {"type": "table_row", "cells": ["H1", "H2"]}, {"type": "table_row", "cells": ["x", "y", "z"]},
]


def test_structured_blocks_assemble_and_render(writer):
    blocks = writer._build_structured_answer_blocks(STRUCTURED)
    assert blocks == [
        {"type": "heading", "text": "Intro", "level": 1}, {"type": "text", "text": "P"},
        {"type": "list", "items": ["a", "b"]},
        {"type": "table", "header": ["H1", "H2"], "rows": [["x", "y | z"]]},
    ]
    assert writer._render_blocks(blocks) == ["### Intro", "", "P", "", "- a", "- b", "", "| H1 | H2 |", "| --- | --- |", "| x | y | z |"]


@pytest.mark.parametrize("structured, expected", [
    ([{"type": "table_row", "cells": ["A", "B", "C"]}, {"type": "table_row", "cells": ["x"]}],
     [{"type": "table", "header": ["A", "B", "C"], "rows": [["x", "", ""]]}]),
    ([{"type": "table_row", "cells": ["H1", "H2"]}], [{"type": "text", "text": "H1 | H2"}]),
    ([{"type": "table_row", "cells": ["H1", "H2"]}, {"type": "table_row", "text": "not a pipe row"}],
     [{"type": "text", "text": "H1 | H2"}, {"type": "text", "text": "not a pipe row"}]),
    ([{"type": "table_row", "text": ""}, {"type": "table_row"}], []),
    ([{"type": "table_row", "cells": [None, 0, " a "]}, {"type": "table_row", "text": "| p | q |"}],
     [{"type": "table", "header": ["", "", "a"], "rows": [["p", "q", ""]]}]),
    ([{"type": "list_item", "text": "a"}, {"type": "other", "text": "x"}, 5, {"type": "paragraph", "text": " "},
      {"type": "list_item", "text": "b"}], [{"type": "list", "items": ["a", "b"]}]),
    ([{"type": "table_row", "cells": ["a", "b"]}, {"type": "other", "text": "x"}, None, {"type": "heading", "text": ""},
      {"type": "paragraph"}, {"type": "list_item", "text": " "}, {"type": "table_row", "cells": ["c", "d"]}],
     [{"type": "table", "header": ["a", "b"], "rows": [["c", "d"]]}]),
    ([{"type": "list_item", "text": "a"}, {"type": "heading", "text": "h"}, {"type": "list_item", "text": "b"}],
     [{"type": "list", "items": ["a"]}, {"type": "heading", "text": "h", "level": 2}, {"type": "list", "items": ["b"]}]),
    ([{"type": "table_row", "cells": ["a", "b"]}, {"type": "list_item", "text": "i"}, {"type": "table_row", "cells": ["c", "d"]}],
     [{"type": "text", "text": "a | b"}, {"type": "list", "items": ["i"]}, {"type": "text", "text": "c | d"}]),
])
def test_structured_assembly_rules(structured, expected, writer):
    assert writer._build_structured_answer_blocks(structured) == expected


def test_short_table_row_renders_padded(writer):
    blocks = writer._build_structured_answer_blocks([{"type": "table_row", "cells": ["A", "B", "C"]}, {"type": "table_row", "cells": ["x"]}])
    assert writer._render_blocks(blocks) == ["| A | B | C |", "| --- | --- | --- |", "| x |  |  |"]


@pytest.mark.parametrize("level, display, rendered", [
    (0, 1, "### t"), (-4, 1, "### t"), (7, 6, "###### t"), ("3", 2, "#### t"), (True, 1, "### t"), (None, 2, "#### t"),
    (2, 2, "#### t"), (3, 3, "##### t"), (4, 4, "###### t"), (5, 5, "###### t"), (6, 6, "###### t"), (10**40, 6, "###### t"),
    (-2**63, 1, "### t"), (2**63 - 1, 6, "###### t"), (-2**64, 1, "### t"),
])
def test_heading_levels(level, display, rendered, writer):
    [block] = writer._build_structured_answer_blocks([{"type": "heading", "text": "t", "level": level}])
    assert block["level"] == display and type(block["level"]) is int
    assert writer._render_blocks([block]) == [rendered]


@pytest.mark.parametrize("blocks, lines", [
    ([], []),
    ([{"type": "text", "text": "A"}, {"type": "table", "header": [], "rows": []}, {"type": "text", "text": "B"}], ["A", "", "", "B"]),
    ([{"type": "heading", "text": "  "}], ["####"]),
    ([{"type": "list", "items": [1, "x"]}, {"type": "table", "header": [1, 2], "rows": [[3], "skip", [4, 5, 6]]}],
     ["- 1", "- x", "", "| 1 | 2 |", "| --- | --- |", "| 3 |", "| 4 | 5 | 6 |"]),
    ([{"type": "weird", "text": " t "}, {"type": "text", "text": None}], ["t", ""]),
])
def test_render_blocks(blocks, lines, writer):
    assert writer._render_blocks(blocks) == lines


@pytest.mark.parametrize("text, structured, expected", [
    ("Hello", [{"type": "paragraph", "text": ""}], [{"type": "text", "text": "Hello"}]),
    ("", [{"type": "paragraph", "text": ""}], []),
    ("# H\nbody", None, [{"type": "heading", "text": "H", "level": 1}, {"type": "text", "text": "body"}]),
    ("x", [{"type": "paragraph", "text": "S"}], [{"type": "text", "text": "S"}]),
])
def test_build_answer_blocks(text, structured, expected, writer):
    assert writer._build_answer_blocks(text, structured) == expected


@pytest.mark.parametrize("row, width, expected", [
    (["a", "b"], 2, ["a", "b"]), (["a"], 3, ["a", "", ""]), (["a", "b", "c", "d"], 2, ["a", "b | c | d"]),
    (["a", "b", "c"], 0, ["a", "b", "c"]), (["a", "b", "c"], -1, ["a", "b | c"]), (["a", "b"], -5, ["a | b"]),
])
def test_normalize_row_cells(row, width, expected, writer):
    result = writer._normalize_row_cells(row, width)
    assert result == expected
    assert (result is row) == (len(row) == width)


@pytest.mark.parametrize("text, expected", [
    ("a  \n\n\n b\n\n", "a\n\n b"), ("\n\nx", "\nx"), ("a\x0cb", "a\nb"), ("", ""), ("  \n \n", ""),
    ("x\r\ny\rz\u2028w\x1cv\x85u\x1f", "x\ny\nz\nw\nv\nu"), ("a\t\n\u3000\nb", "a\n\nb"),
])
def test_collapse_blank_lines(text, expected, writer):
    assert writer._collapse_blank_lines(text) == expected


# ---- Markdown-like text -------------------------------------------------------------

@pytest.mark.parametrize("fill", ["abcdefgh", "中文：abc", "😀ab"], ids=["ascii", "ucs2", "ucs4"])
def test_long_answer_lines_split_alike(fill, writer):
    # Line ends and pipes at every position around the blocks the scans take at once.
    plain = PlainWriter()
    for end in ["\n", "\r", "\r\n", "\n\n", "\r\r\n"]:
        for at in range(40):
            text = ((fill * 12)[:at] + end + "- " + (fill * 12)[at:60] + end + "| a | b |" + end + "|---|---|" + end + fill
                    + end * 2 + (fill * 12)[:at] + " | " + fill + end + "---|:---:" + end + fill * 3 + "|" + (fill * 9)[at:])
            data = {"answers": [{"text": text}]}
            assert writer.format_data(data) == plain.format_data(data), text


def _tail(at):
    return ["", " ", "\u3000", "  x", "\n \n"][at % 5]


@pytest.mark.parametrize("fill", ["abcdefgh", "é-ÿ|", "中文：abc", "😀ab"], ids=["ascii", "latin1", "ucs2", "ucs4"])
def test_collapse_blank_lines_long_runs(fill, writer):
    # Runs longer than the blocks the scan takes at once, with a white space,
    # line break or wider character at every position around their edges.
    plain = PlainWriter()
    for special in [" ", "\t", "\n", "\r\n", "\x85", "\xa0", "\u2028", "\u3000", "\x1c", "\uffff", "\u0100"]:
        for at in range(40):
            run = (fill * 12)[:at] + special + (fill * 12)[at:50] + _tail(at)
            for text in (run, run + "  \n\n\n" + run, special * 3 + run + special * 2):
                assert writer._collapse_blank_lines(text) == plain._collapse_blank_lines(text), text


@pytest.mark.parametrize("line, expected", [
    ("# Title", {"kind": "heading", "level": 1, "text": "Title"}),
    ("  ###### six ##  ", {"kind": "heading", "level": 6, "text": "six ##"}),
    ("##\u3000wide", {"kind": "heading", "level": 2, "text": "wide"}),
    ("#Title", None), ("####### x", None), ("# ", None), ("#", None), ("# a\nb", None), ("# \nb", {"kind": "heading", "level": 1, "text": "b"}),
])
def test_parse_markdown_heading(line, expected, writer):
    assert writer._parse_markdown_heading(line) == expected


@pytest.mark.parametrize("line, expected", [
    ("1. one", "one"), ("2) two", "two"), ("- three", "three"), ("* four", "four"), ("• five", "five"),
    ("١٢. arabic digits", "arabic digits"), ("  -\tpadded  ", "padded"),
    ("-x", None), ("**bold**", None), ("---", None), ("- ", None), ("1.x", None), ("½. half", None), ("- a\nb", None),
])
def test_parse_markdown_list_item(line, expected, writer):
    assert writer._parse_markdown_list_item(line) == (None if expected is None else {"kind": "list_item", "text": expected})


@pytest.mark.parametrize("line, expected", [
    ("| A | B |", ["A", "B"]), ("A | B", ["A", "B"]), ("| A |", None), ("| - | - |", None), ("no pipe", None),
    ("|", None), ("| | | x |", ["", "", "x"]), ("||a|", ["", "a"]), (" | x | | ", ["x", ""]),
])
def test_parse_pipe_row(line, expected, writer):
    assert writer._parse_pipe_row(line) == expected


@pytest.mark.parametrize("cells, expected", [
    ([], False), (["---", " :---: ", "----:", ":---"], True), (["--"], False), (["---", "x"], False), (["- --"], False),
])
def test_is_markdown_delimiter_row(cells, expected, writer):
    assert writer._is_markdown_delimiter_row(cells) is expected


TABLE = ["| A | B |", "| --- | :---: |", "| 1 | 2 |", "| 3 | 4 |"]


@pytest.mark.parametrize("lines, start, expected", [
    (TABLE, 0, ({"kind": "table", "header": ["A", "B"], "rows": [["1", "2"], ["3", "4"]]}, 4)),
    (["A | B", "--- | ---"], 0, ({"kind": "table", "header": ["A", "B"], "rows": []}, 2)),
    (TABLE[:1] + TABLE[2:], 0, None),
    (TABLE[:3] + ["", "| 5 | 6 |"], 0, ({"kind": "table", "header": ["A", "B"], "rows": [["1", "2"]]}, 3)),
    (TABLE[:3] + ["plain"], 0, ({"kind": "table", "header": ["A", "B"], "rows": [["1", "2"]]}, 3)),
    (TABLE[:3] + ["|---|---|"], 0, ({"kind": "table", "header": ["A", "B"], "rows": [["1", "2"]]}, 3)),
    (TABLE, 5, None), (TABLE, 10**30, None),
])
def test_parse_markdown_table(lines, start, expected, writer):
    assert writer._parse_markdown_table(lines, start) == expected


@pytest.mark.parametrize("text, expected", [
    ("", []), ("\n \n\t", []),
    ("- a\n  continued", [{"kind": "list_item", "text": "a continued"}]),
    ("- a\npara\n  more", [{"kind": "list_item", "text": "a more"}, {"kind": "text", "text": "para"}]),
    ("Intro\n```\nx = 1\n\n```", [{"kind": "text", "text": "Intro\n```\nx = 1\n\n```"}]),
    ("```\nopen fence\n\n", [{"kind": "text", "text": "```\nopen fence"}]),
    ("\n".join(TABLE), [{"kind": "table", "header": ["A", "B"], "rows": [["1", "2"], ["3", "4"]]}]),
    ("\n".join(TABLE[:1] + TABLE[2:]), [{"kind": "text", "text": "| A | B |\n| 1 | 2 |\n| 3 | 4 |"}]),
    ("  lead\npara  ", [{"kind": "text", "text": "lead\npara"}]),
    ("\n".join(TABLE[:3] + ["|---|---|", "- item", "| 3 | 4 |", "|---|---|", "# H", "", "| 5 | 6 |"]),
     [{"kind": "table", "header": ["A", "B"], "rows": [["1", "2"]]}, {"kind": "text", "text": "|---|---|"},
      {"kind": "list_item", "text": "item"}, {"kind": "table", "header": ["3", "4"], "rows": []},
      {"kind": "heading", "level": 1, "text": "H"}, {"kind": "text", "text": "| 5 | 6 |"}]),
])
def test_build_text_fallback_blocks(text, expected, writer):
    assert writer._build_text_fallback_blocks(text) == expected


def test_line_ends_parse_alike(writer):
    text = "# T\npara\n- a\n  b\n" + "\n".join(TABLE) + "\n\nend"
    expected = writer._build_text_fallback_blocks(text)
    assert writer._build_text_fallback_blocks(text.replace("\n", "\r\n")) == expected
    assert writer._build_text_fallback_blocks(text.replace("\n", "\r")) == expected
    assert writer._normalize_text_lines("a\r\r\nb\n\rc") == ["a", "", "b", "", "c"]
    assert writer._normalize_text_lines("") == [""]


def test_to_structured_blocks(writer):
    blocks = [{"kind": "heading", "level": 3, "text": "h"}, {"kind": "list_item", "text": "i"},
              {"kind": "table", "header": ["a", "b"], "rows": [["1", "2"], "x"]}, {"kind": "text", "text": "p"},
              {"kind": "heading"}, {"kind": "table", "header": None, "rows": 5}, {}]
    assert writer._to_structured_blocks(blocks) == [
        {"type": "heading", "text": "h", "level": 3}, {"type": "list_item", "text": "i"},
        {"type": "table_row", "text": "a | b", "cells": ["a", "b"]}, {"type": "table_row", "text": "1 | 2", "cells": ["1", "2"]},
        {"type": "paragraph", "text": "p"}, {"type": "heading", "text": "", "level": 2},
        {"type": "table_row", "text": "", "cells": []}, {"type": "paragraph", "text": ""},
    ]


# ---- against the plain-Python rules on generated results ------------------------------

ALPHABET = ["#", "##", "-", "*", "•", "|", ":", "---", "`", "```", " ", "\t", "\x0b", "\x0c", "\x1c", "\x1f", "\x85",
            "\xa0", "\u2028", "\u3000", "\r", "\n", "\r\n", "1", "٣", "12.", "3)", ".", ")", "a", "中文", "😀", "x y", "  "]
VALUES = [None, "", " ", 0, 1, True, False, 3, 7, -1, "3", [], ["x"], {}, " pad "]


def _text(rng, k):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, k)))


def _line(rng):
    roll = rng.random()
    if roll < 0.2:
        return "|" + "|".join(_text(rng, 3) for _ in range(rng.randint(1, 4))) + rng.choice(["|", ""])
    if roll < 0.3:
        return "|" + "|".join(rng.choice([" --- ", ":---:", "---:", "-"]) for _ in range(rng.randint(1, 3))) + "|"
    return _text(rng, 8)


def _doc(rng):
    return rng.choice(["\n", "\r\n", "\r"]).join(_line(rng) for _ in range(rng.randint(0, 12)))


def _block(rng):
    block = {}
    if rng.random() < 0.9:
        block["type"] = rng.choice(["heading", "paragraph", "list_item", "table_row", "other", None])
    if rng.random() < 0.8:
        block["text"] = rng.choice([_text(rng, 5), _line(rng)] + VALUES)
    if rng.random() < 0.3:
        block["level"] = rng.choice(VALUES)
    if rng.random() < 0.4:
        block["cells"] = rng.choice([[_text(rng, 2) for _ in range(rng.randint(0, 4))], None, "x", [None, 0, " a "]])
    return block if rng.random() < 0.95 else rng.choice(VALUES)


def _link(rng):
    if rng.random() < 0.3:
        return rng.choice([_text(rng, 3), 5, None])
    return {k: rng.choice(VALUES + [_text(rng, 3)]) for k in ("asin", "title", "href", "source", "description") if rng.random() < 0.6}


def _answer(rng):
    if rng.random() < 0.05:
        return rng.choice(VALUES)
    makers = {
        "text": lambda: rng.choice([_doc(rng), _doc(rng), None, "", 5]),
        "isSuccess": lambda: rng.choice([False, True, 0, None]),
        "blocks": lambda: rng.choice([[_block(rng) for _ in range(rng.randint(0, 8))], None, "x"]),
        "productLinks": lambda: [_link(rng) for _ in range(rng.randint(0, 3))],
        "recommendedAsins": lambda: [_link(rng) for _ in range(rng.randint(0, 3))],
        "summaryText": lambda: rng.choice([_text(rng, 4), None, 0]),
    }
    return {key: make() for key, make in makers.items() if rng.random() < 0.6}


def _result(rng):
    data = {"answers": [_answer(rng) for _ in range(rng.randint(1, 4))]}
    if rng.random() < 0.6:
        data["questions"] = [rng.choice([_text(rng, 3), {"question": _text(rng, 2)}, {"text": _text(rng, 2)}, 5])
                             for _ in range(rng.randint(0, 4))]
    return data


LINE_PARSERS = ("_parse_markdown_heading", "_parse_markdown_list_item", "_parse_pipe_row")


@functools.lru_cache(maxsize=None)
def _generated(seed: int) -> list[tuple]:
    """A seed's generated inputs with the plain rules' output for each, made once per test process:
    generating them and running the plain rules costs far more than the native calls, and every
    route is held to the same."""
    rng = random.Random(seed)
    plain = PlainWriter()
    cases = []
    for _ in range(1500):
        data = _result(rng)
        report = plain.format_data(data)
        doc = _doc(rng)
        fallback, collapsed = plain._build_text_fallback_blocks(doc), plain._collapse_blank_lines(doc)
        line = _line(rng)
        parsed = [getattr(plain, name)(line) for name in LINE_PARSERS]
        blocks = [_block(rng) for _ in range(rng.randint(0, 8))]
        cases.append((data, report, doc, fallback, collapsed, line, parsed, blocks,
                      plain._build_structured_answer_blocks(blocks)))
    return cases


@pytest.mark.parametrize("seed", range(4))
def test_generated_results_match_plain_rules(seed, writer):
    for data, report, doc, fallback, collapsed, line, parsed, blocks, structured in _generated(seed):
        assert writer.format_data(data) == report, data
        assert writer._build_text_fallback_blocks(doc) == fallback, doc
        assert writer._collapse_blank_lines(doc) == collapsed, doc
        assert [getattr(W, name)(line) for name in LINE_PARSERS] == parsed, line
        assert writer._build_structured_answer_blocks(blocks) == structured, blocks


# ---- integers at the edges, containers changed mid-walk, a rebound `re` ---------------

def _outcome(call):
    try:
        return "ok", call()
    except Exception as exc:  # noqa: BLE001 - the two forms must fail alike
        return type(exc), str(exc)


EDGES = [-2**64, -2**63 - 1, -2**63, -2**63 + 1, -4, -1, 0, 1, 2, 3, 4, 2**63 - 2, 2**63 - 1, 2**63, 2**64]


@pytest.mark.parametrize("number", EDGES)
def test_int_parameters_at_the_edges(number, writer):
    plain = PlainWriter()
    for name, args in [
        ("_normalize_row_cells", (["a", "b", "c"], number)),
        ("_normalize_row_cells", ([], number)),
        ("_question_at", (["a", "b"], number)),
        ("_format_section", (number, {"text": "t"}, "Q")),
        ("_format_answer_body", (number, {"text": "t"})),
        ("_parse_markdown_table", (TABLE, number)),
    ]:
        if name == "_normalize_row_cells" and number > 4 and number < 2**63:
            continue  # a list of 2**62 cells: MemoryError in both, after a long wait in neither
        assert _outcome(lambda: getattr(writer, name)(*args)) == _outcome(lambda: getattr(plain, name)(*args)), (name, args)


def test_normalize_row_cells_never_overflows(writer):
    assert writer._normalize_row_cells(["a", "b", "c"], -2**63) == ["a | b | c"]
    assert writer._normalize_row_cells(["a", "b", "c"], -2**63 - 1) == ["a | b | c"]
    assert writer._normalize_row_cells(["a", "b", "c"], 2**63 - 1 - 2**62 * 2) == ["a", "b | c"]


def _tables_everywhere(base):
    class Writer(base):
        # Every line is a pipe row: the table reads the lines after any start.
        def _parse_pipe_row(self, line):
            return [line, "x"]

        def _is_markdown_delimiter_row(self, cells):
            return True
    return Writer()


@pytest.mark.parametrize("start", EDGES)
def test_table_start_at_the_edges_with_overrides(start):
    lines = ["a", "b", "c"]
    assert _outcome(lambda: _tables_everywhere(ReplyDigestWriter)._parse_markdown_table(lines, start)) == \
        _outcome(lambda: _tables_everywhere(PlainWriter)._parse_markdown_table(lines, start))


def _next_index(base, value):
    class Writer(base):
        calls = 0

        def _parse_markdown_table(self, lines, start_index):
            type(self).calls += 1
            if type(self).calls == 1:
                return {"kind": "table", "header": ["h"], "rows": []}, value
            return super()._parse_markdown_table(lines, start_index)
    return Writer()


@pytest.mark.parametrize("value", EDGES + [True, 1.0, "1"])
def test_table_next_index_from_an_override(value):
    text = "one\n- two\n  three\n| a | b |\n|---|---|\nfour"
    assert _outcome(lambda: _next_index(ReplyDigestWriter, value)._build_text_fallback_blocks(text)) == \
        _outcome(lambda: _next_index(PlainWriter, value)._build_text_fallback_blocks(text))


class _Mutator:
    """A value whose str() changes the container it came from."""

    def __init__(self, container, change):
        self.container, self.change = container, change

    def __str__(self):
        if self.change:  # once: an insert before the walk's position would repeat it forever
            self.change, change = None, self.change
            change(self.container)
        return "m"


CHANGES = [list.clear, lambda c: c.append("late"), lambda c: c.insert(0, "early"), lambda c: c.pop()]


@pytest.mark.parametrize("change", CHANGES, ids=["clear", "append", "insert", "pop"])
def test_lists_changed_while_walked(change, writer):
    def run(w, method, make):
        container = []
        args = make(container)
        container[:] = args[0]
        return _outcome(lambda: getattr(w, method)(*args[1]))

    cases = [
        ("_normalize_structured_row", lambda c: ([_Mutator(c, change), "b", "c"], ({"cells": c},))),
        ("_normalize_question_list", lambda c: ([{"question": _Mutator(c, change)}, "b", "c"], (c,))),
        ("_format_product_links", lambda c: ([{"asin": _Mutator(c, change)}, "b", "c"], (c,))),
        ("_render_blocks", lambda c: (["a", _Mutator(c, change), "c"], ([{"type": "list", "items": c}],))),
        ("_render_blocks", lambda c: ([_Mutator(c, change), "b", "c"], ([{"type": "table", "header": c, "rows": []}],))),
        ("_build_structured_answer_blocks",
         lambda c: ([{"type": "paragraph", "text": _Mutator(c, change)}, {"type": "paragraph", "text": "b"}], (c,))),
    ]
    for method, make in cases:
        assert run(writer, method, make) == run(PlainWriter(), method, make), method
    data_w = {"answers": []}
    data_w["answers"][:] = [{"summaryText": _Mutator(data_w["answers"], change)}, {"text": "b"}]
    data_p = {"answers": []}
    data_p["answers"][:] = [{"summaryText": _Mutator(data_p["answers"], change)}, {"text": "b"}]
    assert _outcome(lambda: writer.format_data(data_w)) == _outcome(lambda: PlainWriter().format_data(data_p))


class _CollidingKey:
    """A key hashing like `name` whose comparison empties the dict it sits in."""

    def __init__(self, name):
        self.hash, self.target = hash(name), None

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        if self.target is not None:
            self.target.clear()
        return False


@pytest.mark.parametrize("name", ["text", "summaryText", "productLinks", "blocks", "asin", "title", "type"])
def test_dict_emptied_by_a_key_comparison(name, writer):
    # Every str is made per call (no constants kept by the code object), so
    # emptying the dict frees them.
    def result(n=8):
        colliding = _CollidingKey(name)
        answer = {colliding: 1, "summaryText": "summary " * n, "text": "body text " * n,
                  "productLinks": [{"asin": "B0" + "x" * n, "title": "t" * n}],
                  "blocks": [{"type": "paragraph", "text": "block " * n}]}
        colliding.target = answer
        if name in ("asin", "title"):
            item = {colliding: 1, "asin": "B0" + "y" * n, "title": "title " * n}
            colliding.target, answer["productLinks"] = item, [item]
        elif name == "type":
            block = {colliding: 1, "text": "para " * n, "type": "paragraph"}
            colliding.target, answer["blocks"] = block, [block]
        return {"answers": [answer]}
    assert _outcome(lambda: writer.format_data(result())) == _outcome(lambda: PlainWriter().format_data(result()))


def _rebind_re(monkeypatch, value):
    for target in (module, oracle):
        if value is None:
            monkeypatch.delattr(target, "re")
        else:
            monkeypatch.setattr(target, "re", value)


class _NoMatch:
    @staticmethod
    def match(pattern, string):
        return None


class _Shouting:
    """re.match with group() texts upper-cased: shows which route read them."""

    @staticmethod
    def match(pattern, string):
        found = re.match(pattern, string)
        if found is None:
            return None
        return types.SimpleNamespace(group=lambda n: found.group(n).upper())


REPORT_TEXTS = ["# Title\n- item\n  more\n| a | b |\n|---|---|\n| 1 | 2 |\n1. one", "plain", "  - x\n   y"]


@pytest.mark.parametrize("rebound", [_NoMatch, _Shouting, None], ids=["no-match", "shouting", "deleted"])
def test_rebound_re_takes_effect(monkeypatch, rebound):
    _rebind_re(monkeypatch, rebound)
    native, plain = ReplyDigestWriter(), PlainWriter()
    for text in REPORT_TEXTS:
        data = {"answers": [{"text": text}, {"summaryText": "only"}]}
        assert _outcome(lambda: native.format_data(data)) == _outcome(lambda: plain.format_data(data)), text
        for name in ("_build_text_fallback_blocks", "_parse_markdown_heading", "_parse_markdown_list_item"):
            assert _outcome(lambda: getattr(native, name)(text)) == _outcome(lambda: getattr(plain, name)(text))
    for cells in ([], ["---", ":---:"], ["---", "x"]):
        assert _outcome(lambda: native._is_markdown_delimiter_row(cells)) == \
            _outcome(lambda: plain._is_markdown_delimiter_row(cells))
    # Where the Python form never reaches `re`, nothing is looked up.
    assert native.format_data({"answers": [{"summaryText": "S"}]}) == "## 第 1 题：第 1 题\n\n### 总结\n\nS"


def test_rebound_re_match_function_takes_effect(monkeypatch):
    seen = []

    def match(pattern, string, flags=0, _match=re.match):
        seen.append(pattern)
        return _match(pattern, string, flags)
    monkeypatch.setattr(re, "match", match)
    report = ReplyDigestWriter().format_data({"answers": [{"text": "# T\n- a\n  b"}]})
    assert report == PlainWriter().format_data({"answers": [{"text": "# T\n- a\n  b"}]})
    assert r"^(#{1,6})\s+(.*)$" in seen and r"^\s+" in seen
    monkeypatch.undo()
    seen.clear()
    ReplyDigestWriter().format_data({"answers": [{"text": "# T\n- a\n  b"}]})
    assert seen == []


# ---- overrides, conventions, errors ---------------------------------------------------

def _overridden(base):
    class Custom(base):
        def _parse_pipe_row(self, line):
            return None if "|" not in line else [c.strip() for c in line.split("|") if c.strip()] or None

        def _question_at(self, questions, index):
            return f"Q{index}"

        def _render_blocks(self, blocks):
            return ["<" + line + ">" if line else line for line in super()._render_blocks(blocks)]
    return Custom()


def test_subclass_overrides_take_effect():
    data = {"answers": [{"text": "a|b\n---|---\nx|y|z|"}, {"blocks": [{"type": "table_row", "text": "|p||q|"}, {"type": "table_row", "text": "r|s"}]}]}
    report = _overridden(ReplyDigestWriter).format_data(data)
    assert report == _overridden(PlainWriter).format_data(data)
    assert "## 第 1 题：Q1" in report and "<| a | b |>" in report


class _Shown(str):
    pass


class _Cell:
    def __str__(self):
        return " shown\u3000"


def _section_overrides(base):
    class Sections(base):
        def _format_section(self, index, answer, question):
            text = super()._format_section(index, answer, question)
            return "" if index == 2 else _Shown(text) if index == 3 else text

    class Collapse(base):
        def _collapse_blank_lines(self, text):
            return "[" + text + "]"
    return Sections(), Collapse(), base()


@pytest.mark.parametrize("which", [0, 1, 2], ids=["sections", "collapse", "none"])
def test_section_join_and_collapse_overrides(which):
    # Answers 1 and 4 stay plain; 3 carries a value with its own __str__ and a
    # wide trailing space, 2 is left out by the override.
    data = {"answers": [{"text": "a  \n\n\n b"}, {"text": "two"}, {"blocks": [{"type": "paragraph", "text": _Cell()}]},
                        {"summaryText": "\u4e00 end", "text": "| x | y |\n|---|---|\n| 1 | 2 |"}]}
    report = _section_overrides(ReplyDigestWriter)[which].format_data(data)
    assert report == _section_overrides(PlainWriter)[which].format_data(data)
    assert type(report) is str


def test_instance_attribute_override_takes_effect_and_can_be_removed():
    writer = ReplyDigestWriter()
    writer._parse_markdown_heading = lambda line: {"kind": "text", "text": "H:" + line}
    assert writer._build_text_fallback_blocks("# x\ny") == [{"kind": "text", "text": "H:# x"}, {"kind": "text", "text": "H:y"}]
    del writer._parse_markdown_heading
    assert writer._build_text_fallback_blocks("# x") == [{"kind": "heading", "level": 1, "text": "x"}]


def test_class_attribute_rebinding_takes_effect():
    class Writer(ReplyDigestWriter):
        pass
    writer = Writer()
    assert writer.format_data({"answers": [{}]}).endswith("未获取到答案")
    Writer._format_answer_body = lambda self, index, answer: ["body"]
    assert writer.format_data({"answers": [{}]}).endswith("### 答案\n\nbody")


def test_override_results_are_type_tested_by_the_callee():
    class Writer(ReplyDigestWriter):
        def _normalize_text_lines(self, text):
            return ("- a", "  b", "c")
    with pytest.raises(TypeError, match=r"Argument 'lines' has incorrect type \(expected list, got tuple\)"):
        Writer()._build_text_fallback_blocks("x")
    Writer._normalize_text_lines = lambda self, text: ["- a", "  b", 5]
    with pytest.raises(AttributeError, match="'int' object has no attribute 'strip'"):
        Writer()._build_text_fallback_blocks("x")

    class Subclassed(ReplyDigestWriter):
        def _extract_questions(self, data):
            return ("a",)
    with pytest.raises(TypeError, match=r"Argument 'questions' has incorrect type \(expected list, got tuple\)"):
        Subclassed().format_data({"answers": [{}]})


def test_dict_subclass_answers_are_refused_by_the_body_method(writer):
    class Record(dict):
        pass
    with pytest.raises(TypeError) as info:
        writer.format_data({"answers": [Record(text="x")]})
    assert str(info.value) == ("Argument 'answer' has incorrect type (expected dict, got Record). "
                               "Subclasses of built-in types are not accepted, pass an exact instance.")


def test_module_surface():
    assert module.__doc__ == "Amazon Rufus 答案报告格式化服务。"
    assert ReplyDigestWriter.__doc__ == "将 Rufus 全量结果投影为前端风格的终端报告。"
    assert module.re is __import__("re") and module.Any is __import__("typing").Any
    assert ReplyDigestWriter.format_data.__doc__ == "格式化 manager 返回的完整数据。"
    assert ReplyDigestWriter.format_data.__annotations__ == {"data": "dict", "return": "str"}
    assert ReplyDigestWriter._format_link_items.__kwdefaults__ is None
    assert ReplyDigestWriter._parse_markdown_table.__annotations__ == {
        "lines": "list[str]", "start_index": "int", "return": "tuple[dict, int] | None"}
    import inspect
    assert str(inspect.signature(ReplyDigestWriter._format_link_items)) == "(self, raw_items: 'Any', *, include_source: 'bool') -> 'list[str]'"


def test_line_numbers_are_those_of_the_python_form():
    # Traceback entries carry the line of each method's def in the oracle.
    methods = {name: fn for name, fn in vars(ReplyDigestWriter).items() if callable(fn)}
    assert len(methods) == 23
    for name, fn in methods.items():
        assert fn.__code__.co_firstlineno == getattr(PlainWriter, name).__code__.co_firstlineno, name


@pytest.mark.parametrize("call, message", [
    (lambda w: w.format_data([]), "Argument 'data' has incorrect type (expected dict, got list)"),
    (lambda w: w.format_data(None), "Argument 'data' has incorrect type (expected dict, got NoneType)"),
    (lambda w: w.format_data(), "format_data() takes exactly 2 positional arguments (1 given)"),
    (lambda w: w._format_link_items([]), "_format_link_items() needs keyword-only argument include_source"),
    (lambda w: w._parse_pipe_row(b"|a|b|"), "Argument 'line' has incorrect type (expected str, got bytes)"),
    (lambda w: w._question_at(["a"], "1"), "Argument 'index' has incorrect type (expected int, got str)"),
    (lambda w: w._question_at(["a"], 1.0), "Argument 'index' has incorrect type (expected int, got float)"),
    (lambda w: w._question_at(["a"], True), "Argument 'index' has incorrect type (expected int, got bool). "
                                          "Subclasses of built-in types are not accepted, pass an exact instance."),
    (lambda w: w._question_at(("a",), 1.0), "Argument 'questions' has incorrect type (expected list, got tuple)"),
    (lambda w: w._normalize_row_cells(["a"], 2.0), "Argument 'width' has incorrect type (expected int, got float)"),
    (lambda w: w._parse_markdown_table(["a"], 0.0), "Argument 'start_index' has incorrect type (expected int, got float)"),
    (lambda w: w._format_section(1.0, {}, None), "Argument 'index' has incorrect type (expected int, got float)"),
    (lambda w: w._format_section(1, {}, None), "Argument 'question' has incorrect type (expected str, got NoneType)"),
    (lambda w: w._format_answer_body(False, None), "Argument 'index' has incorrect type (expected int, got bool). "
                                                 "Subclasses of built-in types are not accepted, pass an exact instance."),
    (lambda w: w._format_answer_body(1, []), "Argument 'answer' has incorrect type (expected dict, got list)"),
    (lambda w: w._format_answer_body(1, index=1), "_format_answer_body() takes exactly 3 positional arguments (2 given)"),
    (lambda w: w._question_at([1], 1), "Expected str, got int"),
    (lambda w: w._normalize_row_cells(["a", 1], 1), "sequence item 1: expected str instance, int found"),
])
def test_type_errors(call, message, writer):
    with pytest.raises(TypeError) as info:
        call(writer)
    assert str(info.value) == message


def test_traceback_names_the_methods(writer):
    class Boom:
        def __str__(self):
            raise ValueError("boom")
    with pytest.raises(ValueError) as info:
        writer.format_data({"answers": [{"blocks": [{"type": "paragraph", "text": Boom()}]}]})
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    prefix = "tarnix.amazon_rufus.services.reply_digest_writer.ReplyDigestWriter."
    assert [n for n in names if n.startswith(prefix)] == [
        prefix + "format_data", prefix + "_format_section", prefix + "_format_answer_body",
        prefix + "_build_answer_blocks", prefix + "_build_structured_answer_blocks"]
    files = {frame.filename for frame in traceback.extract_tb(info.value.__traceback__) if frame.name.startswith(prefix)}
    assert files == {"tarnix/amazon_rufus/services/reply_digest_writer.py"}


# ---- leaks ---------------------------------------------------------------------------

LEAK_CASES = [
    ("format_data", (SAMPLE,), {}, None),
    ("format_data", ([],), {}, TypeError),
    ("_extract_questions", ({"upload_payload": {"records": [{"questions": ["x"]}]}},), {}, None),
    ("_normalize_question_list", (["a", {"text": "b"}],), {}, None),
    ("_question_at", ([], 3), {}, None),
    ("_format_section", (1, SAMPLE["answers"][0], "Q"), {}, None),
    ("_format_answer_body", (1, SAMPLE["answers"][1]), {}, None),
    ("_build_answer_blocks", ("# a\nb", None), {}, None),
    ("_build_structured_answer_blocks", (STRUCTURED,), {}, None),
    ("_build_structured_answer_blocks", ([{"type": "list_item", "text": "a"}, {"type": "table_row", "cells": [1, 2]}, {"type": "table_row", "cells": [1]}],), {}, None),
    ("_normalize_structured_row", ({"text": "a|b"},), {}, None),
    ("_normalize_row_cells", (["a", "b", "c"], 2), {}, None),
    ("_normalize_row_cells", (["a"], 3), {}, None),
    ("_build_text_fallback_blocks", (SAMPLE["answers"][1]["text"],), {}, None),
    ("_to_structured_blocks", ([{"kind": "table", "header": ["a", "b"], "rows": [["c"]]}],), {}, None),
    ("_normalize_text_lines", ("a\r\nb",), {}, None),
    ("_parse_markdown_heading", ("## x",), {}, None),
    ("_parse_markdown_list_item", ("1. x",), {}, None),
    ("_parse_markdown_table", (TABLE, 0), {}, None),
    ("_parse_pipe_row", ("| a | b |",), {}, None),
    ("_is_markdown_delimiter_row", (["---", ":---:"],), {}, None),
    ("_render_blocks", (W._build_structured_answer_blocks(STRUCTURED),), {}, None),
    ("_format_product_links", (SAMPLE["answers"][0]["productLinks"],), {}, None),
    ("_format_recommended_asins", (SAMPLE["answers"][0]["recommendedAsins"],), {}, None),
    ("_format_link_items", ([{"asin": "a", "source": "s"}],), {"include_source": True}, None),
    ("_format_link_items", ([],), {}, TypeError),
    ("_collapse_blank_lines", (SAMPLE_REPORT + "\n\n  \n",), {}, None),
    ("_collapse_blank_lines", (5,), {}, TypeError),
    ("_parse_markdown_table", (["a|b"], "x"), {}, TypeError),
]


@pytest.mark.parametrize("name, args, kwargs, raises", LEAK_CASES, ids=lambda v: v if isinstance(v, str) else None)
def test_no_leaks(name, args, kwargs, raises, writer):
    assert_no_leak(getattr(writer, name), *args, raises=raises, **kwargs)


def test_no_leaks_through_overrides_and_errors():
    writer = _overridden(ReplyDigestWriter)
    assert_no_leak(writer.format_data, {"answers": [{"text": "a|b\n---|---\nx|y"}]})

    class Boom:
        def __str__(self):
            raise ValueError("boom")
    assert_no_leak(W.format_data, {"answers": [{"blocks": [{"type": "paragraph", "text": Boom()}]}]}, raises=ValueError)


class _Shifted(int):
    """A heading level that adds its own way."""

    def __add__(self, other):
        return int(self) * 10


class _Refusing(int):
    def __add__(self, other):
        raise ValueError("no adding")


class _NoMarks:
    """What an __add__ may return: below 6, above 1, and no "#" at all."""

    def __lt__(self, other):
        return True

    __gt__ = __lt__

    def __index__(self):
        return 0


class _Vanishing(int):
    def __add__(self, other):
        return _NoMarks()


@pytest.mark.parametrize("level", [_Shifted(0), _Shifted(1), _Refusing(3), _Vanishing(2)])
def test_render_adds_to_an_int_subclass_level_its_own_way(level, writer):
    blocks = [{"type": "heading", "text": " t ", "level": level}]
    assert _outcome(lambda: writer._render_blocks(blocks)) == _outcome(lambda: PlainWriter()._render_blocks(blocks))
    assert_no_leak(writer._render_blocks, blocks, raises=ValueError if isinstance(level, _Refusing) else None)
