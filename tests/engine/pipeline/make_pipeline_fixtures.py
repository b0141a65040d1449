#!/usr/bin/python3
"""Packets for the download-and-install tests, written into the folder given as the only argument.

  repo/        a repository for the test update server whose installers are real MSI packages:
               alpha-1.0 and alpha-1.1 (with the delta 1.1-from-1.0), beta-2, gamma-1; and two
               packets whose installers are not: broken-1 (pseudo-random bytes that its descriptor
               vouches for, so msiexec fails) and badsign-1 (its descriptor describes other bytes);
               and the updater's own packet ZephelWin32-5 (bytes that its descriptor vouches for)
               held-1, an MSI that only the tests' own store and Sign folder get (its installer and
               descriptor lie in repo/msi and repo/download, the server does not list it): while
               msiexec installs it, a custom action runs the installer_hold program named by the
               second argument
               bomb-1, whose ".msiz" (64 MB of zeros, gzipped) unpacks far past the 277,504 bytes
               its descriptor records
  bombs/       alpha-1.1-from-1.0.delta: signed, and right for alpha-1.0, but its diff repeats
               one byte into 64 MB, far past alpha-1.1's installer
  products.txt "<full name> <product code>" of every MSI, for cleaning the machine up
"""
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def add_fake_packet(repo, manifest, key, full, installer, described):
    """A packet whose "installer" is installer and whose descriptor describes described."""
    name, version = full.split("-", 1)
    write(os.path.join(repo, "msi", full + ".msi"), installer)
    msiz = pt.gzip_bytes(installer)
    write(os.path.join(repo, "download", full + ".msiz"), msiz)
    import hashlib
    sign = pt.sign_descriptor_bytes(key, len(described), hashlib.sha256(described).hexdigest())
    write(os.path.join(repo, "download", full + ".sign"), sign)
    info = pt.PacketInfo(full, data_size=len(msiz), sign_size=len(sign))
    write(os.path.join(repo, "info", full + ".info"), pt.info_file_bytes(key, info))
    manifest["packets"].append({"full_name": full, "name": name, "version": version,
                                "msi_size": len(installer),
                                "msi_sha256": hashlib.sha256(installer).hexdigest(),
                                "msiz_size": len(msiz), "sign_size": len(sign)})


def add_bomb_packet(repo, manifest, key, full, recorded_size, unpacked_size):
    """A packet whose ".msiz" is unpacked_size zero bytes, gzipped, while its descriptor records an
    installer of recorded_size bytes."""
    import hashlib
    name, version = full.split("-", 1)
    msiz = pt.gzip_bytes(bytes(unpacked_size), level=9)
    write(os.path.join(repo, "download", full + ".msiz"), msiz)
    recorded = bytes(recorded_size)
    sign = pt.sign_descriptor_bytes(key, recorded_size, hashlib.sha256(recorded).hexdigest())
    write(os.path.join(repo, "download", full + ".sign"), sign)
    info = pt.PacketInfo(full, data_size=len(msiz), sign_size=len(sign))
    write(os.path.join(repo, "info", full + ".info"), pt.info_file_bytes(key, info))
    manifest["packets"].append({"full_name": full, "name": name, "version": version,
                                "msi_size": recorded_size, "msi_sha256": hashlib.sha256(recorded).hexdigest(),
                                "msiz_size": len(msiz), "sign_size": len(sign)})


def make_bomb_delta(repo, key, out_path, old_full, new_full, unpacked_size):
    """A signed delta from old_full to new_full, right about the source, whose diff writes one byte
    and then copies the output onto itself until it is unpacked_size long."""
    import tempfile
    diff = pt.Df3Writer()
    diff.literal(b"\0")
    while diff.out_size < unpacked_size:
        diff.output(0, pt.MAX_OUTPUT_COPY)
    with tempfile.TemporaryDirectory() as tmp:
        diff_path = os.path.join(tmp, "diff")
        diff.write(diff_path)
        old_msi = os.path.join(repo, "msi", old_full + ".msi")
        new_msi = os.path.join(repo, "msi", new_full + ".msi")
        ssize, shash = pt.file_digest(old_msi)
        dsize, dhash = pt.file_digest(new_msi)
        header = pt.DeltaHeader(new_full, old_full, (str(ssize), "sha256", shash), (str(dsize), "sha256", dhash))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        pt.make_delta(key, old_msi, new_msi, out_path, header=header, diff_path=diff_path)


def add_held_packet(repo, key, full, hold_program):
    """A real MSI whose installation runs hold_program (a Unix path, run through Wine's Z: drive)
    and waits for it."""
    import hashlib
    name, version = full.split("-", 1)
    mark = pt.info_file_bytes(key, pt.PacketInfo(full, title=name, issue=version, description="held"))
    msi = os.path.join(repo, "msi", full + ".msi")
    code = pt.build_msi(msi, full, mark)
    program = "Z:" + os.path.abspath(hold_program).replace("/", "\\")
    # Type 34: an executable with a working folder; immediate, synchronous, its exit code checked.
    pt.msibuild_query(msi, "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES "
                           "('HoldInstaller', 34, 'TARGETDIR', '\"%s\"')" % program)
    pt.msibuild_query(msi, "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                           "VALUES ('HoldInstaller', 1600)")
    with open(msi, "rb") as f:
        installer = f.read()
    sign = pt.sign_descriptor_bytes(key, len(installer), hashlib.sha256(installer).hexdigest())
    write(os.path.join(repo, "download", full + ".sign"), sign)
    return code


def main(out, hold_program):
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    repo = os.path.join(out, "repo")
    manifest = pt.build_msi_repository(repo, key, ["alpha-1.0", "alpha-1.1", "beta-2", "gamma-1"])
    rng = random.Random(6)
    junk = rng.randbytes(30000)
    add_fake_packet(repo, manifest, key, "broken-1", junk, junk)
    add_fake_packet(repo, manifest, key, "badsign-1", junk, bytes([junk[0] ^ 0xFF]) + junk[1:])
    # The updater's own packet: the self-update takes it before anything would install it.
    updater = rng.randbytes(20000)
    add_fake_packet(repo, manifest, key, "ZephelWin32-5", updater, updater)
    add_bomb_packet(repo, manifest, key, "bomb-1", 277504, 64 << 20)
    make_bomb_delta(repo, key, os.path.join(out, "bombs", "alpha-1.1-from-1.0.delta"), "alpha-1.0", "alpha-1.1",
                    64 << 20)
    import json
    with open(os.path.join(repo, "repository.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    held = add_held_packet(repo, key, "held-1", hold_program)
    with open(os.path.join(out, "products.txt"), "w") as f:
        for p in manifest["packets"]:
            if "product_code" in p:
                f.write("%s {%s}\n" % (p["full_name"], p["product_code"]))
        f.write("held-1 {%s}\n" % held)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
