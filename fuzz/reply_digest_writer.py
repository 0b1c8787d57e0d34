"""Coverage-guided fuzzing of the Rufus answer report's text parser.

Each input becomes an answer text (Markdown-like fragments: headings, bullets,
numbered items, pipe rows and delimiter rows, fences, every kind of line end
and white space, wide characters), a few structured blocks, and link items
and a summary of plain values of every kind. The report
and the parsed blocks must be the same on the fast route, on the method
route (a pass-through override) and with `re` rebound to a pass-through,
and the same as the plain-Python oracle's. Coverage comes from the oracle,
which is instrumented.

    .venv/bin/python fuzz/reply_digest_writer.py -max_total_time=60 [corpus_dir]
"""

from __future__ import annotations

import re
import sys
import types
from pathlib import Path

import atheris

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO), str(REPO / "tests")]

with atheris.instrument_imports():
    from oracles import reply_digest_writer as oracle

from tarnix.amazon_rufus.services import reply_digest_writer as module  # noqa: E402

FRAGMENTS = ["#", "##", "###", "#######", "-", "*", "\u2022", "1.", "12)", "\u0663.", "|", "||", ":", "---", ":---:",
             "-", "```", "`", " ", "  ", "\t", "\x0b", "\x0c", "\x1c", "\x85", "\xa0", "\u2028", "\u3000", "\r", "\n",
             "\r\n", "a", "B0X", "\u4e2d\u6587", "\U0001f600", "x y", "\u00e9", "\uffff"]
BLOCK_TYPES = ["heading", "paragraph", "list_item", "table_row", "other"]
VALUES = [None, "", " ", 0, 1, 2.5, True, False, -1, 10**30, [], ["x"], {}, " pad "]
LINK_KEYS = ["asin", "title", "href", "source", "description"]


class PassThrough(module.ReplyDigestWriter):
    def _parse_pipe_row(self, *args, **kwargs):
        return super()._parse_pipe_row(*args, **kwargs)


def _text(fdp: atheris.FuzzedDataProvider, limit: int) -> str:
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, limit)):
        if fdp.ConsumeIntInRange(0, 7) == 0:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 6)))
        else:
            parts.append(FRAGMENTS[fdp.ConsumeIntInRange(0, len(FRAGMENTS) - 1)])
    return "".join(parts)


def _blocks(fdp: atheris.FuzzedDataProvider) -> list:
    blocks = []
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        block = {"type": BLOCK_TYPES[fdp.ConsumeIntInRange(0, len(BLOCK_TYPES) - 1)], "text": _text(fdp, 6)}
        if fdp.ConsumeBool():
            block["level"] = fdp.ConsumeIntInRange(-3, 9)
        if fdp.ConsumeBool():
            block["cells"] = [_text(fdp, 2) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        blocks.append(block)
    return blocks


def _value(fdp: atheris.FuzzedDataProvider):
    if fdp.ConsumeBool():
        return _text(fdp, 4)
    return VALUES[fdp.ConsumeIntInRange(0, len(VALUES) - 1)]


def _links(fdp: atheris.FuzzedDataProvider) -> list:
    links = []
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        if fdp.ConsumeIntInRange(0, 3) == 0:
            links.append(_value(fdp))
        else:
            links.append({key: _value(fdp) for key in LINK_KEYS if fdp.ConsumeBool()})
    return links


def _outcome(call):
    try:
        return "ok", call()
    except Exception as exc:  # noqa: BLE001 - the routes must fail alike
        return type(exc), str(exc)


def check(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    text = _text(fdp, 80)
    answer = {"text": text}
    if fdp.ConsumeBool():
        answer["blocks"] = _blocks(fdp)
    if fdp.ConsumeBool():
        answer.update(productLinks=_links(fdp), recommendedAsins=_links(fdp), summaryText=_value(fdp),
                      isSuccess=VALUES[fdp.ConsumeIntInRange(0, len(VALUES) - 1)])
    result = {"questions": ["Q"], "answers": [answer, {"text": text.strip()}]}
    expected = oracle.ReplyDigestWriter().format_data(result)
    parsed = oracle.ReplyDigestWriter()._build_text_fallback_blocks(text)
    for name, writer in (("fast", module.ReplyDigestWriter()), ("methods", PassThrough())):
        assert writer.format_data(result) == expected, (name, text)
        assert writer._build_text_fallback_blocks(text) == parsed, (name, text)
    # `re` rebound (in both forms) to a pass-through, or to one that never matches.
    rebound = types.SimpleNamespace(match=re.match) if fdp.ConsumeBool() else types.SimpleNamespace(
        match=lambda pattern, string: None)
    module.re = oracle.re = rebound
    try:
        assert _outcome(lambda: module.ReplyDigestWriter().format_data(result)) == \
            _outcome(lambda: oracle.ReplyDigestWriter().format_data(result)), ("rebound re", text)
    finally:
        module.re = oracle.re = re


def main() -> None:
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
