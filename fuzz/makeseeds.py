#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/seeds/<target>/.

Usage: fuzz/makeseeds.py path/to/vorken

The images are small crops of the shipped samples and small synthetic ones,
at every kind of depth and shape the codec treats differently (1, 2, 8, 12
and 16 bits; one row, one column, rows wider than the decoder's input window
so that it refills after every row). The compressed seeds are made by the
program from those images with a spread of switches. Every seed stays within
a few kilobytes so that the fuzzer mutates them quickly.
"""
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = os.path.join(ROOT, "fuzz", "seeds")


def readpgm(path):
    data = open(path, "rb").read()
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while data[pos:pos + 1].isdigit():
            pos += 1
        fields.append(int(data[start:pos]))
    width, height, maxval = fields
    pos += 1
    bps = 2 if maxval > 255 else 1
    raw = data[pos:pos + width * height * bps]
    samples = [int.from_bytes(raw[i:i + bps], "big") for i in range(0, len(raw), bps)]
    return width, height, maxval, samples


def crop(image, x, y, w, h):
    width, _, maxval, samples = image
    return w, h, maxval, [samples[(y + j) * width + x + i] for j in range(h) for i in range(w)]


def synthetic(w, h, bpp, seed):
    rnd = random.Random(seed)
    mask = (1 << bpp) - 1
    samples = []
    for j in range(h):
        for i in range(w):
            v = (i * 7 + j * 3) * (mask + 1) // (8 * max(w, h)) + rnd.randint(0, max(1, mask >> 5))
            samples.append(min(mask, v))
    return w, h, mask, samples


def pgmbytes(image, header=None):
    w, h, maxval, samples = image
    bps = 2 if maxval > 255 else 1
    head = header if header is not None else b"P5\n%d %d\n%d\n" % (w, h, maxval)
    return head + b"".join(v.to_bytes(bps, "big") for v in samples)


def write(target, name, data):
    os.makedirs(os.path.join(SEEDS, target), exist_ok=True)
    with open(os.path.join(SEEDS, target, name), "wb") as f:
        f.write(data)


def main():
    vorken = os.path.abspath(sys.argv[1])
    samples = os.path.join(ROOT, "samples")
    g8 = readpgm(os.path.join(samples, "jpegls_test8g.pgm"))
    g12 = readpgm(os.path.join(samples, "jpegls_test16_12bit.pgm"))
    parrot = readpgm(os.path.join(samples, "parrot_2bit.pgm"))
    liver = readpgm(os.path.join(samples, "liver_seg_bilevel.pgm"))

    images = {
        "g8_32x24": crop(g8, 100, 100, 32, 24),
        "g12_24x16": crop(g12, 60, 80, 24, 16),
        "parrot2_40x30": crop(parrot, 50, 80, 40, 30),
        "liver1_64x32": crop(liver, 200, 240, 64, 32),
        "s16_16x16": synthetic(16, 16, 16, 1),
        "s8_row_60x1": synthetic(60, 1, 8, 2),
        "s8_column_1x60": synthetic(1, 60, 8, 3),
        "s1_1x1": (1, 1, 1, [1]),
        "s16_1x1": (1, 1, 65535, [40000]),
        "s1_wide_4200x3": synthetic(4200, 3, 1, 4),
        "s8_wide_4100x2": (4100, 2, 255, [(i // 40 + j) & 255 for j in range(2) for i in range(4100)]),
        "s10_wide_4097x1": synthetic(4097, 1, 10, 5),
        "s5_20x10": synthetic(20, 10, 5, 6),
    }
    switches = {
        "g8_32x24": [[], ["-pred", "-1"], ["-pred", "0"], ["-pred", "1"], ["-pred", "2"],
                     ["-pred", "3"], ["-pred", "4"], ["-pred", "5"], ["-pred", "6"],
                     ["-pred", "7"], ["-evol", "1"], ["-evol", "5"], ["-trigger", "500"],
                     ["-maxclen", "9"], ["-wm", "0", "0", "1"], ["-wm", "3", "15", "1"],
                     ["-wm", "15", "15", "1"], ["-generic8bpp", "-evol", "5", "-maxclen", "12"]],
        "g12_24x16": [[], ["-maxclen", "13"], ["-evol", "1", "-pred", "4"], ["-evol", "5", "-trigger", "2000"]],
        "parrot2_40x30": [[], ["-maxclen", "3"], ["-evol", "5", "-wm", "2", "9", "64"]],
        "liver1_64x32": [[], ["-maxclen", "2"], ["-pred", "0", "-evol", "1"]],
        "s16_16x16": [[], ["-maxclen", "17"], ["-evol", "1", "-wm", "0", "4", "16"], ["-pred", "-1"]],
        "s8_row_60x1": [[]],
        "s8_column_1x60": [[], ["-pred", "7"]],
        "s1_1x1": [[]],
        "s16_1x1": [[], ["-maxclen", "31"]],
        "s1_wide_4200x3": [[], ["-wm", "0", "3", "1024"]],
        "s8_wide_4100x2": [[]],
        "s10_wide_4097x1": [[]],
        "s5_20x10": [[], ["-evol", "1", "-maxclen", "6"]],
    }

    with tempfile.TemporaryDirectory() as tmp:
        for name, image in images.items():
            pgm = os.path.join(tmp, name + ".pgm")
            with open(pgm, "wb") as f:
                f.write(pgmbytes(image))
            if len(pgmbytes(image)) <= 8192:
                write("pgm", name + ".pgm", pgmbytes(image))
            for i, sw in enumerate(switches[name]):
                cdf = os.path.join(tmp, "%s_%d.cdf" % (name, i))
                subprocess.run([vorken, "c", pgm, cdf] + sw, check=True)
                data = open(cdf, "rb").read()
                assert len(data) <= 8192, (name, sw, len(data))
                write("decompress", "%s_%d.cdf" % (name, i), data)

    # Header forms the reader accepts, and the parameter bytes that the PGM
    # target reads after the last sample.
    small = images["s5_20x10"]
    write("pgm", "header_crlf.pgm", pgmbytes(small, b"P5\r\n20 10\r\n31\r\n"))
    write("pgm", "header_comment.pgm", pgmbytes(small, b"P5 +20\t10 31 # after maxval\n"))
    write("pgm", "header_nospace.pgm", pgmbytes(small, b"P520 10 31\n"))
    write("pgm", "maxval_1000.pgm", pgmbytes((4, 3, 1000, [0, 999, 1000, 1023] * 3)))
    write("pgm", "params_pred3_evol5.pgm", pgmbytes(images["g8_32x24"]) + bytes([4, 2, 30, 4, 1, 4, 5, 0]))
    write("pgm", "params_decoronly.pgm", pgmbytes(images["g12_24x16"]) + bytes([9, 0, 0, 0, 0, 6, 11, 1]))
    write("pgm", "params_maxclen.pgm", pgmbytes(images["parrot2_40x30"]) + bytes([0, 1, 0, 0, 15, 0, 0, 0]))

    argvs = {
        "compress": ["c", "in.pgm", "out.cdf"],
        "decompress": ["d", "in.cdf", "out.pgm"],
        "echo_noheader": ["c", "in.pgm", "out.cdf", "-echo", "-noheader", "-generic8bpp"],
        "decoronly": ["c", "in.pgm", "out.cdf", "-decoronly", "-pred", "-1"],
        "all_values": ["c", "in.pgm", "out.cdf", "-pred", "5", "-evol", "1", "-trigger", "550",
                       "-maxclen", "20", "-wm", "2", "9", "4096"],
        "wm_limits": ["c", "in.pgm", "out.cdf", "-wm", "15", "15", "1", "-maxclen", "31"],
        "pred_takes_switch": ["c", "in.pgm", "out.cdf", "-pred", "-echo", "-evol", "5"],
        "numbers": ["c", "in.pgm", "out.cdf", "-trigger", " +20x", "-maxclen", "99999999999"],
        "decompress_switches": ["d", "in.cdf", "out.pgm", "-noheader", "-generic8bpp", "-echo"],
        "decompress_forbidden": ["d", "in.cdf", "out.pgm", "-pred", "3"],
        "usage": ["x", "in", "out"],
        "obsolete_evol": ["c", "in.pgm", "out.cdf", "-evol", "2"],
    }
    for name, argv in argvs.items():
        write("cmdline", name, b"\0".join(a.encode() for a in argv))


if __name__ == "__main__":
    main()
