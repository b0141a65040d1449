#!/usr/bin/python3
"""The test update server for the engine tests, which start it through Wine with no console of
its own: its output goes to STATE/server.log."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testserver"))
import testserver  # noqa: E402


if __name__ == "__main__":
    state = sys.argv[sys.argv.index("--state") + 1]
    os.makedirs(state, exist_ok=True)
    log = open(os.path.join(state, "server.log"), "a")
    os.dup2(log.fileno(), 1)
    os.dup2(log.fileno(), 2)
    sys.exit(testserver.main())
