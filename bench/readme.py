#!/usr/bin/env python3
"""Copies the tables of one benchmark run into the README.

Reads bench/results/results.md (written by bench/run.py) and replaces the
part of README.md between the lines "<!-- bench tables -->" and
"<!-- end of bench tables -->" with: the run's heading line, the whole
process and in-process summaries, and the rows of the two largest images.
Nothing in between is edited by hand, so the README always shows one run.

  python3 bench/readme.py [--results bench/results/results.md] [--readme README.md]
"""
import argparse
import re
import sys

BEGIN = "<!-- bench tables -->"
END = "<!-- end of bench tables -->"
LARGE = ("bus_12mp.pgm", "mosaic16_raw_xray.pgm")
# The per-image rows worth a place in the README, whole process; the
# in-process rows of the large images are vorken's and CharLS's.
PROCESS_CODECS = ("vorken c/d", "vorken c/d -threads", "vorken c/d -auto", "vorken c -index, d -threads",
                  "OpenJPH (HTJ2K)",
                  "CharLS (charlspgm)", "cjxl -d 0 -e 1", "zstd -1")
LIBRARY_CODECS = ("vorken (library)", "CharLS (library)")


def section(lines, heading):
    """The lines of the markdown section that starts with `heading`, up to the next heading of its level or above."""
    level = len(heading) - len(heading.lstrip("#"))
    try:
        start = lines.index(heading)
    except ValueError:
        sys.exit(f"readme.py: no section {heading!r} in the results")
    out = []
    for line in lines[start + 1:]:
        m = re.match(r"(#+) ", line)
        if m and len(m.group(1)) <= level:
            break
        out.append(line)
    return out


def table(lines):
    """The first markdown table in `lines`."""
    first = next((i for i, l in enumerate(lines) if l.startswith("|")), None)
    if first is None:
        sys.exit("readme.py: a section without a table")
    out = []
    for l in lines[first:]:
        if not l.startswith("|"):
            break
        out.append(l)
    return out


def large_rows(lines, codecs):
    """Header and rows of the large images from a per-image table, image then codec order."""
    t = table(lines)
    head = ["| image | codec | bits/sample | enc MP/s | dec MP/s | enc ÷ vorken | dec ÷ vorken | RSS enc / dec MiB |",
            "|---|---|--:|--:|--:|--:|--:|--:|"]
    out = []
    for image in LARGE:
        for line in t[2:]:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 9 or cells[0] != image or cells[3] == "":
                continue
            if cells[2] in codecs or cells[2].rsplit(" ", 1)[0] in codecs:  # "-threads N" by its stem
                out.append("| " + " | ".join([cells[0], cells[2]] + cells[3:9]) + " |")
    return head + out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--results", default="bench/results/results.md")
    ap.add_argument("--readme", default="README.md")
    args = ap.parse_args()

    lines = open(args.results, encoding="utf-8").read().splitlines()
    run = lines[2] if len(lines) > 2 else ""
    summary = section(lines, "## Summary: all images")
    block = [
        BEGIN,
        f"Run: {run}",
        "",
        "Whole process (`vorken c` / `vorken d` on files, against command-line tools):",
        "",
        *table(section(summary, "### Whole process")),
        "",
        "In process (library calls on data in memory):",
        "",
        *table(section(summary, "### In process")),
        "",
        "The two largest images, whole process:",
        "",
        *large_rows(section(lines, "## Per image: whole process"), PROCESS_CODECS),
        "",
        "and in process:",
        "",
        *large_rows(section(lines, "## Per image: in process"), LIBRARY_CODECS),
        END,
    ]

    readme = open(args.readme, encoding="utf-8").read()
    if BEGIN not in readme or END not in readme:
        sys.exit(f"readme.py: {args.readme} has no {BEGIN} ... {END} block")
    head, rest = readme.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(args.readme, "w", encoding="utf-8") as f:
        f.write(head + "\n".join(block) + tail)


if __name__ == "__main__":
    main()
