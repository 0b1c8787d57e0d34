"""Command of the Seller Sprite XLSX export: query rows (JSON) to a styled workbook."""

from __future__ import annotations

import argparse
import json
import numbers
import sys
from pathlib import Path
from typing import Any

from tarnix.cli import CommandError, UsageError, command_parser
from tarnix.commands import _checks, _json
from tarnix.commands._files import STDIO, read_text, refuse_overwriting_inputs, save_target
from tarnix.seller_sprite.export import columns, xlsx

SAMPLES = Path(__file__).resolve().parents[1] / "samples"

# Scenarios the workbook knows by name (column catalogue or sheet title); any other exports every field.
KNOWN_SCENARIOS = ("competitor-lookup", "keyword-miner", "keyword-reverse", "niche-scan", "product-research")
SITES = tuple(columns.CURRENCY_LABELS)


def _load_json(path: str, what: str) -> Any:
    # NaN and Infinity are refused here: a workbook cell cannot hold them, and
    # the export would write them as an empty cell or as text such as "inf%".
    return _json.parse(read_text(path, what), f"{what} {path}", finite=True)


def _list_of_objects(value: Any, what: str, path: str) -> list[dict[str, Any]]:
    if not isinstance(value, list):
        raise CommandError(f"{what} {path} must hold a JSON list of objects, not a single value")
    for index, item in enumerate(value):
        if not isinstance(item, dict):
            raise CommandError(f"{what} {path}: row {index + 1} is not a JSON object")
    return value


def _sheet_columns(rows: list[dict[str, Any]], scenario: str, site: str) -> Any:
    """The columns the export writes: the scenario's, else one per field of the rows."""
    return columns.columns_for_scenario(scenario, site) or [columns.ExportColumn(field, field)
                                                            for field in xlsx._collect_fields(rows)]


def _bad_value(rows: list[dict[str, Any]], scenario: str, site: str, rows_path: str) -> str | None:
    """Which row and column the workbook could not take, found again cell by cell as the export makes it."""
    sheet_columns = _sheet_columns(rows, scenario, site)
    for index, row in enumerate(rows):
        for column in sheet_columns:
            try:
                value = xlsx._cell_value(xlsx._column_value(row, column, site=site))
                if isinstance(value, numbers.Real) and not isinstance(value, bool):
                    float(value)  # as the number format does: a cell holds a double
            except (ValueError, TypeError, OverflowError) as exc:
                raw = xlsx._get_value(row, column.source) if column.source else None
                title = f" (\"{column.title}\")" if column.title != column.source else ""
                return f"rows file {rows_path}: row {index + 1}, column {column.source}{title}: {_unusable(raw, exc)}"
    return None


def _unusable(value: Any, exc: Exception) -> str:
    if isinstance(exc, OverflowError) and isinstance(value, int):
        digits = len(str(abs(value)))
        return (f"an integer of {digits:,} digits is too large for a workbook cell "
                f"(a number cell holds at most about {sys.float_info.max:.1e})")
    shown = json.dumps(value, ensure_ascii=False, default=str)
    if len(shown) > 60:
        shown = shown[:57] + "..."
    kind = "not a number" if "float" in str(exc) or "number" in str(exc) else "not usable here"
    return f"{shown} is {kind}"


def _unmatched_scenario(rows: list[dict[str, Any]], scenario: str, site: str) -> str | None:
    """The warning for rows that have none of the scenario's fields, whose columns would all be empty."""
    sheet_columns = columns.columns_for_scenario(scenario, site)
    wanted = {path.split(".")[0] for column in sheet_columns or () for path in (column.source, column.fallback)
              if path}
    if not rows or not wanted or any(not wanted.isdisjoint(row) for row in rows):
        return None
    fields = list(dict.fromkeys(field for row in rows[:100] for field in row))
    have = ", ".join(fields[:5]) + (", ..." if len(fields) > 5 else "") if fields else "no fields"
    return (f"the rows have none of the fields of scenario {scenario!r} (they have: {have}); "
            f"its {len(sheet_columns)} columns will be empty")


# The export announces its progress as the audit event "tarnix.xlsx.rows"
# (rows written, rows in all) every 1,024 rows; the hook passes it to the
# running command's progress bar, if any.
_on_rows = None
_hooked = False
LONG_EXPORT_ROWS = 10_000  # fewer rows are written in well under a second: no bar


def _audit(event: str, args: tuple) -> None:
    if event == "tarnix.xlsx.rows" and _on_rows is not None:
        _on_rows(*args)


def export_workbook(target: str, **kwargs: Any) -> tuple[Any, str]:
    """export_rows_to_xlsx, with a progress bar on stderr for a long export on a terminal.

    Returns the result and the line saying what was written: "N rows × M columns → target".
    """
    global _on_rows, _hooked
    rows = kwargs["rows"]
    sheet_columns = xlsx.columns_for_scenario(kwargs["scenario"], kwargs.get("site", "US")) or xlsx._collect_fields(rows)
    bar = None
    if len(rows) >= LONG_EXPORT_ROWS and sys.stderr.isatty():
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeElapsedColumn

        def on_rows(done: int, total: int) -> None:
            nonlocal bar
            if bar is None:
                started = Progress(TextColumn("writing rows"), BarColumn(), MofNCompleteColumn(), TimeElapsedColumn(),
                                   console=Console(file=sys.stderr), transient=True, auto_refresh=False)
                try:
                    started.start()
                except BaseException:
                    # Ctrl-C while the terminal is paused (Ctrl-S) lands in start(): rich is
                    # then half started and cannot be stopped, and its hide-cursor code may
                    # still be on its way out.
                    started.console.show_cursor(True)
                    raise
                bar = started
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
    return result, f"{len(rows)} rows × {len(sheet_columns)} columns → {Path(target).resolve()}"


def _export(args: argparse.Namespace) -> int:
    if args.rows == STDIO and args.words == STDIO:
        raise UsageError("only one of ROWS.json and --words can be read from stdin (-)")
    refuse_overwriting_inputs(args.out, [args.rows, args.words], "--out")
    from tarnix.commands._terminal import refuse_bytes_on_terminal

    refuse_bytes_on_terminal(args.out, "--out", "the workbook", "out.xlsx")
    params = None
    if args.params is not None:
        try:
            params = json.loads(args.params)
        except json.JSONDecodeError as exc:
            raise UsageError(f"--params is not valid JSON: {exc.msg} at column {exc.colno}") from exc
        if not isinstance(params, dict):
            raise UsageError("--params must be a JSON object, e.g. '{\"keyword\": \"yoga mat\"}'")
    rows = _list_of_objects(_load_json(args.rows, "rows file"), "rows file", args.rows)
    words = None
    if args.words is not None:
        words = _list_of_objects(_load_json(args.words, "words file"), "words file", args.words)
    if args.scenario not in KNOWN_SCENARIOS:
        print(f"tarnix: warning: unknown scenario {args.scenario!r} (known: {', '.join(KNOWN_SCENARIOS)}); "
              "exporting every field", file=sys.stderr)
    else:
        unmatched = _unmatched_scenario(rows, args.scenario, args.site)
        if unmatched:
            print(f"tarnix: warning: {unmatched}", file=sys.stderr)
    try:
        with save_target(args.out, suffix=".xlsx") as path:
            _, written = export_workbook(
                args.out, rows=rows, output_path=path, scenario=args.scenario, site=args.site,
                period=args.period, params=params, high_frequency_rows=words,
            )
    except (ValueError, TypeError, OverflowError) as exc:
        raise CommandError(_bad_value(rows, args.scenario, args.site, args.rows)
                           or f"rows file {args.rows}: a value the workbook cannot hold ({exc})") from exc
    if args.out != STDIO:  # else stdout carries the workbook
        print(written)
    return 0


def add_commands(sub) -> None:
    p = command_parser(
        sub, "export",
        description="Writes Seller Sprite query rows (a JSON list of objects, as the API returns them) to a "
                    "styled workbook and prints its path. Known scenarios use their column catalogue; any "
                    "other exports every field (with a warning).",
        examples=["tarnix export tarnix/samples/seller_sprite_keyword_miner.json --scenario keyword-miner "
                  "--params '{\"keyword\": \"yoga mat\"}' --out out/kw.xlsx",
                  "tarnix export rows.json --scenario niche-scan --site uk --period 2024-05 --out - > m.xlsx"])
    p.add_argument("rows", metavar="ROWS.json", help="JSON list of row objects ('-' reads stdin)")
    scenario = p.add_argument("--scenario", required=True,
                              help=f"query scenario: {', '.join(KNOWN_SCENARIOS)} (another one exports every field)")
    p.add_argument("--out", required=True, metavar="FILE.xlsx",
                   help="workbook to write, replaced atomically (folders are created; '-' writes stdout)")
    site = p.add_argument("--site", default="US", type=_checks.site_code(SITES),
                          help=f"marketplace code, any case: {', '.join(SITES)} (default: US)")
    _checks.offer(scenario, KNOWN_SCENARIOS)
    _checks.offer(site, SITES)
    p.add_argument("--period", default="30d", type=_checks.period,
                   help="query period: 30d (the latest 30 days) or a month such as 2024-05 (default: 30d)")
    p.add_argument("--params", default=None, metavar="JSON",
                   help='query parameters as a JSON object, e.g. \'{"keyword": "yoga mat"}\'')
    p.add_argument("--words", default=None, metavar="WORDS.json",
                   help="JSON list of high-frequency words for a 'Unique Words' sheet")
    p.set_defaults(run=_export)


def demo(out: Path, say) -> None:
    rows = json.loads((SAMPLES / "seller_sprite_keyword_miner.json").read_text(encoding="utf-8"))
    words = json.loads((SAMPLES / "seller_sprite_unique_words.json").read_text(encoding="utf-8"))
    target = out / "seller-sprite-keyword-miner.xlsx"
    with save_target(target) as path:
        xlsx.export_rows_to_xlsx(
            rows=rows, output_path=path, scenario="keyword-miner",
            site="US", params={"keyword": "yoga mat"}, high_frequency_rows=words,
        )
    say(f"  export: {len(rows)} keyword-miner rows and {len(words)} words -> {target}")
    markets = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    target = out / "seller-sprite-niche-scan.xlsx"
    with save_target(target) as path:
        xlsx.export_rows_to_xlsx(rows=markets, output_path=path, scenario="niche-scan", site="US")
    say(f"  export: {len(markets)} niche-scan markets -> {target}")
