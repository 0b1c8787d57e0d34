"""Published wheels are built without the deployment key.

CMakeLists.txt compiles TARNIX_INTEGRATION_ACCOUNT_ENCRYPT_KEY (environment
variable or CMake define) into linked_logins as the default key text. That is
meant for a deployment's own build, never for a wheel anyone can download: the
release workflow and `make wheels` must build with it empty.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import re
import shlex
import zipfile
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[1]
KEY = "TARNIX_INTEGRATION_ACCOUNT_ENCRYPT_KEY"
WORKFLOW = yaml.safe_load((ROOT / ".github" / "workflows" / "release.yml").read_text(encoding="utf-8"))


def _strings(node, path=()):
    """Every (path, key or value) text in the workflow, mapping keys included."""
    if isinstance(node, dict):
        for key, value in node.items():
            yield path, str(key)
            yield from _strings(value, (*path, str(key)))
    elif isinstance(node, list):
        for index, value in enumerate(node):
            yield from _strings(value, (*path, str(index)))
    else:
        yield path, str(node)


def _cibuildwheel_steps():
    return [(name, step) for name, job in WORKFLOW["jobs"].items() for step in job.get("steps", [])
            if "cibuildwheel" in str(step.get("run", "")) + str(step.get("uses", ""))
            and "pip install" not in str(step.get("run", ""))]


def test_the_wheel_build_sets_the_key_empty():
    steps = _cibuildwheel_steps()
    assert steps, "no step runs cibuildwheel"
    for job, step in steps:
        env = {**WORKFLOW.get("env", {}), **WORKFLOW["jobs"][job].get("env", {}), **step.get("env", {})}
        # What the build container gets: only CIBW_ENVIRONMENT(_LINUX), never the host's variables.
        for name in ("CIBW_ENVIRONMENT", "CIBW_ENVIRONMENT_LINUX"):
            if name in env:
                assignments = dict(item.partition("=")[::2] for item in shlex.split(env[name]))
                assert assignments.get(KEY) == "", f"{name} must set {KEY} empty: {env[name]!r}"
        assert "CIBW_ENVIRONMENT" in env or "CIBW_ENVIRONMENT_LINUX" in env, "the container's environment is not set"
        for name in ("CIBW_ENVIRONMENT_PASS_LINUX", "CIBW_CONFIG_SETTINGS", "CIBW_CONFIG_SETTINGS_LINUX"):
            assert KEY not in str(env.get(name, "")), f"{name} hands {KEY} to the build"


def test_no_step_hands_the_key_a_value():
    # Trusted publishing needs no stored secret at all, so none may appear.
    secrets = [(path, text) for path, text in _strings(WORKFLOW) if re.search(r"\bsecrets\.", text)]
    assert not secrets, f"the release workflow reads secrets: {secrets}"
    for path, text in _strings(WORKFLOW):
        where = ".".join(path)
        assigned = re.findall(rf"{KEY}=(\S*)", text)
        assert all(value in ('""', "''") for value in assigned), f"{where} gives {KEY} a value: {text!r}"
        assert not re.search(rf"-D\s*{KEY}|cmake\.define\.{KEY}", text), f"{where} defines {KEY}: {text!r}"
    steps = [step for job in WORKFLOW["jobs"].values() for step in job.get("steps", [])]
    for scope in [WORKFLOW, *WORKFLOW["jobs"].values(), *steps]:
        assert scope.get("env", {}).get(KEY, "") == "", f"an env block gives {KEY} a value"
    # Nor do the project's own build settings, which every build reads.
    assert KEY not in (ROOT / "pyproject.toml").read_text(encoding="utf-8")


@pytest.fixture
def wheels_script():
    """tools/wheels, the script behind `make wheels`, loaded as a module."""
    loader = importlib.machinery.SourceFileLoader("tools_wheels", str(ROOT / "tools" / "wheels"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_make_wheels_builds_without_the_key(monkeypatch, wheels_script):
    recipe = re.search(r"^wheels:.*\n((?:\t.*\n)+)", (ROOT / "Makefile").read_text(encoding="utf-8"), re.M)
    assert recipe and f"env -u {KEY}" in recipe.group(1), "make wheels does not unset the key"
    monkeypatch.setenv(KEY, "a deployment key")
    assert KEY not in wheels_script.build_env()


def test_make_wheels_refuses_a_module_carrying_the_key(tmp_path, wheels_script):
    """The key as CMake hands it to the compiler (hex of its UTF-8 bytes) inside a built module fails the run."""
    marker = "clé de déploiement"
    wheel = tmp_path / "tarnix_native-0-cp310-cp310-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for module in sorted(wheels_script.expected_modules()):
            body = marker.encode().hex().encode() if module.endswith("linked_logins") else b""
            archive.writestr(f"{module}.cpython-310-x86_64-linux-gnu.so", b"\0" + body + b"\0")
    with pytest.raises(wheels_script.Failure, match="carries the build-time key"):
        wheels_script.check_contents(wheel, marker)
