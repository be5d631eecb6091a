#!/usr/bin/env python3
"""Benchmark of vorken against other lossless codecs on a folder of PGM images.

For every image it measures, taking the codecs in turn so that machine noise
falls on all of them alike:

  in process     bench/inprocess (C++, steady_clock, median of several runs):
                 vorken's library, CharLS, libpng (default and fast settings)
  whole process  command lines on files: vorken c/d (also with -threads and
                 -auto when the program has them), charlspgm (CharLS), ffmpeg
                 ljpeg and ffv1, OpenJPEG, OpenJPH (HTJ2K), cjxl/djxl, zstd -1, cp

Every decode is compared sample for sample with the original. Writes
results.md, results.csv and chart.png to the output folder.

Standard library only. Usually run through `make bench`.
"""

import argparse
import csv
import datetime
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CLASSES = ["8-bit photo", "8-bit other", "low depth (1-7 bit)", "10-16 bit"]
ALL = "all images"

JXL7_MAX_PIXELS = 4_000_000  # cjxl -e 7 takes over ten seconds beyond this


# ---------------------------------------------------------------- images


def read_pgm(path):
    """(width, height, maxval, sample bytes) of a binary PGM file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"P5":
        raise ValueError(f"{path}: not a P5 PGM")
    fields, p = [], 2
    while len(fields) < 3:
        while data[p : p + 1].isspace():
            p += 1
        if data[p : p + 1] == b"#":
            p = data.index(b"\n", p)
            continue
        q = p
        while data[q : q + 1].isdigit():
            q += 1
        fields.append(int(data[p:q]))
        p = q
    w, h, maxval = fields
    n = w * h * (2 if maxval > 255 else 1)
    return w, h, maxval, data[p + 1 : p + 1 + n]


def bits_for(maxval):
    return max(1, maxval.bit_length())


def widen(samples8):
    """8-bit samples as big-endian 16-bit ones."""
    out = bytearray(2 * len(samples8))
    out[1::2] = samples8
    return bytes(out)


def same_samples(a, b):
    """True when two (w, h, maxval, data) images hold the same samples."""
    if a[:2] != b[:2]:
        return False
    da, db = a[3], b[3]
    if (a[2] > 255) != (b[2] > 255):
        da, db = (da, widen(db)) if a[2] > 255 else (widen(da), db)
    return da == db


def classify(bpp, kind):
    if bpp == 8:
        return CLASSES[0] if kind == "photo" else CLASSES[1]
    return CLASSES[2] if bpp < 8 else CLASSES[3]


class Image:
    def __init__(self, path, kind):
        self.path = path
        self.name = os.path.basename(path)
        self.w, self.h, self.maxval, _ = read_pgm(path)
        self.bpp = bits_for(self.maxval)
        self.kind = kind
        self.cls = classify(self.bpp, kind)
        self.pixels = self.w * self.h


def load_images(folder, only):
    """The folder's PGM images, in MANIFEST.tsv order when there is one."""
    names = sorted(f for f in os.listdir(folder) if f.lower().endswith(".pgm"))
    kinds = {}
    manifest = os.path.join(folder, "MANIFEST.tsv")
    if os.path.exists(manifest):
        with open(manifest, newline="") as f:
            for row in csv.DictReader(f, delimiter="\t"):
                kinds[row["file"]] = row.get("kind", "unknown")
        names = [n for n in kinds if n in names] + [n for n in names if n not in kinds]
    if only:
        names = [n for n in names if any(o in n for o in only)]
    return [Image(os.path.join(folder, n), kinds.get(n, "unknown")) for n in names]


# ---------------------------------------------------------------- processes


class Failed(Exception):
    pass


def timed(runner, cmd, work, log):
    """Runs cmd under bench/runtimed; returns (wall seconds, peak RSS in KiB)."""
    result = os.path.join(work, "runtimed.txt")
    rc = subprocess.run([runner, result] + cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log).returncode
    if rc > 128:
        raise Failed(f"{os.path.basename(cmd[0])} crashed (signal {rc - 128})")
    if rc != 0:
        raise Failed(f"{os.path.basename(cmd[0])} exited with {rc}")
    with open(result) as f:
        seconds, kib = f.read().split()
    return float(seconds), int(kib)


class Tool:
    """A command-line codec: how to encode and decode, what it applies to."""

    def __init__(self, key, label, ext, enc, dec, inp="pgm", out="pgm", needs=(), applies=None, reps=None):
        self.key, self.label, self.ext = key, label, ext
        self.enc, self.dec = enc, dec  # (img, input, output) -> argv
        self.inp = inp  # what enc reads: "pgm", "raw" (bare samples) or "pgm-full" (maxval 255 or 65535)
        self.out = out  # what dec writes: "pgm", "raw" (as the raw input), "same" (a copy of the input)
        self.needs = needs  # programs that must exist
        self.applies = applies or (lambda img: None)  # -> None or the reason it is skipped
        self.reps = reps  # a fixed number of runs, else by how long the first one took


def ffmpeg_raw_format(bpp):
    """The rawvideo grey format the ffmpeg peers read and write."""
    if bpp <= 8:
        return "gray"
    return {9: "gray9le", 10: "gray10le", 11: "gray12le", 12: "gray12le"}.get(bpp, "gray16le")


def ffmpeg_in(img, path):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
            "-f", "rawvideo", "-pix_fmt", ffmpeg_raw_format(img.bpp), "-s", f"{img.w}x{img.h}", "-i", path,
            "-frames:v", "1", "-threads", "1"]


def ffmpeg_out(img, src, dst):
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1", "-i", src,
            "-threads", "1", "-f", "rawvideo", "-pix_fmt", ffmpeg_raw_format(img.bpp), "-y", dst]


def vorken_accepts(vorken, switches, work):
    """True when `vorken c` runs with these extra switches (a trial on a tiny image)."""
    probe = os.path.join(work, "probe.pgm")
    with open(probe, "wb") as f:
        f.write(b"P5\n4 2\n255\n" + bytes(range(8)))
    try:
        res = subprocess.run([vorken, "c", probe, probe + ".cdf"] + switches, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return res.returncode == 0


THREAD_COUNTS = (1, 2, 4, 8)


def vorken_variants(vorken, work):
    """(key, label, compression switches, decompression switches) of the vorken
    rows beside the default one, for the switches this build of the program
    accepts. -threads applies to both directions; -auto and -check to
    compression (a file with a check trailer is verified as it is decoded);
    -index to compression, its files decoded with -threads."""
    out = []
    if vorken_accepts(vorken, ["-threads", "2"], work):
        out += [(f"vorken-t{n}", f"vorken c/d -threads {n}", ["-threads", str(n)], ["-threads", str(n)])
                for n in THREAD_COUNTS]
    for switch in ("-auto", "-check"):
        if vorken_accepts(vorken, [switch], work):
            out.append((f"vorken{switch}", f"vorken c/d {switch}", [switch], []))
    # Files with a band index, decoded a band per thread.
    if vorken_accepts(vorken, ["-index"], work) and vorken_accepts(vorken, ["-threads", "2"], work):
        out += [(f"vorken-index-t{n}", f"vorken c -index, d -threads {n}", ["-index"], ["-threads", str(n)])
                for n in THREAD_COUNTS if n > 1]
    return out


def openjph_programs(build):
    """(compress, expand, where from) of OpenJPH: the build that install-peers.sh
    made from ../shared/peers, else Debian's openjph-tools, else None."""
    own = os.path.join(build, "peers", "openjph-build")
    enc, dec = os.path.join(own, "ojph_compress"), os.path.join(own, "ojph_expand")
    if os.access(enc, os.X_OK) and os.access(dec, os.X_OK):
        return enc, dec, "built from ../shared/peers/openjph-src.tar.gz"
    enc, dec = shutil.which("ojph_compress"), shutil.which("ojph_expand")
    if enc and dec:
        return enc, dec, "Debian's openjph-tools " + (package_version("openjph-tools") or "(version unknown)")
    return None


def process_tools(vorken, charlspgm, variants, openjph):
    eight_bit_only = lambda img: None if img.bpp <= 8 else "ffmpeg's ljpeg encoder takes 8-bit samples only"
    jxl7_limit = lambda img: (None if img.pixels <= JXL7_MAX_PIXELS else
                              f"skipped above {JXL7_MAX_PIXELS / 1e6:g} MP (too slow)")
    ojph_enc, ojph_dec = (openjph[0], openjph[1]) if openjph else ("ojph_compress", "ojph_expand")
    vorken_rows = [Tool(key, label, ".cdf", lambda img, i, o, x=cx: [vorken, "c", i, o] + x,
                        lambda img, i, o, x=dx: [vorken, "d", i, o] + x, needs=[vorken])
                   for key, label, cx, dx in variants]
    return [
        Tool("vorken", "vorken c/d", ".cdf",
             lambda img, i, o: [vorken, "c", i, o], lambda img, i, o: [vorken, "d", i, o], needs=[vorken]),
        *vorken_rows,
        Tool("charls", "CharLS (charlspgm)", ".jls",
             lambda img, i, o: [charlspgm, "c", i, o], lambda img, i, o: [charlspgm, "d", i, o],
             needs=[charlspgm]),
        Tool("ljpeg", "ffmpeg ljpeg", ".jpg",
             lambda img, i, o: ffmpeg_in(img, i) + ["-c:v", "ljpeg", "-pix_fmt", "yuvj420p",
                                                    "-f", "image2", "-update", "1", "-y", o],
             ffmpeg_out, inp="raw", out="raw", needs=["ffmpeg"], applies=eight_bit_only),
        Tool("ffv1", "ffmpeg ffv1", ".nut",
             lambda img, i, o: ffmpeg_in(img, i) + ["-c:v", "ffv1", "-f", "nut", "-y", o],
             ffmpeg_out, inp="raw", out="raw", needs=["ffmpeg"]),
        Tool("j2k", "OpenJPEG (JPEG 2000)", ".j2k",
             lambda img, i, o: ["opj_compress", "-i", i, "-o", o],
             lambda img, i, o: ["opj_decompress", "-i", i, "-o", o],
             needs=["opj_compress", "opj_decompress"]),
        Tool("ojph", "OpenJPH (HTJ2K)", ".j2c",
             lambda img, i, o: [ojph_enc, "-i", i, "-o", o, "-reversible", "true"],
             lambda img, i, o: [ojph_dec, "-i", i, "-o", o], needs=[ojph_enc, ojph_dec]),
        Tool("jxl1", "cjxl -d 0 -e 1", ".jxl",
             lambda img, i, o: ["cjxl", i, o, "-d", "0", "-e", "1", "--num_threads=0", "--quiet"],
             lambda img, i, o: ["djxl", i, o, "--num_threads=1", "--quiet"], inp="pgm-full",
             needs=["cjxl", "djxl"]),
        Tool("jxl7", "cjxl -d 0 -e 7", ".jxl",
             lambda img, i, o: ["cjxl", i, o, "-d", "0", "-e", "7", "--num_threads=0", "--quiet"],
             lambda img, i, o: ["djxl", i, o, "--num_threads=1", "--quiet"], inp="pgm-full",
             needs=["cjxl", "djxl"], applies=jxl7_limit, reps=1),
        Tool("zstd", "zstd -1", ".zst",
             lambda img, i, o: ["zstd", "-1", "-T1", "-q", "-f", i, "-o", o],
             lambda img, i, o: ["zstd", "-d", "-q", "-f", i, "-o", o], out="same", needs=["zstd"]),
        Tool("cp", "cp (reference)", ".copy",
             lambda img, i, o: ["cp", i, o], lambda img, i, o: ["cp", i, o], out="same", needs=["cp"]),
    ]


LIB_LABELS = {
    "vorken": "vorken (library)",
    "charls": "CharLS (library)",
    "png-default": "libpng default",
    "png-fast": "libpng fast (level 1, sub)",
}


# ---------------------------------------------------------------- measuring


def record(img, mode, key, label, **kw):
    r = dict(image=img.name, cls=img.cls, bpp=img.bpp, pixels=img.pixels, mode=mode, codec=key,
             label=label, bytes=0, enc_s=0.0, dec_s=0.0, enc_kib=0, dec_kib=0, verified=0, note="",
             skipped=False)
    r.update(kw)
    return r


def run_inprocess(img, harness, reps, budget, log):
    out = subprocess.run([harness, "--reps", str(reps), "--budget", str(budget), img.path],
                         capture_output=True, text=True)
    log.write(out.stderr)
    rows = []
    for line in list(csv.DictReader(out.stdout.splitlines())):
        key = line["codec"]
        r = record(img, "in-process", key, LIB_LABELS.get(key, key), bytes=int(line["bytes"]),
                   enc_s=float(line["enc_s"]), dec_s=float(line["dec_s"]), verified=int(line["verified"]))
        mem = subprocess.run([harness, "--mem", key, img.path], capture_output=True, text=True)
        if mem.returncode == 0:
            r["enc_kib"], r["dec_kib"] = (int(v) for v in mem.stdout.strip().split(","))
        if not r["verified"]:
            r["note"] = "decode differs from the original or failed"
        rows.append(r)
    if out.returncode != 0:
        print(f"  inprocess failed on {img.name} (see the log)", file=sys.stderr)
    return rows


def run_processes(img, tools, runner, reps, quick, slow, work, log):
    """Times every applicable tool on img, taking the tools in turn."""
    src = os.path.join(work, "in.pgm")
    shutil.copyfile(img.path, src)
    original = read_pgm(src)
    raw = os.path.join(work, "in.raw")
    samples = original[3]
    if img.bpp > 8:  # ffmpeg's grey formats above 8 bits are little-endian
        le = bytearray(samples)
        le[0::2], le[1::2] = samples[1::2], samples[0::2]
        samples = bytes(le)
    with open(raw, "wb") as f:
        f.write(samples)
    full = os.path.join(work, "in-full.pgm")
    with open(full, "wb") as f:
        f.write(b"P5\n%d %d\n%d\n" % (img.w, img.h, 65535 if img.maxval > 255 else 255) + original[3])
    inputs = {"pgm": src, "raw": raw, "pgm-full": full}

    state = {}
    rows = {}
    for t in tools:
        reason = t.applies(img)
        if reason:
            rows[t.key] = record(img, "whole process", t.key, t.label, note=reason, skipped=True)
        else:
            state[t.key] = dict(enc=[], dec=[], rss_enc=0, rss_dec=0, runs=t.reps or reps)
    byname = {t.key: t for t in tools}
    started = time.perf_counter()
    for rnd in range(reps):
        for key, s in state.items():
            t = byname[key]
            if rnd >= s["runs"]:
                continue
            inp = inputs[t.inp]
            enc_out = os.path.join(work, key + t.ext)
            dec_out = os.path.join(work, key + "-back" + (".pgm" if t.out == "pgm" else ".bin"))
            for f in (enc_out, dec_out):
                if os.path.exists(f):
                    os.remove(f)
            try:
                te, me = timed(runner, t.enc(img, inp, enc_out), work, log)
                td, md = timed(runner, t.dec(img, enc_out, dec_out), work, log)
            except Failed as e:
                rows[key] = record(img, "whole process", key, t.label, note=str(e))
                s["runs"] = 0
                continue
            s["enc"].append(te)
            s["dec"].append(td)
            s["rss_enc"], s["rss_dec"] = max(s["rss_enc"], me), max(s["rss_dec"], md)
            if rnd == 0:
                s["bytes"] = os.path.getsize(enc_out)
                if t.out == "raw":
                    with open(dec_out, "rb") as f:
                        s["ok"] = f.read() == samples
                elif t.out == "same":
                    with open(dec_out, "rb") as f, open(src, "rb") as g:
                        s["ok"] = f.read() == g.read()
                else:
                    s["ok"] = same_samples(read_pgm(dec_out), original)
                # Fewer runs for slow ones: they are measured less noisily anyway.
                if t.reps is None:
                    s["runs"] = reps if te + td < quick else min(reps, 3) if te + td < slow else 1
    for key, s in state.items():
        if key in rows:
            continue
        t = byname[key]
        rows[key] = record(img, "whole process", key, t.label, bytes=s["bytes"],
                           enc_s=statistics.median(s["enc"]), dec_s=statistics.median(s["dec"]),
                           enc_kib=s["rss_enc"], dec_kib=s["rss_dec"], verified=int(s["ok"]),
                           note="" if s["ok"] else "decode differs from the original")
        if len(s["enc"]) == 1 and s["ok"]:
            rows[key]["note"] = "single run"
    for f in os.listdir(work):
        os.remove(os.path.join(work, f))
    return [rows[t.key] for t in tools if t.key in rows]


def add_ratios(rows):
    """Each codec's time over vorken's, same image and mode."""
    base = {(r["image"], r["mode"]): r for r in rows if r["codec"] == "vorken" and r["enc_s"] > 0}
    for r in rows:
        b = base.get((r["image"], r["mode"]))
        ok = b is not None and r["enc_s"] > 0
        r["enc_ratio"] = r["enc_s"] / b["enc_s"] if ok else None
        r["dec_ratio"] = r["dec_s"] / b["dec_s"] if ok else None


# ---------------------------------------------------------------- summaries


def summarise(rows, images):
    """Per mode, class and codec: totals over the images the codec ran on."""
    out = []
    groups = [(c, [i for i in images if i.cls == c]) for c in CLASSES] + [(ALL, images)]
    for mode in ("in-process", "whole process"):
        codecs = []
        for r in rows:
            if r["mode"] == mode and (r["codec"], r["label"]) not in codecs:
                codecs.append((r["codec"], r["label"]))
        for cls, members in groups:
            if not members:
                continue
            names = {i.name for i in members}
            base = {r["image"]: r for r in rows if r["mode"] == mode and r["codec"] == "vorken"}
            for key, label in codecs:
                ran = [r for r in rows if r["mode"] == mode and r["codec"] == key and r["image"] in names
                       and r["enc_s"] > 0 and r["verified"]]
                if not ran:
                    continue
                px = sum(r["pixels"] for r in ran)
                enc = sum(r["enc_s"] for r in ran)
                dec = sum(r["dec_s"] for r in ran)
                venc = sum(base[r["image"]]["enc_s"] for r in ran if r["image"] in base)
                vdec = sum(base[r["image"]]["dec_s"] for r in ran if r["image"] in base)
                out.append(dict(mode=mode, cls=cls, codec=key, label=label, images=len(ran),
                                of=len(members), bps=8 * sum(r["bytes"] for r in ran) / px,
                                enc_mps=px / enc / 1e6, dec_mps=px / dec / 1e6,
                                enc_ratio=enc / venc if venc else None, dec_ratio=dec / vdec if vdec else None,
                                enc_mib=max(r["enc_kib"] for r in ran) / 1024,
                                dec_mib=max(r["dec_kib"] for r in ran) / 1024))
    return out


def fmt(v, digits=2):
    return "–" if v is None else f"{v:.{digits}f}"


def summary_table(summary, mode, cls):
    lines = ["| codec | images | bits/sample | enc MP/s | dec MP/s | enc time ÷ vorken | dec time ÷ vorken "
             "| peak RSS enc / dec MiB |",
             "|---|--:|--:|--:|--:|--:|--:|--:|"]
    for s in summary:
        if s["mode"] == mode and s["cls"] == cls:
            n = f"{s['images']}" if s["images"] == s["of"] else f"{s['images']} of {s['of']}"
            lines.append(f"| {s['label']} | {n} | {fmt(s['bps'], 3)} | {fmt(s['enc_mps'], 1)} | "
                         f"{fmt(s['dec_mps'], 1)} | {fmt(s['enc_ratio'])} | {fmt(s['dec_ratio'])} | "
                         f"{s['enc_mib']:.0f} / {s['dec_mib']:.0f} |")
    return lines


def image_table(rows, mode):
    lines = ["| image | class | codec | bits/sample | enc MP/s | dec MP/s | enc ÷ vorken | dec ÷ vorken "
             "| RSS enc / dec MiB | note |",
             "|---|---|---|--:|--:|--:|--:|--:|--:|---|"]
    for r in rows:
        if r["mode"] != mode:
            continue
        if r["enc_s"] <= 0:
            lines.append(f"| {r['image']} | {r['cls']} | {r['label']} | | | | | | | {r['note']} |")
            continue
        lines.append(f"| {r['image']} | {r['cls']} | {r['label']} | {8 * r['bytes'] / r['pixels']:.3f} | "
                     f"{r['pixels'] / r['enc_s'] / 1e6:.1f} | {r['pixels'] / r['dec_s'] / 1e6:.1f} | "
                     f"{fmt(r['enc_ratio'])} | {fmt(r['dec_ratio'])} | "
                     f"{r['enc_kib'] / 1024:.0f} / {r['dec_kib'] / 1024:.0f} | {r['note']} |")
    return lines


def package_versions():
    pkgs = ["libcharls-dev", "libpng-dev", "ffmpeg", "libopenjp2-tools", "libjxl-tools", "zstd"]
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\\n"] + pkgs,
                         capture_output=True, text=True)
    return ", ".join(out.stdout.split("\n")[:-1]) if out.stdout else "unknown"


def package_version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", pkg], capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown cpu"


def write_markdown(path, rows, summary, images, notes, args):
    rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    mp = sum(i.pixels for i in images) / 1e6
    lines = [
        "# vorken benchmark",
        "",
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, vorken {rev.stdout.strip() or 'unknown'} "
        f"(working tree), {cpu_name()}, {os.cpu_count()} cores, one thread per codec (except vorken -threads).",
        f"{len(images)} images ({mp:.1f} MP) from `{os.path.relpath(os.path.abspath(args.images), ROOT)}`. "
        f"Peers: {package_versions()}.",
        "",
        "Bits/sample = compressed bytes × 8 / samples (whole process: the file written, container included). "
        "MP/s = megapixels per second; a class's figure is its total pixels over its total time. "
        "\"÷ vorken\" is the codec's time divided by vorken's on the same images in the same mode and run: "
        "above 1 means vorken is faster. Peak RSS is the largest over the class. "
        "Every decode was checked sample for sample against the original.",
        "",
        "* **in process**: `bench/inprocess`, steady_clock around the library calls on data in memory, "
        f"median of up to {args.lib_reps} runs (at least 3). vorken's time covers `compresspgm` / "
        "`decompresspgm`: parsing the PGM bytes and producing the compressed bytes and vice versa. "
        "Peers take samples already laid out for them. RSS is the peak of a fresh process doing one "
        "encode or decode, input held in memory.",
        "* **whole process**: each command run on files (in /tmp) by `bench/runtimed`, timed with "
        f"steady_clock from fork to exit, median of {args.proc_reps} runs when encode and decode take "
        f"under {args.quick:g} s, of 3 under {args.slow:g} s, else a single run (cjxl -e 7: always one); RSS is "
        "the command's max RSS (wait4).",
        "",
        "## Summary: all images",
        "",
        "### In process", "",
        *summary_table(summary, "in-process", ALL), "",
        "### Whole process", "",
        *summary_table(summary, "whole process", ALL), "",
        "## Summary per class",
        "",
    ]
    for cls in CLASSES:
        n = sum(1 for i in images if i.cls == cls)
        if not n:
            continue
        lines += [f"### {cls} ({n} images)", "", "In process:", "", *summary_table(summary, "in-process", cls),
                  "", "Whole process:", "", *summary_table(summary, "whole process", cls), ""]
    lines += ["## Notes", ""] + [f"* {n}" for n in notes] + [""]
    lines += ["## Per image: in process", "", *image_table(rows, "in-process"), "",
              "## Per image: whole process", "", *image_table(rows, "whole process"), ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def write_csv(path, rows):
    cols = ["image", "cls", "bpp", "pixels", "mode", "codec", "label", "bytes", "bits_per_sample", "enc_s",
            "dec_s", "enc_mps", "dec_mps", "enc_ratio", "dec_ratio", "enc_kib", "dec_kib", "verified", "note"]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=cols, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            ran = r["enc_s"] > 0
            w.writerow(dict(r, bits_per_sample=f"{8 * r['bytes'] / r['pixels']:.4f}" if ran else "",
                            enc_mps=f"{r['pixels'] / r['enc_s'] / 1e6:.3f}" if ran else "",
                            dec_mps=f"{r['pixels'] / r['dec_s'] / 1e6:.3f}" if ran else "",
                            enc_ratio=fmt(r["enc_ratio"], 4), dec_ratio=fmt(r["dec_ratio"], 4),
                            enc_s=f"{r['enc_s']:.6f}", dec_s=f"{r['dec_s']:.6f}"))


CHART_NAMES = {
    ("in-process", "vorken"): "vorken lib", ("in-process", "charls"): "CharLS lib",
    ("in-process", "png-default"): "PNG default", ("in-process", "png-fast"): "PNG fast",
    ("whole process", "vorken"): "vorken c/d", ("whole process", "charls"): "charlspgm",
    ("whole process", "ljpeg"): "ljpeg", ("whole process", "ffv1"): "ffv1",
    ("whole process", "j2k"): "OpenJPEG", ("whole process", "ojph"): "OpenJPH",
    ("whole process", "vorken-auto"): "vorken -auto", ("whole process", "vorken-t8"): "vorken -threads 8",
    ("whole process", "jxl1"): "cjxl e1",
    ("whole process", "jxl7"): "cjxl e7", ("whole process", "zstd"): "zstd -1",
}


def write_chart(path, summary, images, work):
    """Bits/sample against encode and decode speed, one panel per class and direction."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "gnuplot missing: no chart"
    classes = [c for c in CLASSES if any(i.cls == c for i in images)]
    data = os.path.join(work, "chart.dat")
    with open(data, "w") as f:
        for cls in classes:
            for s in summary:
                name = CHART_NAMES.get((s["mode"], s["codec"]))
                if s["cls"] == cls and name:  # cp is left out: its 8 or 16 bits/sample squash the rest
                    lib = 1 if s["mode"] == "in-process" else 0
                    f.write(f'"{name}" {s["enc_mps"]:.4f} {s["dec_mps"]:.4f} {s["bps"]:.4f} {lib}\n')
            f.write("\n\n")
    script = [
        f'set terminal pngcairo size 1600,{480 * len(classes)} font "sans,10"',
        f'set output "{path}"',
        f"set multiplot layout {len(classes)},2",
        "set logscale x", "set grid", "set key off",
        'set ylabel "bits/sample"',
    ]
    for n, cls in enumerate(classes):
        for col, what in ((2, "encode"), (3, "decode")):
            script += [
                f'set title "{cls}: {what} (blue dots: in process, red circles: whole process)"',
                f'set xlabel "{what} MP/s (log scale)"',
                f'plot "{data}" index {n} using {col}:($5==1?$4:1/0):1 with labels point pt 7 ps 1.2 '
                'lc rgb "#1f5fbf" tc rgb "#1f5fbf" offset char 0.8,0.6 left font ",9", '
                f'"" index {n} using {col}:($5==0?$4:1/0):1 with labels point pt 6 ps 1.4 lw 2 '
                'lc rgb "#c0392b" tc rgb "#c0392b" offset char 0.8,-0.6 left font ",9"',
            ]
    script.append("unset multiplot")
    res = subprocess.run([gnuplot], input="\n".join(script), capture_output=True, text=True)
    return None if res.returncode == 0 else f"gnuplot failed: {res.stderr.strip()[:200]}"


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--images", default=os.path.join(ROOT, "..", "shared", "corpus"),
                    help="folder of PGM images (default: ../shared/corpus)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="the bench build folder")
    ap.add_argument("--vorken", help="the vorken command line (default: BUILD/vorken)")
    ap.add_argument("--out", default=os.path.join(HERE, "results"), help="where the results go")
    ap.add_argument("--lib-reps", type=int, default=7, help="in-process runs per image and codec")
    ap.add_argument("--proc-reps", type=int, default=7, help="whole-process runs per image and tool")
    ap.add_argument("--budget", type=float, default=5.0,
                    help="in process: seconds per image past which only three runs are made")
    # The two large images take vorken and the fast peers 0.1 to 0.3 s for
    # an encode and a decode: all of them get every run, since on a shared
    # machine the median of three moves by a tenth from run to run.
    ap.add_argument("--quick", type=float, default=0.5,
                    help="whole process: a tool whose encode and decode take less gets every run")
    ap.add_argument("--slow", type=float, default=2.0,
                    help="whole process: a tool whose encode and decode take longer runs once")
    ap.add_argument("--only", nargs="*", help="only images whose name contains one of these")
    args = ap.parse_args()

    args.images = os.path.normpath(args.images)
    if not os.path.isdir(args.images):
        sys.exit(f"no image folder {args.images}: give one with BENCH_IMAGES=/path (make) or --images")
    images = load_images(args.images, args.only)
    if not images:
        sys.exit(f"no .pgm images in {args.images}")
    harness = os.path.join(args.build, "bench", "inprocess")
    vorken = args.vorken or os.path.join(args.build, "vorken")
    charlspgm = os.path.join(args.build, "bench", "charlspgm")
    runner = os.path.join(args.build, "bench", "runtimed")
    for exe in (harness, vorken, runner):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is missing: build with -DVORKEN_BENCH=ON first (make bench does)")

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vorken-bench-")
    notes = []
    variants = vorken_variants(vorken, work)
    openjph = openjph_programs(args.build)
    libs = subprocess.run([harness, "--list"], capture_output=True, text=True).stdout.split()
    for key, label in LIB_LABELS.items():
        if key not in libs:
            notes.append(f"{label}: not built in (library missing at build time), skipped")
    tools = []
    for t in process_tools(vorken, charlspgm, variants, openjph):
        missing = [n for n in t.needs if not shutil.which(n)]
        if missing:
            notes.append(f"{t.label}: {', '.join(missing)} not found, skipped")
        else:
            tools.append(t)
    notes += [
        "CharLS: JPEG-LS, one component, interleave none, bits per sample as in the file "
        "(bilevel images as 2-bit, JPEG-LS has no 1-bit mode). 16-bit samples are given to the "
        "library in host order (converted before timing).",
        "libpng default: zlib level 6 and libpng's adaptive filter choice; fast: level 1, filter sub. "
        "Depths other than 1, 2, 4, 8 and 16 are stored in the next larger PNG depth, values unscaled.",
        "ffmpeg ljpeg: its encoder takes no grey format, so the image goes in as the luma of yuvj420p; "
        "the two constant chroma planes add at least 1 bit per chroma sample (about 0.5 bits/sample). "
        "Default predictor (left). 8-bit and shallower images only.",
        "ffmpeg ljpeg and ffv1 read and write raw samples (rawvideo gray, gray10le, gray12le or "
        "gray16le; files of the same sample data as the PGM), since ffmpeg's PGM reader rescales depths "
        "that are not 8 or 16 bits. ffv1 with default options; ffmpeg limited to one thread.",
        "OpenJPEG: opj_compress defaults (lossless 5/3 wavelet), .j2k codestream. "
        "cjxl with --num_threads=0 and djxl with --num_threads=1. cjxl 0.7 misreads PGM files whose maxval "
        "is not 255 or 65535 (their decode comes back wrong), so it is given the same samples in a PGM "
        "with maxval 255 or 65535.",
        f"cjxl -e 7 runs once per image and is skipped above {JXL7_MAX_PIXELS / 1e6:g} MP.",
        "OpenJPH (HTJ2K): ojph_compress -reversible true (lossless 5/3 wavelet, default code blocks), "
        "ojph_expand; both single-threaded; .j2c codestream. "
        + (f"Programs {openjph[2]}." if openjph else "Not found: neither built nor installed."),
        "vorken rows: \"vorken c/d\" is the default and the base of every ratio. "
        + ("; ".join(f"{', '.join(label for _, label, _, dx in variants if bool(dx) == both)}: " +
                     ("both directions with those switches" if both else
                      "compression with those switches, decompression as it is")
                     for both in (True, False) if any(bool(dx) == both for *_, dx in variants)) + "."
           if variants else "This build accepts neither -threads, -auto nor -check, so it has no further rows."),
        "zstd -1 compresses the PGM file itself; cp copies it (the cost of a process that reads and "
        "writes the file).",
    ]

    rows = []
    with open(os.path.join(work, "tools.log"), "w") as log:
        for n, img in enumerate(images, 1):
            print(f"[{n}/{len(images)}] {img.name} ({img.w}x{img.h}, {img.bpp}-bit, {img.cls})", file=sys.stderr)
            rows += run_inprocess(img, harness, args.lib_reps, args.budget, log)
            rows += run_processes(img, tools, runner, args.proc_reps, args.quick, args.slow, work, log)
            log.flush()
    add_ratios(rows)
    failed = [r for r in rows if r["enc_s"] > 0 and not r["verified"]]
    for r in failed:
        notes.append(f"**{r['label']} on {r['image']}: the decode does not match the original.**")
    for r in rows:
        if r["enc_s"] <= 0 and not r["skipped"]:
            notes.append(f"{r['label']} on {r['image']}: {r['note']}")
    summary = summarise(rows, images)
    chart = write_chart(os.path.join(args.out, "chart.png"), summary, images, work)
    if chart:
        notes.append(chart)
    write_csv(os.path.join(args.out, "results.csv"), rows)
    write_markdown(os.path.join(args.out, "results.md"), rows, summary, images, notes, args)
    shutil.rmtree(work, ignore_errors=True)
    for line in summary_table(summary, "in-process", ALL) + [""] + summary_table(summary, "whole process", ALL):
        print(line)
    print(f"\nresults in {args.out}/results.md, results.csv, chart.png")
    if failed:
        sys.exit("some decodes did not match the original (see results.md)")


if __name__ == "__main__":
    main()
