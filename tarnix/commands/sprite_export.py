"""Command of the Seller Sprite XLSX export: query rows (JSON) to a styled workbook."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from tarnix.cli import CommandError
from tarnix.seller_sprite.export import xlsx

SAMPLES = Path(__file__).resolve().parents[1] / "samples"


def _load_json(path: str, what: str) -> Any:
    try:
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)
    except OSError as exc:
        raise CommandError(f"cannot read {what} {path}: {exc.strerror or exc}") from exc
    except json.JSONDecodeError as exc:
        raise CommandError(f"{what} {path} is not valid JSON: {exc}") from exc


def _list_of_objects(value: Any, what: str, path: str) -> list[dict[str, Any]]:
    if not isinstance(value, list) or not all(isinstance(item, dict) for item in value):
        raise CommandError(f"{what} {path} must hold a JSON list of objects")
    return value


# The export announces its progress as the audit event "tarnix.xlsx.rows"
# (rows written, rows in all) every 1,024 rows; the hook passes it to the
# running command's progress bar, if any.
_on_rows = None
_hooked = False
LONG_EXPORT_ROWS = 10_000  # fewer rows are written in well under a second: no bar


def _audit(event: str, args: tuple) -> None:
    if event == "tarnix.xlsx.rows" and _on_rows is not None:
        _on_rows(*args)


def export_workbook(**kwargs: Any) -> tuple[Any, str]:
    """export_rows_to_xlsx, with a progress bar on stderr for a long export on a terminal.

    Returns the result and the line saying what was written: "N rows × M columns → path".
    """
    global _on_rows, _hooked
    rows = kwargs["rows"]
    columns = xlsx.columns_for_scenario(kwargs["scenario"], kwargs.get("site", "US")) or xlsx._collect_fields(rows)
    bar = None
    if len(rows) >= LONG_EXPORT_ROWS and sys.stderr.isatty():
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

        def on_rows(done: int, total: int) -> None:
            nonlocal bar
            if bar is None:
                bar = Progress(TextColumn("writing rows"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                               console=Console(file=sys.stderr), transient=True, auto_refresh=False)
                bar.start()
                bar.add_task("rows", total=total)
            bar.update(bar.task_ids[0], completed=done)
            bar.refresh()

        if not _hooked:
            sys.addaudithook(_audit)
            _hooked = True
        _on_rows = on_rows
    try:
        result = xlsx.export_rows_to_xlsx(**kwargs)
    finally:
        _on_rows = None
        if bar is not None:
            bar.stop()
    return result, f"{len(rows)} rows × {len(columns)} columns → {result.path}"


def _export(args: argparse.Namespace) -> int:
    rows = _list_of_objects(_load_json(args.rows, "rows file"), "rows file", args.rows)
    params = None
    if args.params is not None:
        try:
            params = json.loads(args.params)
        except json.JSONDecodeError as exc:
            raise CommandError(f"--params is not valid JSON: {exc}") from exc
        if not isinstance(params, dict):
            raise CommandError("--params must be a JSON object")
    words = None
    if args.words is not None:
        words = _list_of_objects(_load_json(args.words, "words file"), "words file", args.words)
    _, written = export_workbook(
        rows=rows, output_path=Path(args.out), scenario=args.scenario, site=args.site,
        period=args.period, params=params, high_frequency_rows=words,
    )
    print(written)
    return 0


def add_commands(sub) -> None:
    p = sub.add_parser("export", help="write Seller Sprite query rows (a JSON list) to a styled XLSX workbook")
    p.add_argument("rows", metavar="ROWS.json", help="JSON list of row objects as the Seller Sprite API returns them")
    p.add_argument("--scenario", required=True,
                   help="query scenario, e.g. keyword-miner or niche-scan (an unknown one exports every field)")
    p.add_argument("--out", required=True, metavar="FILE.xlsx", help="workbook to write (folders are created)")
    p.add_argument("--site", default="US", help="marketplace code (default: US)")
    p.add_argument("--period", default="30d", help="query period, e.g. 30d or 2024-05 (default: 30d)")
    p.add_argument("--params", default=None, metavar="JSON", help='query parameters as a JSON object, e.g. \'{"keyword": "yoga mat"}\'')
    p.add_argument("--words", default=None, metavar="WORDS.json", help="JSON list of high-frequency words for a 'Unique Words' sheet")
    p.set_defaults(run=_export)


def demo(out: Path, say) -> None:
    rows = json.loads((SAMPLES / "seller_sprite_keyword_miner.json").read_text(encoding="utf-8"))
    words = json.loads((SAMPLES / "seller_sprite_unique_words.json").read_text(encoding="utf-8"))
    result = xlsx.export_rows_to_xlsx(
        rows=rows, output_path=out / "seller-sprite-keyword-miner.xlsx", scenario="keyword-miner",
        site="US", params={"keyword": "yoga mat"}, high_frequency_rows=words,
    )
    say(f"  export: {len(rows)} keyword-miner rows and {len(words)} words -> {result.path}")
    markets = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    result = xlsx.export_rows_to_xlsx(
        rows=markets, output_path=out / "seller-sprite-niche-scan.xlsx", scenario="niche-scan", site="US",
    )
    say(f"  export: {len(markets)} niche-scan markets -> {result.path}")
