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
        "m1000_12x8": (12, 8, 1000, [(i * 83 + 7) % 1001 for i in range(96)]),
    }
    switches = {
        "g8_32x24": [[], ["-pred", "-1"], ["-pred", "0"], ["-pred", "1"], ["-pred", "2"],
                     ["-pred", "3"], ["-pred", "4"], ["-pred", "5"], ["-pred", "6"],
                     ["-pred", "7"], ["-evol", "1"], ["-evol", "5"], ["-trigger", "500"],
                     ["-maxclen", "9"], ["-wm", "0", "0", "1"], ["-wm", "3", "15", "1"],
                     ["-wm", "15", "15", "1"], ["-generic8bpp", "-evol", "5", "-maxclen", "12"], ["-check"],
                     ["-index"], ["-index", "-check", "-wm", "0", "0", "1"]],
        "g12_24x16": [[], ["-maxclen", "13"], ["-evol", "1", "-pred", "4"], ["-evol", "5", "-trigger", "2000"],
                      ["-check"], ["-index", "-evol", "1"]],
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
        "m1000_12x8": [["-check"]],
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
    # The eighth parameter byte: bit 1 -auto, bits 2-3 one, two, three or
    # seven threads. A ninth of 0xF0 or more grows the image.
    write("pgm", "params_auto_2threads.pgm", pgmbytes(images["g8_32x24"]) + bytes([9, 1, 0, 0, 0, 6, 11, 6]))
    write("pgm", "params_auto_7threads.pgm", pgmbytes(images["g12_24x16"]) + bytes([9, 1, 0, 0, 0, 6, 11, 14]))
    write("pgm", "params_auto_grown.pgm", pgmbytes(images["liver1_64x32"]) + bytes([9, 1, 0, 0, 0, 6, 11, 10, 0xF0, 0x31]))
    write("pgm", "params_3threads_short.pgm", pgmbytes(images["parrot2_40x30"])[:700])
    # Comments between the numbers; a comment right after maxval, ended by a
    # carriage return; a maxval line with text after it, where the bytes
    # after the samples decide (they are a second, whole image).
    write("pgm", "header_comments_between.pgm", pgmbytes(small, b"P5\n# made by hand\n20 10\n# depth\r31\n"))
    write("pgm", "header_comment_cr_after_maxval.pgm", pgmbytes(small, b"P5 20 10 31#c\r"))
    write("pgm", "header_text_then_second_image.pgm", b"P5 2 1 255 xy\n\x10\x20P5 1 1 255\nA")
    # The same, with more images after it than the reader looks at.
    write("pgm", "header_text_then_too_many_images.pgm", b"P5 2 1 255 xy\n\x10\x20" + b"P51 1 1\nx" * 1001)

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
        "auto_threads_v": ["c", "in.pgm", "out.cdf", "-auto", "-threads", "3", "-v"],
        "auto_noheader_obsolete": ["c", "-", "-", "-evol", "4", "-auto", "-noheader"],
        "threads_per_core": ["d", "-", "out.pgm", "-threads", "0"],
        "threads_most": ["c", "in.pgm", "-", "-threads", "99999999999", "-pred", "2"],
        "auto_decompress": ["d", "in.cdf", "out.pgm", "-auto"],
        "check": ["c", "in.pgm", "out.cdf", "-check", "-threads", "2"],
        "check_decoronly": ["c", "in.pgm", "out.cdf", "-check", "-decoronly"],
        "test": ["t", "in.cdf", "-v", "-threads", "2"],
        "test_forbidden": ["t", "in.cdf", "-check"],
    }
    for name, argv in argvs.items():
        write("cmdline", name, b"\0".join(a.encode() for a in argv))

    # The command line on files: a byte for the mode, the output target and
    # the input kind, one for the switches, two for their values, then the
    # input file. Target kinds: 0 new file, 1 existing file, 2 hard link to
    # the input, 3 symbolic link to it, 4 the input's name, 5 a longer path
    # to it, 6 a folder, 7 a missing folder, 8 a device, 9 a link to another
    # file, 10 a device on which writes fail, 11 standard output, 12
    # standard output appending to the input file. Input kinds: 0 the file,
    # 1 a link to it, 2 missing, 3 a folder, 4 a device, 5 standard input
    # from the file, 6 standard input from a pipe. A choice byte of 255
    # leaves the mode out. Switch codes 6 to 12 (high half) add -threads
    # (value % 6), -auto and -v as the bits of the code less 5 say.
    def files(mode, target, source, switches=0, choice=0, value=0):
        return bytes([mode | target << 1 | source << 5, switches, choice, value])

    g8pgm = pgmbytes(images["g8_32x24"])
    g8cdf = open(os.path.join(SEEDS, "decompress", "g8_32x24_0.cdf"), "rb").read()
    g12cdf = open(os.path.join(SEEDS, "decompress", "g12_24x16_0.cdf"), "rb").read()
    state = 12345
    noisebytes = []
    for _ in range(60 * 60):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noisebytes.append(state >> 23)
    noise = pgmbytes((60, 60, 255, noisebytes))
    filecases = {
        "c_new": (files(1, 0, 0), g8pgm),
        "c_existing_echo": (files(1, 1, 0, 1), g8pgm),
        "c_hardlink": (files(1, 2, 0), g8pgm),
        "c_symlink_input_via_link": (files(1, 3, 1), g8pgm),
        "c_itself": (files(1, 4, 0), g8pgm),
        "c_dotted": (files(1, 5, 0), g8pgm),
        "c_folder": (files(1, 6, 0), g8pgm),
        "c_missing_folder": (files(1, 7, 0), g8pgm),
        "c_devnull": (files(1, 8, 0, 4), g8pgm),
        "c_link_to_other": (files(1, 9, 0), g8pgm),
        "c_missing_input": (files(1, 1, 2), g8pgm),
        "c_folder_input": (files(1, 1, 3), g8pgm),
        "c_devnull_input": (files(1, 1, 4), g8pgm),
        "c_truncated_existing": (files(1, 1, 0), g8pgm[:300]),
        "c_bad_value_existing": (files(1, 1, 0, 0x30, 0, 3), g8pgm),
        "c_obsolete_existing": (files(1, 1, 0, 0x20, 0, 2), g8pgm),
        "c_decoronly_noheader": (files(1, 0, 0, 0x1a, 0, 0), pgmbytes(images["s16_16x16"])),
        "c_wm": (files(1, 0, 0, 0x51, 0x30, 3), pgmbytes(images["parrot2_40x30"])),
        "d_new": (files(0, 0, 0), g8cdf),
        "d_existing_echo": (files(0, 1, 0, 1), g12cdf),
        "d_symlink": (files(0, 3, 0), g8cdf),
        "d_noheader_generic": (files(0, 0, 0, 6), g8cdf),
        "d_decoronly": (files(0, 1, 0, 8), g8cdf),
        "d_forbidden_switch": (files(0, 1, 0, 0x10, 0, 4), g8cdf),
        "d_damaged_existing": (files(0, 1, 0), g8cdf[:40] + bytes(20)),
        "d_missing_input": (files(0, 0, 2), g8cdf),
        "c_full_device": (files(1, 10, 0), g8pgm),
        "c_full_device_noheader": (files(1, 10, 0, 2), g8pgm),
        "d_full_device": (files(0, 10, 0), g8cdf),
        "no_mode": (files(1, 1, 0, 0, 255), g8pgm),
        "no_mode_into_input": (files(1, 12, 6, 0, 255), g8pgm),
        "c_stdin_file_stdout_threads": (files(1, 11, 5, 0x60, 0, 2), g8pgm),
        "c_pipe_stdout_auto_threads_v_echo": (files(1, 11, 6, 0xC1, 0, 3), g8pgm),
        "c_stdout_into_input": (files(1, 12, 0), g8pgm),
        "c_pipe_into_input": (files(1, 12, 6, 0x90), g8pgm),
        "c_truncated_pipe_stdout": (files(1, 11, 6), g8pgm[:300]),
        "c_text_header_pipe": (files(1, 0, 6), b"P5 8 2 255 abcdefg\nABCDEFGH"),
        "c_text_header_file": (files(1, 0, 5), b"P5 8 2 255 abcdefg\nABCDEFGH"),
        "c_auto_v_existing_echo": (files(1, 1, 0, 0xB1), g8pgm),
        "c_auto_link_to_other": (files(1, 9, 1, 0x70), g8pgm),
        "d_pipe_stdout_v": (files(0, 11, 6, 0x90), g12cdf),
        "d_threads_existing": (files(0, 1, 0, 0x60, 0, 2), g8cdf),
        "d_truncated_stdout": (files(0, 11, 0), g8cdf[:60]),
        "d_auto_refused": (files(0, 0, 0, 0x70), g8cdf),
        "c_link_loop": (files(1, 13, 0), g8pgm),
        "help_to_stdout": (files(1, 11, 0, 0, 254), g8pgm),
        "version_into_input": (files(0, 12, 0, 0, 253), g8cdf),
        # Switch codes 13 to 15 grow the input past the output buffer: writes
        # fail during the run on the full device.
        "c_grown_noheader_full": (files(1, 10, 0, 0xD2), g8pgm),
        "c_grown_decoronly_noheader_full_threads": (files(1, 10, 0, 0xEA, 0, 2), g8pgm),
        "c_grown_noheader_full_threads": (files(1, 10, 0, 0xE2, 0, 3), g8pgm),
        "d_grown_noheader_full": (files(0, 10, 0, 0xD2), g8cdf),
        # Noise: a compressed stream as large as the samples, past the buffer.
        "c_grown_noise_noheader_full": (files(1, 10, 0, 0xD2), noise),
        "c_grown_noise_noheader_full_threads": (files(1, 10, 0, 0xE2, 0, 2), noise),
        "d_grown_noheader_full_threads": (files(0, 10, 0, 0xE2, 0, 2), g12cdf),
        "d_grown_stdout_v": (files(0, 11, 6, 0xF0, 0, 1), g8cdf),
        # A header of width 0: rows of nothing, so nothing to write.
        "d_nothing_to_write_to_full_device": (files(0, 10, 0, 2),
                                              b"CDF\x03\x00\x00\x00\x10\x08\x08\x03\x00\x1a\x00\x06\x0b"),
    }
    for name, (head, body) in filecases.items():
        write("files", name, head + body)

    # The library, decoding: a byte with the low bit clear (0), the buffer
    # layout (bit 0: 16-bit samples; bits 1-2: stride 0, width, wider, or
    # too small; bit 3: one sample short; bit 4: room after the rows), the
    # limit (bits 0-1: none, one below, exactly, small; bit 7: the image
    # forms too), then the compressed file.
    for name, layout, limit in [("g8_32x24_0", 0, 0x80), ("g8_32x24_3", 0x15, 0x82), ("g12_24x16_0", 1, 0x80),
                                ("g12_24x16_2", 0x45, 1), ("s16_16x16_1", 0x17, 0x83), ("s1_1x1_0", 0x10, 0x82),
                                ("parrot2_40x30_1", 0x0b, 0), ("s8_row_60x1_0", 0x24, 0x80),
                                ("s10_wide_4097x1_0", 0x03, 0x80), ("liver1_64x32_1", 0x04, 0x41),
                                ("g8_32x24_18", 0x02, 0x80), ("m1000_12x8_0", 0x01, 0x80)]:
        cdf = open(os.path.join(SEEDS, "decompress", name + ".cdf"), "rb").read()
        write("library", "decode_" + name, bytes([0, layout, limit]) + cdf)
    # A tall flat image: a stream of about one bit per sample restores far
    # more samples than a row holds, so a decode that kept the whole image
    # besides the caller's buffer would show in its heap.
    with tempfile.TemporaryDirectory() as tmp:
        pgm, cdf = os.path.join(tmp, "flat.pgm"), os.path.join(tmp, "flat.cdf")
        with open(pgm, "wb") as f:
            f.write(pgmbytes((64, 500, 255, [77] * (64 * 500))))
        subprocess.run([vorken, "c", pgm, cdf], check=True)
        write("library", "decode_flat_64x500", bytes([0, 0, 0x80]) + open(cdf, "rb").read())
        write("library", "decode_flat_64x500_16bit_stride", bytes([0, 0x15, 0x82]) + open(cdf, "rb").read())

    # Compressing: a byte with the low bit set (bit 1: 16-bit samples), width
    # and height plus one (top bit: about 30000), depth, layout (as above; bit
    # 6: samples not masked to the depth), pred, evol, trigger, maxclen and
    # the three schedule values, then the samples.
    def encode(wide, w, h, bpp, layout, params, samples):
        return bytes([1 | wide << 1, w + 1, h + 1, bpp, layout] + params) + samples
    defaults = [9, 1, 0, 0x80, 0, 0x80, 11]
    g8 = images["g8_32x24"]
    g8samples = bytes(g8[3])
    g12samples = b"".join(v.to_bytes(2, "big") for v in images["g12_24x16"][3])
    for name, data in {
        "encode_g8": encode(0, 32, 24, 8, 0, defaults, g8samples),
        "encode_g8_stride": encode(0, 20, 24, 8, 0x24, [4, 2, 50, 12, 1, 9, 6], g8samples),
        "encode_g8_in16": encode(1, 16, 16, 8, 0x04, defaults, g8samples),
        "encode_g12": encode(1, 24, 16, 12, 0x02, defaults, g12samples),
        "encode_g12_in8": encode(0, 24, 16, 12, 0x00, defaults, g12samples),
        "encode_g12_raw": encode(1, 24, 16, 10, 0x40, defaults, g12samples),
        "encode_short": encode(0, 32, 24, 8, 0x08, defaults, g8samples),
        "encode_narrow_stride": encode(0, 32, 24, 8, 0x26, defaults, g8samples),
        "encode_bilevel": encode(0, 64, 8, 1, 0, [0, 0, 0, 2, 0, 0x80, 0], g8samples),
        "encode_bad_params": encode(0, 8, 8, 4, 0, [10, 6, 205, 4, 16, 3, 255], g8samples),
        "encode_negative_width": encode(0, -1, 4, 8, 0, defaults, g8samples),
        "encode_depth17": encode(1, 4, 4, 17, 0, defaults, g12samples),
    }.items():
        write("library", name, data)


if __name__ == "__main__":
    main()
