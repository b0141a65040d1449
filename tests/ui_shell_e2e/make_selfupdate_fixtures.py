#!/usr/bin/python3
"""The updater's own packets for the self-update end to end, made from the built programs:

  make_selfupdate_fixtures.py OUT TANNIX_EXE VELCOR_EXE PUBLIC_KEY_FILE

  OUT/ZephelWin32-1.0.msi  the programs as installed before the test: Tannix.exe, Velcor.exe and
                           rsa_public_key under C:\\Program Files\\Orvan\\OrvanUpdate
  OUT/repo                 a repository for the test update server offering ZephelWin32-1.1, the
                           same programs in a newer packet
  OUT/products.txt         "<full name> <product code>" of both
  OUT/upgrade_code.txt     the upgrade code of every updater packet, whichever test installed it,
                           for cleaning the machine up
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402


def main(out, tannix, velcor, public_key):
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    os.makedirs(out, exist_ok=True)
    programs = [tannix, velcor, public_key]
    # Kept off the packet screens, as the updater's packet is.
    groups = dict(meta_categories=[("000000Hidden", "Служебные")],
                  categories=[("updater", "000000Hidden", "Обновление")])
    installed = "ZephelWin32-1.0"
    mark = pt.info_file_bytes(key, pt.PacketInfo(installed, **groups))
    codes = [(installed, pt.build_msi(os.path.join(out, installed + ".msi"), installed, mark,
                                      program_files=programs))]
    offered = "ZephelWin32-1.1"
    codes.append((offered, pt.add_msi_packet(os.path.join(out, "repo"), key, offered, programs, **groups)))
    with open(os.path.join(out, "repo", "rsa_public_key"), "w") as f:
        f.write(pt.public_key_text(key) + "\n")
    with open(os.path.join(out, "products.txt"), "w") as f:
        for full, code in codes:
            f.write("%s {%s}\n" % (full, code))
    with open(os.path.join(out, "upgrade_code.txt"), "w") as f:
        f.write("{%s}\n" % pt.stable_guid("upgrade", "ZephelWin32"))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(*sys.argv[1:5])
