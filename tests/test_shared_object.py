"""The shared objects export only their init functions and take the C API from the interpreter that loads them."""

import shutil
import subprocess

import pytest

import trellisk
from trellisk_corpus import _engine

# Each module, with the one symbol it exports.
MODULES = [(trellisk, "PyInit_trellisk"), (_engine, "PyInit__engine")]


def tool(name, path, *args):
    if shutil.which(name) is None:
        pytest.skip(f"{name} is not installed")
    return subprocess.run([name, *args, path], check=True, capture_output=True, text=True).stdout


def symbols(path, *options):
    # Each line is "[address] type name"; the name is the last field.
    return {line.split()[-1] for line in tool("nm", path, "-D", *options).splitlines() if line.strip()}


@pytest.mark.parametrize("module, init", MODULES)
def test_init_function_is_the_only_exported_symbol(module, init):
    assert symbols(module.__file__, "--defined-only") == {init}


@pytest.mark.parametrize("module, init", MODULES)
def test_c_api_comes_from_the_hosting_interpreter(module, init):
    # Left undefined in the module, to be bound to the interpreter's own when it is loaded.
    assert {"PyFloat_FromDouble", "PyErr_Restore", "PyModule_Create2"} <= symbols(module.__file__, "--undefined-only")
    linked = tool("ldd", module.__file__).splitlines()
    assert linked and not [line for line in linked if "libpython" in line]
