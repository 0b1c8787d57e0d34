"""Rufus answer report: native module against the plain-Python rules.

Renders a large full result (200 answers, each with a few KB of
Markdown-like text with headings, tables, lists and fenced code; every
other answer also carries structured blocks) with both implementations,
checks that the reports are the same string, and prints the best time of
each and the ratio. Target: the native module at least 10 times faster.

    .venv/bin/python benchmarks/reply_digest_writer.py [--answers N] [--repeat N]
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))

from oracles.reply_digest_writer import ReplyDigestWriter as PlainWriter  # noqa: E402

from tarnix.amazon_rufus.services.reply_digest_writer import ReplyDigestWriter  # noqa: E402

TARGET = 10.0
WORDS = ("bottle insulated steel lid straw ice cold hours capacity review price coating handle "
         "保温 杯 容量 不锈钢 wash dishwasher seal leak proof travel mug kids colour").split()


def _sentence(rng: random.Random, n: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


def _answer_text(rng: random.Random) -> str:
    parts: list[str] = []
    for section in range(rng.randint(3, 4)):
        parts.append(f"{'#' * rng.randint(1, 3)} Section {section + 1}: {_sentence(rng, 4)}")
        parts.append("")
        parts.extend(_sentence(rng, rng.randint(8, 18)) for _ in range(rng.randint(2, 4)))
        parts.append("")
        for i in range(rng.randint(3, 6)):
            bullet = rng.choice(["-", "*", "•", f"{i + 1}.", f"{i + 1})"])
            parts.append(f"{bullet} {_sentence(rng, rng.randint(4, 10))}   ")
            if rng.random() < 0.3:
                parts.append(f"  {_sentence(rng, 5)}")
        parts.append("")
        width = rng.randint(2, 5)
        parts.append("| " + " | ".join(f"Col {c}" for c in range(width)) + " |")
        parts.append("|" + "|".join(rng.choice([" --- ", ":---:", " ---: "]) for _ in range(width)) + "|")
        for _ in range(rng.randint(3, 8)):
            cells = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
                     for _ in range(width + rng.choice([-1, 0, 0, 1]))]
            parts.append("| " + " | ".join(cells) + " |")
        parts.append("")
        if rng.random() < 0.5:
            parts.extend(["```", "size = 32  # oz", "", "cold_hours = 36", "```"])
            parts.append("")
    return "\r\n".join(parts) if rng.random() < 0.3 else "\n".join(parts)


def _structured_blocks(rng: random.Random) -> list[dict]:
    blocks: list[dict] = []
    for section in range(rng.randint(3, 5)):
        blocks.append({"type": "heading", "text": f"Part {section + 1}", "level": rng.randint(1, 3)})
        blocks.extend({"type": "paragraph", "text": _sentence(rng, 12)} for _ in range(2))
        blocks.extend({"type": "list_item", "text": _sentence(rng, 6)} for _ in range(rng.randint(2, 6)))
        blocks.append({"type": "table_row", "cells": ["Model", "Capacity", "Cold for"]})
        for _ in range(rng.randint(2, 6)):
            if rng.random() < 0.3:
                blocks.append({"type": "table_row", "text": "| A | 32 oz | 36 h | extra |"})
            else:
                blocks.append({"type": "table_row", "cells": [_sentence(rng, 2), "24 oz", "18 h"]})
    return blocks


def build_result(answers: int, seed: int = 7) -> dict:
    rng = random.Random(seed)
    result: dict = {"questions": [f"Question {i + 1}: {_sentence(rng, 6)}" for i in range(answers)], "answers": []}
    for i in range(answers):
        answer: dict = {
            "isSuccess": True,
            "text": _answer_text(rng),
            "productLinks": [{"asin": f"B0{i:08d}", "title": _sentence(rng, 4), "href": f"https://www.amazon.com/dp/B0{i:08d}",
                              "description": _sentence(rng, 6)} for _ in range(3)],
            "recommendedAsins": [{"asin": f"B1{i:08d}", "title": _sentence(rng, 3), "source": "sponsored"}, f"B2{i:08d}"],
            "summaryText": _sentence(rng, 20),
        }
        if i % 2:
            answer["blocks"] = _structured_blocks(rng)
        result["answers"].append(answer)
    return result


def _best(fn, data: dict, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn(data)
        best = min(best, time.perf_counter() - start)
    return best


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--answers", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    data = build_result(args.answers)
    text_kb = sum(len(a["text"]) for a in data["answers"]) / 1024
    native, plain = ReplyDigestWriter().format_data, PlainWriter().format_data
    report = native(data)
    if report != plain(data):
        print("reply_digest_writer: the native report differs from the plain-Python one")
        return 1
    t_native = _best(native, data, args.repeat)
    t_plain = _best(plain, data, args.repeat)
    ratio = t_plain / t_native
    print(f"reply_digest_writer: {args.answers} answers, {text_kb:.0f} KB of answer text, "
          f"report {len(report) / 1024:.0f} KB")
    print(f"  plain Python {t_plain * 1000:8.2f} ms")
    print(f"  native       {t_native * 1000:8.2f} ms")
    print(f"  ratio        {ratio:8.1f}x (target {TARGET:.0f}x: {'met' if ratio >= TARGET else 'NOT met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
