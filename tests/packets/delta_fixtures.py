#!/usr/bin/python3
"""Makes the diff and delta files that diff_lib_test.cpp and delta_file_test.cpp read.

Run at build time: delta_fixtures.py OUT_DIR. Everything comes from the packet tool and the
test key, deterministically (fixed seeds), so the files are the same on every build.
"""

import gzip
import hashlib
import os
import random
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "packettool"))
import packettool as pt  # noqa: E402

KEYS = os.path.join(ROOT, "tests", "fixtures", "keys")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def build_pair(rng, scale):
    """A source and a target that need every kind of command: source copies (some longer than
    one command holds, some shifted, some across bytes replaced in place), literals (some longer
    than one command holds), runs, short patterns, a pattern whose distance is 2048 or more
    repeated past that distance, and an output copy that does not overlap itself."""
    old = bytearray(rng.randbytes(150 * scale))
    new = bytearray()
    new += old[0:40 * scale]
    new += rng.randbytes(500)
    new += old[45 * scale:90 * scale]
    new += b"X" * 3001
    new += b"ABC" * 1000
    block = rng.randbytes(min(3000, 30 * scale))
    new += block * 3 + block[:1234]
    earlier = bytes(new[1000:6000])
    new += rng.randbytes(200)
    new += earlier
    tail = bytearray(old[100 * scale:150 * scale])
    for k in range(0, len(tail), 7000):
        tail[k] ^= 0x55
    new += tail
    new += old[0:70 * scale]
    new += rng.randbytes(20 * scale)
    return bytes(old), bytes(new)


def error_diffs(out, src_size):
    """Diffs that break one rule each (expectations in diff_lib_test.cpp), plus small valid
    ones from the format's worked examples."""
    W = pt.Df3Writer
    cases = {}
    cases["short"] = b"$DF3"
    for i in range(5):
        m = bytearray(b"$DF3$")
        m[i] ^= 0x20
        cases["magic%d" % i] = bytes(m) + b"\x00"
    cases["no_length"] = b"$DF3$"
    cases["empty"] = b"$DF3$\x00"
    cases["empty_extra"] = b"$DF3$\x00\x00"
    w = W(); w.literal(b"AB")
    cases["block_too_long"] = w.to_bytes(block_length=100)
    cases["length_format"] = b"$DF3$\xfc" + b"\x00" * 8
    cases["length_wide_form"] = b"$DF3$\xf8" + b"\x00" * 8
    cases["length_overflow"] = b"$DF3$\xf1\x00\x00\x00\x00" + b"\x00" * 4
    w = W(); w.output(0, 5)
    cases["output_first"] = w.to_bytes()
    w = W(); w.literal(b"AB"); w.output(2, 1)
    cases["output_at_size"] = w.to_bytes()
    w = W(); w.literal(b"ABCDE", length=10)
    cases["literal_past_end"] = w.to_bytes()
    w = W(); w.literal(b"AB")
    cases["literal_left_over"] = w.to_bytes(trailer=b"C")
    w = W(); w.source(src_size - 2, 5)
    cases["source_past_end"] = w.to_bytes()
    w = W(); w.raw(b"\x05")
    cases["word_cut"] = w.to_bytes()
    w = W(); w.raw(b"\x05\x00")
    cases["offset_missing"] = w.to_bytes()
    # The block ends inside a 3-byte offset while literal data follows in the file.
    w = W(); w.raw(b"\x05\xc0\xc0\x00"); w.literals.write(b"ZZZZ")
    cases["offset_cut_by_block"] = w.to_bytes()
    w = W(); w.raw(b"\x05\x00\xfc")
    cases["offset_format"] = w.to_bytes()
    w = W(); w.raw(b"\x05\x00\xf1\x00\x00\x00\x00")
    cases["offset_overflow"] = w.to_bytes()
    w = W(); w.source(0x80000010, 5)
    cases["source_beyond_2gib"] = w.to_bytes()
    # Valid ones.
    w = W(); w.literal(b"AB"); w.output(0, 5)
    cases["pattern_ab"] = w.to_bytes()
    w = W(); w.literal(b"X"); w.output(0, 3000)
    cases["run_x"] = w.to_bytes()
    w = W(); w.literal(b""); w.source(0, 0); w.literal(b"Q")
    cases["zero_lengths"] = w.to_bytes()
    # The command words 05 80, 05 C0 00 and 05 00 00 as the format describes them.
    w = W(); w.raw(b"\x05\x80"); w.literals.write(b"HELLO"); w.raw(b"\x05\xc0\x00"); w.raw(b"\x05\x00\x00")
    cases["words"] = w.to_bytes()
    w = W(); w.literal(bytes(range(256)) * 10 + b"tail"); w.output(5, 6000)
    cases["far_overlap"] = w.to_bytes()
    w = W(); w.literal(b"AB"); w.source(3, 4, offset_width=5); w.output(1, 3, offset_width=3)
    cases["wide_forms"] = w.to_bytes(length_width=5)
    for name, data in cases.items():
        write(os.path.join(out, "diff_%s.df3" % name), data)
    return cases


def main(out):
    os.makedirs(out, exist_ok=True)
    key = pt.load_private_key(os.path.join(KEYS, "test_private_key.pem"))
    other = pt.load_private_key(os.path.join(KEYS, "other_private_key.pem"))
    rng = random.Random(20261212)

    # A realistic pair and its diff by the encoder.
    old, new = build_pair(rng, 1000)
    write(os.path.join(out, "old.bin"), old)
    write(os.path.join(out, "new.bin"), new)
    w = pt.encode_df3(old, new)
    stats = w.stats()
    # The fixture is only worth something if the encoder used every kind of command.
    assert all(stats["commands"][k] > 0 for k in ("source", "output", "literal")), stats
    assert stats["overlapping_output_copies"] > 0, stats
    assert stats["overlapping_output_copies_distance_2048_plus"] > 0, stats
    diff = w.to_bytes()
    assert pt.apply_df3(old, diff) == new
    write(os.path.join(out, "new.df3"), diff)
    # From nothing: literals and output copies only.
    w = pt.encode_df3(b"", new[:60000])
    assert pt.apply_df3(b"", w.to_bytes()) == new[:60000]
    write(os.path.join(out, "from_empty.df3"), w.to_bytes())
    write(os.path.join(out, "empty.bin"), b"")

    # A small source for the rule-breaking diffs.
    small = bytes(range(10, 74))
    write(os.path.join(out, "small.bin"), small)
    error_diffs(out, len(small))

    # Delta files.
    old_path = os.path.join(out, "old.bin")
    new_path = os.path.join(out, "new.bin")
    ssize, shash = pt.file_digest(old_path)
    dsize, dhash = pt.file_digest(new_path)
    gz = pt.gzip_bytes(diff)

    def delta(name, header=None, payload=None, signer=key, **kw):
        h = header or pt.DeltaHeader("zet-2.0-from-1.0", "zet-1.0", (str(ssize), "sha256", shash),
                                     (str(dsize), "sha256", dhash), **kw)
        content = pt.sign_bytes(signer, h.to_bytes() + (gz if payload is None else payload))
        write(os.path.join(out, name + ".delta"), content)
        return content

    good = delta("good")
    delta("other_key", signer=other)
    write(os.path.join(out, "flipped.delta"), pt.flip_byte(good, -100))
    for omit in ("package_delta", "full_name", "src_package", "src_file", "dst_file",
                 "src_file.size", "src_file.hash", "src_file.hash_value",
                 "dst_file.size", "dst_file.hash", "dst_file.hash_value"):
        delta("omit_" + omit.replace(".", "_"), omit=[omit])
    delta("empty_full_name", pt.DeltaHeader("", "zet-1.0", (str(ssize), "sha256", shash),
                                            (str(dsize), "sha256", dhash)))
    delta("size_with_space", pt.DeltaHeader("zet-2.0-from-1.0", "zet-1.0", ("12 345", "sha256", shash),
                                            (str(dsize), "sha256", dhash)))
    delta("size_plus", pt.DeltaHeader("zet-2.0-from-1.0", "zet-1.0", ("+%d" % ssize, "SHA-256", shash),
                                      (str(dsize), "sha256", dhash)))
    delta("bad_xml", extra_xml="<unclosed>\n")
    delta("crlf_end", end=b"\r\n")
    for kind in ("crc", "length", "truncate", "header", "deflate", "empty", "notgzip"):
        delta("gzip_" + kind, payload=pt.damage_gzip(gz, kind))
    w = pt.Df3Writer(); w.output(0, 5)
    delta("diff_corrupted", payload=pt.gzip_bytes(w.to_bytes()))
    w = pt.Df3Writer(); w.source(ssize - 10, 100)
    delta("diff_source_past_end", payload=pt.gzip_bytes(w.to_bytes()))
    delta("diff_bad_magic", payload=pt.gzip_bytes(b"$DF2$" + diff[5:]))

    # Sources for CheckSource.
    changed = bytearray(old)
    changed[len(changed) // 2] ^= 1
    write(os.path.join(out, "old_changed.bin"), bytes(changed))
    write(os.path.join(out, "old_longer.bin"), old + b"\x00")

    # Signed mutants: the signature holds, so the reader gets past it to the header, the gzip
    # data or the diff. Each line of mutants.txt: name, then "new" (a success must rebuild
    # new_small.bin) or the SHA-256 of the only correct result, or "error".
    mut = os.path.join(out, "mutants")
    os.makedirs(mut, exist_ok=True)
    mrng = random.Random(7)
    s_old, s_new = build_pair(mrng, 10)
    write(os.path.join(out, "old_small.bin"), s_old)
    write(os.path.join(out, "new_small.bin"), s_new)
    s_diff = pt.encode_df3(s_old, s_new, block=8).to_bytes()
    s_header = pt.DeltaHeader("zet-2.0-from-1.0", "zet-1.0",
                              (str(len(s_old)), "sha256", hashlib.sha256(s_old).hexdigest()),
                              (str(len(s_new)), "sha256", hashlib.sha256(s_new).hexdigest())).to_bytes()
    s_gz = pt.gzip_bytes(s_diff)
    lines = []

    def mutate(data, count):
        b = bytearray(data)
        for _ in range(count):
            r = mrng.random()
            if r < 0.6 and b:
                b[mrng.randrange(len(b))] = mrng.randrange(256)
            elif r < 0.8 and b:
                del b[mrng.randrange(len(b))]
            else:
                b.insert(mrng.randrange(len(b) + 1), mrng.randrange(256))
        if mrng.random() < 0.2:
            del b[mrng.randrange(len(b) + 1):]
        return bytes(b)

    for n in range(120):
        name = "header%03d" % n
        write(os.path.join(mut, name + ".delta"),
              pt.sign_bytes(key, mutate(s_header, mrng.randrange(1, 4)) + s_gz))
        lines.append(name + " new")
    for n in range(120):
        name = "gzip%03d" % n
        write(os.path.join(mut, name + ".delta"), pt.sign_bytes(key, s_header + mutate(s_gz, mrng.randrange(1, 4))))
        lines.append(name + " new")
    for n in range(360):
        name = "diff%03d" % n
        d = mutate(s_diff, mrng.randrange(1, 6))
        try:
            expect = hashlib.sha256(pt.apply_df3(s_old, d)).hexdigest()
        except (ValueError, EOFError, OverflowError, IndexError):
            expect = "error"
        write(os.path.join(mut, name + ".delta"), pt.sign_bytes(key, s_header + pt.gzip_bytes(d)))
        lines.append("%s %s" % (name, expect))
    write(os.path.join(mut, "mutants.txt"), ("\n".join(lines) + "\n").encode())
    # Also the raw small diff for the in-process mutation test.
    write(os.path.join(out, "small.df3"), s_diff)
    write(os.path.join(out, "stamp"), b"ok\n")


if __name__ == "__main__":
    main(sys.argv[1])
