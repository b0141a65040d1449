"""Checks of the packet tool: what it writes must be exactly the formats the client reads."""

import gzip
import os
import random
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

KEY = pt.load_private_key(os.path.join(ROOT, "tests", "fixtures", "keys", "test_private_key.pem"))


def split_signed(content):
    nl = content.index(b"\n")
    return content[:nl], content[nl + 1:]


class CompressedIntegers(unittest.TestCase):
    def test_worked_examples(self):
        for hexbytes, value in (("05", 5), ("8100", 256), ("c04000", 16384),
                                ("e0010203", 66051), ("f0ffffffff", 4294967295)):
            self.assertEqual(pt.decode_cuint(bytes.fromhex(hexbytes))[0], value)
        self.assertEqual(pt.encode_cuint(256).hex(), "8100")
        self.assertEqual(pt.encode_cuint(16384).hex(), "c04000")
        self.assertEqual(pt.encode_cuint(0xFFFFFFFF).hex(), "f0ffffffff")
        self.assertEqual(pt.encode_cuint(5, width=2).hex(), "8005")
        for bad, error in (("f100000000", OverflowError), ("f8", OverflowError), ("fc", ValueError)):
            with self.assertRaises(error):
                pt.decode_cuint(bytes.fromhex(bad))

    def test_every_width_round_trips(self):
        rng = random.Random(3)
        for _ in range(2000):
            value = rng.choice([rng.randrange(1 << k) for k in (7, 14, 21, 28, 32)])
            shortest = pt.encode_cuint(value)
            for width in range(len(shortest), 6):
                data = pt.encode_cuint(value, width)
                self.assertEqual(len(data), width)
                self.assertEqual(pt.decode_cuint(data + b"\x99"), (value, width))


class Diffs(unittest.TestCase):
    def test_format_examples(self):
        w = pt.Df3Writer(); w.literal(b"AB"); w.output(0, 5)
        self.assertEqual(pt.apply_df3(b"", w.to_bytes()), b"ABABABA")
        self.assertEqual(w.to_bytes()[:8], b"$DF3$\x05\x02\x80")
        w = pt.Df3Writer(); w.literal(b"X"); w.output(0, 3000)
        self.assertEqual(pt.apply_df3(b"", w.to_bytes()), b"X" * 3001)
        self.assertEqual(pt.apply_df3(b"", b"$DF3$\x00"), b"")
        with self.assertRaises(ValueError):
            pt.apply_df3(b"", b"$DF3$\x00\x00")

    def test_encoder_rebuilds_random_targets(self):
        rng = random.Random(11)
        for case in range(150):
            n = rng.randrange(0, 4000)
            src = rng.randbytes(n) if case % 3 else bytes(rng.randrange(3) for _ in range(n))
            dst = bytearray()
            target = rng.randrange(0, 8000)
            while len(dst) < target:
                kind = rng.randrange(4)
                if kind == 0 and n:
                    o = rng.randrange(n)
                    dst += src[o:o + rng.randrange(1, 600)]
                elif kind == 1:
                    dst += rng.randbytes(rng.randrange(1, 60))
                elif kind == 2 and dst:
                    o = rng.randrange(len(dst))
                    for k in range(rng.randrange(1, 3000)):
                        dst.append(dst[o + k])
                else:
                    dst += bytes([rng.randrange(256)]) * rng.randrange(1, 300)
            w = pt.encode_df3(src, bytes(dst), block=rng.choice([None, 4, 8, 16]))
            self.assertEqual(pt.apply_df3(src, w.to_bytes()), bytes(dst), "case %d" % case)

    def test_encoder_uses_every_kind_and_splits_long_runs(self):
        rng = random.Random(5)
        src = rng.randbytes(100000)
        block = rng.randbytes(2500)
        dst = src[:70000] + rng.randbytes(20000) + b"Z" * 40000 + block * 4 + src[80000:]
        w = pt.encode_df3(src, dst)
        s = w.stats()
        self.assertGreater(s["commands"]["source"], 2)    # 70000 bytes need three commands
        self.assertGreater(s["commands"]["literal"], 1)   # 20000 bytes need two
        self.assertGreater(s["overlapping_output_copies"], 0)
        self.assertGreater(s["overlapping_output_copies_distance_2048_plus"], 0)
        self.assertEqual(pt.apply_df3(src, w.to_bytes()), dst)
        self.assertLess(len(w.to_bytes()), 25000)


class SignedFiles(unittest.TestCase):
    def test_signature_line_and_variants(self):
        content = pt.sign_bytes(KEY, b"data\n")
        line, data = split_signed(content)
        self.assertEqual(data, b"data\n")
        self.assertTrue(line.startswith(b'<signature hash="sha256" cipher="rsa1024" value="'))
        self.assertTrue(line.endswith(b'"/>'))
        self.assertEqual(len(line), 54 - 15 + 6 + 7 + 256)  # template with the fields filled
        self.assertTrue(pt.verify_signed_bytes(KEY, content))
        sig = bytes.fromhex(line[49:-3].decode())
        KEY.public_key().verify(sig, b"data\n", padding.PKCS1v15(), hashes.SHA256())

        short = split_signed(pt.sign_bytes(KEY, b"x", pt.SignatureOptions(resize=-1)))[0]
        self.assertEqual(len(short), len(line) - 2)
        upper = split_signed(pt.sign_bytes(KEY, b"x", pt.SignatureOptions(upper=True)))[0]
        self.assertEqual(upper[49:-3], upper[49:-3].upper())
        crlf = pt.sign_bytes(KEY, b"x", pt.SignatureOptions(eol=b"\r\n"))
        self.assertIn(b'"/>\r\nx', crlf)

    def test_public_key_text_is_hex_of_the_der_key(self):
        text = pt.public_key_text(KEY, upper=True, wrap=64)
        der = bytes.fromhex("".join(text.split()))
        pub = serialization.load_der_public_key(der)
        self.assertEqual(pub.public_numbers(), KEY.public_key().public_numbers())
        self.assertEqual(pt.public_key_text(KEY), text.replace("\n", "").lower())


class Documents(unittest.TestCase):
    def test_description_holds_every_field(self):
        info = pt.PacketInfo("zet-2.0", issue_date="2026-01-02", data_size="12abc",
                             features=["a", "b"], requirements=[("package", "viewer", "ge", "true")],
                             meta_categories=[("m1", "Карты"), (None, "без id")],
                             categories=[("c1", "m1", "Москва & область")], omit=["sign_size"])
        root = ET.fromstring(pt.info_xml(info))
        self.assertEqual(root.tag, "package_info")
        self.assertEqual(root.findtext("full_name"), "zet-2.0")
        self.assertEqual(root.findtext("data_size"), "12abc")
        self.assertIsNone(root.find("sign_size"))
        self.assertEqual([f.text for f in root.find("features")], ["a", "b"])
        req = root.find("requirements/package")
        self.assertEqual((req.text, req.get("op"), req.get("fwd")), ("viewer", "ge", "true"))
        metas = root.findall("categories/meta_category")
        self.assertEqual([m.get("metaid") for m in metas], ["m1", None])
        self.assertEqual(root.find("categories/category").text, "Москва & область")
        self.assertTrue(pt.info_xml(info, bom=True).startswith(b"\xef\xbb\xbf<?xml"))

    def test_descriptor_line(self):
        data = pt.sign_descriptor_data(123, "sha256", "ab")
        self.assertEqual(data, b'<data_file size="123" hash="sha256" hash_value="ab" />\n')
        self.assertEqual(pt.sign_descriptor_data(1, omit=["hash"], hash_value="x"),
                         b'<data_file size="1" hash_value="x" />\n')

    def test_damaged_gzip_fails_to_decompress(self):
        gz = pt.gzip_bytes(os.urandom(5000) + b"a" * 5000)
        self.assertEqual(gz, pt.gzip_bytes(gzip.decompress(gz)))  # no time stamp: same bytes
        self.assertEqual(pt.damage_gzip(gz, "empty"), b"")
        for kind in set(pt.GZIP_DAMAGE) - {"empty"}:  # Python reads no bytes as no member
            with self.assertRaises(Exception, msg=kind):
                gzip.decompress(pt.damage_gzip(gz, kind))


class Repository(unittest.TestCase):
    def test_repository_is_complete_and_consistent(self):
        with tempfile.TemporaryDirectory() as out:
            manifest = pt.build_repository(out, KEY, installer_size=30000)
            self.assertGreaterEqual(len(manifest["packets"]), 5)
            self.assertGreaterEqual(len(manifest["deltas"]), 2)
            for p in manifest["packets"]:
                full = p["full_name"]
                for rel in ("info/%s.info" % full, "download/%s.sign" % full):
                    with open(os.path.join(out, rel), "rb") as f:
                        self.assertTrue(pt.verify_signed_bytes(KEY, f.read()), rel)
                with open(os.path.join(out, "download", full + ".msiz"), "rb") as f:
                    msi = gzip.decompress(f.read())
                self.assertEqual(pt.file_digest(os.path.join(out, "msi", full + ".msi")),
                                 (len(msi), p["msi_sha256"]))
                with open(os.path.join(out, "info", full + ".info"), "rb") as f:
                    root = ET.fromstring(split_signed(f.read())[1])
                self.assertEqual(root.findtext("full_name"), full)
                self.assertEqual(int(root.findtext("data_size")), p["msiz_size"])
            for d in manifest["deltas"]:
                with open(os.path.join(out, "download", d["full_name"] + ".delta"), "rb") as f:
                    content = f.read()
                self.assertTrue(pt.verify_signed_bytes(KEY, content))
                data = split_signed(content)[1]
                end = data.index(pt.DELTA_END) + len(pt.DELTA_END)
                header = ET.fromstring(data[:end])
                self.assertEqual(header.findtext("full_name"), d["full_name"])
                self.assertEqual(header.findtext("src_package"), d["src_package"])
                with open(os.path.join(out, "msi", d["src_package"] + ".msi"), "rb") as f:
                    old = f.read()
                with open(os.path.join(out, "msi", d["target"] + ".msi"), "rb") as f:
                    new = f.read()
                self.assertEqual(header.find("src_file").get("size"), str(len(old)))
                self.assertEqual(pt.apply_df3(old, gzip.decompress(data[end:])), new)


def msi_table(msi, table):
    """Rows of an MSI table as lists of fields (msiinfo export, header lines skipped)."""
    import subprocess
    out = subprocess.run(["msiinfo", "export", msi, table], check=True,
                         stdout=subprocess.PIPE).stdout.decode("utf-8")
    return [line.split("\t") for line in out.splitlines()[3:] if line]


class MsiPackages(unittest.TestCase):
    def test_versions_share_the_upgrade_code_and_copy_their_own_file_to_the_store(self):
        with tempfile.TemporaryDirectory() as out:
            mark = pt.info_file_bytes(KEY, pt.PacketInfo("zet-1.0"))
            codes = {}
            props = {}
            for full in ("zet-1.0", "zet-1.2"):
                msi = os.path.join(out, full + ".msi")
                codes[full] = pt.build_msi(msi, full, mark)
                props[full] = dict(msi_table(msi, "Property"))
                self.assertEqual(msi_table(msi, "MoveFile"),
                                 [["StoreMsi", "StoreComp", full + ".msi", full + ".msi", "SourceDir",
                                   "StoreDir", "0"]])
                self.assertIn(["StoreMsiRemove", "StoreComp", full + ".msi", "StoreDir", "2"],
                              msi_table(msi, "RemoveFile"))
                self.assertIn(["MoveFiles", "", "3800"], msi_table(msi, "InstallExecuteSequence"))
                files = msi_table(msi, "File")
                self.assertEqual([f[2] for f in files], [full + ".mark"])
            self.assertEqual(props["zet-1.0"]["UpgradeCode"], props["zet-1.2"]["UpgradeCode"])
            self.assertNotEqual(codes["zet-1.0"], codes["zet-1.2"])
            self.assertEqual(props["zet-1.0"]["ProductCode"], "{%s}" % codes["zet-1.0"])
            self.assertEqual(props["zet-1.2"]["ProductVersion"], "1.2.0")
            # The same full name always gets the same product code; another name another upgrade code.
            self.assertEqual(pt.build_msi(os.path.join(out, "again.msi"), "zet-1.0", mark), codes["zet-1.0"])
            self.assertNotEqual(pt.stable_guid("upgrade", "zet"), pt.stable_guid("upgrade", "zeta"))

    def test_product_versions(self):
        self.assertEqual(pt.product_version("2"), "2.0.0")
        self.assertEqual(pt.product_version("1.2.3.4"), "1.2.3")
        self.assertEqual(pt.product_version("3.0beta7"), "3.0.7")
        for bad in ("2023.1", "1.300", "beta"):
            with self.assertRaises(ValueError, msg=bad):
                pt.product_version(bad)

    def test_msi_repository_is_consistent(self):
        with tempfile.TemporaryDirectory() as out:
            manifest = pt.build_msi_repository(out, KEY, ["zet-1.0", "zet-1.1", "qux-2"])
            self.assertEqual([d["full_name"] for d in manifest["deltas"]], ["zet-1.1-from-1.0"])
            for p in manifest["packets"]:
                full = p["full_name"]
                with open(os.path.join(out, "download", full + ".msiz"), "rb") as f:
                    msi = gzip.decompress(f.read())
                self.assertEqual(pt.file_digest(os.path.join(out, "msi", full + ".msi")),
                                 (len(msi), p["msi_sha256"]))
                with open(os.path.join(out, "download", full + ".sign"), "rb") as f:
                    self.assertTrue(pt.verify_signed_bytes(KEY, f.read()))
            with open(os.path.join(out, "download", "zet-1.1-from-1.0.delta"), "rb") as f:
                data = split_signed(f.read())[1]
            end = data.index(pt.DELTA_END) + len(pt.DELTA_END)
            with open(os.path.join(out, "msi", "zet-1.0.msi"), "rb") as f:
                old = f.read()
            with open(os.path.join(out, "msi", "zet-1.1.msi"), "rb") as f:
                self.assertEqual(pt.apply_df3(old, gzip.decompress(data[end:])), f.read())


if __name__ == "__main__":
    unittest.main()
