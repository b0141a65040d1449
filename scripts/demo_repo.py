#!/usr/bin/python3
"""The run command's sample packets: real MSI installers signed with the test key, so that a
packet the user picks downloads, installs and shows as installed.

usage: demo_repo.py build --key PEM --repo DIR --installers DIR
       demo_repo.py offer --from DIR --repo DIR

build adds to the repository in --repo (made if missing) a packet to install anew ("atlas-1.0")
and a city map in two versions with a delta between them ("citymap-24.2-from-24.1"); into
--installers it writes the installer of the version the machine has at start ("citymap-24.1.msi",
named by its full name, since a package copies itself into the service's store by its file name).
It prints the product code of every package it made, one a line.

offer adds every packet and delta of the repository in --from (made with "packettool.py addmsi")
to the repository in --repo: the test server offers them from its next request on.
"""
import argparse
import json
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "packettool"))
import packettool as pt  # noqa: E402

MAPS = [("10maps", "Карты")]
PACKETS = [
    ("citymap-24.1", dict(title="Карта города 2024.1", author="Картографическая служба Orvan",
                            issue_date="2024-03-01",
                            description="Карта города: улицы, дома и организации."),
     [("city", "10maps", "Города")]),
    ("citymap-24.2", dict(title="Карта города 2024.2", author="Картографическая служба Orvan",
                            issue_date="2024-09-01",
                            description="Карта города: новые улицы, дома и маршруты транспорта."),
     [("city", "10maps", "Города")]),
    ("atlas-1.0", dict(title="Атлас области", author="Картографическая служба Orvan",
                       issue_date="2024-06-15",
                       description="Атлас области с дорогами, реками и населёнными пунктами."),
     [("region", "10maps", "Области")]),
]
INSTALLED = "citymap-24.1"
DELTAS = [("citymap-24.1", "citymap-24.2")]


def read_manifest(repo):
    path = os.path.join(repo, "repository.json")
    if not os.path.exists(path):
        return {"packets": [], "deltas": []}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_manifest(repo, manifest):
    # Written whole under another name first: the server may read it at any moment.
    path = os.path.join(repo, "repository.json")
    with open(path + ".new", "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    os.replace(path + ".new", path)


def build(key_path, repo, installers):
    key = pt.load_private_key(key_path)
    for full, texts, categories in PACKETS:
        print(pt.add_msi_packet(repo, key, full, meta_categories=MAPS, categories=categories, **texts))
    manifest = read_manifest(repo)
    for old, new in DELTAS:
        name = "%s-from-%s" % (new, old.split("-", 1)[1])
        stats = pt.make_delta(key, os.path.join(repo, "msi", old + ".msi"), os.path.join(repo, "msi", new + ".msi"),
                              os.path.join(repo, "download", name + ".delta"), full_name=name, src_package=old)
        manifest["deltas"] = [d for d in manifest["deltas"] if d["full_name"] != name]
        manifest["deltas"].append({"full_name": name, "src_package": old, "target": new,
                                   "delta_size": stats["delta_size"]})
    write_manifest(repo, manifest)
    os.makedirs(installers, exist_ok=True)
    shutil.copyfile(os.path.join(repo, "msi", INSTALLED + ".msi"), os.path.join(installers, INSTALLED + ".msi"))


def offer(source, repo):
    added = read_manifest(source)
    manifest = read_manifest(repo)
    # The files first, the manifest that names them last.
    for folder in ("info", "download", "msi"):
        for name in os.listdir(os.path.join(source, folder)):
            shutil.copyfile(os.path.join(source, folder, name), os.path.join(repo, folder, name))
    for kind in ("packets", "deltas"):
        names = {p["full_name"] for p in added[kind]}
        manifest[kind] = [p for p in manifest[kind] if p["full_name"] not in names] + added[kind]
    write_manifest(repo, manifest)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("build")
    p.add_argument("--key", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--installers", required=True)
    p = sub.add_parser("offer")
    p.add_argument("--from", dest="source", required=True)
    p.add_argument("--repo", required=True)
    a = ap.parse_args()
    if a.command == "build":
        build(a.key, a.repo, a.installers)
    else:
        offer(a.source, a.repo)


if __name__ == "__main__":
    main()
