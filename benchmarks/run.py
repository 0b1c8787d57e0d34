"""Runs every benchmark script in this folder (bench_*.py or <module>.py with a main())."""

from __future__ import annotations

import runpy
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))


def main() -> int:
    scripts = sorted(p for p in HERE.glob("*.py") if p.name not in {"run.py"} and not p.name.startswith("_"))
    if not scripts:
        print("no benchmarks yet")
    for script in scripts:
        print(f"== {script.stem}")
        try:
            runpy.run_path(str(script), run_name="__main__")
        except SystemExit as exit_:
            if exit_.code not in (None, 0):
                print(f"{script.name} exited with {exit_.code}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
