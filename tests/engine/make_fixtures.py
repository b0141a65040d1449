#!/usr/bin/python3
"""Signed files for the engine tests, written into the folder given as the only argument:

  repo/      a packettool repository for the test update server (viewer, citymap, addons,
             tannix) plus the updater's own packet ZephelWin32-2
  client/    descriptions a client could hold: ZephelWin32-1.mark, ZephelWin32-2.mark, and
             damaged ones: Qux-1.info (bad signature), Quux-1.info (describes Quux-2),
             Other-1.info (signed with another key)
  extra/     descriptions a test adds to the server later: newpkt-1, citymap-2023.3, addons-1.0,
             and nosizes-1 (no sign_size: taken on receipt, refused by the repository)
  casetwins/ Karta-1.0 and karta-1.0: two packets whose names differ only in letter case
  badnames/  descriptions under names that cannot be files on Windows: ..\evil-1.0, reserved
             device names (CON.b-1, AUX .d-1, COM1.c-1, NUL.a-1), a 230-character name; and
             two listed under good names that name themselves badly: sneaky-1 (..\evil-1.0),
             sly-1 (COM1.c-1). Only the Unix side can hold most of these names.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402

LONG_NAME = "L" * 226 + "-1.0"  # 230 characters: its file fits no data folder of the service


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main(out):
    keys = os.path.join(ROOT, "tests", "fixtures", "keys")
    key = pt.load_private_key(os.path.join(keys, "test_private_key.pem"))
    other = pt.load_private_key(os.path.join(keys, "other_private_key.pem"))

    repo = os.path.join(out, "repo")
    pt.build_repository(repo, key, seed=1, installer_size=20000)
    write(os.path.join(repo, "info", "ZephelWin32-2.info"), pt.info_file_bytes(key, pt.PacketInfo("ZephelWin32-2")))

    client = os.path.join(out, "client")
    for v in ("1", "2"):
        write(os.path.join(client, "ZephelWin32-%s.mark" % v),
              pt.info_file_bytes(key, pt.PacketInfo("ZephelWin32-" + v)))
    good = pt.info_file_bytes(key, pt.PacketInfo("Qux-1"))
    write(os.path.join(client, "Qux-1.info"), pt.flip_byte(good, -20))
    write(os.path.join(client, "Quux-1.info"), pt.info_file_bytes(key, pt.PacketInfo("Quux-2")))
    write(os.path.join(client, "Other-1.info"), pt.info_file_bytes(other, pt.PacketInfo("Other-1")))

    for full in ("newpkt-1", "citymap-2023.3", "addons-1.0"):
        write(os.path.join(out, "extra", full + ".info"), pt.info_file_bytes(key, pt.PacketInfo(full)))
    write(os.path.join(out, "extra", "nosizes-1.info"),
          pt.info_file_bytes(key, pt.PacketInfo("nosizes-1", omit={"sign_size"})))

    for full in ("Karta-1.0", "karta-1.0"):
        write(os.path.join(out, "casetwins", full + ".info"), pt.info_file_bytes(key, pt.PacketInfo(full)))

    for full in ("..\\evil-1.0", "CON.b-1", "AUX .d-1", "COM1.c-1", "NUL.a-1", LONG_NAME):
        write(os.path.join(out, "badnames", full + ".info"), pt.info_file_bytes(key, pt.PacketInfo(full)))
    for listed, own in (("sneaky-1", "..\\evil-1.0"), ("sly-1", "COM1.c-1")):
        write(os.path.join(out, "badnames", listed + ".info"), pt.info_file_bytes(key, pt.PacketInfo(own)))

    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
