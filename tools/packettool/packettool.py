#!/usr/bin/python3
"""Packet tool: makes what the update server publishes.

Every file the client reads is produced here, byte for byte in the client's formats, so that
tests (and the test update server) can work with real signed files:

  * RSA key pairs and the "rsa_public_key" text (hex of the DER SubjectPublicKeyInfo);
  * signed files: one signature line, a line feed, the signed data;
  * ".info" packet descriptions (XML root package_info);
  * ".sign" descriptors of installers (one "data_file" info line);
  * ".msiz" files (gzip of an ".msi");
  * "$DF3$" diffs, from a real encoder or assembled command by command;
  * signed ".delta" files (XML header plus the gzip-compressed diff);
  * a whole small repository of packets, versions and a delta.

Every maker can also produce broken variants (wrong signature line, wrong names, bad category
rules, sizes that do not convert, damaged gzip, ...) because the client must refuse them.

Usable as a module (import packettool) and as a program (packettool.py --help).
Runs on Debian's /usr/bin/python3 with python3-cryptography.
"""

import argparse
import gzip
import hashlib
import io
import json
import mmap
import os
import random
import shutil
import struct
import sys
import tempfile
import uuid
import zlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils as asym_utils

# --------------------------------------------------------------------------------------------
# Keys

def generate_key(bits=1024):
    """A fresh RSA private key (public exponent 65537)."""
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def private_key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def public_key_text(key, upper=False, wrap=0):
    """The "rsa_public_key" text: hex digits of the DER SubjectPublicKeyInfo.

    wrap > 0 breaks the text into lines of that many digits (the client skips non-hex
    characters, so both forms must read the same)."""
    pub = key.public_key() if hasattr(key, "public_key") else key
    der = pub.public_bytes(serialization.Encoding.DER,
                           serialization.PublicFormat.SubjectPublicKeyInfo)
    text = der.hex()
    if upper:
        text = text.upper()
    if wrap and wrap > 0:
        text = "\n".join(text[i:i + wrap] for i in range(0, len(text), wrap))
    return text


# --------------------------------------------------------------------------------------------
# Signed files

SIGNATURE_TEMPLATE = '<signature hash="{hash}" cipher="{cipher}" value="{value}"/>'


class SignatureOptions:
    """How the signature line is written; the defaults give a valid line.

    hash_name, cipher_name -- the two names in the line ("sha256", "rsa1024")
    value     -- hex text to write instead of the real signature
    resize    -- bytes added to (> 0) or removed from (< 0) the end of the real signature
    upper     -- write the signature digits in upper case
    line      -- the whole signature line, written as given (no line feed)
    eol       -- what ends the line (b"\\n"; b"\\r\\n" gives a line the client must refuse)
    """

    def __init__(self, hash_name="sha256", cipher_name="rsa1024", value=None, resize=0,
                 upper=False, line=None, eol=b"\n"):
        self.hash_name = hash_name
        self.cipher_name = cipher_name
        self.value = value
        self.resize = resize
        self.upper = upper
        self.line = line
        self.eol = eol


def _sign_digest(key, digest):
    return key.sign(digest, padding.PKCS1v15(), asym_utils.Prehashed(hashes.SHA256()))


def signature_line_for_digest(key, digest, opts=None):
    """The signature line (bytes, without its line feed) for data whose SHA-256 is digest."""
    opts = opts or SignatureOptions()
    if opts.line is not None:
        return opts.line.encode("latin-1") if isinstance(opts.line, str) else opts.line
    if opts.value is not None:
        value = opts.value
    else:
        sig = _sign_digest(key, digest)
        if opts.resize > 0:
            sig = sig + b"\x5a" * opts.resize
        elif opts.resize < 0:
            sig = sig[:opts.resize]
        value = sig.hex()
        if opts.upper:
            value = value.upper()
    return SIGNATURE_TEMPLATE.format(hash=opts.hash_name, cipher=opts.cipher_name,
                                     value=value).encode("latin-1")


def sign_bytes(key, data, opts=None):
    """A whole signed file: signature line, line feed, data."""
    opts = opts or SignatureOptions()
    line = signature_line_for_digest(key, hashlib.sha256(data).digest(), opts)
    return line + opts.eol + data


def sign_file(key, data_path, out_path, opts=None, prefix=b""):
    """Signs prefix + the content of data_path into out_path, streaming (any size)."""
    opts = opts or SignatureOptions()
    h = hashlib.sha256(prefix)
    with open(data_path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    line = signature_line_for_digest(key, h.digest(), opts)
    with open(out_path, "wb") as out, open(data_path, "rb") as f:
        out.write(line + opts.eol + prefix)
        shutil.copyfileobj(f, out, 1 << 20)


def verify_signed_bytes(key, content):
    """Checks a signed file the way the client does (template, length, RSA); True or False."""
    nl = content.find(b"\n", 0, 1024)
    if nl < 0:
        return False
    line, data = content[:nl], content[nl + 1:]
    prefix = b'<signature hash="sha256" cipher="rsa1024" value="'
    if not line.startswith(prefix) or not line.endswith(b'"/>'):
        return False
    try:
        sig = bytes.fromhex(line[len(prefix):-3].decode("ascii"))
        pub = key.public_key() if hasattr(key, "public_key") else key
        pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        return True
    except Exception:
        return False


def flip_byte(data, offset):
    """A copy of data with the byte at offset inverted (offset < 0 counts from the end)."""
    b = bytearray(data)
    b[offset] ^= 0xFF
    return bytes(b)


# --------------------------------------------------------------------------------------------
# Small XML writer (hand-made so that broken documents can be written too)

def xml_escape(text, attr=False):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if attr:
        text = text.replace('"', "&quot;")
    return text


def xml_element(name, text=None, attrs=None, indent="  "):
    parts = [indent, "<", name]
    for k, v in (attrs or []):
        parts.append(' %s="%s"' % (k, xml_escape(str(v), attr=True)))
    if text is None:
        parts.append("/>\n")
    else:
        parts.append(">%s</%s>\n" % (xml_escape(str(text)), name))
    return "".join(parts)


# --------------------------------------------------------------------------------------------
# Packet descriptions (".info")

class PacketInfo:
    """Content of a packet description.

    Values are written as given; None leaves an optional element out. data_size and sign_size
    are written as text (any str is allowed, so "12abc" or "abc" can be tested).
    meta_categories: list of (metaid or None, title); None writes no metaid attribute.
    categories: list of (catid or None, metaid or None, title).
    requirements: list of (kind "feature"|"package", name, op or None, fwd or None).
    omit: names of child elements to leave out even when they have values.
    extra_xml: raw text placed inside package_info after the known children.
    """

    def __init__(self, full_name, title=None, issue="1", issue_date=None, author="Orvan",
                 data_size=0, sign_size=0, description=None, features=None, requirements=None,
                 meta_categories=None, categories=None, omit=(), extra_xml=""):
        self.full_name = full_name
        self.title = title if title is not None else "Пакет " + full_name
        self.issue = issue
        self.issue_date = issue_date
        self.author = author
        self.data_size = data_size
        self.sign_size = sign_size
        self.description = description if description is not None else "Описание " + full_name
        self.features = list(features or [])
        self.requirements = list(requirements or [])
        self.meta_categories = list(meta_categories or [])
        self.categories = list(categories or [])
        self.omit = set(omit)
        self.extra_xml = extra_xml


def info_xml(info, bom=False, declaration=True):
    """The description document (UTF-8 bytes)."""
    out = []
    if declaration:
        out.append('<?xml version="1.0" encoding="UTF-8"?>\n')
    out.append("<package_info>\n")

    def child(name, value):
        if name not in info.omit and value is not None:
            out.append(xml_element(name, value))

    child("full_name", info.full_name)
    child("title", info.title)
    child("issue", info.issue)
    child("issue_date", info.issue_date)
    child("author", info.author)
    child("data_size", info.data_size)
    child("sign_size", info.sign_size)
    child("description", info.description)
    if info.features and "features" not in info.omit:
        out.append("  <features>\n")
        for f in info.features:
            out.append(xml_element("feature", f, indent="    "))
        out.append("  </features>\n")
    if info.requirements and "requirements" not in info.omit:
        out.append("  <requirements>\n")
        for kind, name, op, fwd in info.requirements:
            attrs = []
            if op is not None:
                attrs.append(("op", op))
            if fwd is not None:
                attrs.append(("fwd", fwd))
            out.append(xml_element(kind, name, attrs, indent="    "))
        out.append("  </requirements>\n")
    if (info.meta_categories or info.categories) and "categories" not in info.omit:
        out.append("  <categories>\n")
        for metaid, title in info.meta_categories:
            attrs = [] if metaid is None else [("metaid", metaid)]
            out.append(xml_element("meta_category", title, attrs, indent="    "))
        for catid, metaid, title in info.categories:
            attrs = []
            if catid is not None:
                attrs.append(("catid", catid))
            if metaid is not None:
                attrs.append(("metaid", metaid))
            out.append(xml_element("category", title, attrs, indent="    "))
        out.append("  </categories>\n")
    out.append(info.extra_xml)
    out.append("</package_info>\n")
    data = "".join(out).encode("utf-8")
    return (b"\xef\xbb\xbf" + data) if bom else data


def info_file_bytes(key, info, sig=None, bom=False, document=None):
    """A signed description; document (bytes) replaces the generated XML when given."""
    return sign_bytes(key, document if document is not None else info_xml(info, bom=bom), sig)


# --------------------------------------------------------------------------------------------
# Descriptors (".sign"), digests, gzip

def file_digest(path):
    """(size, lower-case SHA-256 hex) of a file."""
    h = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
            size += len(block)
    return size, h.hexdigest()


def sign_descriptor_data(size, hash_name="sha256", hash_value="", omit=(), line=None,
                         newline=True):
    """The data part of a ".sign" file: one "data_file" info line."""
    if line is None:
        pairs = [("size", size), ("hash", hash_name), ("hash_value", hash_value)]
        line = "<data_file " + "".join('%s="%s" ' % (k, v) for k, v in pairs if k not in omit) + "/>"
    data = line.encode("latin-1") if isinstance(line, str) else line
    return data + (b"\n" if newline else b"")


def sign_descriptor_bytes(key, size, hash_value, hash_name="sha256", omit=(), line=None, sig=None):
    return sign_bytes(key, sign_descriptor_data(size, hash_name, hash_value, omit, line), sig)


def gzip_bytes(data, level=6):
    # mtime 0 and no file name: the same input always gives the same bytes.
    return gzip.compress(data, compresslevel=level, mtime=0)


def gzip_file(src_path, dst_path, level=6):
    with open(src_path, "rb") as src, open(dst_path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=level, fileobj=raw, mtime=0) as gz:
            shutil.copyfileobj(src, gz, 1 << 20)


GZIP_DAMAGE = ("crc", "length", "truncate", "header", "deflate", "empty", "notgzip")


def damage_gzip(gz, kind):
    """A broken copy of a gzip member; each kind hits another check of the decompressor."""
    b = bytearray(gz)
    if kind == "crc":            # trailer CRC-32 does not match the content
        b[-8] ^= 0xFF
    elif kind == "length":       # trailer length (ISIZE) does not match
        b[-4] ^= 0x01
    elif kind == "truncate":     # stream ends inside the member
        del b[len(b) // 2:]
    elif kind == "header":       # bad magic
        b[0] ^= 0xFF
    elif kind == "deflate":      # reserved block type 3 right at the start of the deflate data
        b[10] = 0x07
    elif kind == "empty":
        b = bytearray()
    elif kind == "notgzip":
        b = bytearray(b"this is not a gzip stream at all\n")
    else:
        raise ValueError("unknown gzip damage: " + kind)
    return bytes(b)


# --------------------------------------------------------------------------------------------
# "$DF3$" diffs

DF3_MAGIC = b"$DF3$"
MAX_SOURCE_COPY = 0x7FFF
MAX_OUTPUT_COPY = 0x3FFF
MAX_LITERAL = 0x3FFF


def encode_cuint(value, width=None):
    """Compressed unsigned integer: 1 to 5 bytes, length prefix of 1-bits in the first byte.

    width forces a longer (non-canonical) form, which readers must accept too."""
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError("value out of range: %r" % value)
    if width is None:
        width = 1 if value < 0x80 else 2 if value < 0x4000 else 3 if value < 0x200000 \
            else 4 if value < 0x10000000 else 5
    if width == 5:
        return b"\xF0" + struct.pack(">I", value)
    limit = 1 << (7 * width)
    if value >= limit:
        raise ValueError("%d does not fit in %d bytes" % (value, width))
    prefix = (0xFF << (8 - (width - 1))) & 0xFF  # width-1 leading 1-bits
    raw = value.to_bytes(width, "big")
    return bytes([prefix | raw[0]]) + raw[1:]


def decode_cuint(data, pos=0):
    """(value, new position); raises ValueError like the client refuses."""
    b = data[pos]
    n = 1
    while n <= 8 and b & (0x80 >> (n - 1)):
        n += 1
    if n > 6:
        raise ValueError("invalid compressed integral format")
    if n == 6:
        raise OverflowError("integer overflow")
    if pos + n > len(data):
        raise EOFError("read beyond EOF")
    value = b & ((1 << (8 - n)) - 1)
    if n == 5 and value:
        raise OverflowError("integer overflow")
    for k in range(1, n):
        value = (value << 8) | data[pos + k]
    return value, pos + n


class Df3Writer:
    """Assembles a diff command by command (also commands a sound encoder never writes)."""

    def __init__(self):
        self.block = bytearray()
        self.literals = io.BytesIO()
        self.counts = {"source": 0, "output": 0, "literal": 0}
        self.output_overlaps = 0        # output copies whose distance is below their length
        self.output_far_overlaps = 0    # ... and whose distance is 2048 or more
        self.out_size = 0               # bytes the commands so far produce

    def source(self, offset, length, offset_width=None):
        if not 0 <= length <= MAX_SOURCE_COPY:
            raise ValueError("source copy length %d" % length)
        self.block += struct.pack("<H", length) + encode_cuint(offset, offset_width)
        self.counts["source"] += 1
        self.out_size += length

    def output(self, offset, length, offset_width=None):
        if not 0 <= length <= MAX_OUTPUT_COPY:
            raise ValueError("output copy length %d" % length)
        self.block += struct.pack("<H", 0xC000 | length) + encode_cuint(offset, offset_width)
        self.counts["output"] += 1
        distance = self.out_size - offset
        if 0 < distance < length:
            self.output_overlaps += 1
            if distance >= 2048:
                self.output_far_overlaps += 1
        self.out_size += length

    def literal(self, data, length=None):
        """A literal of data; length overrides the length written in the command."""
        n = len(data) if length is None else length
        if not 0 <= n <= MAX_LITERAL:
            raise ValueError("literal length %d" % n)
        self.block += struct.pack("<H", 0x8000 | n)
        self.literals.write(data)
        self.counts["literal"] += 1
        self.out_size += n

    def raw(self, data):
        """Raw bytes into the command block (broken commands)."""
        self.block += data

    def stats(self):
        return {"commands": dict(self.counts), "block_size": len(self.block),
                "literal_bytes": self.literals.tell(), "output_size": self.out_size,
                "overlapping_output_copies": self.output_overlaps,
                "overlapping_output_copies_distance_2048_plus": self.output_far_overlaps}

    def to_bytes(self, block_length=None, trailer=b"", magic=DF3_MAGIC, length_width=None):
        L = len(self.block) if block_length is None else block_length
        return magic + encode_cuint(L, length_width) + bytes(self.block) \
            + self.literals.getvalue() + trailer

    def write(self, path, **kw):
        with open(path, "wb") as f:
            f.write(self.to_bytes(**kw))


def _common_prefix(a, ai, b, bi, limit):
    """Length of the common prefix of a[ai:] and b[bi:], at most limit."""
    if limit <= 0 or a[ai] != b[bi]:
        return 0
    n = 0
    step = 32
    while n < limit:
        k = min(step, limit - n)
        if a[ai + n:ai + n + k] == b[bi + n:bi + n + k]:
            n += k
            step = min(step * 2, 1 << 16)
        elif k <= 8:
            while a[ai + n] == b[bi + n]:
                n += 1
            return n
        else:
            step = k // 4
    return n


def _common_suffix(a, aend, b, bend, limit):
    """Length of the common suffix of a[:aend] and b[:bend], at most limit (short runs only)."""
    n = 0
    while n < limit and a[aend - n - 1] == b[bend - n - 1]:
        n += 1
    return n


def default_block_size(src_len):
    block = 16
    while src_len // block > (1 << 20):
        block *= 2
    return block


def encode_df3(src, dst, block=None, min_match=12):
    """A "$DF3$" diff that rebuilds dst from src; returns the Df3Writer.

    src and dst are bytes-like (bytes, mmap). Greedy matcher: sources of a match are the
    continuation of the last source copy, short distances back in the output (run and pattern
    copies that overlap their own output), and hashed aligned blocks of the source and of the
    output written so far; the longest match wins and is extended backwards into pending
    literals. Nothing is held but the two inputs and one hash entry per block."""
    block = block or default_block_size(len(src))
    min_match = max(min_match, 4)
    src_index = {}
    for k in range(0, len(src) - block + 1, block):
        src_index.setdefault(hash(bytes(src[k:k + block])), k)
    out_index = {}
    out_indexed = 0  # output blocks [0, out_indexed) are in out_index

    w = Df3Writer()
    n = len(dst)
    i = 0
    lit_start = 0
    next_src = None  # where the source continues after the last source copy

    def flush_literals(end):
        p = lit_start
        while p < end:
            k = min(MAX_LITERAL, end - p)
            w.literal(bytes(dst[p:p + k]))
            p += k

    while i < n:
        while out_indexed + block <= i:
            out_index.setdefault(hash(bytes(dst[out_indexed:out_indexed + block])), out_indexed)
            out_indexed += block
        best_kind, best_off, best_len = None, 0, 0
        rest = n - i
        # Continuation of the source after the last copy, shifted by the pending literal run
        # (bytes replaced in place leave the source aligned).
        if next_src is not None:
            k = next_src + (i - lit_start)
            if k < len(src):
                m = _common_prefix(src, k, dst, i, min(rest, len(src) - k))
                if m > best_len:
                    best_kind, best_off, best_len = "source", k, m
        # Runs and short patterns: copies from the output that overlap themselves.
        for d in (1, 2, 3, 4, 8):
            if i - d >= 0 and dst[i] == dst[i - d]:
                m = _common_prefix(dst, i - d, dst, i, rest)
                if m > best_len:
                    best_kind, best_off, best_len = "output", i - d, m
        if best_len < 256 and rest >= block:
            h = hash(bytes(dst[i:i + block]))
            k = src_index.get(h)
            if k is not None:
                m = _common_prefix(src, k, dst, i, min(rest, len(src) - k))
                if m > best_len:
                    best_kind, best_off, best_len = "source", k, m
            k = out_index.get(h)
            if k is not None and k < i:
                m = _common_prefix(dst, k, dst, i, rest)
                if m > best_len:
                    best_kind, best_off, best_len = "output", k, m
        if best_len < min_match:
            i += 1
            continue
        # Extend backwards into the pending literals.
        if best_kind == "source":
            back = _common_suffix(src, best_off, dst, i, min(best_off, i - lit_start))
        else:
            back = _common_suffix(dst, best_off, dst, i, min(best_off, i - lit_start))
        i -= back
        best_off -= back
        best_len += back
        flush_literals(i)
        done = 0
        if best_kind == "source":
            while done < best_len:
                k = min(MAX_SOURCE_COPY, best_len - done)
                w.source(best_off + done, k)
                done += k
            next_src = best_off + best_len
        else:
            while done < best_len:
                k = min(MAX_OUTPUT_COPY, best_len - done)
                w.output(best_off + done, k)
                done += k
        i += best_len
        lit_start = i
    flush_literals(n)
    return w


def apply_df3(src, diff):
    """Reference restorer, byte by byte by the format's definition; raises ValueError on a
    broken diff. For checking the encoder, not for speed."""
    if diff[:5] != DF3_MAGIC:
        raise ValueError("Invalid diff file format")
    L, p = decode_cuint(diff, 5)
    S = len(diff)
    if L > S - p:
        raise ValueError("Invalid diff file")
    block = diff[p:p + L]
    d = p + L
    out = bytearray()
    pos = 0
    while pos < L:
        if pos + 2 > L:
            raise EOFError("read beyond EOF")
        word = block[pos] | (block[pos + 1] << 8)
        pos += 2
        if not word & 0x8000:
            off, pos = decode_cuint(block, pos)
            length = word & 0x7FFF
            if off + length > len(src):
                raise EOFError("read beyond EOF")
            out += src[off:off + length]
        elif word & 0x4000:
            off, pos = decode_cuint(block, pos)
            if off >= len(out):
                raise ValueError("Diff file corrupted")
            for k in range(word & 0x3FFF):
                out.append(out[off + k])
        else:
            length = word & 0x3FFF
            if d + length > S:
                raise ValueError("Invalid diff file")
            out += diff[d:d + length]
            d += length
    if d != S:
        raise ValueError("Invalid diff file")
    return bytes(out)


def _map_file(path):
    f = open(path, "rb")
    if os.fstat(f.fileno()).st_size == 0:
        f.close()
        return b"", None
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    f.close()
    return m, m


def encode_df3_files(old_path, new_path, out_path, block=None):
    """Encodes a diff between two files (memory-mapped: any size) into out_path; stats dict."""
    src, src_map = _map_file(old_path)
    dst, dst_map = _map_file(new_path)
    try:
        w = encode_df3(src, dst, block)
    finally:
        for m in (src_map, dst_map):
            if m is not None:
                m.close()
    w.write(out_path)
    return w.stats()


# --------------------------------------------------------------------------------------------
# Delta files (".delta")

DELTA_END = b"</package_delta>\n"


class DeltaHeader:
    """Header of a ".delta" file.

    src and dst: (size, hash name, hash value); each value is written as given (str allowed).
    omit: element names ("full_name", "src_package", "src_file", "dst_file", "package_delta")
    or attributes as "src_file.size", "dst_file.hash", ... to leave out.
    end: bytes after "</package_delta>" (b"\\n"; b"\\r\\n" keeps the client from finding the end).
    """

    def __init__(self, full_name, src_package, src, dst, omit=(), end=b"\n", extra_xml=""):
        self.full_name = full_name
        self.src_package = src_package
        self.src = src
        self.dst = dst
        self.omit = set(omit)
        self.end = end
        self.extra_xml = extra_xml

    def to_bytes(self):
        out = ['<?xml version="1.0" encoding="UTF-8"?>\n']
        root = "package_delta" if "package_delta" not in self.omit else "delta_package"
        out.append("<%s>\n" % root)
        if "full_name" not in self.omit:
            out.append(xml_element("full_name", self.full_name))
        if "src_package" not in self.omit:
            out.append(xml_element("src_package", self.src_package))
        for name, (size, hname, hvalue) in (("src_file", self.src), ("dst_file", self.dst)):
            if name in self.omit:
                continue
            attrs = [(a, v) for a, v in (("size", size), ("hash", hname), ("hash_value", hvalue))
                     if "%s.%s" % (name, a) not in self.omit]
            out.append(xml_element(name, None, attrs))
        out.append(self.extra_xml)
        out.append("</%s>" % root)
        return "".join(out).encode("utf-8") + self.end


def make_delta(key, old_path, new_path, out_path, full_name=None, src_package=None,
               header=None, diff_path=None, compressed=None, sig=None, block=None, level=6):
    """A signed ".delta" file rebuilding new_path from old_path; returns stats.

    header: a DeltaHeader to use instead of the one made from the two files.
    diff_path: an existing raw diff to pack instead of encoding one.
    compressed: bytes to place after the header instead of the gzip of the diff."""
    stats = {}
    with tempfile.TemporaryDirectory() as tmp:
        if compressed is None:
            if diff_path is None:
                diff_path = os.path.join(tmp, "diff")
                stats = encode_df3_files(old_path, new_path, diff_path, block)
            gz_path = os.path.join(tmp, "diff.gz")
            gzip_file(diff_path, gz_path, level)
            stats["diff_size"] = os.path.getsize(diff_path)
        else:
            gz_path = os.path.join(tmp, "payload")
            with open(gz_path, "wb") as f:
                f.write(compressed)
        if header is None:
            ssize, shash = file_digest(old_path)
            dsize, dhash = file_digest(new_path)
            header = DeltaHeader(
                full_name or os.path.splitext(os.path.basename(new_path))[0],
                src_package or os.path.splitext(os.path.basename(old_path))[0],
                (str(ssize), "sha256", shash), (str(dsize), "sha256", dhash))
        sign_file(key, gz_path, out_path, sig, prefix=header.to_bytes())
    stats["delta_size"] = os.path.getsize(out_path)
    return stats


# --------------------------------------------------------------------------------------------
# Installer-like payloads

def make_installer(path, size, seed):
    """Pseudo-random bytes standing in for an installer (compressed cabinets look random)."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            k = min(left, 1 << 22)
            f.write(rng.randbytes(k))
            left -= k


def make_next_version(base_path, out_path, seed, edits=None):
    """A newer installer sharing most bytes with base_path: a few replaced, inserted and
    deleted runs, a repeated byte run and a repeated pattern (so that the diff carries every
    kind of command). Streams the base, so any size works."""
    size = os.path.getsize(base_path)
    rng = random.Random(seed)
    edits = edits if edits is not None else max(4, size // (1 << 20))
    points = sorted(rng.randrange(0, max(1, size)) for _ in range(edits))
    with open(base_path, "rb") as src, open(out_path, "wb") as out:
        pos = 0
        for n, p in enumerate(points):
            if p < pos:
                continue
            while pos < p:
                k = min(p - pos, 1 << 22)
                out.write(src.read(k))
                pos += k
            kind = n % 5
            if kind == 0:      # replaced run
                k = rng.randrange(1, 600)
                out.write(rng.randbytes(k))
                src.read(k)
                pos += k
            elif kind == 1:    # inserted run
                out.write(rng.randbytes(rng.randrange(1, 3000)))
            elif kind == 2:    # deleted run
                k = rng.randrange(1, 2000)
                src.read(k)
                pos += k
            elif kind == 3:    # a run of one byte
                out.write(bytes([rng.randrange(256)]) * rng.randrange(100, 5000))
            else:              # a repeated pattern
                pattern = rng.randbytes(rng.randrange(2, 40))
                out.write(pattern * rng.randrange(10, 200))
        shutil.copyfileobj(src, out, 1 << 22)


# --------------------------------------------------------------------------------------------
# A small repository

def build_repository(out_dir, key, seed=1, installer_size=200000):
    """A complete small repository in out_dir; returns its manifest (also written as
    repository.json):

      rsa_public_key            the public-key text
      info/<full>.info          signed descriptions, one per packet version
      download/<full>.sign      descriptor of each installer
      download/<full>.msiz      gzip of each installer
      download/<name>-<v>-from-<u>.delta   deltas between versions
      msi/<full>.msi            the installers themselves (a client's stored installers)
    """
    os.makedirs(out_dir, exist_ok=True)
    dirs = {d: os.path.join(out_dir, d) for d in ("info", "download", "msi")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(out_dir, "rsa_public_key"), "w") as f:
        f.write(public_key_text(key) + "\n")

    catalog = [
        # name, versions, meta categories, categories, requirements
        ("viewer", ["1.0", "1.1", "2.0"], [("00shell", "Программа")],
         [("viewer", "00shell", "Оболочка")], []),
        ("citymap", ["2023.1", "2023.2"], [("10maps", "Карты городов")],
         [("city_msk", "10maps", "Москва")], [("package", "viewer", "ge", "true")]),
        ("addons", ["0.9"], [("20ext", "Модули"), ("99unused", "Не используется")],
         [("addons", "20ext", "Расширения")], [("feature", "maps", None, None)]),
        ("tannix", ["3.0"], [("000000Hidden", "Служебные")],
         [("updater", "000000Hidden", "Обновление")], []),
    ]
    manifest = {"packets": [], "deltas": []}
    rng = random.Random(seed)
    for name, versions, metas, cats, reqs in catalog:
        prev = None
        for v in versions:
            full = "%s-%s" % (name, v)
            msi = os.path.join(dirs["msi"], full + ".msi")
            if prev is None:
                make_installer(msi, installer_size + rng.randrange(0, 5000), rng.randrange(1 << 30))
            else:
                make_next_version(prev[1], msi, rng.randrange(1 << 30), edits=12)
            size, digest = file_digest(msi)
            msiz = os.path.join(dirs["download"], full + ".msiz")
            gzip_file(msi, msiz)
            data_size = os.path.getsize(msiz)
            sign_path = os.path.join(dirs["download"], full + ".sign")
            with open(sign_path, "wb") as f:
                f.write(sign_descriptor_bytes(key, size, digest))
            info = PacketInfo(full, title="%s %s" % (name.capitalize(), v),
                              issue=v, issue_date="2026-12-%02d" % (len(manifest["packets"]) + 1),
                              author="Orvan", data_size=data_size,
                              sign_size=os.path.getsize(sign_path),
                              description="Версия %s пакета %s." % (v, name),
                              features=[name], requirements=reqs,
                              meta_categories=metas, categories=cats)
            info_path = os.path.join(dirs["info"], full + ".info")
            with open(info_path, "wb") as f:
                f.write(info_file_bytes(key, info))
            manifest["packets"].append({"full_name": full, "name": name, "version": v,
                                        "msi_size": size, "msi_sha256": digest,
                                        "msiz_size": data_size,
                                        "sign_size": info.sign_size})
            if prev is not None:
                dname = "%s-from-%s" % (full, prev[0].split("-", 1)[1])
                dpath = os.path.join(dirs["download"], dname + ".delta")
                stats = make_delta(key, prev[1], msi, dpath, full_name=dname,
                                   src_package=prev[0])
                manifest["deltas"].append({"full_name": dname, "src_package": prev[0],
                                           "target": full, "delta_size": stats["delta_size"]})
            prev = (full, msi)
    with open(os.path.join(out_dir, "repository.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    return manifest


# --------------------------------------------------------------------------------------------
# Real Windows Installer packages (wixl + msibuild)

# Upgrade codes, product codes and component GUIDs are derived from names, so that the same
# packet name always has the same upgrade code (a newer version replaces an older one) and the
# same full name always has the same product code.
_GUID_NAMESPACE = uuid.UUID("6f1f5b2e-58a4-4c41-9d0c-0b7a2f3d9e11")


def stable_guid(kind, text):
    return str(uuid.uuid5(_GUID_NAMESPACE, kind + ":" + text)).upper()


def product_version(version):
    """The MSI ProductVersion of a packet version: its first three digit runs (missing ones 0).
    Windows Installer limits them to 255.255.65535; other versions need an explicit one."""
    import re
    runs = [int(r) for r in re.findall(r"\d+", version)][:3]
    runs += [0] * (3 - len(runs))
    if not re.search(r"\d", version) or runs[0] > 255 or runs[1] > 255 or runs[2] > 65535:
        raise ValueError("no MSI product version for %r: give one" % version)
    return "%d.%d.%d" % tuple(runs)


_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="{product}" Name="{name}" Language="1033" Version="{pversion}"
           Manufacturer="{manufacturer}" UpgradeCode="{upgrade}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <MajorUpgrade DowngradeErrorMessage="A newer version of {name} is installed."/>
    <Media Id="1" Cabinet="packet.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">{program_dir}
      <Directory Id="CommonAppDataFolder">
        <Directory Id="OrvanDir" Name="Orvan">
          <Directory Id="OrvanUpdateDir" Name="OrvanUpdate">
            <Directory Id="InstalledDir" Name="Installed">
              <Component Id="MarkComp" Guid="{mark_guid}" Win64="yes">
                <File Id="MarkFile" Name="{full}.mark" Source="{mark_src}" KeyPath="yes"/>
              </Component>
            </Directory>
            <Directory Id="RepositoryDir" Name="Repository">
              <Directory Id="StoreDir" Name="Install">
                <Component Id="StoreComp" Guid="{store_guid}" Win64="yes">
                  <CreateFolder/>
                </Component>
              </Directory>
            </Directory>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Packet" Level="1">
      <ComponentRef Id="MarkComp"/>
      <ComponentRef Id="StoreComp"/>{program_ref}
    </Feature>
  </Product>
</Wix>
"""


# The program folder of the updater: where the updater's own packet puts Tannix.exe and Velcor.exe.
PROGRAM_FOLDER = ("Orvan", "OrvanUpdate")

_WXS_PROGRAM = """
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="ProgOrvanDir" Name="{outer}">
          <Directory Id="ProgramDir" Name="{inner}">
            <Component Id="ProgramComp" Guid="{guid}" Win64="yes">
{files}
            </Component>
          </Directory>
        </Directory>
      </Directory>"""


def msibuild_query(msi, query):
    """Runs one SQL query of msibuild (msitools) on the package."""
    import subprocess
    subprocess.run(["msibuild", msi, "-q", query], check=True, stdout=subprocess.DEVNULL)


def build_msi(out_path, full_name, mark_bytes, pversion=None, manufacturer="Orvan", program_files=(),
              padding=0):
    """A real MSI package of the packet full_name (name-version). Installed with msiexec it puts
    mark_bytes (the packet's signed description) as <full name>.mark under
    CommonAppDataFolder\\Orvan\\OrvanUpdate\\Installed and a copy of the package file itself
    (named <full name>.msi beside it when installed) under ...\\Repository\\Install; uninstalling
    removes both. program_files (paths) go under ProgramFiles64Folder\\Orvan\\OrvanUpdate by
    their own names, as the updater's packet carries the programs. A newer version of the same
    name replaces the older one (MajorUpgrade with an upgrade code per packet name). padding adds
    a stream of that many zero bytes that nothing reads: a large installer whose ".msiz" stays
    small, for tests that need unpacking and installing to take a moment. Needs wixl and msibuild
    (msitools)."""
    import subprocess
    name, version = full_name.split("-", 1)
    if pversion is None:
        pversion = product_version(version)
    with tempfile.TemporaryDirectory() as tmp:
        mark_src = os.path.join(tmp, "packet.mark")
        with open(mark_src, "wb") as f:
            f.write(mark_bytes)
        program_dir = program_ref = ""
        if program_files:
            # wixl takes sources relative to its working folder: the files go there first.
            os.makedirs(os.path.join(tmp, "program"))
            rows = []
            for i, path in enumerate(program_files):
                base = os.path.basename(path)
                shutil.copyfile(path, os.path.join(tmp, "program", base))
                rows.append('              <File Id="ProgramFile%d" Name="%s" Source="program/%s"%s/>'
                            % (i, xml_escape(base, True), xml_escape(base, True),
                               ' KeyPath="yes"' if i == 0 else ""))
            program_dir = _WXS_PROGRAM.format(outer=PROGRAM_FOLDER[0], inner=PROGRAM_FOLDER[1],
                                              guid=stable_guid("program", full_name),
                                              files="\n".join(rows))
            program_ref = '\n      <ComponentRef Id="ProgramComp"/>'
        wxs = os.path.join(tmp, "packet.wxs")
        with open(wxs, "w", encoding="utf-8") as f:
            f.write(_WXS.format(product=stable_guid("product", full_name), name=xml_escape(name, True),
                                pversion=pversion, manufacturer=xml_escape(manufacturer, True),
                                upgrade=stable_guid("upgrade", name),
                                mark_guid=stable_guid("mark", full_name),
                                store_guid=stable_guid("store", full_name),
                                full=xml_escape(full_name, True), mark_src="packet.mark",
                                program_dir=program_dir, program_ref=program_ref))
        msi = os.path.join(tmp, "packet.msi")
        # wixl takes sources relative to its working folder only.
        run = subprocess.run(["wixl", "-a", "x64", "-o", msi, wxs], cwd=tmp,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if run.returncode != 0:
            raise RuntimeError("wixl failed: " + run.stdout.decode("utf-8", "replace"))
        # wixl knows no MoveFile table: the copy of the package into the store is added here.
        # The package is installed from a file named <full name>.msi (SourceDir is its folder).
        q = full_name.replace("'", "''") + ".msi"
        msibuild_query(msi, "CREATE TABLE `MoveFile` (`FileKey` CHAR(72) NOT NULL, "
                             "`Component_` CHAR(72) NOT NULL, `SourceName` CHAR(255) LOCALIZABLE, "
                             "`DestName` CHAR(255) LOCALIZABLE, `SourceFolder` CHAR(72), "
                             "`DestFolder` CHAR(72) NOT NULL, `Options` INT NOT NULL "
                             "PRIMARY KEY `FileKey`)")
        msibuild_query(msi, "INSERT INTO `MoveFile` (`FileKey`, `Component_`, `SourceName`, "
                             "`DestName`, `SourceFolder`, `DestFolder`, `Options`) VALUES "
                             "('StoreMsi', 'StoreComp', '%s', '%s', 'SourceDir', 'StoreDir', 0)"
                             % (q, q))
        msibuild_query(msi, "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) "
                             "VALUES ('MoveFiles', 3800)")
        msibuild_query(msi, "INSERT INTO `RemoveFile` (`FileKey`, `Component_`, `FileName`, "
                             "`DirProperty`, `InstallMode`) VALUES "
                             "('StoreMsiRemove', 'StoreComp', '%s', 'StoreDir', 2)" % q)
        if padding:
            pad = os.path.join(tmp, "padding")
            with open(pad, "wb") as f:
                f.truncate(padding)
            subprocess.run(["msibuild", msi, "-a", "Padding", pad], check=True, stdout=subprocess.DEVNULL)
        shutil.copyfile(msi, out_path)
    return stable_guid("product", full_name)


def build_msi_repository(out_dir, key, packets, delta_pairs=None, padding=None):
    """A repository in the layout of build_repository whose installers are real MSI packages
    (build_msi): packets is a list of full names; deltas are made between consecutive versions
    of a name in the order given, or for the (old full name, new full name) pairs given;
    padding maps full names to the padding of their installers.
    The manifest also records each packet's product code ("product_code")."""
    os.makedirs(out_dir, exist_ok=True)
    dirs = {d: os.path.join(out_dir, d) for d in ("info", "download", "msi")}
    for d in dirs.values():
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(out_dir, "rsa_public_key"), "w") as f:
        f.write(public_key_text(key) + "\n")
    manifest = {"packets": [], "deltas": []}
    msi_of = {}
    for full in packets:
        _add_msi_packet(out_dir, key, full, manifest, padding=(padding or {}).get(full, 0))
        msi_of[full] = os.path.join(dirs["msi"], full + ".msi")
    if delta_pairs is None:
        delta_pairs, last = [], {}
        for full in packets:
            name = full.split("-", 1)[0]
            if name in last:
                delta_pairs.append((last[name], full))
            last[name] = full
    for old, new in delta_pairs:
        dname = "%s-from-%s" % (new, old.split("-", 1)[1])
        dpath = os.path.join(dirs["download"], dname + ".delta")
        stats = make_delta(key, msi_of[old], msi_of[new], dpath, full_name=dname, src_package=old)
        manifest["deltas"].append({"full_name": dname, "src_package": old, "target": new,
                                   "delta_size": stats["delta_size"]})
    with open(os.path.join(out_dir, "repository.json"), "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    return manifest


def _add_msi_packet(repo_dir, key, full, manifest, program_files=(), meta_categories=(), categories=(), padding=0,
                    **texts):
    name, v = full.split("-", 1)
    groups = dict(meta_categories=list(meta_categories), categories=list(categories))
    # Title, description, author and issue date given in texts replace the plain ones.
    texts = dict(dict(title="%s %s" % (name, v), description="Пакет %s версии %s." % (name, v)), **texts)
    # The description's sizes are known only after the installer exists, and the installer
    # holds the installed description: the ".mark" records sizes of 0.
    mark = info_file_bytes(key, PacketInfo(full, issue=v, **texts, **groups))
    msi = os.path.join(repo_dir, "msi", full + ".msi")
    code = build_msi(msi, full, mark, program_files=program_files, padding=padding)
    size, digest = file_digest(msi)
    msiz = os.path.join(repo_dir, "download", full + ".msiz")
    gzip_file(msi, msiz)
    sign_path = os.path.join(repo_dir, "download", full + ".sign")
    with open(sign_path, "wb") as f:
        f.write(sign_descriptor_bytes(key, size, digest))
    info = PacketInfo(full, issue=v, data_size=os.path.getsize(msiz), sign_size=os.path.getsize(sign_path),
                      **texts, **groups)
    with open(os.path.join(repo_dir, "info", full + ".info"), "wb") as f:
        f.write(info_file_bytes(key, info))
    manifest["packets"].append({"full_name": full, "name": name, "version": v,
                                "msi_size": size, "msi_sha256": digest,
                                "msiz_size": os.path.getsize(msiz),
                                "sign_size": info.sign_size, "product_code": code})
    return code


def add_msi_packet(repo_dir, key, full_name, program_files=(), meta_categories=(), categories=(), **texts):
    """Adds one packet whose installer is a real MSI package (build_msi, with program_files) to
    the repository in repo_dir (made by build_repository or build_msi_repository, or empty) and to
    its manifest; its description (served and installed) has the groups given as PacketInfo takes
    them, and the title, description, author and issue_date given as texts. Returns the product
    code."""
    for d in ("info", "download", "msi"):
        os.makedirs(os.path.join(repo_dir, d), exist_ok=True)
    manifest_path = os.path.join(repo_dir, "repository.json")
    manifest = {"packets": [], "deltas": []}
    if os.path.exists(manifest_path):
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
    manifest["packets"] = [p for p in manifest["packets"] if p["full_name"] != full_name]
    code = _add_msi_packet(repo_dir, key, full_name, manifest, program_files, meta_categories, categories, **texts)
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
    return code


# --------------------------------------------------------------------------------------------
# Command line

def _add_sig_options(p):
    g = p.add_argument_group("signature line (defaults give a valid line)")
    g.add_argument("--key", required=True, help="private key (PEM)")
    g.add_argument("--sig-hash", default="sha256", help="hash name in the line")
    g.add_argument("--sig-cipher", default="rsa1024", help="cipher name in the line")
    g.add_argument("--sig-value", help="hex text to write instead of the signature")
    g.add_argument("--sig-resize", type=int, default=0,
                   help="bytes added to (>0) or cut from (<0) the signature")
    g.add_argument("--sig-upper", action="store_true", help="signature digits in upper case")
    g.add_argument("--sig-line", help="the whole signature line, as given")
    g.add_argument("--sig-crlf", action="store_true", help="end the line with CR LF")
    g.add_argument("--flip", type=int, action="append", default=[],
                   help="after signing, invert the byte at this offset of the data "
                        "(after the line feed; negative counts from the end); repeatable")


def _sig_from_args(a):
    return SignatureOptions(a.sig_hash, a.sig_cipher, a.sig_value, a.sig_resize, a.sig_upper,
                            a.sig_line, b"\r\n" if a.sig_crlf else b"\n")


def _write_signed(a, content):
    if a.flip:
        start = content.index(b"\n") + 1
        b = bytearray(content)
        for off in a.flip:
            b[start + off if off >= 0 else len(b) + off] ^= 0xFF
        content = bytes(b)
    with open(a.out, "wb") as f:
        f.write(content)


def _parse_meta(text):
    ident, _, title = text.partition("=")
    return (ident or None, title)


def _parse_category(text):
    ids, _, title = text.partition("=")
    catid, _, metaid = ids.partition(":")
    return (catid or None, metaid or None, title)


def _add_msi_options(p):
    p.add_argument("--program-file", action="append", default=[],
                   help="a file for the program folder (repeatable)")
    p.add_argument("--meta", action="append", default=[], type=_parse_meta,
                   help="METAID=TITLE of the packet's description (repeatable)")
    p.add_argument("--category", action="append", default=[], type=_parse_category,
                   help="CATID:METAID=TITLE of the packet's description (repeatable)")


def _parse_requirement(kind):
    def parse(text):
        parts = text.split(":")
        name = parts[0]
        op = parts[1] if len(parts) > 1 and parts[1] else None
        fwd = parts[2] if len(parts) > 2 and parts[2] else None
        return (kind, name, op, fwd)
    return parse


def cmd_keygen(a):
    key = generate_key(a.bits)
    with open(a.private, "wb") as f:
        f.write(private_key_pem(key))
    with open(a.public, "w") as f:
        f.write(public_key_text(key, a.upper, a.wrap) + "\n")


def cmd_pubkey(a):
    text = public_key_text(load_private_key(a.key), a.upper, a.wrap) + "\n"
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


def cmd_sign(a):
    key = load_private_key(a.key)
    with open(getattr(a, "in"), "rb") as f:
        data = f.read()
    _write_signed(a, sign_bytes(key, data, _sig_from_args(a)))


def cmd_info(a):
    key = load_private_key(a.key)
    info = PacketInfo(a.full_name, title=a.title, issue=a.issue, issue_date=a.issue_date,
                      author=a.author, data_size=a.data_size, sign_size=a.sign_size,
                      description=a.description, features=a.feature,
                      requirements=a.requires_feature + a.requires_package,
                      meta_categories=a.meta, categories=a.category, omit=a.omit,
                      extra_xml=a.extra_xml)
    document = None
    if a.xml:
        with open(a.xml, "rb") as f:
            document = f.read()
    if not a.out:
        a.out = os.path.join(a.out_dir or ".", (a.file_name or a.full_name) + ".info")
    _write_signed(a, info_file_bytes(key, info, _sig_from_args(a), a.bom, document))
    print(a.out)


def cmd_signdesc(a):
    key = load_private_key(a.key)
    size, value = (None, None)
    if a.file:
        size, value = file_digest(a.file)
    size = a.size if a.size is not None else size
    value = a.hash_value if a.hash_value is not None else value
    if a.line is None and (size is None or value is None):
        sys.exit("signdesc: give --file or both --size and --hash-value")
    data = sign_descriptor_data(size, a.hash, value, a.omit, a.line, not a.no_newline)
    _write_signed(a, sign_bytes(key, data, _sig_from_args(a)))


def cmd_msiz(a):
    gzip_file(getattr(a, "in"), a.out, a.level)
    if a.damage:
        with open(a.out, "rb") as f:
            gz = f.read()
        with open(a.out, "wb") as f:
            f.write(damage_gzip(gz, a.damage))


def cmd_diff(a):
    stats = encode_df3_files(a.old, a.new, a.out, a.block)
    if a.check:
        with open(a.old, "rb") as f1, open(a.new, "rb") as f2, open(a.out, "rb") as f3:
            if apply_df3(f1.read(), f3.read()) != f2.read():
                sys.exit("diff: the diff does not rebuild the new file")
    print(json.dumps(stats))


def cmd_df3_asm(a):
    w = Df3Writer()
    for item in a.commands:
        kind, _, rest = item.partition(":")
        if kind == "src":
            off, length = rest.split(":")
            w.source(int(off, 0), int(length, 0))
        elif kind == "out":
            off, length = rest.split(":")
            w.output(int(off, 0), int(length, 0))
        elif kind == "lit":
            data_hex, _, length = rest.partition(":")
            w.literal(bytes.fromhex(data_hex), int(length, 0) if length else None)
        elif kind == "raw":
            w.raw(bytes.fromhex(rest))
        else:
            sys.exit("df3-asm: unknown command " + item)
    w.write(a.out, block_length=a.block_length, trailer=bytes.fromhex(a.trailer),
            magic=a.magic.encode("latin-1"))
    print(json.dumps(w.stats()))


def cmd_df3_apply(a):
    with open(a.old, "rb") as f1, open(a.diff, "rb") as f2:
        result = apply_df3(f1.read(), f2.read())
    with open(a.out, "wb") as f:
        f.write(result)


def cmd_delta(a):
    key = load_private_key(a.key)
    full_name = a.full_name or os.path.splitext(os.path.basename(a.out))[0]
    src_package = a.src_package or os.path.splitext(os.path.basename(a.old))[0]
    ssize, shash = file_digest(a.old)
    dsize, dhash = file_digest(a.new)
    header = DeltaHeader(full_name, src_package,
                         (a.src_size if a.src_size is not None else str(ssize), "sha256",
                          a.src_hash_value or shash),
                         (a.dst_size if a.dst_size is not None else str(dsize), "sha256", dhash),
                         omit=a.omit, end=b"\r\n" if a.crlf_end else b"\n")
    compressed = None
    if a.damage or a.raw_payload:
        with tempfile.TemporaryDirectory() as tmp:
            diff = a.diff
            if diff is None:
                diff = os.path.join(tmp, "diff")
                encode_df3_files(a.old, a.new, diff, a.block)
            with open(diff, "rb") as f:
                raw = f.read()
        compressed = raw if a.raw_payload else damage_gzip(gzip_bytes(raw), a.damage)
    stats = make_delta(key, a.old, a.new, a.out + ".tmp", header=header, diff_path=a.diff,
                       compressed=compressed, sig=_sig_from_args(a), block=a.block)
    with open(a.out + ".tmp", "rb") as f:
        content = f.read()
    os.remove(a.out + ".tmp")
    _write_signed(a, content)
    print(json.dumps(stats))


def cmd_installer(a):
    if a.base:
        make_next_version(a.base, a.out, a.seed, a.edits)
    else:
        make_installer(a.out, a.size, a.seed)


def cmd_msi(a):
    if a.mark:
        with open(a.mark, "rb") as f:
            mark = f.read()
    else:
        mark = info_file_bytes(load_private_key(a.key), PacketInfo(a.full_name, meta_categories=a.meta,
                                                                   categories=a.category))
    print(build_msi(a.out, a.full_name, mark, a.product_version, program_files=a.program_file))


def cmd_addmsi(a):
    print(add_msi_packet(a.repo, load_private_key(a.key), a.full_name, a.program_file, a.meta, a.category))


def cmd_msirepo(a):
    manifest = build_msi_repository(a.out, load_private_key(a.key), a.packets)
    print("%d packets, %d deltas in %s" % (len(manifest["packets"]), len(manifest["deltas"]),
                                            a.out))


def cmd_repo(a):
    manifest = build_repository(a.out, load_private_key(a.key), a.seed, a.installer_size)
    print("%d packets, %d deltas in %s" % (len(manifest["packets"]), len(manifest["deltas"]),
                                            a.out))


def main(argv=None):
    ap = argparse.ArgumentParser(prog="packettool.py",
                                 description="Makes the files an update server publishes.")
    sub = ap.add_subparsers(dest="command", required=True)

    p = sub.add_parser("keygen", help="new RSA key pair")
    p.add_argument("--private", required=True, help="private key out (PEM)")
    p.add_argument("--public", required=True, help="rsa_public_key text out")
    p.add_argument("--bits", type=int, default=1024)
    p.add_argument("--upper", action="store_true")
    p.add_argument("--wrap", type=int, default=0, help="digits per line (0: one line)")
    p.set_defaults(func=cmd_keygen)

    p = sub.add_parser("pubkey", help="rsa_public_key text of a private key")
    p.add_argument("--key", required=True)
    p.add_argument("--out")
    p.add_argument("--upper", action="store_true")
    p.add_argument("--wrap", type=int, default=0)
    p.set_defaults(func=cmd_pubkey)

    p = sub.add_parser("sign", help="sign any file")
    p.add_argument("--in", required=True, help="data to sign")
    p.add_argument("--out", required=True)
    _add_sig_options(p)
    p.set_defaults(func=cmd_sign)

    p = sub.add_parser("info", help="signed packet description (.info/.mark)")
    p.add_argument("--full-name", required=True)
    p.add_argument("--out", help="output path (default: OUT_DIR/FILE_NAME.info)")
    p.add_argument("--out-dir")
    p.add_argument("--file-name", help="file name without extension (default: the full name)")
    p.add_argument("--title")
    p.add_argument("--issue", default="1")
    p.add_argument("--issue-date")
    p.add_argument("--author", default="Orvan")
    p.add_argument("--data-size", default="0", help="text of data_size (any text)")
    p.add_argument("--sign-size", default="0", help="text of sign_size (any text)")
    p.add_argument("--description")
    p.add_argument("--feature", action="append", default=[])
    p.add_argument("--requires-feature", action="append", default=[],
                   type=_parse_requirement("feature"), help="NAME[:OP[:FWD]]")
    p.add_argument("--requires-package", action="append", default=[],
                   type=_parse_requirement("package"), help="NAME[:OP[:FWD]]")
    p.add_argument("--meta", action="append", default=[], type=_parse_meta,
                   help="METAID=TITLE (empty METAID: no metaid attribute)")
    p.add_argument("--category", action="append", default=[], type=_parse_category,
                   help="CATID:METAID=TITLE (an empty id leaves its attribute out)")
    p.add_argument("--omit", action="append", default=[], help="child element to leave out")
    p.add_argument("--extra-xml", default="", help="raw XML inside package_info")
    p.add_argument("--xml", help="sign this document instead of the generated one")
    p.add_argument("--bom", action="store_true", help="start the document with EF BB BF")
    _add_sig_options(p)
    p.set_defaults(func=cmd_info)

    p = sub.add_parser("signdesc", help="signed .sign descriptor of an installer")
    p.add_argument("--file", help="installer to describe")
    p.add_argument("--out", required=True)
    p.add_argument("--size", help="size text instead of the file's")
    p.add_argument("--hash", default="sha256")
    p.add_argument("--hash-value", help="hash text instead of the file's")
    p.add_argument("--omit", action="append", default=[], help="attribute to leave out")
    p.add_argument("--line", help="the whole data line, as given")
    p.add_argument("--no-newline", action="store_true")
    _add_sig_options(p)
    p.set_defaults(func=cmd_signdesc)

    p = sub.add_parser("msiz", help="gzip an installer")
    p.add_argument("--in", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--level", type=int, default=6)
    p.add_argument("--damage", choices=GZIP_DAMAGE)
    p.set_defaults(func=cmd_msiz)

    p = sub.add_parser("diff", help="encode a $DF3$ diff")
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--block", type=int, help="hash block size (default: by source size)")
    p.add_argument("--check", action="store_true", help="rebuild with the reference restorer")
    p.set_defaults(func=cmd_diff)

    p = sub.add_parser("df3-asm", help="assemble a $DF3$ diff from commands")
    p.add_argument("--out", required=True)
    p.add_argument("--block-length", type=int, help="command block length to write")
    p.add_argument("--trailer", default="", help="hex bytes after the literal data")
    p.add_argument("--magic", default="$DF3$")
    p.add_argument("commands", nargs="*",
                   help="src:OFF:LEN  out:OFF:LEN  lit:HEX[:LEN]  raw:HEX")
    p.set_defaults(func=cmd_df3_asm)

    p = sub.add_parser("df3-apply", help="reference restorer (slow, for checks)")
    p.add_argument("--old", required=True)
    p.add_argument("--diff", required=True)
    p.add_argument("--out", required=True)
    p.set_defaults(func=cmd_df3_apply)

    p = sub.add_parser("delta", help="signed .delta file")
    p.add_argument("--old", required=True, help="source installer")
    p.add_argument("--new", required=True, help="target installer")
    p.add_argument("--out", required=True)
    p.add_argument("--full-name", help="default: the output's name")
    p.add_argument("--src-package", help="default: the old file's name")
    p.add_argument("--diff", help="pack this raw diff instead of encoding one")
    p.add_argument("--block", type=int)
    p.add_argument("--src-size", help="size text of src_file instead of the real one")
    p.add_argument("--src-hash-value")
    p.add_argument("--dst-size", help="size text of dst_file instead of the real one")
    p.add_argument("--omit", action="append", default=[],
                   help="element (full_name, src_package, src_file, dst_file, package_delta) "
                        "or attribute (src_file.size, dst_file.hash, ...) to leave out")
    p.add_argument("--crlf-end", action="store_true", help="CR LF after </package_delta>")
    p.add_argument("--damage", choices=GZIP_DAMAGE, help="damage the compressed diff")
    p.add_argument("--raw-payload", action="store_true", help="store the diff uncompressed")
    _add_sig_options(p)
    p.set_defaults(func=cmd_delta)

    p = sub.add_parser("installer", help="installer-like bytes, or a newer version of one")
    p.add_argument("--out", required=True)
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--base", help="make a newer version of this file")
    p.add_argument("--edits", type=int, help="edit sites in the newer version")
    p.set_defaults(func=cmd_installer)

    p = sub.add_parser("msi", help="a real MSI package that installs a packet's description")
    p.add_argument("--key", required=True, help="private key that signs the description")
    p.add_argument("--full-name", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--product-version", help="MSI ProductVersion (default: from the version)")
    p.add_argument("--mark", help="use this file as the installed description")
    _add_msi_options(p)
    p.set_defaults(func=cmd_msi)

    p = sub.add_parser("addmsi", help="add a packet with a real MSI package to a repository")
    p.add_argument("--key", required=True)
    p.add_argument("--repo", required=True)
    p.add_argument("--full-name", required=True)
    _add_msi_options(p)
    p.set_defaults(func=cmd_addmsi)

    p = sub.add_parser("msirepo", help="a repository of real MSI packages")
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("packets", nargs="+", help="full names; deltas between consecutive versions")
    p.set_defaults(func=cmd_msirepo)

    p = sub.add_parser("repo", help="a complete small repository")
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--installer-size", type=int, default=200000)
    p.set_defaults(func=cmd_repo)

    a = ap.parse_args(argv)
    a.func(a)


if __name__ == "__main__":
    main()
