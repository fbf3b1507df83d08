"""The shared object exports only its init function and takes the C API from the interpreter that loads it."""

import shutil
import subprocess

import pytest

import trellisk


def tool(name, *args):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")
    return subprocess.run([name, *args, trellisk.__file__], check=True, capture_output=True, text=True).stdout


def symbols(*options):
    # Each line is "[address] type name"; the name is the last field.
    return {line.split()[-1] for line in tool("nm", "-D", *options).splitlines() if line.strip()}


def test_init_function_is_the_only_exported_symbol():
    assert symbols("--defined-only") == {"PyInit_trellisk"}


def test_c_api_comes_from_the_hosting_interpreter():
    # Left undefined in the module, to be bound to the interpreter's own when it is loaded.
    assert {"PyFloat_FromDouble", "PyErr_Restore", "PyModule_Create2"} <= symbols("--undefined-only")
    linked = tool("ldd").splitlines()
    assert linked and not [line for line in linked if "libpython" in line]
