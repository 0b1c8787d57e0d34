"""Differential fuzzing: every function of the modules that have a plain-Python oracle, against it.

Each input picks a module, one of its functions or methods (public and
private), and arguments generated for it: ordinary values shaped like what
the function is meant to get, and at every level now and then something odd
(a subclass of str/int/dict/list, an object whose __bool__, __eq__,
__contains__, __str__, __iter__ or get raises or changes the container it
sits in, a value of another kind, huge and empty values). The arguments are
built twice from one recipe; the module is called on each of its routes and
the oracle (tests/oracles/) once, and the result, or the exception's type and
text, must be the same, and so must the arguments' state after the call.

Where the module differs from its Python form on purpose, the oracle is
called through CONVENTIONS, the one place those differences are written down.

    .venv/bin/python fuzz/differential.py -max_total_time=60 [libFuzzer options] [corpus dir]

DIFFERENTIAL_TARGET=niche_scan (or reply_digest_writer) limits a run to one
module; DIFFERENTIAL_FINDINGS=path writes each new difference as a JSON line
there and goes on instead of stopping at the first.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import json
import os
import re
import sys
import types
from pathlib import Path
from unittest.mock import patch

import atheris

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests")]

with atheris.instrument_imports(include=["oracles"]):  # coverage: the oracles' branches
    from oracles import niche_scan as niche_oracle
    from oracles import reply_digest_writer as writer_oracle

from tarnix.amazon_rufus.services import reply_digest_writer as writer_module  # noqa: E402
from tarnix.seller_sprite.api import niche_scan as niche_module  # noqa: E402
from niche_routes import PARSER_CLASS as PARSER, _pass_through_number, _PassThroughParser  # noqa: E402

# ---- the conventions: where the module differs from its Python form on purpose -------

CONVENTIONS = {
    "exact argument types": (
        "A parameter annotated `str`, `dict` or `list` accepts only an object of exactly that type "
        "(no subclass, no None); one annotated as that type \"| None\" also accepts None",
        "Arguments annotated `dict`, `list`, `str` or `int` must be exactly of that host type; anything else "
        "(a subclass or None included) makes the call raise TypeError naming the argument.",
    ),
    "type test message": (
        "wrong type for a tested parameter | \"Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        "%s%U\": parameter, expected type name, given type name, then, only when the given type is a subclass of "
        "the expected one, \". \" and a one-sentence note that subclasses of built-in types are refused",
    ),
    "tests in order": (
        "Arguments are bound first and then type-tested in parameter order; the first failure raises TypeError.",
    ),
    "str results": (
        "A function whose return annotation is `str` returns only a str or None (any other result raises "
        "TypeError from the format \"Expected %s, got %.200s\", filled with \"str\" and the result's type name).",
    ),
}
SUBCLASS_NOTE = ". Subclasses of built-in types are not accepted, pass an exact instance."
TESTED = {"str": str, "dict": dict, "list": list, "int": int}  # every int parameter of these modules is exact


def _test_of(annotation: str):
    """(type, accepts None) that an annotation text makes the module test for, or None."""
    allows_none = annotation.endswith(" | None")
    base = annotation[: -len(" | None")] if allows_none else annotation
    name = base.split("[", 1)[0]
    if name == "str" and name != base:
        return None
    return (TESTED[name], allows_none) if name in TESTED else None


def conventional(native, oracle):
    """The oracle called as the module calls its own functions: arguments tested, str results checked."""
    signature = inspect.signature(native)
    annotations = native.__annotations__
    tests = [(name, _test_of(text)) for name, text in annotations.items() if name != "return"]
    tests = [(name, test) for name, test in tests if test]
    returns_str = annotations.get("return") == "str"

    @functools.wraps(oracle)
    def call(*args, **kwargs):
        bound = signature.bind(*args, **kwargs).arguments
        for name, (kind, allows_none) in tests:
            value = bound[name]
            if type(value) is kind or (value is None and allows_none):
                continue
            note = SUBCLASS_NOTE if isinstance(value, kind) else ""
            raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, "
                            f"got {type(value).__name__}){note}")
        result = oracle(*args, **kwargs)
        if returns_str and result is not None and type(result) is not str:
            raise TypeError(f"Expected str, got {type(result).__name__}")
        return result

    return call


# The oracles made conventional: module functions rebound in place (they call
# one another through their globals, as the module does), methods on subclasses.
class ConventionalParser(niche_oracle.TableParser):
    pass


class ConventionalWriter(writer_oracle.ReplyDigestWriter):
    pass


def _oracle_name(name: str) -> str:
    return {"_NicheScanTableParser": "TableParser"}.get(name, name.lstrip("_"))


NICHE_FUNCTIONS = [name for name, value in vars(niche_module).items()
                   if isinstance(value, types.BuiltinFunctionType) is False and callable(value)
                   and getattr(value, "__module__", None) == niche_module.__name__ and not isinstance(value, type)]
for _name in NICHE_FUNCTIONS:
    setattr(niche_oracle, _oracle_name(_name),
            conventional(getattr(niche_module, _name), getattr(niche_oracle, _oracle_name(_name))))
PARSER_METHODS = ["__init__", "handle_starttag", "handle_endtag", "handle_data"]
for _name in PARSER_METHODS:
    setattr(ConventionalParser, _name, conventional(getattr(niche_module._NicheScanTableParser, _name),
                                                    getattr(niche_oracle.TableParser, _name)))
niche_oracle.TableParser = ConventionalParser
WRITER_METHODS = [name for name, value in vars(writer_module.ReplyDigestWriter).items()
                  if callable(value) and not name.startswith("__")]
for _name in WRITER_METHODS:
    setattr(ConventionalWriter, _name, conventional(getattr(writer_module.ReplyDigestWriter, _name),
                                                    getattr(writer_oracle.ReplyDigestWriter, _name)))

# ---- odd objects --------------------------------------------------------------------


class Str(str):
    pass


class Int(int):
    pass


class Dict(dict):
    pass


class List(list):
    pass


def _change(target, action):
    """What an odd object does to the container it sits in (the base type's own methods)."""
    if isinstance(target, list):
        {"clear": list.clear, "append": lambda t: list.append(t, "late"),
         "pop": lambda t: list.pop(t) if list.__len__(t) else None}[action](target)
    elif isinstance(target, dict):
        {"clear": dict.clear, "append": lambda t: dict.__setitem__(t, "late", "late"),
         "pop": lambda t: dict.popitem(t) if dict.__len__(t) else None}[action](target)


BASES = {"object": object, "str": str, "int": int, "dict": dict, "list": list}
DUNDERS = {
    "object": ["__bool__", "__eq__", "__contains__", "__str__", "__iter__", "__format__", "__len__"],
    "str": ["__bool__", "__eq__", "__contains__", "__str__", "__iter__", "__len__", "__getitem__", "__hash__",
            "__format__", "__add__"],
    "int": ["__bool__", "__eq__", "__str__", "__int__", "__index__", "__add__", "__lt__", "__gt__", "__format__"],
    "dict": ["__bool__", "__eq__", "__contains__", "get", "__iter__", "__len__", "__getitem__"],
    "list": ["__bool__", "__eq__", "__contains__", "__iter__", "__str__", "__len__", "__getitem__", "__add__"],
}
ACTIONS = ["raise", "clear", "append", "pop"]


def _plain(base, dunder):
    """What the overridden method does after its change: the base type's own behaviour."""
    if base is object:
        return {"__bool__": lambda self: True, "__eq__": lambda self, other: self is other,
                "__contains__": lambda self, item: False, "__str__": lambda self: "odd",
                "__iter__": lambda self: iter(("odd",)), "__format__": lambda self, spec: "odd",
                "__len__": lambda self: 1}[dunder]
    if dunder == "__bool__":
        return lambda self: base.__len__(self) > 0 if base is not int else int.__bool__(self)
    if dunder == "__str__" and base in (list, dict):
        return base.__repr__
    return getattr(base, dunder)


@functools.lru_cache(maxsize=None)
def odd_class(base_name, dunder, action):
    base = BASES[base_name]
    plain = _plain(base, dunder)

    def method(self, *args):
        if action == "raise":
            raise ValueError(f"{dunder} raised")
        if not self.__dict__.get("_changed"):  # once, so a walk that sees the change still ends
            self.__dict__["_changed"] = True
            _change(self.__dict__.get("_target"), action)
        return plain(self, *args)

    namespace = {dunder: method}
    if base is object:  # no address in what reaches a result or a message
        namespace["__repr__"] = lambda self: f"<{type(self).__name__} {self.__dict__.get('_label')}>"
    if dunder == "__eq__":
        namespace["__hash__"] = base.__hash__ if base not in (list, dict) else None
    if dunder == "__hash__":
        namespace["__eq__"] = base.__eq__
    return type(f"{base_name.capitalize()}{dunder.strip('_').capitalize()}{action.capitalize()}", (base,), namespace)


# ---- recipes: arguments described once, built afresh for each call --------------------
# ("v", value) | ("sub", cls, value) | ("list", cls, [items]) | ("tuple", [items])
# | ("dict", cls, [(key, value)]) | ("odd", base, dunder, action, payload)


class Build:
    """Builds a recipe; odd objects get a label (their order) and the container they sit in."""

    def __init__(self):
        self.count = 0

    def __call__(self, recipe, parent=None):
        tag = recipe[0]
        if tag == "v":
            return recipe[1]
        if tag == "sub":
            return recipe[1](recipe[2])
        if tag == "tuple":
            return tuple(self(item, parent) for item in recipe[1])
        if tag == "list":
            out = recipe[1]()
            for item in recipe[2]:
                list.append(out, self(item, out))
            return out
        if tag == "dict":
            out = recipe[1]()
            for key, value in recipe[2]:
                dict.__setitem__(out, self(key, out), self(value, out))
            return out
        _, base, dunder, action, payload = recipe
        cls = odd_class(base, dunder, action)
        if base in ("str", "int"):
            obj = cls(payload)
        else:
            obj = cls()
            if base == "list":
                for item in payload:
                    list.append(obj, self(item, obj))
            elif base == "dict":
                for key, value in payload:
                    dict.__setitem__(obj, self(key, obj), self(value, obj))
        self.count += 1
        obj.__dict__.update(_label=self.count, _target=parent)
        return obj


NICHE_LINES = ["商品", "商品:", "品牌:", "卖家", "45%", "30.5%", "1,234", "第1名", "(厨房刀具)", "Kitchen Knives", "N/A",
               "n/a", "约", "$25.99", "FBA: 80%", "AMZ: 12.5%", "FBM: 7.5", "１２", "-3.5", "1.2.3", "-", ".", "",
               " ", "市场路径(中文):", "›", "市场分析", "家居", "A+数量占比:", "新品平均价格:", "搜索购买比:",
               "搜索购买比: 2.1%", "同类目搜索购买比:", "同类目均值", "平均重量: 1 lb", "卖家所属地: CN", "9" * 40,
               "a\u3000b", "x:y", "平均毛利率:", "30%", "(x)", "(", "\u00a0", "新品月均销量: 1,500"]
NICHE_LABELS = ["商品", "品牌", "卖家", "市场路径(中文):", "搜索购买比:", "A+数量占比:", "平均重量:", "", ":", "N/A"]
NICHE_PATTERNS = [r"商品:\s*([\d,.]+)", r"FBA:\s*([\d,.]+%)", r"(\d)", r"(x)?", "(", r"\d", "x", r"(.*)"]
HREFS = ["/v2/niche-scan?marketId=1&nodeIdPath=2", "/v2/niche-scan?marketId=1&nodeIdPath=", "http://[::1/v2/niche-scan"
         "?marketId=3&nodeIdPath=4", "/v2/niche-scan?marketId=5&nodeIdPath=a+b%31&nodeIdPath=9#x", "//a]b/v2/niche-scan"
         "?marketId=1&nodeIdPath=4", "#/v2/niche-scan?marketId=1&nodeIdPath=6", "/x", "", "/v2/niche-scan?market"
         "Id=1\t&node\nIdPath=7", "/v2/niche-scan?marketId=1&nodeIdPath=%ff%zz"]
TIPS = ["查询该市场: A › B", "查询该市场:X›Y", "查询该市场: 查询该市场: a", "", "x", "查询该市场:"]
TAGS = ["table", "tr", "td", "a", "br", "th", "div", "TABLE", ""]
ATTRS = ["id", "href", "data-tips", "class", "ID"]
ATTR_VALUES = ["table-condition-search", None, "", "x"] + HREFS[:3] + TIPS[:2]
PAGE_PARTS = ['<table id="table-condition-search">', "</table>", "<table>", "<tr>", "</tr>", "<td>", "</td>", "<br>",
              "<th>", "</th>", "<a href='/v2/niche-scan?marketId=1&amp;nodeIdPath=1:2' data-tips='查询该市场: A › B'>",
              "</a>", "&amp;amp;", "&lt;", "<!-- c -->", "<", "\n", " ", "<tr>" + "<td>1</td>" * 15, "<tr>" + "<td>2</td>" * 15 + "</tr><tr><td><a href='/v2/niche-scan?marketId=1&"
              "nodeIdPath=3'>m</a>搜索购买比: 1%</td></tr>"] + NICHE_LINES
MD_PARTS = ["#", "##", "#######", "-", "*", "\u2022", "1.", "12)", "|", "||", ":", "---", ":---:", "```", " ", "\t",
            "\x0c", "\x1c", "\u2028", "\u3000", "\r", "\n", "\r\n", "a", "B0X", "中文", "x y", "\xa0"]
BLOCK_TYPES = ["heading", "paragraph", "list_item", "table_row", "text", "list", "table", "other"]
KINDS = ["heading", "list_item", "table", "text", "other"]
LINK_KEYS = ["asin", "title", "href", "source", "description"]
SCALARS = [None, True, False, 0, 1, -1, 2, 7, 2**63 - 1, -2**63 - 1, 2**64, 10**30, 1.5, float("nan"), "", " ", "x",
           b"x", (), "x" * 5000]


class Gen:
    """Recipes for each kind of argument, from the fuzzer's bytes."""

    def __init__(self, fdp: atheris.FuzzedDataProvider, module: str):
        self.fdp, self.module, self.depth = fdp, module, 0

    def n(self, high: int) -> int:
        return self.fdp.ConsumeIntInRange(0, high)

    def rare(self, odds: int) -> bool:
        """True once in odds + 1, and never once the input is used up (what is left is ordinary)."""
        return self.fdp.ConsumeIntInRange(0, odds) == odds

    def pick(self, items):
        return items[self.n(len(items) - 1)]

    def of(self, kind: str):
        """A recipe of `kind`, or now and then something odd in its place."""
        natural = getattr(self, "k_" + kind)
        self.depth += 1
        try:
            roll = self.n(3) if self.depth < 6 and self.rare(5) else None
            if roll == 0:
                return self.odd(natural)
            if roll == 1:
                return ("v", self.pick(SCALARS))
            if roll == 2 and self.depth < 4:
                return self.of(self.pick(self.kinds()))
            if roll == 3:
                return self.subclassed(natural())
            return natural()
        finally:
            self.depth -= 1

    def kinds(self):
        return [name[2:] for name in dir(self) if name.startswith("k_")]

    def subclassed(self, recipe):
        """The same value as a plain subclass of its type."""
        tag = recipe[0]
        if tag == "v" and type(recipe[1]) in (str, int):
            return ("sub", Str if type(recipe[1]) is str else Int, recipe[1])
        if tag in ("list", "dict"):
            return (tag, List if tag == "list" else Dict, recipe[2])
        return recipe

    def odd(self, natural):
        recipe = natural()
        base = {"v": {str: "str", int: "int"}.get(type(recipe[1]), "object"), "list": "list", "dict": "dict"}.get(
            recipe[0], "object")
        if self.rare(4):
            base = "object"
        payload = recipe[1] if base in ("str", "int") else (recipe[2] if base in ("list", "dict") else None)
        return ("odd", base, self.pick(DUNDERS[base]), self.pick(ACTIONS), payload)

    def many(self, kind, high=5):
        count = self.n(high) if not self.rare(40) else self.pick([0, 200])
        return ("list", list, [self.of(kind) for _ in range(count)])

    def text_of(self, parts, high):
        pieces = [self.pick(parts) if not self.rare(7) else self.fdp.ConsumeUnicodeNoSurrogates(self.n(6))
                  for _ in range(self.n(high))]
        return ("v", "".join(pieces))

    # niche scan
    def k_line(self):
        return ("v", self.pick(NICHE_LINES)) if self.module == "niche_scan" else self.text_of(MD_PARTS, 8)

    def k_lines(self):
        return self.many("line", 7)

    def k_label(self):
        return ("v", self.pick(NICHE_LABELS))

    def k_pattern(self):
        return ("v", self.pick(NICHE_PATTERNS))

    def k_index(self):
        return ("v", self.pick([0, 1, 2, 3, -1, -2, 2**63, -2**63 - 1, 10**30]) if not self.rare(3) else self.n(8))

    def k_link(self):
        href = ("v", self.pick(HREFS)) if not self.rare(3) else self.of("line")
        items = [(("v", "href"), href)] if not self.rare(5) else []
        if not self.rare(1):
            items.append((("v", "data-tips"), ("v", self.pick(TIPS)) if not self.rare(3) else self.of("line")))
        return ("dict", dict, items)

    def k_cell(self):
        items = []
        if not self.rare(7):
            items.append((("v", "lines"), self.of("lines")))
        if not self.rare(3):
            items.append((("v", "links"), self.many("link", 3)))
        return ("dict", dict, items)

    def k_cells(self):
        return ("list", list, [self.of("cell") for _ in range(self.pick([0, 1, 14, 15, 15, 16]))])

    def k_record(self):
        return ("dict", dict, [(("v", key), self.of("line")) for key in self.pick([[], ["rank"], ["nodeIdPath"]])])

    def k_page(self):
        return self.text_of(PAGE_PARTS, 60)

    def k_tag(self):
        return ("v", self.pick(TAGS))

    def k_attrs(self):
        def pair():
            return ("tuple", [("v", self.pick(ATTRS)), self.of("attr_value")]) if not self.rare(7) else self.of("line")
        return ("list", list, [pair() for _ in range(self.n(3))])

    def k_attr_value(self):
        return ("v", self.pick(ATTR_VALUES))

    def k_parts(self):
        return ("list", list, [self.text_of(PAGE_PARTS, 3) for _ in range(self.n(5))])

    # the parser's state
    def k_rows_state(self):
        return self.many("row_state", 2)

    def k_row_state(self):
        return ("v", None) if self.rare(2) else self.many("cell", 2)

    def k_cell_state(self):
        if self.rare(2):
            return ("v", None)
        return ("dict", dict, [(("v", "parts"), self.of("parts")), (("v", "links"), self.many("link", 2))])

    # Rufus report
    def k_text(self):
        return self.text_of(MD_PARTS, 40)

    def k_mdlines(self):
        return ("list", list, [self.of("line") for _ in range(self.n(6))])

    def k_cellrow(self):
        return ("list", list, [self.text_of(MD_PARTS, 3) for _ in range(self.n(4))])

    def block(self, tag, tags, fields):
        """A block dict: its tag key (now and then missing), then each field half the time."""
        items = [(("v", tag), ("v", self.pick(tags)))] if not self.rare(7) else []
        items += [(("v", key), self.of(kind)) for key, kind in fields if not self.rare(1)]
        return ("dict", dict, items)

    def k_sblock(self):
        return self.block("type", BLOCK_TYPES, (("text", "line"), ("level", "index"), ("cells", "cellrow")))

    def k_sblocks(self):
        return self.many("sblock", 6)

    def k_iblock(self):
        return self.block("kind", KINDS, (("text", "line"), ("level", "index"), ("header", "cellrow"), ("rows", "rows")))

    def k_rows(self):
        return self.many("cellrow", 3)

    def k_iblocks(self):
        return self.many("iblock", 5)

    def k_dblock(self):
        items = [(("v", "type"), ("v", self.pick(BLOCK_TYPES)))]
        for key, kind in (("text", "line"), ("level", "index"), ("items", "cellrow"), ("header", "cellrow"),
                          ("rows", "rows")):
            if self.rare(2):
                items.append((("v", key), self.of(kind)))
        return ("dict", dict, items)

    def k_dblocks(self):
        return self.many("dblock", 5)

    def k_link_item(self):
        if self.rare(3):
            return self.of("line")
        return ("dict", dict, [(("v", key), self.of("line")) for key in LINK_KEYS if not self.rare(1)])

    def k_link_items(self):
        return self.many("link_item", 4)

    def k_question(self):
        if self.rare(2):
            return ("dict", dict, [(("v", self.pick(["question", "text"])), self.of("line"))])
        return self.of("line")

    def k_questions(self):
        return self.many("question", 3)

    def k_answer(self):
        items = []
        for key, kind in (("text", "text"), ("blocks", "sblocks"), ("productLinks", "link_items"),
                          ("recommendedAsins", "link_items"), ("summaryText", "line"), ("isSuccess", "flag")):
            if not self.rare(1):
                items.append((("v", key), self.of(kind)))
        return ("dict", dict, items)

    def k_flag(self):
        return ("v", self.pick([True, False, 0, None, 1, ""]))

    def k_result(self):
        items = [(("v", "answers"), self.many("answer", 3))] if not self.rare(7) else []
        if not self.rare(1):
            items.append((("v", "questions"), self.of("questions")))
        if self.rare(2):
            record = ("dict", dict, [(("v", "questions"), self.of("questions"))])
            items.append((("v", "upload_payload"), ("dict", dict, [(("v", "records"), ("list", list, [record]))])))
        return ("dict", dict, items)


# ---- what each function is given --------------------------------------------------------

NICHE_PARAMETERS = {
    "parse_niche_scan_html": ["page"], "_clean_lines": ["parts"], "_parse_main_row": ["cells"],
    "_merge_detail_row": ["record", "cell"], "_first": ["cell"], "_nth": ["cell", "index"], "_market_title": ["cell"],
    "_market_cn": ["cell"], "_join_lines": ["cell"], "_sample_counts": ["cell"], "_seller_type_ratios": ["cell"],
    "_percent_after_label": ["cell", "label"], "_last_number_line": ["cell"], "_path_after": ["lines", "label"],
    "_value_after": ["lines", "label"], "_values_after": ["lines", "label", "index"], "_is_value": ["line"],
    "_is_secondary_value_label": ["line"], "_number": ["line"], "_match": ["line", "pattern"],
    "__init__": [], "handle_starttag": ["tag", "attrs"], "handle_endtag": ["tag"], "handle_data": ["line"],
}
WRITER_PARAMETERS = {
    "format_data": ["result"], "_extract_questions": ["result"], "_normalize_question_list": ["questions"],
    "_question_at": ["mdlines", "index"], "_format_section": ["index", "answer", "line"],
    "_format_answer_body": ["index", "answer"], "_build_answer_blocks": ["text", "sblocks"],
    "_build_structured_answer_blocks": ["sblocks"], "_normalize_structured_row": ["sblock"],
    "_normalize_row_cells": ["cellrow", "index"], "_build_text_fallback_blocks": ["text"],
    "_to_structured_blocks": ["iblocks"], "_normalize_text_lines": ["text"], "_parse_markdown_heading": ["line"],
    "_parse_markdown_list_item": ["line"], "_parse_markdown_table": ["mdlines", "index"], "_parse_pipe_row": ["line"],
    "_is_markdown_delimiter_row": ["cellrow"], "_render_blocks": ["dblocks"], "_format_product_links": ["link_items"],
    "_format_recommended_asins": ["link_items"], "_format_link_items": ["link_items", "flag"],
    "_collapse_blank_lines": ["text"],
}
assert set(NICHE_PARAMETERS) == set(NICHE_FUNCTIONS) | set(PARSER_METHODS), "a niche scan function without arguments"
assert set(WRITER_PARAMETERS) == set(WRITER_METHODS), "a report method without arguments"
PARSER_STATE = {"rows": "rows_state", "_in_table": "flag", "_table_depth": "index", "_row": "row_state",
                "_cell": "cell_state"}


# ---- the routes of each module ----------------------------------------------------------

class _PassThroughWriter(writer_module.ReplyDigestWriter):
    def _parse_pipe_row(self, *args, **kwargs):
        return super()._parse_pipe_row(*args, **kwargs)


ROUTES = {
    "niche_scan": {
        "fast": lambda: contextlib.nullcontext(),
        "helpers": lambda: patch.object(niche_module, "_number", _pass_through_number()),
        "parser": lambda: patch.object(niche_module, "_NicheScanTableParser", _PassThroughParser),
    },
    "reply_digest_writer": {
        "fast": lambda: contextlib.nullcontext(),
        "methods": lambda: contextlib.nullcontext(),
        "rebound_re": lambda: patch.object(writer_module, "re", types.SimpleNamespace(match=re.match)),
    },
}

# ---- outcomes ------------------------------------------------------------------------------


def shape(value, seen=()):
    """The value as plain data, read through the base types only (no override runs)."""
    kind = type(value)
    if kind in (str, int, float, bool, bytes, type(None)):
        return kind.__name__, repr(value)
    label = value.__dict__.get("_label") if hasattr(value, "__dict__") else None
    if id(value) in seen:
        return kind.__name__, label, "..."
    seen = (*seen, id(value))
    for base, read in ((str, str.__str__), (int, int.__repr__), (float, float.__repr__), (bytes, bytes.__repr__)):
        if isinstance(value, base):
            return kind.__name__, label, read(value)
    if isinstance(value, (list, tuple)):
        items = list.__iter__(value) if isinstance(value, list) else tuple.__iter__(value)
        return kind.__name__, label, [shape(item, seen) for item in items]
    if isinstance(value, dict):
        return kind.__name__, label, [(shape(k, seen), shape(v, seen)) for k, v in dict.items(value)]
    if isinstance(value, (PARSER, niche_oracle.TableParser)):
        return "parser", [shape(getattr(value, name, None), seen) for name in PARSER_STATE]
    return kind.__name__, label


ADDRESS = re.compile(r" at 0x[0-9a-f]+")


def outcome(call):
    try:
        return "ok", shape(call())
    except Exception as error:  # noqa: BLE001 - an error is an outcome to compare
        return "raised", type(error).__name__, ADDRESS.sub("", str(error))


def _callee(module, name, route, build, fdp_state):
    """(function to call, object whose state counts) on the module's route or, with route None, the oracle."""
    if module == "reply_digest_writer":
        cls = ConventionalWriter if route is None else (
            _PassThroughWriter if route == "methods" else writer_module.ReplyDigestWriter)
        return getattr(cls(), name), None
    if name in PARSER_METHODS:
        cls = ConventionalParser if route is None else niche_module._NicheScanTableParser
        parser = cls()
        for attribute, recipe in fdp_state:
            setattr(parser, attribute, build(recipe))
        return getattr(parser, name), parser
    return (getattr(niche_oracle, _oracle_name(name)) if route is None else getattr(niche_module, name)), None


SEEN = set()


def _report(module, name, route, args, native, oracle):
    text = (f"{module}.{name} on route {route} differs from the oracle\n  arguments {args!r}\n"
            f"  module {native!r}\n  oracle {oracle!r}")
    findings = os.environ.get("DIFFERENTIAL_FINDINGS")
    if not findings:
        raise AssertionError(text)
    key = (name, repr(native[0][:2])[:60], repr(oracle[0][:2])[:60], native[0] == oracle[0])
    if key not in SEEN:
        SEEN.add(key)
        with open(findings, "a", encoding="utf-8") as out:
            out.write(json.dumps({"function": f"{module}.{name}", "route": route, "arguments": repr(args)[:2000],
                                  "module": repr(native)[:2000], "oracle": repr(oracle)[:2000]}) + "\n")


TARGETS = [(module, name) for module, table in (("niche_scan", NICHE_PARAMETERS),
                                                ("reply_digest_writer", WRITER_PARAMETERS)) for name in table
           if os.environ.get("DIFFERENTIAL_TARGET", module) == module]


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    module, name = TARGETS[fdp.ConsumeIntInRange(0, len(TARGETS) - 1)]
    gen = Gen(fdp, module)
    kinds = (NICHE_PARAMETERS if module == "niche_scan" else WRITER_PARAMETERS)[name]
    recipes = [gen.of(kind) for kind in kinds]
    state = [(attribute, gen.of(kind)) for attribute, kind in PARSER_STATE.items() if fdp.ConsumeBool()] \
        if name in PARSER_METHODS else []

    def run(route):
        build = Build()
        fn, parser = _callee(module, name, route, build, state)
        args = [build(recipe) for recipe in recipes]
        if name == "_format_link_items":
            result = outcome(lambda: fn(args[0], include_source=args[1]))
        else:
            result = outcome(lambda: fn(*args))
        return result, shape(args), shape(parser) if parser is not None else None

    expected = run(None)
    for route, rebind in ROUTES[module].items():
        with rebind():
            got = run(route)
        if got != expected:
            _report(module, name, route, (recipes, state), got, expected)


def main() -> None:
    # inputs of any length from the start: a short one leaves every list empty
    defaults = [] if any(arg.startswith("-len_control=") for arg in sys.argv) else ["-len_control=0"]
    atheris.Setup(sys.argv + defaults, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
