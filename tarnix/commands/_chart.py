"""A picture of niche-scan markets: monthly sales against average price.

Drawn with matplotlib (the optional "charts" extra), without a display; the
format follows the file's extension (.svg or .png).
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

from tarnix.cli import CommandError, UsageError

FORMATS = (".svg", ".png")


def chart_format(target: str) -> str:
    if target == "-":
        return "png"  # stdout: a picture that needs no file name to be read
    suffix = Path(target).suffix.lower()
    if suffix not in FORMATS:
        raise UsageError(f"--chart {target}: give a file name ending in .svg or .png")
    return suffix[1:]


def _number(value: Any) -> float | None:
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    try:
        return float(str(value).replace(",", "").strip())
    except ValueError:
        return None


def _keep_apart(figure, notes) -> None:
    """Moves labels that would cover one another apart, each below the ones above it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    renderer = FigureCanvasAgg(figure).get_renderer()
    placed = []
    for note in sorted(notes, key=lambda n: -n.xy[1]):
        box = note.get_window_extent(renderer)
        for _ in range(len(notes) * 4):
            clash = next((other for other in placed if box.overlaps(other)), None)
            if clash is None:
                break
            x, y = note.get_position()  # in points from the market's point
            note.set_position((x, y - (box.y1 - clash.y0) * 72 / figure.dpi - 2))
            box = note.get_window_extent(renderer)
        placed.append(box)


def draw_markets(records: list[dict[str, Any]], path: Path, fmt: str, currency: str) -> int:
    """Draws one labelled point per market (size by product count) into ``path``; returns the points drawn."""
    try:
        import matplotlib
    except ImportError as exc:
        raise CommandError("charts need matplotlib: pip install '.[charts]' (or pip install matplotlib)") from exc
    matplotlib.use("Agg", force=True)
    matplotlib.rcParams["svg.fonttype"] = "none"  # labels stay text: smaller files, searchable names
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter

    points = []
    for record in records:
        sales, price = _number(record.get("totalSales")), _number(record.get("avgPrice"))
        if sales is None or price is None:
            continue
        products = _number(record.get("totalProducts")) or 0.0
        points.append((price, sales, products, f"#{record.get('rank')} {record.get('market')}"))
    figure = Figure(figsize=(9, 6), dpi=110)
    axes = figure.add_subplot()
    if points:
        biggest = max(p[2] for p in points) or 1.0
        axes.scatter([p[0] for p in points], [p[1] for p in points],
                     s=[60 + 900 * (p[2] / biggest) for p in points],
                     alpha=0.55, color="#2f6db5", edgecolors="#16365c", linewidths=1)
        # Markets at one spot (the same market from two pages, say) share one label.
        labels: dict[tuple[float, float], list[str]] = {}
        for price, sales, _, label in points:
            labels.setdefault((price, sales), []).append(label)
        notes = [axes.annotate("\n".join(names), spot, textcoords="offset points", xytext=(6, 6), fontsize=9,
                               va="bottom") for spot, names in labels.items()]
    axes.set_xlabel(f"average price ({currency.strip()})")
    axes.set_ylabel("monthly sales (units)")
    axes.set_title(f"Niche-scan markets: {len(points)} (point size: number of products)")
    axes.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    axes.grid(True, alpha=0.3)
    axes.margins(0.15)
    # Sales and prices are never negative: the margin around the points must not make them look so.
    axes.set_xlim(left=max(axes.get_xlim()[0], 0))
    axes.set_ylim(bottom=max(axes.get_ylim()[0], 0))
    figure.tight_layout()
    if points:
        _keep_apart(figure, notes)
    figure.savefig(path, format=fmt, metadata={"Date": None} if fmt == "svg" else None)
    return len(points)
