"""The command line as people meet it: on the PATH, help, tables and progress on a terminal, JSON for
machines, a chart of the markets and shell completion. Everything runs the real `tarnix` command, but
for the help of each command, which is read through the command's own main() in-process (the main help
runs as a process)."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from clirun import on_terminal, require_chromium, tarnix
from tarnix.cli import main
from tarnix.commands import accounts

ROOT = Path(__file__).resolve().parents[1]
SAMPLES = ROOT / "tarnix" / "samples"
PAGE = str(SAMPLES / "niche_scan.html")
COMMANDS = ["export", "niche-scan", "resolve-category", "rufus-report", "rufus-replay", "product-url", "accounts",
            "machine-tag", "credential-dir", "demo", "completion"]


def test_venv_command_runs_from_any_folder(tmp_path):
    script = Path(sys.executable).parent / "tarnix"
    assert script.is_file(), "make build puts tarnix beside the venv's python"
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = subprocess.run([str(script), "--version"], cwd=tmp_path, env=environ, capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "tarnix 0.1.0\n", "")
    run = subprocess.run([str(script), "product-url", "b0abc12345", "--country", "gb"], cwd=tmp_path,
                         env=environ, capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "https://www.amazon.co.uk/dp/B0ABC12345\n")


def test_help_before_a_build_says_how_to_build(tmp_path):
    shutil.copytree(ROOT / "tarnix", tmp_path / "tarnix", ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    environ = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = subprocess.run([sys.executable, "-m", "tarnix", "--help"], cwd=tmp_path, env=environ,
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "tarnix: error: the native modules are not built here: run make build (see README.md)\n"
    run = subprocess.run([sys.executable, "-m", "tarnix", "--version"], cwd=tmp_path, env=environ,
                         capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "tarnix 0.1.0\n")


@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_description_examples_and_environment(capsys, monkeypatch, command):
    monkeypatch.setenv("COLUMNS", "80")  # the width help gets on a pipe
    assert main([command, "--help"]) == 0
    stdout, stderr = capsys.readouterr()
    assert stderr == ""
    usage, description, *rest = stdout.split("\n\n")
    assert usage.startswith(f"usage: tarnix {command}") and len(description.strip()) > 30
    examples = stdout.split("examples:\n", 1)[1].split("\n\n", 1)[0]
    assert all(line.startswith(f"  tarnix ") or "tarnix " in line for line in examples.splitlines())
    environment = stdout.split("environment:\n", 1)[1]
    assert "TARNIX_DEBUG" in environment


def test_main_help_lists_exit_codes(tmp_path):
    run = tarnix("--help", cwd=tmp_path)
    assert run.returncode == 0
    assert "exit codes:\n  0    the job was done\n  1    the job failed" in run.stdout
    assert all(command in run.stdout for command in COMMANDS)


def test_niche_scan_table_on_a_terminal_lines_up_chinese():
    from rich.cells import cell_len

    code, screen, err = on_terminal("niche-scan", PAGE)
    assert (code, err) == (0, "")
    lines = [line for line in screen.replace("\x1b[1m", "").replace("\x1b[0m", "").splitlines() if "│" in line]
    assert "│ 1 │ Kitchen Knives      │ 厨房刀具    │       692,554 │    $35.21 │" in screen
    rows = [line for line in lines if "┼" not in line]
    assert len({cell_len(line) for line in rows}) == 1, "every row is as wide on screen"
    # The column borders sit at the same screen columns on every row.
    borders = [[cell_len(line[:i]) for i, ch in enumerate(line) if ch == "│"] for line in rows]
    assert all(b == borders[0] for b in borders)


def test_plain_table_off_a_terminal_is_stable(tmp_path):
    first = tarnix("niche-scan", PAGE, cwd=tmp_path, env={"COLUMNS": "40"})
    second = tarnix("niche-scan", PAGE, cwd=tmp_path, env={"COLUMNS": "300"})
    assert first.stdout == second.stdout and "\x1b" not in first.stdout and "│" not in first.stdout
    assert first.stdout.splitlines()[2] == ("1  Kitchen Knives       厨房刀具           692,554     $35.21     4.1    "
                                            "3,527     7,499  19.6%  Home & Kitchen:Kitchen & Dining:Cutlery:"
                                            "Kitchen Knives")


def test_several_pages_and_globs_merge_with_a_line_per_file(tmp_path):
    for name in ("a.html", "b.html"):
        shutil.copy(PAGE, tmp_path / name)
    run = tarnix("niche-scan", "*.html", str(SAMPLES / "niche_scan.html"), "--site", "uk", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[:4] == ["a.html: 6 market(s)", "b.html: 6 market(s)", f"{PAGE}: 6 market(s)", "6 market(s)"]
    assert "£35.21" in run.stdout
    run = tarnix("niche-scan", "a.html", "b.html", "--json", cwd=tmp_path)
    assert len(json.loads(run.stdout)) == 6


def test_progress_on_a_terminal_only(tmp_path):
    code, screen, out = on_terminal("niche-scan", PAGE, PAGE, "--json", stream="stderr")
    assert code == 0 and len(json.loads(out)) == 6
    assert "reading" in screen and "2/2" in screen
    run = tarnix("niche-scan", PAGE, PAGE, "--json", cwd=tmp_path)
    assert run.stderr == ""


def test_json_for_every_command_that_prints_records(tmp_path):
    run = tarnix("product-url", "B0ABC12345", "--country", "jp", "--json", cwd=tmp_path)
    assert json.loads(run.stdout) == {"asin": "B0ABC12345", "country": "JP",
                                      "url": "https://www.amazon.co.jp/dp/B0ABC12345"}
    run = tarnix("resolve-category", "1:2", "--samples", "--json", cwd=tmp_path)
    assert json.loads(run.stdout) == [{"text": "1:2", "nodeIdPath": "1:2"}]


def test_accounts_table_lines_up_chinese_names(tmp_path):
    from rich.cells import cell_len

    samples = {"erp": {"default_account": "主账号", "accounts": [
        {"name": "主账号", "username": "王小明@example.com", "password": "p1"},
        {"name": "backup", "username": "b@example.com", "password": "p2"}]}}
    with accounts.DemoOpsServer(accounts.encrypted_payloads(samples, "k"), "tok") as server:
        env = {"INTEGRATION_ACCOUNT_ENCRYPT_KEY": "k", "TARNIX_OPS_BASE_URL": server.url, "TARNIX_OPS_TOKEN": "tok"}
        run = tarnix("accounts", "erp", cwd=tmp_path, env=env)
        as_json = tarnix("accounts", "erp", "--json", cwd=tmp_path, env=env)
    assert run.returncode == 0, run.stderr
    header, first, second = run.stdout.splitlines()[2:]
    starts = [[cell_len(line[:line.index(word)]) for word in words]
              for line, words in ((header, ("name", "user name", "password")),
                                  (first, ("主账号", "王小明", "********")), (second, ("backup", "b@", "********")))]
    assert starts[0] == starts[1] == starts[2]
    assert json.loads(as_json.stdout)["accounts"][0] == {"name": "主账号", "username": "王小明@example.com",
                                                         "password": "********"}


def test_chart_png_decodes(tmp_path):
    from PIL import Image

    run = tarnix("niche-scan", PAGE, "--chart", "charts/markets.png", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines()[-1] == f"chart: {tmp_path / 'charts' / 'markets.png'}"
    with Image.open(tmp_path / "charts" / "markets.png") as image:
        image.load()
        assert image.format == "PNG" and image.size[0] > 500
        assert len(image.convert("L").getcolors(maxcolors=256) or range(257)) > 10, "more than a blank canvas"


def test_chart_svg_renders_in_chromium(tmp_path):
    require_chromium()
    from PIL import Image

    from tarnix.amazon_rufus.runtime.browser import chromium_page

    run = tarnix("niche-scan", PAGE, "--chart", "markets.svg", "--json", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    svg = (tmp_path / "markets.svg").read_text(encoding="utf-8")
    assert all(f"#{i} " in svg for i in range(1, 7)), "one labelled point per market"
    with chromium_page() as page:
        page.set_viewport_size({"width": 900, "height": 650})
        page.goto((tmp_path / "markets.svg").as_uri())
        page.screenshot(path=str(tmp_path / "shot.png"))
        size = page.evaluate("() => { const r = document.documentElement.getBoundingClientRect();"
                             " return [r.width, r.height]; }")
    assert size[0] > 500 and size[1] > 300
    with Image.open(tmp_path / "shot.png") as shot:
        colours = shot.convert("RGB").getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) > 20, "the screenshot is not blank"
    assert any(r < 100 and b > 150 for _, (r, g, b) in colours), "the market points are drawn"


def test_completion_scripts_and_completing(tmp_path):
    import argcomplete

    for shell, marker in (("bash", "complete "), ("zsh", "compdef"), ("fish", "complete ")):
        run = tarnix("completion", shell, cwd=tmp_path)
        assert run.returncode == 0 and marker in run.stdout and "tarnix" in run.stdout
        assert run.stdout == argcomplete.shellcode(["tarnix"], shell=shell)
    answer = tmp_path / "completions.txt"
    for line, offered in (("tarnix niche-scan page.html --ch", ["--chart"]),
                          ("tarnix export rows.json --scenario keyword-", ["keyword-miner", "keyword-reverse"]),
                          ("tarnix product-url B0ABC12345 --country ", ["US", "UK", "DE", "JP"]),
                          ("tarnix --debug rufus-replay seed.json --dry", ["--dry-run"]),
                          ("tarnix nic", ["niche-scan"]),
                          ("tarnix credential-", ["credential-dir"])):
        env = {"_ARGCOMPLETE": "1", "COMP_LINE": line, "COMP_POINT": str(len(line)),
               "_ARGCOMPLETE_IFS": "\n", "_ARGCOMPLETE_STDOUT_FILENAME": str(answer)}
        run = tarnix(cwd=tmp_path, env=env)
        assert run.returncode == 0
        assert answer.read_text().split() == offered


def fake_bin(folder: Path, **scripts: str) -> str:
    """A PATH of the few programs tools/system-deps needs, plus the given fakes."""
    folder.mkdir()
    for name in ("bash", "id", "env", "true"):
        found = shutil.which(name)
        if found:
            (folder / name).symlink_to(found)
    for name, body in scripts.items():
        (folder / name).write_text(f"#!{shutil.which('bash')}\n{body}\n", encoding="utf-8")
        (folder / name).chmod(0o755)
    return str(folder)


def test_system_deps_installs_only_what_is_missing(tmp_path):
    calls = tmp_path / "apt-calls"
    record = f'echo "$@" >> {calls}'
    path = fake_bin(tmp_path / "bin", chromium="exit 0", soffice="exit 0", **{"apt-get": record})
    run = subprocess.run([str(ROOT / "tools" / "system-deps")], env={"PATH": path}, capture_output=True, text=True)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert not calls.exists(), "apt-get ran although nothing was missing"


def test_system_deps_goes_on_without_the_browser(tmp_path):
    path = fake_bin(tmp_path / "bin")
    run = subprocess.run([str(ROOT / "tools" / "system-deps")], env={"PATH": path}, capture_output=True, text=True)
    assert run.returncode == 0
    assert run.stderr == ("tools/system-deps: apt-get is not available to install chromium libreoffice-calc-nogui\n"
                          "tools/system-deps: going on without chromium libreoffice-calc-nogui (their tests will skip)\n")
    path = fake_bin(tmp_path / "bin2", **{"apt-get": "exit 100"})
    run = subprocess.run([str(ROOT / "tools" / "system-deps")], env={"PATH": path}, capture_output=True, text=True)
    assert run.returncode == 0 and "apt-get update failed\ntools/system-deps: going on without chromium" in run.stderr
