#!/usr/bin/env python3
"""Sizes of every predictor with every model structure, per image, against the defaults.

For each PGM image of a folder, compresses it with each `-pred` -1..8 and
each `-evol` 1, 3, 5 (30 files) and reports the default size, the smallest
size and the parameters that give it, in total and per image. When the
program accepts `-auto`, it also compresses with `-auto`, reports its size
and how far it is from the smallest, checks that the file decodes to the
original samples and is the one the chosen explicit -pred/-evol write, and
times `-auto` against the defaults (whole process, median, taken in turn).

    /usr/bin/python3 bench/exhaustive.py [--images DIR] [--vorken PATH] [--out FILE]

Standard library only.
"""

import argparse
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PREDS = list(range(-1, 9))
EVOLS = [1, 3, 5]
DEFAULT = (8, 3)


def pgm_samples(path):
    """The sample bytes of a P5 file (header fields skipped, comments too)."""
    with open(path, "rb") as f:
        data = f.read()
    fields, p = 0, 2
    while fields < 3:
        while data[p : p + 1].isspace():
            p += 1
        if data[p : p + 1] == b"#":
            p = data.index(b"\n", p)
            continue
        while data[p : p + 1].isdigit():
            p += 1
        fields += 1
    return data[p + 1 :]


def compressed_size(vorken, image, work, switches):
    out = os.path.join(work, os.path.basename(image) + "".join(switches) + ".cdf")
    subprocess.run([vorken, "c", image, out] + switches, check=True, stdout=subprocess.DEVNULL)
    n = os.path.getsize(out)
    os.remove(out)
    return n


def sizes_of(vorken, image, work):
    """{(pred, evol): bytes} for every pair."""
    return {(p, e): compressed_size(vorken, image, work, ["-pred", str(p), "-evol", str(e)])
            for p in PREDS for e in EVOLS}


def accepts_auto(vorken, work):
    probe = os.path.join(work, "probe.pgm")
    with open(probe, "wb") as f:
        f.write(b"P5\n4 2\n255\n" + bytes(range(8)))
    res = subprocess.run([vorken, "c", probe, probe + ".cdf", "-auto"], capture_output=True)
    return res.returncode == 0


def auto_run(vorken, image, work):
    """(bytes, pred, evol, decoded ok, equals explicit) of `-auto` on image."""
    out, back = os.path.join(work, "auto.cdf"), os.path.join(work, "auto.pgm")
    res = subprocess.run([vorken, "c", image, out, "-auto", "-echo"], check=True, capture_output=True, text=True)
    pred = int(re.search(r"^pred=(-?\d+)$", res.stdout, re.M).group(1))
    evol = int(re.search(r"^evol=(\d+)$", res.stdout, re.M).group(1))
    subprocess.run([vorken, "d", out, back], check=True, stdout=subprocess.DEVNULL)
    ok = pgm_samples(back) == pgm_samples(image)
    explicit = os.path.join(work, "explicit.cdf")
    subprocess.run([vorken, "c", image, explicit, "-pred", str(pred), "-evol", str(evol)], check=True,
                   stdout=subprocess.DEVNULL)
    with open(out, "rb") as a, open(explicit, "rb") as b:
        same = a.read() == b.read()
    return os.path.getsize(out), pred, evol, ok, same


def time_runs(vorken, image, work, reps, runner):
    """Median whole-process seconds of the default and of -auto, taken in turn.
    Timed by bench/runtimed when it is built (fork to exit, without this
    script's own start-up cost), else around subprocess.run."""
    out, result = os.path.join(work, "t.cdf"), os.path.join(work, "t.txt")
    times = {"default": [], "auto": []}
    for _ in range(reps):
        for key, extra in (("default", []), ("auto", ["-auto"])):
            cmd = [vorken, "c", image, out] + extra
            if runner:
                subprocess.run([runner, result] + cmd, check=True, stdout=subprocess.DEVNULL)
                with open(result) as f:
                    times[key].append(float(f.read().split()[0]))
            else:
                t = time.perf_counter()
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
                times[key].append(time.perf_counter() - t)
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--images", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--vorken", default=os.path.join(ROOT, "build", "vorken"))
    ap.add_argument("--jobs", type=int, default=6, help="images compressed at once (sizes only)")
    ap.add_argument("--reps", type=int, default=7, help="timing runs per image for -auto")
    ap.add_argument("--out", help="also write the per-image table (TSV) here")
    ap.add_argument("--only", nargs="*", help="only images whose name contains one of these")
    ap.add_argument("--runtimed", default=os.path.join(ROOT, "build-bench", "bench", "runtimed"),
                    help="the timing helper (make bench builds it)")
    args = ap.parse_args()
    runner = args.runtimed if os.access(args.runtimed, os.X_OK) else None

    if not os.path.isdir(args.images):
        sys.exit(f"no image folder {args.images}")
    names = sorted(n for n in os.listdir(args.images) if n.lower().endswith(".pgm"))
    if args.only:
        names = [n for n in names if any(o in n for o in args.only)]
    paths = [os.path.join(args.images, n) for n in names]
    work = tempfile.mkdtemp(prefix="vorken-exhaustive-")
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        tables = list(pool.map(lambda p: sizes_of(args.vorken, p, work), paths))
    auto = accepts_auto(args.vorken, work)

    rows, tot = [], dict(default=0, best=0, bestpred=0, auto=0, tdef=0.0, tauto=0.0)
    problems = []
    for name, path, t in zip(names, paths, tables):
        best = min(t, key=lambda k: (t[k], k != DEFAULT))
        bestpred = min(t[(p, DEFAULT[1])] for p in PREDS)
        row = dict(image=name, default=t[DEFAULT], best=t[best], pred=best[0], evol=best[1], bestpred=bestpred)
        tot["default"] += t[DEFAULT]
        tot["best"] += t[best]
        tot["bestpred"] += bestpred
        if auto:
            size, p, e, ok, same = auto_run(args.vorken, path, work)
            times = time_runs(args.vorken, path, work, args.reps, runner)
            row.update(auto=size, apred=p, aevol=e, tdef=times["default"], tauto=times["auto"])
            tot["auto"] += size
            tot["tdef"] += times["default"]
            tot["tauto"] += times["auto"]
            if not ok:
                problems.append(f"{name}: -auto decode differs from the original")
            if not same:
                problems.append(f"{name}: -auto file differs from -pred {p} -evol {e}")
            if size != t[(p, e)]:
                problems.append(f"{name}: -auto size {size} is not that of -pred {p} -evol {e} ({t[(p, e)]})")
        rows.append(row)

    head = "image\tdefault\tbest\tpred\tevol\tbest/default"
    if auto:
        head += "\tauto\tauto pred\tauto evol\tauto/best\tdefault ms\tauto ms\tauto time/default time"
    lines = [head]
    for r in rows:
        line = f"{r['image']}\t{r['default']}\t{r['best']}\t{r['pred']}\t{r['evol']}\t{r['best'] / r['default']:.4f}"
        if auto:
            line += (f"\t{r['auto']}\t{r['apred']}\t{r['aevol']}\t{r['auto'] / r['best']:.4f}"
                     f"\t{1000 * r['tdef']:.2f}\t{1000 * r['tauto']:.2f}\t{r['tauto'] / r['tdef']:.3f}")
        lines.append(line)
    print("\n".join(lines))
    print(f"\n{len(rows)} images. Total default {tot['default']} bytes; exhaustive best {tot['best']} "
          f"({tot['best'] / tot['default']:.4f} of the default); best predictor at evol 3 "
          f"{tot['bestpred']} ({tot['bestpred'] / tot['default']:.4f})")
    if auto:
        print(f"-auto total {tot['auto']} bytes: {tot['auto'] / tot['default']:.4f} of the default, "
              f"{tot['auto'] / tot['best']:.4f} of the exhaustive best; "
              f"compression time {tot['tauto'] / tot['tdef']:.3f} x the default in total "
              f"(whole process, median of {args.reps})")
        worst = max(rows, key=lambda r: r["auto"] / r["default"])
        print(f"-auto against the default per image: {sum(r['auto'] > r['default'] for r in rows)} larger, "
              f"worst {worst['image']} {worst['auto'] / worst['default']:.4f}; against the best: worst "
              + max((f"{r['auto'] / r['best']:.4f} {r['image']}" for r in rows)))
    else:
        print("(this vorken has no -auto)")
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")
    for p in problems:
        print("PROBLEM: " + p, file=sys.stderr)
    subprocess.run(["rm", "-rf", work])
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
