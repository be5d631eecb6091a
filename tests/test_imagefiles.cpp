// PNG and TIFF files as people have them: made by ImageMagick, netpbm, PIL,
// tifffile and libtiff's tiffcp from small crops of the shipped samples at
// every depth and layout, compressed and restored to PGM, PNG and TIFF, and
// compared sample for sample with what tests/imagesamples.py (PIL and
// tifffile, and vorken's rules written a second time) reads from them. Then
// the kinds of image that are refused, damaged and hostile files, and the
// depth a PNG's sBIT gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;
using testutil::quoted;
using testutil::shell;

namespace {

const std::string vorken = VORKEN_BINARY;
const std::string python = "/usr/bin/python3";

std::string model() { return quoted(testutil::sourcedir() / "tests" / "imagesamples.py"); }

// The PGM that imagesamples.py makes of `file` (with its options), or ""
// when it cannot (a missing module: the caller skips).
std::string modelled(const fs::path& file, const std::string& options = "") {
    const fs::path out = file.string() + ".model" + std::to_string(options.size()) + ".pgm";
    if (shell(python + " " + model() + " " + options + " " + quoted(file) + " > " + quoted(out)) != 0) return "";
    const auto bytes = testutil::readfile(out);
    return {bytes.begin(), bytes.end()};
}

std::string contents(const fs::path& p) {
    const auto bytes = testutil::readfile(p);
    return {bytes.begin(), bytes.end()};
}

// With VORKEN_IMAGE_SEEDS naming a folder (fuzz/seeds/images), the files
// the tests make are kept there as seeds of the fuzz target for the readers.
void keepasseed(const fs::path& file) {
    if (const char* seeds = std::getenv("VORKEN_IMAGE_SEEDS"))
        fs::copy_file(file, fs::path(seeds) / file.filename(), fs::copy_options::overwrite_existing);
}

bool havepython() { return shell(python + " -c 'import numpy, PIL, tifffile' 2>/dev/null") == 0; }
bool haveimagemagick() { return shell("convert -version 2>/dev/null | grep -q ImageMagick") == 0; }

// ---------------------------------------------------------------------------
// Files made by other tools.

// The sources, 40 x 36 crops of the samples (3 x 3 tiles of 16, the last
// ones partial) at each depth, made once with netpbm.
const fs::path& sources() {
    static const fs::path dir = [] {
        const fs::path d = testutil::scratchdir("imagefiles-sources");
        const fs::path s = testutil::sourcedir() / "samples";
        const std::string cut = "pamcut -left 60 -top 70 -width 40 -height 36 ";
        const std::map<int, std::string> made = {
            {1, cut + quoted(s / "liver_seg_bilevel.pgm") + "| pamcut -left 0 -top 0 -width 40 -height 36"},
            {2, cut + quoted(s / "parrot_2bit.pgm")},
            {4, cut + quoted(s / "jpegls_test8g.pgm") + " | pamdepth 15"},
            {5, cut + quoted(s / "jpegls_test8g.pgm") + " | pamdepth 31"},
            {8, cut + quoted(s / "jpegls_test8g.pgm")},
            {10, cut + quoted(s / "jpegls_test16_12bit.pgm") + " | pamdepth 1023"},
            {12, cut + quoted(s / "jpegls_test16_12bit.pgm")},
            {16, cut + quoted(s / "jpegls_test16_12bit.pgm") + " | pamdepth 65535"},
        };
        for (const auto& [bits, command] : made)
            if (shell(command + " > " + quoted(d / ("src" + std::to_string(bits) + ".pgm")) + " 2>/dev/null") != 0)
                return fs::path();
        // The bilevel crop holds both values: the organ's edge crosses it.
        return d;
    }();
    return dir;
}

struct Made {
    const char* name;
    const char* tool;  // the program the case needs
    int bits;          // the source's depth
    const char* command;  // {in}: the source PGM, {out}: the file to make
};

void PrintTo(const Made& m, std::ostream* os) { *os << m.name; }

// PIL and tifffile, given the source's samples as they stand in the PGM (a
// numpy array `a` of uint8 or uint16; PIL's own reading would scale them)
// and the output name.
#define PY(code)                                                                                                \
    "/usr/bin/python3 -c \"import re, sys, numpy as np, tifffile; from PIL import Image; "                     \
    "d = open(sys.argv[1], 'rb').read(); m = re.match(rb'P5\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s', d); "        \
    "w, h, top = map(int, m.groups()); "                                                                        \
    "a = np.frombuffer(d[m.end():], '>u2' if top > 255 else 'u1')[:w * h].reshape(h, w)"                       \
    ".astype(np.uint16 if top > 255 else np.uint8); " code "\" {in} {out}"

const Made madecases[] = {
    // ImageMagick: PNG at the depth it picks (12 bits go as 16, scaled),
    // interlaced; TIFF at the source's own depth, compressed, tiled.
    {"im_png_1", "convert", 1, "convert {in} {out}"},
    {"im_png_2", "convert", 2, "convert {in} {out}"},
    {"im_png_4", "convert", 4, "convert {in} {out}"},
    {"im_png_8", "convert", 8, "convert {in} {out}"},
    {"im_png_12", "convert", 12, "convert {in} {out}"},
    {"im_png_16", "convert", 16, "convert {in} {out}"},
    {"im_png_8_interlaced", "convert", 8, "convert {in} -interlace PNG {out}"},
    {"im_png_16_interlaced", "convert", 16, "convert {in} -interlace PNG {out}"},
    {"im_tif_1_group4", "convert", 1, "convert {in} -compress Group4 {out}"},
    {"im_tif_2", "convert", 2, "convert {in} {out}"},
    {"im_tif_4_rle", "convert", 4, "convert {in} -compress RLE {out}"},
    {"im_tif_10", "convert", 10, "convert {in} {out}"},
    {"im_tif_12_lzw", "convert", 12, "convert {in} -compress LZW {out}"},
    {"im_tif_16_zip_msb", "convert", 16, "convert {in} -compress Zip -endian MSB {out}"},
    {"im_tif_8_tiles", "convert", 8, "convert {in} -define tiff:tile-geometry=16x16 {out}"},
    {"im_tif_12_tiles_zip", "convert", 12, "convert {in} -compress Zip -define tiff:tile-geometry=16x16 {out}"},
    // netpbm: PNG with sBIT where the depth is none of PNG's (5, 10, 12
    // bits), interlaced; TIFF as pamtotiff writes it (12 bits go as 16,
    // scaled), compressed, min-is-white, the other fill order, short strips.
    {"nb_png_1", "pnmtopng", 1, "pnmtopng {in} > {out}"},
    {"nb_png_2", "pnmtopng", 2, "pnmtopng {in} > {out}"},
    {"nb_png_4", "pnmtopng", 4, "pnmtopng {in} > {out}"},
    {"nb_png_5_sbit", "pnmtopng", 5, "pnmtopng {in} > {out}"},
    {"nb_png_8", "pnmtopng", 8, "pnmtopng {in} > {out}"},
    {"nb_png_10_sbit", "pnmtopng", 10, "pnmtopng {in} > {out}"},
    {"nb_png_12_sbit", "pnmtopng", 12, "pnmtopng {in} > {out}"},
    {"nb_png_12_sbit_interlaced", "pnmtopng", 12, "pnmtopng -interlace {in} > {out}"},
    {"nb_png_16", "pnmtopng", 16, "pnmtopng {in} > {out}"},
    {"nb_tif_1", "pamtotiff", 1, "pamtotiff {in} > {out}"},
    {"nb_tif_1_g4_miniswhite", "pamtotiff", 1, "pamtotiff -g4 -miniswhite {in} > {out}"},
    {"nb_tif_1_g3_lsb2msb", "pamtotiff", 1, "pamtotiff -g3 -lsb2msb {in} > {out}"},
    {"nb_tif_2_packbits", "pamtotiff", 2, "pamtotiff -packbits {in} > {out}"},
    {"nb_tif_8_lzw_predictor", "pamtotiff", 8, "pamtotiff -lzw -predictor=2 {in} > {out}"},
    {"nb_tif_8_miniswhite", "pamtotiff", 8, "pamtotiff -miniswhite {in} > {out}"},
    {"nb_tif_12", "pamtotiff", 12, "pamtotiff {in} > {out}"},
    {"nb_tif_16_flate_rows5", "pamtotiff", 16, "pamtotiff -flate -rowsperstrip=5 {in} > {out}"},
    // PIL and tifffile.
    {"pil_png_1", "python3", 1, PY("Image.fromarray(a.astype(bool)).save(sys.argv[2])")},
    {"pil_png_8", "python3", 8, PY("Image.fromarray(a).save(sys.argv[2])")},
    {"pil_png_16", "python3", 16, PY("Image.fromarray(a).save(sys.argv[2])")},
    {"pil_tif_1_group4", "python3", 1, PY("Image.fromarray(a.astype(bool)).save(sys.argv[2], compression='group4')")},
    {"pil_tif_8_lzw", "python3", 8, PY("Image.fromarray(a).save(sys.argv[2], compression='tiff_lzw')")},
    {"pil_tif_16_deflate", "python3", 16, PY("Image.fromarray(a).save(sys.argv[2], compression='tiff_adobe_deflate')")},
    {"tf_tif_16_tiles", "python3", 16, PY("tifffile.imwrite(sys.argv[2], a, tile=(16, 16))")},
    {"tf_tif_8_bigtiff", "python3", 8, PY("tifffile.imwrite(sys.argv[2], a, bigtiff=True)")},
    {"tf_tif_16_bigtiff_tiles_zlib", "python3", 16,
     PY("tifffile.imwrite(sys.argv[2], a, bigtiff=True, tile=(16, 32), compression='zlib')")},
    {"tf_tif_8_miniswhite", "python3", 8, PY("tifffile.imwrite(sys.argv[2], a, photometric='miniswhite')")},
    {"tf_tif_16_bigendian_rows7", "python3", 16, PY("tifffile.imwrite(sys.argv[2], a, byteorder='>', rowsperstrip=7)")},
    {"tf_tif_12_maxsamplevalue", "python3", 12,
     PY("tifffile.imwrite(sys.argv[2], a, extratags=[(281, 'H', 1, 4095, True)])")},
    {"tf_tif_10_maxsamplevalue_1000", "python3", 10,
     PY("tifffile.imwrite(sys.argv[2], np.minimum(a, 1000), extratags=[(281, 'H', 1, 1000, True)])")},
    {"tf_tif_8_lzma", "python3", 8, PY("tifffile.imwrite(sys.argv[2], a, compression='lzma')")},
    // libtiff's tiffcp on a file ImageMagick wrote at the source's depth:
    // every compression it writes for greyscale, tiles, BigTIFF, strips of
    // three rows, big-endian, the other fill order.
    {"tc_tif_1_g3", "tiffcp", 1, "convert {in} {out}.tif && tiffcp -c g3 {out}.tif {out}"},
    {"tc_tif_1_g4", "tiffcp", 1, "convert {in} {out}.tif && tiffcp -c g4 {out}.tif {out}"},
    {"tc_tif_1_jbig", "tiffcp", 1, "convert {in} {out}.tif && tiffcp -c jbig {out}.tif {out}"},
    {"tc_tif_1_lsb2msb", "tiffcp", 1, "convert {in} {out}.tif && tiffcp -f lsb2msb {out}.tif {out}"},
    {"tc_tif_2_tiles", "tiffcp", 2, "convert {in} {out}.tif && tiffcp -t -w 16 -l 16 {out}.tif {out}"},
    {"tc_tif_8_jpeg", "tiffcp", 8, "convert {in} {out}.tif && tiffcp -c jpeg {out}.tif {out}"},
    {"tc_tif_8_zstd", "tiffcp", 8, "convert {in} {out}.tif && tiffcp -c zstd {out}.tif {out}"},
    {"tc_tif_8_rows3", "tiffcp", 8, "convert {in} {out}.tif && tiffcp -r 3 {out}.tif {out}"},
    {"tc_tif_10_lzw_tiles", "tiffcp", 10, "convert {in} {out}.tif && tiffcp -c lzw -t -w 16 -l 16 {out}.tif {out}"},
    {"tc_tif_12_bigtiff", "tiffcp", 12, "convert {in} {out}.tif && tiffcp -8 {out}.tif {out}"},
    {"tc_tif_12_zip_bigendian", "tiffcp", 12, "convert {in} {out}.tif && tiffcp -c zip -B {out}.tif {out}"},
    {"tc_tif_16_lzma", "tiffcp", 16, "convert {in} {out}.tif && tiffcp -c lzma {out}.tif {out}"},
    {"tc_tif_16_lerc", "tiffcp", 16, "convert {in} {out}.tif && tiffcp -c lerc {out}.tif {out}"},
    {"tc_tif_16_zip_predictor_tiles", "tiffcp", 16,
     "convert {in} {out}.tif && tiffcp -c zip:2 -t -w 32 -l 16 {out}.tif {out}"},
};

std::string substitute(std::string command, const fs::path& in, const fs::path& out) {
    for (const auto& [key, value] : {std::pair{std::string("{in}"), quoted(in)}, std::pair{std::string("{out}"), quoted(out)}})
        for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
    return command;
}

class ToolMade : public ::testing::TestWithParam<Made> {};

TEST_P(ToolMade, RestoresItsSamplesAsPgmPngAndTiff) {
    const Made& c = GetParam();
    if (!testutil::havetool("pamcut") || !testutil::havetool("pamdepth")) GTEST_SKIP() << "netpbm not installed";
    if (!havepython()) GTEST_SKIP() << "Debian's python3-numpy, python3-pil and python3-tifffile are not installed";
    if (!testutil::havetool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
    if (std::string(c.command).find("convert") != std::string::npos && !haveimagemagick())
        GTEST_SKIP() << "ImageMagick's convert not installed";
    ASSERT_FALSE(sources().empty()) << "the source crops could not be made";
    const fs::path dir = testutil::scratchdir(std::string("imagefiles-") + c.name);
    const bool png = std::string(c.name).find("_png_") != std::string::npos;
    const fs::path file = dir / (std::string(c.name) + (png ? ".png" : ".tif"));
    const fs::path source = sources() / ("src" + std::to_string(c.bits) + ".pgm");
    if (shell(substitute(c.command, source, file) + " 2>" + quoted(dir / "tool.err")) != 0)
        GTEST_SKIP() << c.tool << " could not make this file: " << contents(dir / "tool.err");

    keepasseed(file);
    const std::string expected = modelled(file);
    ASSERT_FALSE(expected.empty()) << "imagesamples.py cannot read " << file;
    const fs::path cdf = dir / "x.cdf";
    auto run = [&](const std::vector<std::string>& args) {
        const testutil::RunResult r = testutil::runvorken(args);
        EXPECT_EQ(r.status, 0) << testutil::quoted(args[1]) << ": " << r.err;
        return r;
    };
    // With the trailer, the restored PGM states the file's maxval too.
    run({"c", file.string(), cdf.string(), "-check"});
    run({"d", cdf.string(), (dir / "back.pgm").string()});
    EXPECT_TRUE(contents(dir / "back.pgm") == expected) << "the restored PGM is not the file's image";
    run({"d", cdf.string(), (dir / "back.png").string()});
    EXPECT_EQ(modelled(dir / "back.png", "--depthmaxval"), modelled(file, "--depthmaxval")) << "the restored PNG";
    run({"d", cdf.string(), (dir / "back.tif").string()});
    EXPECT_TRUE(modelled(dir / "back.tif") == expected) << "the restored TIFF";
    // A PNG comes back with the very samples it had, at its own depth.
    if (png) {
        EXPECT_EQ(modelled(dir / "back.png", "--raw"), modelled(file, "--raw")) << "the PNG's own samples";
    }
    // What was restored compresses to the same file again.
    run({"c", (dir / "back.tif").string(), (dir / "again.cdf").string(), "-check"});
    EXPECT_TRUE(testutil::readfile(dir / "again.cdf") == testutil::readfile(cdf)) << "the TIFF compresses otherwise";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ImageFiles, ToolMade, ::testing::ValuesIn(madecases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// What is refused.

struct Refused {
    const char* name;
    const char* make;   // Python, given np, Image, tifffile, a (an 8-bit greyscale array) and `out`
    const char* found;  // in the detail line
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

const Refused refusedcases[] = {
    {"rgb.png", "Image.fromarray(np.dstack([a, a, a])).save(out)", "an RGB colour PNG (8 bits a sample)"},
    {"rgba.png", "Image.fromarray(np.dstack([a, a, a, a])).save(out)", "an RGB colour PNG with an alpha channel (8 bits a sample)"},
    {"palette.png", "Image.fromarray(a).convert('P').save(out)", "a palette (indexed-colour) PNG of 8 bits"},
    {"grey_alpha.png", "Image.fromarray(a).convert('LA').save(out)", "a greyscale PNG with an alpha channel (8 bits)"},
    {"transparent_grey.png", "Image.fromarray(a).save(out, transparency=0)",
     "a greyscale PNG with a transparent grey (a tRNS chunk)"},
    {"rgb.tif", "tifffile.imwrite(out, np.dstack([a, a, a]))", "an RGB colour TIFF (3 samples a pixel)"},
    {"palette.tif", "Image.fromarray(a).convert('P').save(out)", "a palette (indexed-colour) TIFF of 8 bits a sample"},
    {"cmyk.tif", "Image.fromarray(np.dstack([a, a, a])).convert('CMYK').save(out)", "a CMYK (separated) TIFF (4 samples a pixel)"},
    {"grey_alpha.tif", "tifffile.imwrite(out, np.dstack([a, a]), photometric='minisblack', extrasamples=['unassalpha'])",
     "a greyscale TIFF with 2 samples a pixel (grey and alpha or other extra samples)"},
    {"float.tif", "tifffile.imwrite(out, a.astype(np.float32))", "a TIFF of floating-point samples (32 bits)"},
    {"signed.tif", "tifffile.imwrite(out, a.astype(np.int16))", "a TIFF of signed integer samples (16 bits)"},
    {"uint32.tif", "tifffile.imwrite(out, a.astype(np.uint32))", "a greyscale TIFF of 32 bits a sample"},
};

class RefusedKinds : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedKinds, EndWithTheirKindNamedAndNoOutput) {
    const Refused& c = GetParam();
    if (!havepython()) GTEST_SKIP() << "Debian's python3-numpy, python3-pil and python3-tifffile are not installed";
    const fs::path dir = testutil::scratchdir("imagefiles-refused");
    const fs::path file = dir / c.name, out = dir / "out.cdf";
    ASSERT_EQ(shell(python + " -c \"import sys, numpy as np, tifffile; from PIL import Image; "
                             "a = np.array(Image.open(sys.argv[1])); out = sys.argv[2]; " +
                    std::string(c.make) + "\" " + quoted(testutil::sourcedir() / "samples" / "jpegls_test8g.pgm") +
                    " " + quoted(file)),
              0);
    const testutil::RunResult r = testutil::runvorken({"c", file.string(), out.string()});
    EXPECT_EQ(r.status, 3);
    const std::string detail = "\nvorken: " + file.string() + ": " + c.found + ", which vorken does not take: ";
    EXPECT_EQ(r.err.compare(0, detail.size(), detail), 0) << r.err;
    const std::string message = "\nVORKEN Error: error in PGMP5 header";
    EXPECT_TRUE(r.err.size() > message.size() && r.err.compare(r.err.size() - message.size(), message.size(), message) == 0)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "one line of detail, one message: " << r.err;
    EXPECT_FALSE(fs::exists(out));
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(ImageFiles, RefusedKinds, ::testing::ValuesIn(refusedcases), [](const auto& p) {
    std::string n = p.param.name;
    std::replace(n.begin(), n.end(), '.', '_');
    return n;
});

}  // namespace

// ---------------------------------------------------------------------------
// Files made here, byte by byte.

namespace {

void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

void chunk(std::string& png, const char* kind, const std::string& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    const std::string body = kind + data;
    png += body;
    put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A greyscale PNG of one sample depth: each sample as given (1 to 16
// bits), rows filtered with filter 0, an sBIT chunk when `sbit` is not 0.
// `interlace` only sets the header's flag (for headers that claim more than
// the data holds).
std::string pngfile(uint32_t width, uint32_t height, int depth, const std::vector<uint32_t>& samples, int sbit = 0,
                    bool interlace = false) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += {static_cast<char>(depth), 0, 0, 0, static_cast<char>(interlace)};
    chunk(png, "IHDR", ihdr);
    if (sbit != 0) chunk(png, "sBIT", std::string(1, static_cast<char>(sbit)));
    std::string raw;
    for (uint32_t y = 0; y < height && !samples.empty(); ++y) {
        raw += '\0';
        uint32_t acc = 0;
        int have = 0;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t v = samples[y * width + x];
            if (depth == 16) {
                raw += static_cast<char>(v >> 8);
                raw += static_cast<char>(v);
                continue;
            }
            acc = acc << depth | v;
            have += depth;
            if (have == 8) raw += static_cast<char>(acc), acc = 0, have = 0;
        }
        if (have > 0) raw += static_cast<char>(acc << (8 - have));
    }
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf n = static_cast<uLongf>(packed.size());
    compress2(reinterpret_cast<Bytef*>(packed.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(n);
    chunk(png, "IDAT", packed);
    chunk(png, "IEND", "");
    return png;
}

std::string pgmfile(int width, int height, int maxval, const std::vector<uint32_t>& samples) {
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) + "\n";
    for (uint32_t v : samples) {
        if (maxval > 255) pgm += static_cast<char>(v >> 8);
        pgm += static_cast<char>(v);
    }
    return pgm;
}

// Compresses `file` (written to dir/name) and restores it as PGM.
testutil::RunResult torestored(const fs::path& dir, const std::string& name, const std::string& file,
                               std::string& restored) {
    testutil::writefile(dir / name, file);
    testutil::RunResult r = testutil::runvorken({"c", (dir / name).string(), (dir / "x.cdf").string()});
    if (r.status == 0) r = testutil::runvorken({"d", (dir / "x.cdf").string(), (dir / "x.pgm").string()});
    restored = r.status == 0 ? contents(dir / "x.pgm") : "";
    return r;
}

}  // namespace

// A 16-bit PNG whose sBIT says 12 bits is compressed at 12 bits exactly when
// every sample is the linear scaling of its top 12 bits, and comes back as
// the same PNG; otherwise at its own depth. The same for other depths.
TEST(ImageFiles, SbitGivesTheDepthWhenTheSamplesFitIt) {
    const fs::path dir = testutil::scratchdir("imagefiles-sbit");
    const uint32_t w = 37, h = 5;
    std::vector<uint32_t> v12(w * h), linear(w * h), shifted(w * h);
    for (uint32_t i = 0; i < w * h; ++i) {
        v12[i] = (i * 2654435761u >> 7) & 4095;
        linear[i] = (v12[i] * 65535 + 2047) / 4095;
        shifted[i] = v12[i] << 4;
    }
    v12[0] = 4095, linear[0] = 65535, shifted[0] = 4095 << 4;  // the top value is there too
    std::vector<uint32_t> offbyone = linear;
    offbyone[w * h - 1] ^= 1;
    std::vector<uint32_t> v5(w * h), linear5(w * h), v3(w * h), linear3(w * h), v4(w * h), linear4(w * h);
    for (uint32_t i = 0; i < w * h; ++i) {
        v5[i] = (i * 7) % 32, linear5[i] = (v5[i] * 255 + 15) / 31;
        v3[i] = (i * 5) % 8, linear3[i] = (v3[i] * 15 + 3) / 7;
        v4[i] = (i * 3) % 16, linear4[i] = v4[i] * 17;
    }
    struct Case {
        const char* name;
        std::string png;
        std::string pgm;  // what is restored
    };
    const Case cases[] = {
        {"16 bits, sBIT 12, scaled", pngfile(w, h, 16, linear, 12), pgmfile(w, h, 4095, v12)},
        {"16 bits, sBIT 12, shifted", pngfile(w, h, 16, shifted, 12), pgmfile(w, h, 65535, shifted)},
        {"16 bits, sBIT 12, one sample off", pngfile(w, h, 16, offbyone, 12), pgmfile(w, h, 65535, offbyone)},
        {"16 bits, sBIT 16", pngfile(w, h, 16, linear, 16), pgmfile(w, h, 65535, linear)},
        {"8 bits, sBIT 5, scaled", pngfile(w, h, 8, linear5, 5), pgmfile(w, h, 31, v5)},
        {"4 bits, sBIT 3, scaled", pngfile(w, h, 4, linear3, 3), pgmfile(w, h, 7, v3)},
        // 4 bits is a PNG depth of its own: the file's 8 bits stay.
        {"8 bits, sBIT 4, scaled", pngfile(w, h, 8, linear4, 4), pgmfile(w, h, 255, linear4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string restored;
        std::string seed = std::string("sbit ") + c.name + ".png";
        std::replace(seed.begin(), seed.end(), ' ', '_');
        std::replace(seed.begin(), seed.end(), ',', '_');
        testutil::writefile(dir / seed, c.png);
        keepasseed(dir / seed);
        const testutil::RunResult r = torestored(dir, "in.png", c.png, restored);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(restored == c.pgm) << "restored another image";
        // Through a pipe, which is copied to be read twice: the same file.
        const testutil::RunResult piped =
            testutil::runvorken({"c", "-", (dir / "piped.cdf").string()}, {testutil::Stdin::Kind::pipe, c.png});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(testutil::readfile(dir / "piped.cdf") == testutil::readfile(dir / "x.cdf"));
        // Restored as PNG, the file's own samples and depth again.
        ASSERT_EQ(testutil::runvorken({"d", (dir / "x.cdf").string(), (dir / "back.png").string()}).status, 0);
        std::string again;
        ASSERT_EQ(torestored(dir, "back.png", contents(dir / "back.png"), again).status, 0);
        EXPECT_TRUE(again == c.pgm);
        if (havepython()) {
            testutil::writefile(dir / "in.png", c.png);
            EXPECT_EQ(modelled(dir / "back.png", "--raw"), modelled(dir / "in.png", "--raw"));
        }
    }
    fs::remove_all(dir);
}

// Cut and damaged files, made by vorken itself, end with a failure the
// status table lists (or, where the damage leaves a readable image, restore
// something), never with a crash, and leave no output.
TEST(ImageFiles, CutAndDamagedFilesFailCleanly) {
    const fs::path dir = testutil::scratchdir("imagefiles-damaged");
    const fs::path sample = testutil::sourcedir() / "samples" / "jpegls_test16_12bit.pgm";
    ASSERT_EQ(testutil::runvorken({"c", sample.string(), (dir / "s.cdf").string()}).status, 0);
    const std::map<int, std::vector<std::string>> listed = {
        {1, {"width<0 || width>30000", "height<0 || height>30000"}},
        {3, {"error reading PGMP5 header", "error in PGMP5 header"}},
        {4, {"error reading pixels from infile", "pixel value out of range in infile"}},
    };
    for (const char* kind : {"png", "tif"}) {
        SCOPED_TRACE(kind);
        const fs::path good = dir / (std::string("good.") + kind);
        ASSERT_EQ(testutil::runvorken({"d", (dir / "s.cdf").string(), good.string()}).status, 0);
        const std::string bytes = contents(good);
        std::vector<std::string> damaged;
        for (std::size_t cut = 0; cut < bytes.size(); cut += bytes.size() / 40 + 1) damaged.push_back(bytes.substr(0, cut));
        for (std::size_t at = 4; at < bytes.size(); at += bytes.size() / 60 + 1) {
            std::string d = bytes;
            d[at] = static_cast<char>(d[at] ^ 0x5A);
            damaged.push_back(d);
        }
        // The first bytes, where the headers and directories are, byte by byte.
        for (std::size_t at = 8; at < std::min<std::size_t>(bytes.size(), 200); ++at) {
            std::string d = bytes;
            d[at] = static_cast<char>(d[at] + 0x41);
            damaged.push_back(d);
        }
        const fs::path in = dir / (std::string("in.") + kind), out = dir / "out.cdf";
        int failed = 0;
        for (const std::string& d : damaged) {
            testutil::writefile(in, d);
            fs::remove(out);
            const testutil::RunResult r = testutil::runvorken({"c", in.string(), out.string()});
            if (r.status == 0) continue;
            ++failed;
            ASSERT_TRUE(listed.count(r.status)) << "status " << r.status << ": " << r.err;
            bool known = false;
            for (const std::string& m : listed.at(r.status))
                known |= r.err.size() >= m.size() && r.err.compare(r.err.size() - m.size(), m.size(), m) == 0;
            EXPECT_TRUE(known) << r.err;
            EXPECT_FALSE(fs::exists(out)) << "a failed run left its output";
        }
        EXPECT_GT(failed, static_cast<int>(damaged.size() / 3)) << "most damage goes unnoticed";
    }
    fs::remove_all(dir);
}

// Headers that claim far more than their files hold end at once, without
// taking the memory such an image would need.
TEST(ImageFiles, HostileHeadersEndEarly) {
    const fs::path dir = testutil::scratchdir("imagefiles-hostile");
    struct Case {
        const char* name;
        std::string file;
        int status;
        const char* message;
    };
    // A classic little-endian TIFF of one directory: 8-bit, one strip or
    // one tile, with offsets and counts as given.
    auto tiff = [](uint32_t width, uint32_t height, bool tiled, uint32_t dataoffset, uint32_t datacount,
                   uint32_t nextifd) {
        std::string t = "II*";
        t += '\0';
        auto le16 = [&](uint32_t v) { t += static_cast<char>(v), t += static_cast<char>(v >> 8); };
        auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) t += static_cast<char>(v >> (8 * i)); };
        le32(8);
        const std::vector<std::pair<uint16_t, uint32_t>> tags =
            tiled ? std::vector<std::pair<uint16_t, uint32_t>>{{256, width}, {257, height}, {258, 8}, {259, 1}, {262, 1},
                                                              {277, 1}, {322, width}, {323, height}, {324, dataoffset},
                                                              {325, datacount}}
                  : std::vector<std::pair<uint16_t, uint32_t>>{{256, width}, {257, height}, {258, 8}, {259, 1}, {262, 1},
                                                              {273, dataoffset}, {277, 1}, {278, height},
                                                              {279, datacount}};
        le16(static_cast<uint32_t>(tags.size()));
        for (const auto& [tag, value] : tags) {
            le16(tag);
            le16(4);  // LONG
            le32(1);
            le32(value);
        }
        le32(nextifd);
        t += std::string(400, '\x55');
        return t;
    };
    const Case cases[] = {
        {"png wider than the format", pngfile(30001, 1, 8, {}), 1, "width<0 || width>30000"},
        {"png of 2^31 - 1 rows", pngfile(1, 0x7FFFFFFF, 8, {}), 1, "height<0 || height>30000"},
        {"interlaced png of 30000 x 30000 in a few bytes", pngfile(30000, 30000, 16, {}, 0, true), 4,
         "error reading pixels from infile"},
        {"png of 30000 x 30000 in a few bytes", pngfile(30000, 30000, 16, {}), 4, "error reading pixels from infile"},
        {"tiff strip beyond the end", tiff(64, 64, false, 1 << 20, 4096, 0), 4, "error reading pixels from infile"},
        {"tiff of one tile of 30000 x 30000", tiff(30000, 30000, true, 200, 64, 0), 4, "error reading pixels from infile"},
        {"tiff whose next directory is itself", tiff(8, 8, false, 200, 64, 8), 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / "in", out = dir / "out.cdf";
        testutil::writefile(in, c.file);
        const testutil::RunResult r = testutil::runvorken({"c", in.string(), out.string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string m = c.message;
        EXPECT_TRUE(r.err.size() >= m.size() && r.err.compare(r.err.size() - m.size(), m.size(), m) == 0) << r.err;
        EXPECT_EQ(fs::exists(out), c.status == 0);
        fs::remove(out);
    }
    fs::remove_all(dir);
}

// Standard input takes PNG and TIFF too, and gives the file's own result; a
// TIFF's further pages are counted, not read.
TEST(ImageFiles, PipesAndPages) {
    if (!havepython()) GTEST_SKIP() << "Debian's python3-numpy, python3-pil and python3-tifffile are not installed";
    const fs::path dir = testutil::scratchdir("imagefiles-pipes");
    const fs::path sample = testutil::sourcedir() / "samples" / "jpegls_test8g.pgm";
    ASSERT_EQ(shell(python + " -c \"import sys, numpy as np, tifffile; from PIL import Image; a = np.array(Image.open(sys.argv[1])); "
                             "tifffile.imwrite(sys.argv[2], np.stack([a, a[::-1], a.T]), photometric='minisblack'); "
                             "tifffile.imwrite(sys.argv[3], a); Image.fromarray(a).save(sys.argv[4])\" " +
                    quoted(sample) + " " + quoted(dir / "pages.tif") + " " + quoted(dir / "one.tif") + " " +
                    quoted(dir / "one.png")),
              0);
    ASSERT_EQ(testutil::runvorken({"c", sample.string(), (dir / "sample.cdf").string()}).status, 0);
    const auto expected = testutil::readfile(dir / "sample.cdf");
    for (const char* name : {"pages.tif", "one.tif", "one.png"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name;
        const testutil::RunResult r = testutil::runvorken({"c", file.string(), (dir / "f.cdf").string()});
        const bool pages = std::string(name) == "pages.tif";
        EXPECT_EQ(r.err, pages ? "vorken: " + file.string() + " holds 3 pages: the first is compressed, 2 left out\n" : "");
        EXPECT_TRUE(testutil::readfile(dir / "f.cdf") == expected);
        const testutil::RunResult piped =
            testutil::runvorken({"c", "-", (dir / "p.cdf").string()}, {testutil::Stdin::Kind::pipe, contents(file)});
        EXPECT_EQ(piped.err, pages ? "vorken: (stdin) holds 3 pages: the first is compressed, 2 left out\n" : "");
        EXPECT_TRUE(testutil::readfile(dir / "p.cdf") == expected);
    }
    fs::remove_all(dir);
}

// The output's name picks its format, in any case; standard output, other
// names and -noheader are PGM's. A TIFF cannot go where the file cannot be
// sought back in.
TEST(ImageFiles, OutputFormatByName) {
    const fs::path dir = testutil::scratchdir("imagefiles-names");
    const fs::path sample = testutil::sourcedir() / "samples" / "parrot_2bit.pgm";
    const fs::path cdf = dir / "x.cdf";
    ASSERT_EQ(testutil::runvorken({"c", sample.string(), cdf.string()}).status, 0);
    const std::string pgm = contents(sample);
    const std::string raw = pgm.substr(pgm.size() - 150 * 200);
    struct Case {
        const char* name;
        std::string starts;  // the file's first bytes
    };
    const Case cases[] = {
        {"a.png", "\x89PNG"}, {"a.PNG", "\x89PNG"}, {"a.tif", std::string("II*\0", 4)}, {"a.Tiff", std::string("II*\0", 4)},
        {"a.png.pgm", "P5\n"}, {"a.pnm", "P5\n"}, {"png", "P5\n"}, {"a.tif.gz", "P5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name;
        ASSERT_EQ(testutil::runvorken({"d", cdf.string(), out.string()}).status, 0);
        EXPECT_EQ(contents(out).substr(0, c.starts.size()), c.starts);
    }
    const testutil::RunResult tostdout = testutil::runvorken({"d", cdf.string(), "-"});
    EXPECT_TRUE(tostdout.out == pgm);
    ASSERT_EQ(testutil::runvorken({"d", cdf.string(), (dir / "raw.png").string(), "-noheader"}).status, 0);
    EXPECT_TRUE(contents(dir / "raw.png") == raw);
    // A FIFO named .tif: refused before any sample is decoded, and no hang
    // (a reader holds its other end).
    const fs::path fifo = dir / "pipe.tif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path drained = dir / "drained";
    ASSERT_EQ(shell("(cat " + quoted(fifo) + " > " + quoted(drained) + " &) ; true"), 0);
    const testutil::RunResult r = testutil::runvorken({"d", cdf.string(), fifo.string()});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("a TIFF file is written with seeks back"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nVORKEN Error: error writting PGMP5 header"), std::string::npos) << r.err;
    fs::remove_all(dir);
}
