#!/usr/bin/python3
"""Fixtures of the service tests, written into the folder given as the only argument:
  citymap-2.info, addons-3.info   descriptions signed with the test key (automatic-update tests)
  broken-1.info                   a description whose signature is damaged
  selfupdate/repo                 a repository for the test update server that offers the updater's
                                  own packet ZephelWin32-2 as a real MSI package
  selfupdate/products.txt         "<full name> <product code>" of that MSI, for cleaning up
  faults/repo                     a repository of real MSI packages for the tests that kill the
                                  service midway: alpha-1.0 and alpha-1.1 (with the delta between
                                  them), beta-2, and bulk-1, whose installer carries 32 MB of
                                  zeros, so that unpacking and installing it take a moment while
                                  its download stays small
  faults/products.txt             their product codes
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
            f.write("%s {%s}\n" % (p["full_name"], p["product_code"]))
    manifest = pt.build_msi_repository(os.path.join(out, "faults", "repo"), key,
                                       ["alpha-1.0", "alpha-1.1", "beta-2", "bulk-1"],
                                       padding={"bulk-1": 32 * 1024 * 1024})
    with open(os.path.join(out, "faults", "products.txt"), "w") as f:
        for p in manifest["packets"]:
            f.write("%s {%s}\n" % (p["full_name"], p["product_code"]))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
