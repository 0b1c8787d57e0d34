"""Benchmark: peak memory of the export beyond the input rows, as rows grow.

Each size runs in a fresh interpreter: the rows (30 columns of ints, floats
and text) are built first, then exported; the figure is how far the
process's peak resident size rose during the export (the kernel's peak is
reset once the rows are built, so an earlier peak does not hide it). The native route keeps
nothing per cell, so the figure stays flat as rows grow. Target: the
100,000-row figure no more than 1.5x the 25,000-row one.

    .venv/bin/python benchmarks/xlsx_memory.py [--rows 25000,50000,100000]
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = textwrap.dedent("""
    import random, resource, sys, tempfile
    from pathlib import Path
    from tarnix.seller_sprite.export import xlsx
    from tarnix.seller_sprite.export.columns import ExportColumn
    import openpyxl  # imported before the baseline: not part of the export's figure

    n = int(sys.argv[1])
    rnd = random.Random(3)
    headers = [f"c{i}" for i in range(30)]
    columns = [ExportColumn(h, h) for h in headers]
    xlsx.columns_for_scenario = lambda scenario, site: columns
    rows = [{h: (rnd.randint(0, 10**6) if i % 3 == 0 else rnd.random() * 1000 if i % 3 == 1 else f"item {k}-{i}")
             for i, h in enumerate(headers)} for k in range(n)]
    def status(key):  # kB, from the kernel's view of this process
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))
    try:  # the peak so far (building the rows, start-up) must not hide the export's own
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS")
        peak = lambda: status("VmHWM")
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with tempfile.TemporaryDirectory() as tmp:
        xlsx.export_rows_to_xlsx(rows=rows, output_path=Path(tmp) / "big.xlsx", scenario="memory")
        size = (Path(tmp) / "big.xlsx").stat().st_size
    after = peak()
    print(before, after, size)
""")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="25000,50000,100000")
    args = parser.parse_args()
    sizes = [int(n) for n in args.rows.split(",")]
    print(f"{'rows x 30':>12} {'rows in memory':>15} {'peak rise in export':>20} {'file':>9}")
    rises = []
    for n in sizes:
        run = subprocess.run([sys.executable, "-c", CHILD, str(n)], capture_output=True, text=True, check=True,
                             env={"PYTHONPATH": str(ROOT), "PATH": "/usr/bin:/bin"})
        before, after, size = (int(x) for x in run.stdout.split())
        rises.append(after - before)
        print(f"{n:>12,} {before / 1024:>12.0f} MB {(after - before) / 1024:>17.1f} MB {size / 2**20:>6.1f} MB")
    flat = rises[-1] <= 1.5 * max(rises[0], 1024)
    print(f"flat beyond the rows: {flat} (rise at the largest size {rises[-1] / 1024:.1f} MB, at the smallest "
          f"{rises[0] / 1024:.1f} MB)")
    return 0 if flat else 1


if __name__ == "__main__":
    sys.exit(main())
