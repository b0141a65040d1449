#!/usr/bin/python3
"""Fixtures of the service tests, written into the folder given as the only argument:
  citymap-2.info, addons-3.info   descriptions signed with the test key (automatic-update tests)
  broken-1.info                   a description whose signature is damaged
  selfupdate/repo                 a repository for the test update server that offers the updater's
                                  own packet ZephelWin32-2 as a real MSI package
  selfupdate/products.txt         "<full name> <product code>" of that MSI, for cleaning up
"""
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
    manifest = pt.build_msi_repository(os.path.join(out, "selfupdate", "repo"), key, ["ZephelWin32-2"])
    with open(os.path.join(out, "selfupdate", "products.txt"), "w") as f:
        for p in manifest["packets"]:
            f.write("%s %s\n" % (p["full_name"], p["product_code"]))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
