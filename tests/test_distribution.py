"""What an installed wheel carries besides the module and its stubs: the licence; what a source build needs."""

import os
import subprocess
import sys

import pytest

from support import installed_distribution


def test_the_wheel_carries_the_licence():
    distribution = installed_distribution()
    if distribution is None:
        pytest.skip("trellisk is imported from a build tree, not from an installed wheel")
    licences = [path for path in distribution.files or [] if path.match("*.dist-info/licenses/LICENSE")]
    assert len(licences) == 1
    text = licences[0].read_text()
    assert text.startswith("MIT License\n") and "Copyright (c) 2026 The trellisk developers" in text
    assert distribution.metadata["License-Expression"] == "MIT"
    assert distribution.metadata.get_all("License-File") == ["LICENSE"]


@pytest.mark.parametrize("env, problem", [
    ({"PATH": "/nonexistent"}, "no C++ compiler was found (c++, g++ or clang++ on the PATH, or CXX)"),
    ({"CXX": "/nonexistent/g++ -O2"}, "the C++ compiler that CXX names (/nonexistent/g++) was not found"),
    ({}, ""),
])
def test_a_source_build_says_what_it_lacks(env, problem):
    """The build backend's check, before CMake starts: what the machine lacks, and what to install."""
    backend = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "backend")
    if not os.path.isdir(backend):
        pytest.skip("not run from a checkout or an sdist")
    environ = {name: value for name, value in os.environ.items() if name != "CXX"}
    environ.update(env)
    script = f"import sys; sys.path.insert(0, {backend!r}); from trellisk_toolchain import missing_toolchain; " \
             "print(missing_toolchain())"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environ)
    assert (result.returncode, result.stdout) == (0, problem + "\n")
