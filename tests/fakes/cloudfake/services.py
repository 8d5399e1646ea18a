"""Starts one fake cloud service: services.py --service NAME --cert PEM --key KEY [--deny].

Each service is the module of its name in this folder (generic, ...), whose SERVICE is a
core.Service subclass. Prints "READY api=P content=P2 control=P3" once it listens; ends
when standard input reaches its end or on SIGTERM.
"""

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import core  # noqa: E402


def main(argv):
    name = "generic"
    for i, arg in enumerate(argv):
        if arg == "--service" and i + 1 < len(argv):
            name = argv[i + 1]
    if not name.isidentifier() or name == "core":
        sys.exit("unknown service: " + name)
    module = importlib.import_module(name)
    core.run(module.SERVICE, argv)


if __name__ == "__main__":
    main(sys.argv[1:])
