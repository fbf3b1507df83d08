"""What a source build of trellisk needs of the machine: a C++ compiler and the Python headers."""

import os
import shutil
import sysconfig

COMPILERS = ("c++", "g++", "clang++")
INSTALL = ("on Debian or Ubuntu: apt-get install build-essential python3-dev; on Fedora or RHEL: dnf install "
           "gcc-c++ python3-devel")


def missing_toolchain() -> str:
    """What the machine lacks to build the module, or "" when it has a compiler and the headers."""
    wanted = os.environ.get("CXX", "").split()
    if wanted and shutil.which(wanted[0]) is None:
        return f"the C++ compiler that CXX names ({wanted[0]}) was not found"
    if not wanted and not any(shutil.which(name) for name in COMPILERS):
        return "no C++ compiler was found (c++, g++ or clang++ on the PATH, or CXX)"
    include = sysconfig.get_paths()["include"]
    if not os.path.exists(os.path.join(include, "Python.h")):
        return f"the Python headers were not found ({include}/Python.h)"
    return ""
