"""The type stubs: stubtest against the built module, and a usage file that the type checkers check."""

import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy.stubtest", reason="mypy is not installed (pip install '.[test]')")

import trellisk  # noqa: E402
from support import installed_distribution  # noqa: E402

TESTS = Path(__file__).resolve().parent
REPO_STUB = TESTS.parent / "stubs" / "trellisk-stubs" / "__init__.pyi"
USAGE = TESTS / "typed_usage.py"
MODULE_DIR = Path(trellisk.__file__).resolve().parent


def lay_out_stubs(site, stub_text):
    """Writes a stub-only package into `site` exactly as the wheel installs it."""
    package = site / "trellisk-stubs"
    package.mkdir(parents=True)
    (package / "__init__.pyi").write_text(stub_text)


def checker_env(site=None):
    """The environment for a type checker that sees the module under test and, first, the stubs in `site`."""
    env = dict(os.environ)
    paths = [str(site)] if site is not None else []
    paths.append(str(MODULE_DIR))
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("MYPYPATH", None)
    return env


@pytest.fixture
def stub_site(tmp_path):
    """A directory holding the repository's stubs in the installed layout."""
    site = tmp_path / "site"
    lay_out_stubs(site, REPO_STUB.read_text())
    return site


def run(command, env, cwd):
    # cwd is a scratch directory, so no project configuration or cache is picked up.
    return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)


def stubtest(env, cwd):
    return run([sys.executable, "-m", "mypy.stubtest", "trellisk"], env, cwd)


def mypy(path, env, cwd):
    return run([sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-incremental", str(path)],
               env, cwd)


def test_stubtest_passes(stub_site, tmp_path):
    result = stubtest(checker_env(stub_site), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 module" in result.stdout


@pytest.mark.parametrize("old, new, reported", [
    ('__all__ = ["detect", "permutation_test_parallel"]', '__all__ = ["detect"]', "trellisk.__all__"),
    ("def permutation_test_parallel(", "def permutation_test(", "trellisk.permutation_test_parallel"),
])
def test_stubtest_reports_a_stub_that_disagrees_with_the_module(tmp_path, old, new, reported):
    text = REPO_STUB.read_text()
    assert old in text
    site = tmp_path / "site"
    lay_out_stubs(site, text.replace(old, new))
    result = stubtest(checker_env(site), tmp_path)
    assert result.returncode != 0
    assert f"error: {reported} " in result.stdout


def test_mypy_accepts_the_uses_and_rejects_the_misuses(stub_site, tmp_path):
    # Every misuse in the file carries an ignore with its error code: an ignore that
    # suppresses nothing, or an error with another code, fails the check.
    result = mypy(USAGE, checker_env(stub_site), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 source file")


def test_mypy_without_the_stubs_fails_the_usage_file(tmp_path):
    # Without a stub the module is untyped, so every ignore in the usage file is reported as unused:
    # this keeps the usage check from passing vacuously.
    empty = tmp_path / "site"
    empty.mkdir()
    env = checker_env(empty)
    env["PYTHONPATH"] = str(empty)  # not even the installed stubs
    result = run([sys.executable, "-I", "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-incremental",
                  "--no-site-packages", "--ignore-missing-imports", str(USAGE)], env, tmp_path)
    assert result.returncode == 1
    assert 'Unused "type: ignore" comment' in result.stdout


@pytest.mark.skipif(importlib.util.find_spec("pyright") is None, reason="pyright is not installed")
def test_pyright_accepts_the_uses_and_rejects_the_misuses(stub_site, tmp_path):
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "strict", "reportUnnecessaryTypeIgnoreComment": "error"}))
    result = run([sys.executable, "-m", "pyright", "-p", str(config), "--pythonpath", sys.executable, str(USAGE)],
                 checker_env(stub_site), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors, 0 warnings, 0 informations" in result.stdout


def test_the_wheel_installs_the_stub_package(tmp_path):
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("trellisk is imported from a build tree, not from an installed wheel")
    assert "trellisk-stubs/__init__.pyi" in [str(path) for path in distribution.files or []]
    installed = MODULE_DIR / "trellisk-stubs" / "__init__.pyi"
    assert installed.read_text() == REPO_STUB.read_text(), "the installed stubs are stale: reinstall"
    # The checkers find the installed stubs on their own, with no help from the environment.
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env.pop("MYPYPATH", None)
    result = stubtest(env, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    result = mypy(USAGE, env, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr

