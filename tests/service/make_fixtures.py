#!/usr/bin/python3
"""Signed packet descriptions for the automatic-update tests, written into the folder given as the
only argument: citymap-2.info and addons-3.info (signed with the test key) and broken-1.info (its
signature damaged)."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402


def main(out):
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    os.makedirs(out, exist_ok=True)
    for name in ("citymap-2", "addons-3"):
        with open(os.path.join(out, name + ".info"), "wb") as f:
            f.write(pt.info_file_bytes(key, pt.PacketInfo(name)))
    with open(os.path.join(out, "broken-1.info"), "wb") as f:
        f.write(pt.flip_byte(pt.info_file_bytes(key, pt.PacketInfo("broken-1")), -20))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
