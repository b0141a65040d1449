#!/usr/bin/python3
"""A repository with one big packet for the pipeline benchmark:

  make_pipeline_bench_repo.py OUT SIZE_MB

  msi/big-1.msi                 the stored installer (pseudo-random bytes, SIZE_MB)
  msi/big-2.msi                 its next version (a few edits)
  download/big-2.msiz, .sign    the whole packet and its descriptor
  download/big-1.sign           the stored installer's descriptor
  download/big-2-from-1.delta   the delta from big-1 to big-2
  info/big-1.info, big-2.info   descriptions (big-2's data_size is its ".msiz" size)
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402


def main(out, size_mb):
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    dirs = {d: os.path.join(out, d) for d in ("info", "download", "msi")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    old = os.path.join(dirs["msi"], "big-1.msi")
    new = os.path.join(dirs["msi"], "big-2.msi")
    pt.make_installer(old, size_mb << 20, 1)
    pt.make_next_version(old, new, 2, edits=64)
    manifest = {"packets": [], "deltas": []}
    for full, path in (("big-1", old), ("big-2", new)):
        size, digest = pt.file_digest(path)
        sign = pt.sign_descriptor_bytes(key, size, digest)
        with open(os.path.join(dirs["download"], full + ".sign"), "wb") as f:
            f.write(sign)
        msiz_size = 0
        if full == "big-2":
            msiz = os.path.join(dirs["download"], full + ".msiz")
            pt.gzip_file(path, msiz)
            msiz_size = os.path.getsize(msiz)
        info = pt.PacketInfo(full, data_size=msiz_size, sign_size=len(sign))
        with open(os.path.join(dirs["info"], full + ".info"), "wb") as f:
            f.write(pt.info_file_bytes(key, info))
        manifest["packets"].append({"full_name": full, "name": "big", "version": full[4:],
                                    "msi_size": size, "msi_sha256": digest, "msiz_size": msiz_size,
                                    "sign_size": len(sign)})
    stats = pt.make_delta(key, old, new, os.path.join(dirs["download"], "big-2-from-1.delta"),
                          full_name="big-2-from-1", src_package="big-1")
    manifest["deltas"].append({"full_name": "big-2-from-1", "src_package": "big-1", "target": "big-2",
                               "delta_size": stats["delta_size"]})
    with open(os.path.join(out, "repository.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
