#!/usr/bin/python3
"""Signed packet descriptions for the screen tests, written into the folder given as the only
argument: packets with meta-categories and categories to group by, one without any, one of the
hidden meta-category, one whose signature does not hold.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402

APPS = ("10:APPS", "Приложения")
MAPS = ("20:MAPS", "Карты")
HIDDEN = ("000000Hidden", "Служебные")

PACKETS = [
    pt.PacketInfo("office-2.0", title="Офисный пакет", data_size=3145728, issue_date="2024-05-01",
                  author="Отдел офиса", description="Текстовый редактор и таблицы.",
                  meta_categories=[APPS], categories=[("10:OFFICE", "10:APPS", "Офис")]),
    pt.PacketInfo("viewer-1.5", title="Просмотрщик", data_size=2097152,
                  meta_categories=[APPS],
                  categories=[("10:OFFICE", "10:APPS", "Офис"), ("20:GRAPH", "10:APPS", "Графика")]),
    pt.PacketInfo("citymap-2024.1", title="Карта города с подробным адресным планом, маршрутами общественного транспорта, справочником организаций и парковками", data_size=104857600,
                  meta_categories=[MAPS], categories=[("30:CITY", "20:MAPS", "Города")]),
    pt.PacketInfo("fonts-1.0", title="Шрифты", data_size=524288),
    # A description far longer than an expanded row may show.
    pt.PacketInfo("manual-1.0", title="Руководство", data_size=65536, author="Отдел документации",
                  description=" ".join(["Раздел %d: подробное описание возможностей программы." % i for i in range(1, 80)])),
    # Installers above 2 and, together, above 4 GiB.
    pt.PacketInfo("atlas-2025.1", title="Атлас", data_size=3221225472),
    pt.PacketInfo("relief-2025.1", title="Рельеф", data_size=3221225472),
    pt.PacketInfo("tannix-3.0", title="Программа обновлений", data_size=1048576,
                  meta_categories=[HIDDEN], categories=[("00:SYS", "000000Hidden", "Служебные")]),
]


def main(out):
    os.makedirs(out, exist_ok=True)
    key = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))
    for info in PACKETS:
        with open(os.path.join(out, info.full_name + ".info"), "wb") as f:
            f.write(pt.info_file_bytes(key, info))
    good = pt.info_file_bytes(key, pt.PacketInfo("broken-1.0", title="Испорченный"))
    with open(os.path.join(out, "broken-1.0.info"), "wb") as f:
        f.write(pt.flip_byte(good, -20))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
