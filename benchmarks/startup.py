"""Start-up of the command line: whole `tarnix` processes against a bare interpreter start.

Each round runs `python -c pass` of the same interpreter and then one
command, and takes their ratio; the figures are medians over the rounds, so
a machine whose speed drifts still gives comparable ratios. The light
commands (help, version, completion script, product URL) must stay within
2x the bare start; the others are listed with what their own work adds (the
export includes openpyxl, which every export loads). "host models alone"
imports only the host's models that product-url's marketplace module is made
with: what that command cannot start without.

Byte code is written and used as in any installed copy (a warm-up run of
each command comes first, PYTHONDONTWRITEBYTECODE is dropped for the runs);
so are the main help and the completion script, which the warm-up keeps in a
cache folder of the benchmark's own. The lines marked "not kept" run where
they cannot be kept (a first run, or a cache folder that cannot be written):
argparse's and argcomplete's own cost.

    .venv/bin/python benchmarks/startup.py [--rounds 21] [--light]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "tarnix" / "samples"
TARGET = 2.0

# The venv's console script when the build made one (what users run), else the same entry point.
_SCRIPT = Path(sys.executable).parent / "tarnix"
TARNIX = [str(_SCRIPT)] if _SCRIPT.is_file() else [sys.executable, "-c",
                                                   "import sys; from tarnix.cli import main; sys.exit(main())"]

# Run with a cache folder that cannot be made.
NOT_KEPT = {"--help, not kept": ["--help"], "completion bash, not kept": ["completion", "bash"]}

LIGHT = {
    "--help": ["--help"],
    "--version": ["--version"],
    "completion bash": ["completion", "bash"],
    "product-url": ["product-url", "B0ABC12345", "--country", "de"],
}

# What product-url cannot start without, timed alone: the marketplace module makes its table of the host's
# Marketplace records at import (the host's dataclass records of a replay run are made only when named).
FLOORS = {"host models alone": [sys.executable, "-c", "import tarnix.amazon_rufus.domain.models"]}


def other_commands(work: Path) -> dict[str, list[str]]:
    rows = json.loads((SAMPLES / "seller_sprite_niche_scan.json").read_text(encoding="utf-8"))
    (work / "rows.json").write_text(json.dumps([rows[i % len(rows)] for i in range(100)]), encoding="utf-8")
    return {
        **NOT_KEPT,
        "machine-tag": ["machine-tag"],
        "rufus-report": ["rufus-report", str(SAMPLES / "rufus_result.json")],
        "rufus-replay --dry-run": ["rufus-replay", str(SAMPLES / "rufus_seed.json"), "-q", "Is it safe?",
                                   "--dry-run"],
        "niche-scan --json": ["niche-scan", str(SAMPLES / "niche_scan.html"), "--json"],
        "resolve-category --help": ["resolve-category", "--help"],
        "export (100 rows)": ["export", str(work / "rows.json"), "--scenario", "niche-scan",
                              "--out", str(work / "out.xlsx")],
    }


def _cpu() -> float:
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime + used.ru_stime


def _run(command: list[str], env: dict[str, str], cwd: Path) -> tuple[float, float]:
    """Wall and CPU seconds of one whole run of the command."""
    cpu, start = _cpu(), time.perf_counter()
    done = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    took = time.perf_counter() - start, _cpu() - cpu
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")
    return took


def measure(commands: dict[str, list[str]], rounds: int, env: dict[str, str], cwd: Path) -> dict[str, tuple]:
    """Per whole command line, medians over the rounds: (ms, bare ms, ratio, CPU ratio), each pair run back to back."""
    bare = [sys.executable, "-c", "pass"]
    (cwd / "not-a-folder").write_text("")
    envs = {name: dict(env, XDG_CACHE_HOME=str(cwd / "not-a-folder")) if name in NOT_KEPT else env
            for name in commands}
    for name, command in commands.items():  # warm-up: byte code written, texts kept, files in the page cache
        _run(command, envs[name], cwd)
    _run(bare, env, cwd)
    if len(list(Path(env["XDG_CACHE_HOME"], "tarnix").glob("*"))) < 2:
        print("note: the main help or the completion script was not kept (a source changed in the last few "
              "seconds?): it is made anew in each run", file=sys.stderr)
    runs: dict[str, list[tuple[tuple[float, float], tuple[float, float]]]] = {name: [] for name in commands}
    for _ in range(rounds):
        for name, command in commands.items():
            base = _run(bare, env, cwd)
            runs[name].append((_run(command, envs[name], cwd), base))
    return {name: (statistics.median(a[0] for a, _ in pairs) * 1000, statistics.median(b[0] for _, b in pairs) * 1000,
                   statistics.median(a[0] / b[0] for a, b in pairs),
                   statistics.median(a[1] / b[1] for a, b in pairs if b[1] > 0))
            for name, pairs in runs.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--light", action="store_true", help="only the commands with a 2x target")
    args = parser.parse_args()

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONDONTWRITEBYTECODE", "TARNIX_DEBUG")}
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        env["TARNIX_CONFIG_DIR"] = str(work / "config")
        env["XDG_CACHE_HOME"] = str(work / "cache")
        commands = {name: TARNIX + line for name, line in LIGHT.items()}
        commands.update(FLOORS)
        if not args.light:
            commands.update((name, TARNIX + line) for name, line in other_commands(work).items())
        results = measure(commands, args.rounds, env, work)

    print(f"medians of {args.rounds} paired rounds; bare start = {sys.executable} -c pass")
    print(f"{'command':<26}{'ms':>8}{'bare ms':>9}{'× bare':>8}{'CPU × bare':>12}")
    met = True
    for name, (ms, bare_ms, ratio, cpu_ratio) in results.items():
        verdict = ""
        if name in LIGHT:
            verdict = f"  (target <= {TARGET:g}x)" if ratio <= TARGET else f"  OVER the {TARGET:g}x target"
            met = met and ratio <= TARGET
        print(f"{name:<26}{ms:8.1f}{bare_ms:9.1f}{ratio:7.2f}x{cpu_ratio:11.2f}x{verdict}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
