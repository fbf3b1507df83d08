"""The build backend: scikit-build-core's, after a check that the machine can compile the module at all.

Without a C++ compiler or the Python headers, CMake stops deep in its output with a message that does
not say what to install; this says it in one paragraph before CMake starts. Everything else is
scikit-build-core's own, unchanged.
"""

import sys

from scikit_build_core.build import *  # noqa: F401,F403  (every hook of the backend)
from scikit_build_core.build import build_editable as _build_editable
from scikit_build_core.build import build_wheel as _build_wheel

from trellisk_toolchain import INSTALL, missing_toolchain


def _check() -> None:
    problem = missing_toolchain()
    if problem:
        sys.stderr.write(f"\ntrellisk is built from source with a C++17 compiler and the Python headers, and "
                         f"{problem}: {INSTALL}\n\n")
        raise SystemExit(1)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    _check()
    return _build_wheel(wheel_directory, config_settings, metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    _check()
    return _build_editable(wheel_directory, config_settings, metadata_directory)
