#!/usr/bin/python3
"""Writes the signed files that the reader tests read, good and bad, with the packet tool.

    make_reader_fixtures.py SOURCE_DIR OUT_DIR

OUT_DIR gets the files and cases.tsv, one case a line, tab-separated:

    reader  file  key  expectation

reader:  signed (the bare signed-file check), info, info_lenient, info_bytes, sign, gunzip
file:    relative to OUT_DIR ("-" prefix: a path that must not exist)
key:     public-key text file relative to OUT_DIR
expectation:
    ok              the reader accepts the file
    ok:FILE         (gunzip) accepts it and the output equals FILE
    error:TEXT      basalt::exception with exactly TEXT; {path} stands for the file's path
    xmlerror        "Ошибка при разборе XML: " followed by the document (file) or the whole
                    content (info_bytes)
    badcast         the size conversion's bad-cast exception
    fail            (gunzip) the library's exception
Texts are UTF-8 with \\n, \\t, \\0 and \\\\ escaped.
"""

import hashlib
import os
import shutil
import sys

SOURCE_DIR, OUT_DIR = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "packettool"))
import packettool as pt  # noqa: E402

KEYS = os.path.join(SOURCE_DIR, "tests", "fixtures", "keys")
key = pt.load_private_key(os.path.join(KEYS, "test_private_key.pem"))
other = pt.load_private_key(os.path.join(KEYS, "other_private_key.pem"))

if os.path.isdir(OUT_DIR):
    shutil.rmtree(OUT_DIR)
for sub in ("signed", "info", "sign", "gzip", "valid"):
    os.makedirs(os.path.join(OUT_DIR, sub))

for name in ("rsa_public_key", "other_rsa_public_key"):
    shutil.copy(os.path.join(KEYS, name), os.path.join(OUT_DIR, name))
with open(os.path.join(OUT_DIR, "rsa_public_key_upper_wrapped"), "w") as f:
    f.write(pt.public_key_text(key, upper=True, wrap=64) + "\r\n")

cases = []


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t").replace("\0", "\\0")


def write(rel, data):
    with open(os.path.join(OUT_DIR, rel), "wb") as f:
        f.write(data)
    return rel


def case(reader, rel, expectation, keyfile="rsa_public_key"):
    cases.append("\t".join([reader, rel, keyfile, escape(expectation)]))


# ---- signature line and signature --------------------------------------------------------

NOT_VERIFIED = "error:Подпись файла не подтверждена"
BAD_HASH = "error:Недопустимое значение алгоритма хэширования"
BAD_CIPHER = "error:Недопустимое значение алгоритма шифрования"
BAD_VALUE = "error:Недопустимое значение подписи"
OUT_OF_TEMPLATE = "error:Неправильная сигнатура (выход за границы шаблона)"
MISMATCH = "error:Неправильная сигнатура (несовпадение с шаблоном)"

data = b"<data>any bytes \x00\xff\r\n</data>\n"
sig_hex = pt.signature_line_for_digest(key, hashlib.sha256(data).digest()).decode()
sig_hex = sig_hex[sig_hex.index('value="') + 7:-3]
head = '<signature hash="sha256" cipher="rsa1024" value="'


def signed(name, expectation, opts=None, payload=data, signer=key, keyfile="rsa_public_key"):
    case("signed", write("signed/" + name, pt.sign_bytes(signer, payload, opts)), expectation, keyfile)


def with_line(name, line, expectation, payload=data):
    signed(name, expectation, pt.SignatureOptions(line=line), payload)


signed("valid", "ok")
signed("valid_other_key_text", "ok", keyfile="rsa_public_key_upper_wrapped")
signed("empty_data", "ok", payload=b"")
signed("upper_digits", "ok", pt.SignatureOptions(upper=True))
with_line("odd_digit_count", head + sig_hex + '7"/>', "ok")
with_line("stops_after_value", head + sig_hex, "ok")
signed("hash_upper", BAD_HASH, pt.SignatureOptions(hash_name="SHA256"))
signed("hash_cut", BAD_HASH, pt.SignatureOptions(hash_name="sha2"))
signed("hash_empty", BAD_HASH, pt.SignatureOptions(hash_name=""))
signed("hash_longer", BAD_HASH, pt.SignatureOptions(hash_name="sha2566"))
signed("hash_space", BAD_HASH, pt.SignatureOptions(hash_name="sha 256"))
signed("cipher_other", BAD_CIPHER, pt.SignatureOptions(cipher_name="rsa2048"))
signed("cipher_empty", BAD_CIPHER, pt.SignatureOptions(cipher_name=""))
signed("value_empty", BAD_VALUE, pt.SignatureOptions(value=""))
signed("value_space", BAD_VALUE, pt.SignatureOptions(value=sig_hex[:10] + " " + sig_hex[10:]))
signed("value_not_hex", BAD_VALUE, pt.SignatureOptions(value=sig_hex[:-1] + "g"))
with_line("stops_before_value", head, BAD_VALUE)
signed("crlf", OUT_OF_TEMPLATE, pt.SignatureOptions(eol=b"\r\n"))
with_line("char_after_end", head + sig_hex + '"/> ', OUT_OF_TEMPLATE)
with_line("extra_space", head.replace("signature ", "signature  ") + sig_hex + '"/>', MISMATCH)
with_line("missing_space", head.replace('" cipher', '"cipher') + sig_hex + '"/>', MISMATCH)
with_line("attribute_order", '<signature cipher="rsa1024" hash="sha256" value="' + sig_hex + '"/>', MISMATCH)
with_line("single_quotes", head.replace('"', "'") + sig_hex + "'/>", MISMATCH)
with_line("no_slash", head + sig_hex + '">', MISMATCH)
with_line("zero_byte", (head + sig_hex + '"/>').encode().replace(b"signature ", b"signature\0"), MISMATCH)
signed("one_byte_more", NOT_VERIFIED, pt.SignatureOptions(resize=1))
signed("one_byte_less", NOT_VERIFIED, pt.SignatureOptions(resize=-1))
signed("other_signer", NOT_VERIFIED, signer=other)
signed("checked_with_other_key", NOT_VERIFIED, keyfile="other_rsa_public_key")
for off in (0, len(data) // 2, -1):
    good = pt.sign_bytes(key, data)
    nl = good.index(b"\n")
    case("signed", write("signed/flip_%d" % off, pt.flip_byte(good, off if off < 0 else nl + 1 + off)), NOT_VERIFIED)
# The longest line that is read (1023 bytes), and one byte more.
longest = head + "a" * (1023 - len(head) - 3) + '"/>'
assert len(longest) == 1023
with_line("line_1023", longest, NOT_VERIFIED)
with_line("line_1024", longest + "a", "error:Некорректная подпись в файле (выход за максимальный размер): {path}")
case("signed", write("signed/empty_file", b""), "error:Некорректный файл (не найдена подпись): {path}")
case("signed", write("signed/no_line_feed", (head + sig_hex + '"/>').encode()),
     "error:Некорректный файл (не найдена подпись): {path}")
case("signed", "-signed/missing", "error:Не могу открыть подписанный файл для чтения: {path}")

# ---- packet descriptions -----------------------------------------------------------------

rich = pt.PacketInfo(
    "zet-2.0", title="Карта  Москвы", issue="5", issue_date="2024-01-01", author="Орван",
    data_size=1234, sign_size=429,
    description="Первая строка\n     вторая\t\tстрока  ",
    features=["base", "", "maps"],
    requirements=[("package", "viewer", "ge", "true"), ("feature", "gps", None, None),
                  ("package", "tannix", None, "TRUE"), ("feature", "net", "eq", "1"),
                  ("feature", "", None, None)],
    meta_categories=[("m2", "Вторая"), ("m1", "Первая"), ("m3", "Третья")],
    categories=[("c2", "m1", "Кат 2"), ("c1", "m2", "Кат 1")],
    extra_xml="  <title>Второй заголовок</title>\n  <unknown>x</unknown>\n  <!-- comment -->\n")
rich_bytes = pt.info_file_bytes(key, rich)
write("valid/zet-2.0.info", rich_bytes)
case("info", "valid/zet-2.0.info", "ok")


def info(rel, expectation, packet=None, document=None, readers=("info",), **kw):
    content = pt.info_file_bytes(key, packet, document=document, **kw)
    write(rel, content)
    for r in readers:
        case(r, rel, expectation)


def doc(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<package_info>\n' + body + "</package_info>\n").encode()


BASIC = ("<full_name>zet-2.0</full_name><title>T</title><issue>1</issue><author>A</author>"
         "<data_size>1</data_size><sign_size>2</sign_size><description>D</description>")

info("info/zet-2.0.info", "error:Имя info-файла не совпадает с полным названием пакета",
     pt.PacketInfo("zet-2.1"))
case("info_bytes", "info/zet-2.0.info", "ok")
info("info/case-1.0.info", "error:Имя info-файла не совпадает с полным названием пакета",
     pt.PacketInfo("Case-1.0"))
info("info/.info", "ok", pt.PacketInfo("zet-2.0"))
info("info/zet.info", "error:Не могу разобрать полное имя пакета (нет знака '-'): zet", pt.PacketInfo("zet"))
for element in ("full_name", "title", "issue", "author", "data_size", "sign_size", "description"):
    name = "no_%s-1.0" % element
    lenient_ok = element in ("data_size", "sign_size")
    info("info/%s.info" % name, "error:В файле описания пакета не найдена секция: " + element,
         pt.PacketInfo(name, omit=[element]))
    case("info_lenient", "info/%s.info" % name,
         "ok" if lenient_ok else "error:В файле описания пакета не найдена секция: " + element)
    case("info_bytes", "info/%s.info" % name,
         "ok" if lenient_ok else "error:В файле описания пакета не найдена секция: " + element)
info("info/no_root-1.0.info", "error:В файле описания пакета не найдена секция package_info",
     document=b'<?xml version="1.0"?>\n<package><full_name>no_root-1.0</full_name></package>\n')
info("info/root_later-1.0.info", "ok",
     document=b"<other/>\n" + doc(BASIC.replace("zet-2.0", "root_later-1.0")).split(b"\n", 1)[1])
info("info/bad_xml-1.0.info", "xmlerror", document=b"<package_info><full_name>bad_xml-1.0</full_name>\n",
     readers=("info", "info_bytes"))
info("info/empty_doc-1.0.info", "xmlerror", document=b"", readers=("info", "info_bytes"))
info("info/sizes-1.0.info", "ok", pt.PacketInfo("sizes-1.0", data_size="12abc", sign_size="abc"))
info("info/big-1.0.info", "ok", pt.PacketInfo("big-1.0", data_size="5368709120", sign_size="429"))
info("info/bom-1.0.info", "ok", pt.PacketInfo("bom-1.0"), bom=True)
info("info/zero_byte-1.0.info", "ok", document=doc(BASIC.replace("zet-2.0", "zero_byte-1.0")) + b"\0<<<garbage")
info("info/bad_utf8-1.0.info", "ok",
     document=doc(BASIC.replace("zet-2.0", "bad_utf8-1.0")).replace(b"<title>T", b"<title>a\xffb"))
info("info/empty_elements-1.0.info", "ok",
     document=doc("<full_name>empty_elements-1.0</full_name><title/><issue>  </issue><author></author>"
                  "<data_size/><sign_size> </sign_size><description><b>x</b></description>"))
# Nesting: the parser recurses per level, so very deep documents are refused before parsing;
# brackets inside comments, CDATA and attribute values do not count as levels.
info("info/deep-1.0.info", "xmlerror", document=doc(BASIC.replace("zet-2.0", "deep-1.0") + "<x>" * 20000 + "</x>" * 20000),
     readers=("info", "info_bytes"))
info("info/nested-1.0.info", "ok", document=doc(BASIC.replace("zet-2.0", "nested-1.0") + '<x a=">">' * 200 + "</x>" * 200))
info("info/brackets-1.0.info", "ok",
     document=doc(BASIC.replace("zet-2.0", "brackets-1.0").replace("<description>D</description>", "") +
                  "<!--" + "<a>" * 1000 + "--><description><![CDATA[" + "<a>" * 1000 + "]]></description>"))
info("info/meta_before-1.0.info", "ok",
     document=doc(BASIC.replace("zet-2.0", "meta_before-1.0") +
                  '<categories><category catid="c1" metaid="m1">C</category>'
                  '<meta_category metaid="m1">M</meta_category></categories>'))

CATEGORY_CASES = [
    ("meta_no_id", [(None, "Карты")], [], "нет идентификатора метакатегории: Карты"),
    ("meta_twice", [("m1", "A"), ("m1", "B")], [], "дублирование метакатегории: m1"),
    ("cat_no_id", [("m1", "A")], [(None, "m1", "Москва")], "нет идентификатора категории: Москва"),
    ("cat_twice", [("m1", "A")], [("c1", "m1", "X"), ("c1", "m1", "Y")], "дублирование категории: c1"),
    ("cat_no_meta", [("m1", "A")], [("c1", None, "Москва")], "нет идентификатора метакатегории: Москва"),
    ("cat_unknown_meta", [("m1", "A")], [("c1", "m9", "X")], "отсутствует метакатегория: m9"),
    # the checks of one category go in a fixed order: catid before metaid
    ("cat_no_ids", [("m1", "A")], [(None, None, "Оба")], "нет идентификатора категории: Оба"),
]
for name, metas, cats, message in CATEGORY_CASES:
    full = name + "-1.0"
    info("info/%s.info" % full, "error:" + message, pt.PacketInfo(full, meta_categories=metas, categories=cats))

# ---- ".sign" descriptors -----------------------------------------------------------------

msi = os.path.join(OUT_DIR, "valid", "zet-2.0.msi")
pt.make_installer(msi, 150000, seed=7)
size, sha = pt.file_digest(msi)
write("valid/zet-2.0.sign", pt.sign_descriptor_bytes(key, size, sha))
case("sign", "valid/zet-2.0.sign", "ok")


def sign(name, expectation, size=size, hash_value=sha, **kw):
    case("sign", write("sign/" + name, pt.sign_descriptor_bytes(key, size, hash_value, **kw)), expectation)


sign("plus_size", "ok", size="+123")
sign("minus_one", "ok", size="-1")
sign("int_max", "ok", size="2147483647")
sign("int_min", "ok", size="-2147483648")
sign("upper_hash_value", "ok", hash_value=sha.upper())
for name, text in [("lead_space", " 123"), ("trail_space", "123 "), ("letter", "12a"), ("hex", "0x10"),
                   ("empty", ""), ("too_big", "2147483648"), ("too_small", "-2147483649"), ("sign_only", "+"),
                   ("two_signs", "+-1"), ("decimal", "1.0")]:
    sign("size_" + name, "badcast", size=text)
sign("hash_upper", "error:Неправильный алгоритм хэширования: SHA256", hash_name="SHA256")
sign("hash_other", "error:Неправильный алгоритм хэширования: md5", hash_name="md5")
sign("no_size", "error:Некорректный sign-файл - нет размера файла", omit=["size"])
sign("no_hash", "error:Некорректный sign-файл - нет типа хэша", omit=["hash"])
sign("no_hash_value", "error:Некорректный sign-файл - нет хэша файла", omit=["hash_value"])
sign("no_size_no_hash", "error:Некорректный sign-файл - нет размера файла", omit=["size", "hash"])
sign("bad_size_no_hash", "badcast", size="x", omit=["hash"])
sign("wrong_tag", 'error:Неправильный тэг начала инфо-строки: data_file; в строке: <dat_file size="1"/>\n',
     line='<dat_file size="1"/>')
sign("space_before_tag", 'error:Неправильный тэг начала инфо-строки: data_file; в строке:  <data_file/>\n',
     line=' <data_file/>')
sign("pair_without_equals", 'error:Некорректная пара в инфо-строке: "x"',
     line='<data_file size="1" "x" hash="sha256"/>')
sign("reordered_repeated", "ok",
     line='<data_file hash_value="%s" hash="sha256" size="%d" size="5"/>trailing text' % (sha, size))
case("sign", write("sign/empty_data", pt.sign_bytes(key, b"")), "error:Некорректный sign-файл - нет размера файла")
good_sign = pt.sign_descriptor_bytes(key, size, sha)
case("sign", write("sign/flipped", pt.flip_byte(good_sign, -5)), NOT_VERIFIED)
case("sign", "-sign/missing.sign", "error:Некорректный файл (не найдена подпись): ")

# ---- gzip --------------------------------------------------------------------------------

with open(msi, "rb") as f:
    msi_bytes = f.read()
gz = pt.gzip_bytes(msi_bytes)
write("valid/zet-2.0.msiz", gz)
case("gunzip", "valid/zet-2.0.msiz", "ok:valid/zet-2.0.msi")
for kind in pt.GZIP_DAMAGE:
    case("gunzip", write("gzip/" + kind, pt.damage_gzip(gz, kind)), "fail")
write("gzip/first.txt", b"first member\n")
case("gunzip", write("gzip/two_members", pt.gzip_bytes(b"first member\n") + pt.gzip_bytes(b"second\n")),
     "ok:gzip/first.txt")
case("gunzip", write("gzip/trailing_garbage", pt.gzip_bytes(b"first member\n") + b"garbage"), "ok:gzip/first.txt")
write("gzip/nothing.txt", b"")
case("gunzip", write("gzip/empty_member", pt.gzip_bytes(b"")), "ok:gzip/nothing.txt")
case("gunzip", "-gzip/missing", "fail")

with open(os.path.join(OUT_DIR, "cases.tsv"), "w", encoding="utf-8", newline="\n") as f:
    f.write("\n".join(cases) + "\n")
