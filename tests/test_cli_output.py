"""What the real `tarnix` command writes, and how it ends, when its output goes somewhere careless: a
reader that goes away (`| head`), a terminal that would obey what a server or a file put in the text, an
encoding that cannot hold Chinese."""

from __future__ import annotations

import fcntl
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from clirun import COMMAND, on_terminal, one_line, tarnix

SAMPLES = Path(__file__).resolve().parents[1] / "tarnix" / "samples"
PAGE = SAMPLES / "niche_scan.html"


def markets_page(markets: int, first: int = 1) -> str:
    """The sample page with `markets` markets of their own (names, node paths, ranks from `first`)."""
    text = PAGE.read_text(encoding="utf-8")
    head, rest = text.split("<tbody>\n", 1)
    body, tail = rest.split("</tbody>", 1)
    groups = re.findall(r'<tr class="market-row".*?(?=<tr class="market-row"|\Z)', body, re.S)
    out = []
    for number in range(first, first + markets):
        group = groups[number % len(groups)]
        group = re.sub(r'<span class="badge">\d+</span>', f'<span class="badge">{number}</span>', group)
        group = re.sub(r"nodeIdPath=(\d)", rf"nodeIdPath=9{number}\1", group)
        group = re.sub(r'(target="_blank">)([^<]*)', rf"\g<1>\g<2> {number}", group)
        out.append(group)
    return head + "<tbody>\n" + "".join(out) + "</tbody>" + tail


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    folder = tmp_path_factory.mktemp("output")
    shutil.copy(PAGE, folder / "page.html")
    (folder / "many.html").write_text(markets_page(300), encoding="utf-8")
    result = json.loads((SAMPLES / "rufus_result.json").read_text(encoding="utf-8"))
    (folder / "result.json").write_text(json.dumps(result), encoding="utf-8")
    (folder / "long-result.json").write_text(json.dumps({"questions": result["questions"] * 40,
                                                         "answers": result["answers"] * 40}), encoding="utf-8")
    rows = [{"keyword": f"yoga mat {i}", "searches": i, "purchaseRate": 0.1} for i in range(5_000)]
    (folder / "rows.json").write_text(json.dumps(rows), encoding="utf-8")
    shutil.copy(SAMPLES / "seller_sprite_keyword_miner.json", folder / "few-rows.json")
    return folder


# ---- a reader that goes away ------------------------------------------------------------------------------

F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
SMALLEST_PIPE = 4096


def into_a_pipe(args: list[str], work: Path, *, reader: str, unbuffered: bool) -> tuple[int, bytes]:
    """Runs tarnix into a pipe whose reader
    - "gone": has closed before the command starts;
    - "reads": reads the first byte the command writes, then closes: with the pipe at its smallest (one
      page), an output of a few pages cannot all be written before that;
    - "after": closes, unread, once the command has ended.
    Returns the exit status and what the command wrote on stderr."""
    read_end, write_end = os.pipe()
    if reader != "after":  # else the pipe must hold the whole output
        fcntl.fcntl(write_end, F_SETPIPE_SZ, SMALLEST_PIPE)
    environ = dict(os.environ, TARNIX_CONFIG_DIR=str(work / "config"))
    environ.pop("TARNIX_DEBUG", None)
    environ.pop("PYTHONUNBUFFERED", None)
    if unbuffered:  # python -u: stdout writes straight to the pipe, with no buffer of its own
        environ["PYTHONUNBUFFERED"] = "1"
    if reader == "gone":
        os.close(read_end)
    try:
        process = subprocess.Popen([*COMMAND, *args], cwd=work, env=environ, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    if reader == "reads":
        assert os.read(read_end, 1)
        os.close(read_end)
    err = process.stderr.read()
    code = process.wait(timeout=300)
    process.stderr.close()
    if reader == "after":
        os.close(read_end)
    return code, err


# Output forms larger than many pipe pages: the reader goes away part-way through.
LONG = {
    "niche-scan table": ["niche-scan", "many.html"],
    "niche-scan --json": ["niche-scan", "many.html", "--json"],
    "rufus-report": ["rufus-report", "long-result.json"],
    "rufus-replay --dry-run": ["rufus-replay", str(SAMPLES / "rufus_seed.json"), "--dry-run",
                               *(f"-q=question {i}" for i in range(100))],
    "export --out -": ["export", "rows.json", "--scenario", "keyword-miner", "--out", "-"],
}
# Every command's output that fits in the pipe.
SHORT = {
    "niche-scan table": ["niche-scan", "page.html"],
    "niche-scan --json": ["niche-scan", "page.html", "--json"],
    "rufus-report": ["rufus-report", "result.json"],
    "export": ["export", "few-rows.json", "--scenario", "keyword-miner", "--out", "out.xlsx"],
    "resolve-category": ["resolve-category", "1:2", "--samples"],
    "product-url --json": ["product-url", "B0ABC12345", "--country", "us", "--json"],
    "product-url": ["product-url", "B0ABC12345", "--country", "us"],
    "machine-tag": ["machine-tag"],
    "help": ["niche-scan", "--help"],
    "completion": ["completion", "bash"],
}
BUFFERING = {"buffered": False, "unbuffered": True}


@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("form", LONG)
def test_a_reader_that_goes_away_part_way_ends_the_command_as_such(work, form, buffering):
    code, err = into_a_pipe(LONG[form], work, reader="reads", unbuffered=BUFFERING[buffering])
    assert (code, err) == (141, b"")


@pytest.mark.parametrize("buffering", BUFFERING)
@pytest.mark.parametrize("form", SHORT)
def test_a_reader_gone_before_any_output_ends_every_command_as_such(work, form, buffering):
    code, err = into_a_pipe(SHORT[form], work, reader="gone", unbuffered=BUFFERING[buffering])
    assert (code, err) == (141, b"")


@pytest.mark.parametrize("buffering", BUFFERING)
def test_output_written_whole_before_the_reader_goes_is_done(work, buffering):
    # Everything went into the pipe: what the reader then does with it is its own affair (as with `yes | head`).
    code, err = into_a_pipe(SHORT["niche-scan --json"], work, reader="after", unbuffered=BUFFERING[buffering])
    assert (code, err) == (0, b"")
