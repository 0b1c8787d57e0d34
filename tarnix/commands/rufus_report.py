"""Commands of the Rufus answer report."""

from __future__ import annotations

import argparse
import json
import sys
from importlib import resources
from pathlib import Path

from tarnix.amazon_rufus.services.reply_digest_writer import ReplyDigestWriter
from tarnix.cli import CommandError

SAMPLE = "rufus_result.json"


def _load_result(text: str, origin: str) -> dict:
    try:
        data = json.loads(text)
    except json.JSONDecodeError as exc:
        raise CommandError(f"{origin} is not valid JSON: {exc}") from exc
    if not isinstance(data, dict):
        raise CommandError(f"{origin} must hold a JSON object (the full result of a Rufus run), not {type(data).__name__}")
    return data


def _read_result(path: Path) -> dict:
    try:
        raw = path.read_bytes()
    except OSError as exc:
        raise CommandError(f"cannot read {path}: {exc.strerror or exc}") from exc
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise CommandError(f"{path} is not UTF-8 text: {exc}") from exc
    return _load_result(text, str(path))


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


def _rufus_report(args: argparse.Namespace) -> int:
    report = ReplyDigestWriter().format_data(_read_result(Path(args.result)))
    if args.out:
        Path(args.out).write_text(report + "\n" if report else "", encoding="utf-8")
    else:
        _write_report(report)
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("rufus-report", help="print the terminal report of a Rufus run saved as JSON (UTF-8)")
    p.add_argument("result", metavar="RESULT.json", help="the full result of a Rufus run (answers, questions, ...)")
    p.add_argument("--out", default=None, help="write the report to this file (UTF-8) instead of printing it")
    p.set_defaults(run=_rufus_report)


def demo(out: Path, say) -> None:
    text = resources.files("tarnix.samples").joinpath(SAMPLE).read_text(encoding="utf-8")
    data = _load_result(text, SAMPLE)
    report = ReplyDigestWriter().format_data(data)
    target = out / "rufus_report.md"
    target.write_text(report + "\n", encoding="utf-8")
    headings = [line for line in report.split("\n") if line.startswith("## ")]
    say(f"  rufus-report: {len(data['answers'])} answers of the bundled sample -> {target} "
        f"({len(report.splitlines())} lines)")
    for heading in headings:
        say(f"    {heading}")
