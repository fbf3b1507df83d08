"""The type stubs: stubtest against the built module, and a usage file that the type checkers check.

Every case shares one run of stubtest and one run of mypy: each case lays out its stubs under a
module name of its own, and reads its part of the report."""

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
MODULE_FILE = Path(trellisk.__file__).resolve()

# Stubs that disagree with the module: (package, text replaced, replacement, name stubtest reports).
# The package holds the module itself under its own name, beside a stub-only package of the stub.
DISAGREEING = [
    ("disagree_all", '__all__ = ["detect", "permutation_test_parallel"]', '__all__ = ["detect"]', "trellisk.__all__"),
    ("disagree_name", "def permutation_test_parallel(", "def permutation_test(", "trellisk.permutation_test_parallel"),
]


INSTALLED = installed_distribution() is not None


def lay_out_stubs(site, package, stub_text):
    """Writes a stub-only package into `site` exactly as the wheel installs it."""
    directory = site / f"{package}-stubs"
    directory.mkdir(parents=True)
    (directory / "__init__.pyi").write_text(stub_text)


def checker_env(paths):
    """The environment for a checker that sees `paths` first; from a build tree, also the module under test."""
    env = dict(os.environ)
    paths = [str(path) for path in paths]
    if not INSTALLED:
        paths.append(str(MODULE_DIR))
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("MYPYPATH", None)
    return env


def run(command, env, cwd):
    # cwd is a scratch directory, so no project configuration or cache is picked up.
    return subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """Every case's stubs and usage files. An installed wheel brings its own stubs, which the checkers
    must find on their own; from a build tree the repository's stubs are laid out as the wheel would."""
    root = tmp_path_factory.mktemp("stubs")
    site = root / "site"
    site.mkdir()
    if not INSTALLED:
        lay_out_stubs(site, "trellisk", REPO_STUB.read_text())
    text = REPO_STUB.read_text()
    for package, old, new, _ in DISAGREEING:
        assert old in text
        (site / package).mkdir()
        (site / package / "__init__.py").write_text("")
        (site / package / MODULE_FILE.name).symlink_to(MODULE_FILE)
        lay_out_stubs(site, package, "")
        (site / f"{package}-stubs" / "trellisk.pyi").write_text(text.replace(old, new))
    usage = USAGE.read_text()
    assert usage.count("\nimport trellisk\n") == 1
    (root / "usage_with_stubs.py").write_text(usage)
    # Without a stub the module is untyped, so every ignore in the usage file is reported as
    # unused: this keeps the usage check from passing vacuously.
    (root / "usage_untyped.py").write_text(usage.replace("\nimport trellisk\n", "\nimport trellisk_untyped as trellisk\n"))
    (root / "mypy.ini").write_text("[mypy]\n[mypy-trellisk_untyped]\nignore_missing_imports = True\n")
    return root


@pytest.fixture(scope="module")
def stubtest(scratch):
    modules = ["trellisk"] + [f"{package}.trellisk" for package, *_ in DISAGREEING]
    return run([sys.executable, "-m", "mypy.stubtest", *modules], checker_env([scratch / "site"]), scratch)


@pytest.fixture(scope="module")
def mypy(scratch):
    # Every misuse in the file carries an ignore with its error code: an ignore that
    # suppresses nothing, or an error with another code, fails the check.
    result = run([sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-incremental",
                  "--config-file", "mypy.ini", "usage_with_stubs.py", "usage_untyped.py"],
                 checker_env([scratch / "site"]), scratch)
    assert "(checked 2 source files)" in result.stdout or "found in 2 source files" in result.stdout, \
        result.stdout + result.stderr
    return result


def reported(result, prefix):
    return [line for line in result.stdout.splitlines() if line.startswith(prefix)]


def test_stubtest_passes(stubtest):
    assert reported(stubtest, "error: trellisk") == [], stubtest.stdout + stubtest.stderr
    assert "(checked 3 modules)" in stubtest.stdout, stubtest.stdout + stubtest.stderr


@pytest.mark.parametrize("package, reported_name", [(case[0], case[3]) for case in DISAGREEING])
def test_stubtest_reports_a_stub_that_disagrees_with_the_module(stubtest, package, reported_name):
    assert stubtest.returncode != 0
    assert f"error: {package}.{reported_name} " in stubtest.stdout


def test_mypy_accepts_the_uses_and_rejects_the_misuses(mypy):
    assert reported(mypy, "usage_with_stubs.py") == [], mypy.stdout + mypy.stderr


def test_mypy_without_the_stubs_fails_the_usage_file(mypy):
    assert mypy.returncode == 1
    lines = reported(mypy, "usage_untyped.py")
    assert all('Unused "type: ignore" comment' in line for line in lines), mypy.stdout
    assert len(lines) == USAGE.read_text().count("# type: ignore"), mypy.stdout


@pytest.mark.skipif(importlib.util.find_spec("pyright") is None, reason="pyright is not installed")
def test_pyright_accepts_the_uses_and_rejects_the_misuses(tmp_path):
    site = tmp_path / "site"
    lay_out_stubs(site, "trellisk", REPO_STUB.read_text())
    config = tmp_path / "pyrightconfig.json"
    config.write_text(json.dumps({"typeCheckingMode": "strict", "reportUnnecessaryTypeIgnoreComment": "error"}))
    result = run([sys.executable, "-m", "pyright", "-p", str(config), "--pythonpath", sys.executable, str(USAGE)],
                 checker_env([site]), tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors, 0 warnings, 0 informations" in result.stdout


@pytest.mark.skipif(not INSTALLED, reason="trellisk is imported from a build tree, not from an installed wheel")
def test_the_wheel_installs_the_stub_package(scratch, stubtest, mypy):
    distribution = installed_distribution()
    assert "trellisk-stubs/__init__.pyi" in [str(path) for path in distribution.files or []]
    installed = MODULE_DIR / "trellisk-stubs" / "__init__.pyi"
    assert installed.read_text() == REPO_STUB.read_text(), "the installed stubs are stale: reinstall"
    # The checkers find the installed stubs on their own: the shared runs had no other trellisk stubs.
    assert not (scratch / "site" / "trellisk-stubs").exists()
    assert reported(stubtest, "error: trellisk") == [], stubtest.stdout + stubtest.stderr
    assert reported(mypy, "usage_with_stubs.py") == [], mypy.stdout + mypy.stderr
