#!/usr/bin/python3
"""The test update server for the engine tests. The engine asks "/filteredinfolist" for packet
names (the server answers with the newest description of each), not only for full names; this
wrapper teaches the test server that reading and otherwise runs it unchanged. Its log goes to
STATE/server.log, since the tests start it through Wine with no console of its own."""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testserver"))
import testserver  # noqa: E402


def natural_key(version):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part.lower())
            for part in re.findall(r"\d+|\D+", version)]


class EngineRepository(testserver.Repository):
    # Every synchronisation asks "/infolist" first: the newest version per name is taken from that
    # listing, so tests may change the folder between synchronisations.
    _newest = None

    def info_names(self):
        names = super().info_names()
        newest = {}
        for full in names:
            if "-" in full:
                name, version = full.split("-", 1)
                if name not in newest or natural_key(version) > natural_key(newest[name]):
                    newest[name] = version
        self._newest = newest
        return names

    def info_bytes(self, name):
        data = super().info_bytes(name)
        if data is not None or "-" in name:
            return data
        if self._newest is None:
            self.info_names()
        version = self._newest.get(name)
        return None if version is None else super().info_bytes(name + "-" + version)


if __name__ == "__main__":
    state = sys.argv[sys.argv.index("--state") + 1]
    os.makedirs(state, exist_ok=True)
    log = open(os.path.join(state, "server.log"), "a")
    os.dup2(log.fileno(), 1)
    os.dup2(log.fileno(), 2)
    testserver.Repository = EngineRepository
    sys.exit(testserver.main())
