"""The tarnix command line, run as a user would."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from clirun import CLASS_NAME


def tarnix(*args: str, tmp_path: Path) -> subprocess.CompletedProcess:
    env = dict(os.environ, TARNIX_CONFIG_DIR=str(tmp_path / "config"))
    return subprocess.run([sys.executable, "-m", "tarnix", *args], capture_output=True, text=True, env=env,
                          cwd=str(tmp_path), timeout=300)


def test_machine_tag_command(tmp_path):
    first = tarnix("machine-tag", tmp_path=tmp_path)
    assert first.returncode == 0, first.stderr
    assert tarnix("machine-tag", tmp_path=tmp_path).stdout == first.stdout
    assert (tmp_path / "config" / "machine_tag").read_text(encoding="utf-8") == first.stdout.strip()


@pytest.mark.parametrize("args, out", [
    (["product-url", " b0abc12345 ", "--country", "jp"], "https://www.amazon.co.jp/dp/B0ABC12345\n"),
    (["product-url", "b0abc12345", "--country", "UK"], "https://www.amazon.co.uk/dp/B0ABC12345\n"),
    (["product-url", "b0abc12345", "--country", "gb"], "https://www.amazon.co.uk/dp/B0ABC12345\n"),
])
def test_product_url_command(tmp_path, args, out):
    run = tarnix(*args, tmp_path=tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (0, out, "")


def test_errors_are_one_line(tmp_path):
    run = tarnix("product-url", "b0abc12345", "--country", "fr", tmp_path=tmp_path)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr == ("tarnix: error: argument --country: unknown marketplace 'fr'; known: US, UK, DE, JP "
                          "(GB is taken as UK) (see 'tarnix product-url --help')\n")


def test_credential_dir_command(tmp_path):
    run = tarnix("credential-dir", "k", "--root", str(tmp_path / "creds"), "--agent", "cursor", tmp_path=tmp_path)
    assert run.returncode == 0, run.stderr
    assert Path(run.stdout.strip()).parent == tmp_path / "creds" and Path(run.stdout.strip()).is_dir()


def test_demo_runs_every_road(tmp_path):
    """One run of the whole demo (a few seconds: chromium, loopback servers, a chart), checked road by road."""
    run = tarnix("demo", "--out", str(tmp_path / "demo"), tmp_path=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "machine-tag:" in run.stdout and "product-url:" in run.stdout and "credential-dir:" in run.stdout
    assert run.stdout.rstrip().endswith("tarnix demo: done")
    assert not (tmp_path / "config" / "machine_tag").exists()  # the demo keeps to its own folder
    # Lines people can read: no class names or reprs, none running on for screens.
    assert not CLASS_NAME.search(run.stdout)
    assert max(len(line) for line in run.stdout.splitlines()) < 400
    assert "niche-scan: chart of 6 markets" in run.stdout and (tmp_path / "demo" / "niche_scan.svg").is_file()
    # resolve-category against the sample category API, repeated texts from the resolver's cache
    assert 'resolve-category: "home & kitchen ： kitchen & dining" -> 1055398:284507' in run.stdout
    assert "resolve-category: 6 category API calls" in run.stdout
    assert (tmp_path / "demo" / "categories.json").is_file()
