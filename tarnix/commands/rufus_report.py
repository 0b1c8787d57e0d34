"""Commands of the Rufus answer report."""

from __future__ import annotations

import argparse
import sys
from importlib import resources
from pathlib import Path
from typing import Any

from tarnix.cli import CommandError, command_parser
from tarnix.commands import _json
from tarnix.commands._files import STDIO, atomic_output, read_text, refuse_overwriting_inputs, write_text

SAMPLE = "rufus_result.json"


def result_of(data: Any, origin: str) -> dict:
    """The full result of a Rufus run: as saved by the host tool, or the answer list rufus-replay prints."""
    if isinstance(data, list) and data and all(isinstance(item, dict) and "isSuccess" in item for item in data):
        return {"questions": [item.get("question") or "" for item in data], "answers": data}
    if not isinstance(data, dict) or not isinstance(data.get("answers"), list):
        raise CommandError(f"{origin} is not the result of a Rufus run (expected an object with an \"answers\" "
                           "list, or the answers rufus-replay prints)")
    if not data["answers"]:
        raise CommandError(f"{origin} holds no answers")
    return data


def _load_result(text: str, origin: str) -> dict:
    return result_of(_json.parse(text, origin), origin)


def _write_report(report: str) -> None:
    # The report goes out as UTF-8 whatever the terminal's locale says.
    if not report:
        return
    sys.stdout.flush()
    buffer = getattr(sys.stdout, "buffer", None)
    if buffer is None:
        print(report)
        return
    buffer.write((report + "\n").encode("utf-8"))
    buffer.flush()


def render(data: dict, out: str | None) -> None:
    """The report of a run, printed or written atomically to ``out``."""
    from tarnix.amazon_rufus.services.reply_digest_writer import ReplyDigestWriter

    report = ReplyDigestWriter().format_data(data)
    if out and out != STDIO:
        write_text(out, report + "\n" if report else "")
    else:
        _write_report(report)


def _rufus_report(args: argparse.Namespace) -> int:
    refuse_overwriting_inputs(args.out, [args.result], "--out")
    origin = "stdin" if args.result == STDIO else args.result
    render(_load_result(read_text(args.result, "result file"), origin), args.out)
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "rufus-report",
        description="Renders the full result of a Rufus run (answers, questions, links, recommended ASINs, "
                    "summaries) as one Markdown-like report. Reads what the host tool saves and what "
                    "rufus-replay prints.",
        examples=["tarnix rufus-report tarnix/samples/rufus_result.json",
                  "tarnix rufus-replay seed.json -q 'Is it dishwasher safe?' | tarnix rufus-report - --out "
                  "out/report.md"])
    p.add_argument("result", metavar="RESULT.json",
                   help="the full result of a Rufus run, or rufus-replay's output ('-' reads stdin)")
    p.add_argument("--out", default=None,
                   help="write the report to this file (UTF-8, replaced atomically, folders created)")
    p.set_defaults(run=_rufus_report)


def demo(out: Path, say) -> None:
    from tarnix.amazon_rufus.services.reply_digest_writer import ReplyDigestWriter

    text = resources.files("tarnix.samples").joinpath(SAMPLE).read_text(encoding="utf-8")
    data = _load_result(text, SAMPLE)
    report = ReplyDigestWriter().format_data(data)
    target = out / "rufus_report.md"
    with atomic_output(target) as temp:
        temp.write_text(report + "\n", encoding="utf-8")
    headings = [line for line in report.split("\n") if line.startswith("## ")]
    say(f"  rufus-report: {len(data['answers'])} answers of the bundled sample -> {target} "
        f"({len(report.splitlines())} lines)")
    for heading in headings:
        say(f"    {heading}")
