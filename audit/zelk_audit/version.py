"""The release's version. It is written once, in project() of the source
tree's CMakeLists.txt: an install or a package puts it in VERSION beside
this module, and in the source tree it is read from project() itself."""

import functools
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))


@functools.lru_cache(maxsize=None)  # the parser and the run both ask
def version():
    try:
        with open(os.path.join(HERE, "VERSION")) as f:
            return f.read().strip()
    except FileNotFoundError:
        pass
    try:
        with open(os.path.join(HERE, os.pardir, os.pardir, "CMakeLists.txt")) as f:
            found = re.search(r"^project\(\S+ VERSION ([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"
