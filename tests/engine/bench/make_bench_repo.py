#!/usr/bin/python3
"""A test-server repository listing N packets (default 2000) with signed descriptions of a
realistic size (about 2 KB: categories, requirements, features, a paragraph of description),
written into the folder given as the first argument."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402

TEXT = ("Подробная карта города с адресами, организациями, маршрутами общественного транспорта "
        "и схемами проезда. Обновление включает новые здания, изменения в нумерации домов, "
        "перенесённые остановки и исправления по сообщениям пользователей. ")


def main(out, count):
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    info = os.path.join(out, "info")
    os.makedirs(info, exist_ok=True)
    for i in range(count):
        full = "city%04d-2026.%d" % (i, 1 + i % 12)
        p = pt.PacketInfo(full, title="Город %d, выпуск 2026.%d" % (i, 1 + i % 12), issue="2026.%d" % (1 + i % 12),
                          issue_date="2026-%02d-15" % (1 + i % 12), author="Orvan",
                          data_size=5000000 + i * 37, sign_size=429, description=TEXT * 3,
                          features=["maps", "city%04d" % i],
                          requirements=[("package", "viewer", "ge", "true"), ("feature", "maps", None, None)],
                          meta_categories=[("10maps", "Карты городов")],
                          categories=[("region%02d" % (i % 80), "10maps", "Регион %d" % (i % 80))])
        with open(os.path.join(info, full + ".info"), "wb") as f:
            f.write(pt.info_file_bytes(key, p))
    with open(os.path.join(out, "repository.json"), "w") as f:
        json.dump({"packets": [], "deltas": []}, f)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("%d\n" % count)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000)
