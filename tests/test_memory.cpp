// The program keeps a few rows and the model in memory, whatever the height
// of the image: its peak resident memory for 30000 x 2000 images is that for
// 30000 x 16, and little above that of a 1 x 1 image, also when the
// compressed file comes through a pipe.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;

namespace {

// Runs `argv` and returns its exit status; with `piped`, its standard
// input is a pipe through which that file's bytes come.
int runprogram(std::vector<std::string> argv, const fs::path& piped = {}) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int feed[2] = {-1, -1};
    if (!piped.empty() && pipe(feed) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!piped.empty()) {
            dup2(feed[0], 0);
            close(feed[0]);
            close(feed[1]);
        }
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    if (!piped.empty()) {
        close(feed[0]);
        std::ifstream f(piped, std::ios::binary);
        std::vector<char> block(1 << 16);
        while (f.read(block.data(), static_cast<std::streamsize>(block.size())) || f.gcount() > 0)
            if (write(feed[1], block.data(), static_cast<std::size_t>(f.gcount())) != f.gcount()) break;
        close(feed[1]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Peak resident kilobytes of `vorken args...`, which must succeed; with
// `piped`, that file comes through a pipe on its standard input.
long peakkb(const fs::path& dir, std::vector<std::string> args, const fs::path& piped = {}) {
    const std::string report = (dir / "report").string();
    args.insert(args.begin(), {RSSPROBE, report, VORKEN_BINARY});
    EXPECT_EQ(runprogram(args, piped), 0);
    int status = -1;
    long kb = -1;
    std::ifstream(report) >> status >> kb;
    EXPECT_EQ(status, 0) << args[3];
    return kb;
}

// Writes a width x height image row by row, so that the test itself never
// holds it.
void writeimage(const fs::path& p, int width, int height, int bpp) {
    std::ofstream f(p, std::ios::binary);
    f << "P5\n" << width << " " << height << "\n" << ((1 << bpp) - 1) << "\n";
    const int bytes = bpp > 8 ? 2 : 1;
    std::vector<char> row(static_cast<std::size_t>(width) * bytes);
    uint32_t noise = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const uint32_t v = (static_cast<uint32_t>(x / 64 + 3 * y) + ((noise >> 16) & 15)) & ((1u << bpp) - 1);
            if (bytes == 2) row[2 * x] = static_cast<char>(v >> 8);
            row[bytes * x + bytes - 1] = static_cast<char>(v);
        }
        f.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

bool samefiles(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (;;) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0) return true;
    }
}

struct Peaks {
    long compress, decompress;
    long pipeddecompress, pipedtest;  // the compressed file through a pipe
};

Peaks measure(const fs::path& dir, int width, int height, int bpp) {
    const fs::path pgm = dir / "image.pgm", cdf = dir / "image.cdf", back = dir / "back.pgm";
    writeimage(pgm, width, height, bpp);
    Peaks p{peakkb(dir, {"c", pgm.string(), cdf.string()}), peakkb(dir, {"d", cdf.string(), back.string()}), 0, 0};
    EXPECT_TRUE(samefiles(pgm, back)) << width << "x" << height << " does not come back";
    fs::remove(back);
    p.pipeddecompress = peakkb(dir, {"d", "-", back.string()}, cdf);
    EXPECT_TRUE(samefiles(pgm, back)) << width << "x" << height << " does not come back through a pipe";
    p.pipedtest = peakkb(dir, {"t", "-"}, cdf);
    std::cout << "peak resident memory, " << width << " x " << height << " x " << bpp
              << " bits: compress " << p.compress << " KB, decompress " << p.decompress
              << " KB, from a pipe " << p.pipeddecompress << " KB, test from a pipe " << p.pipedtest << " KB\n";
    fs::remove(pgm);
    fs::remove(cdf);
    fs::remove(back);
    return p;
}

class PeakMemory : public ::testing::TestWithParam<int> {};

TEST_P(PeakMemory, DoesNotGrowWithHeight) {
    const int bpp = GetParam();
    const fs::path dir = testutil::scratchdir("memory" + std::to_string(bpp));
    const Peaks base = measure(dir, 1, 1, bpp);
    const Peaks low = measure(dir, 30000, 16, bpp);
    const Peaks tall = measure(dir, 30000, 2000, bpp);
    EXPECT_LT(tall.compress - low.compress, 1024);
    EXPECT_LT(tall.decompress - low.decompress, 1024);
    // A pipe costs what a file does: it is decoded as it arrives.
    EXPECT_LT(tall.pipeddecompress - tall.decompress, 1024);
    EXPECT_LT(tall.pipedtest - tall.decompress, 1024);
    EXPECT_LT(low.compress - base.compress, 4096);
    EXPECT_LT(low.decompress - base.decompress, 4096);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Depths, PeakMemory, ::testing::Values(8, 16),
                         [](const auto& p) { return "bpp" + std::to_string(p.param); });

// The same for PNG and striped TIFF files (as vorken writes them), both
// ways: read and written row by row.
class ImageFilePeakMemory : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageFilePeakMemory, DoesNotGrowWithHeight) {
    const std::string kind = GetParam();
    const fs::path dir = testutil::scratchdir("memory-" + kind);
    auto peaks = [&](int height) {
        const fs::path pgm = dir / "image.pgm", cdf = dir / "image.cdf", file = dir / ("image." + kind);
        const fs::path again = dir / "again.cdf", back = dir / ("back." + kind);
        writeimage(pgm, 30000, height, 16);
        EXPECT_EQ(runprogram({VORKEN_BINARY, "c", pgm.string(), cdf.string()}), 0);
        const long decompress = peakkb(dir, {"d", cdf.string(), file.string()});
        const long compress = peakkb(dir, {"c", file.string(), again.string()});
        EXPECT_TRUE(samefiles(cdf, again)) << "the " << kind << " file does not compress to the same file";
        const long restore = peakkb(dir, {"d", again.string(), back.string()});
        EXPECT_TRUE(samefiles(file, back));
        std::cout << "peak resident memory, " << kind << ", 30000 x " << height << " x 16 bits: compress " << compress
                  << " KB, decompress " << std::max(decompress, restore) << " KB\n";
        for (const fs::path& p : {pgm, cdf, file, again, back}) fs::remove(p);
        return Peaks{compress, std::max(decompress, restore), 0, 0};
    };
    const Peaks low = peaks(16), tall = peaks(2000);
    EXPECT_LT(tall.compress - low.compress, 1024);
    EXPECT_LT(tall.decompress - low.decompress, 1024);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFilePeakMemory, ::testing::Values("png", "tif"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace

namespace {

long statuskb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Lowers this process's peak resident size to its current one.
void resetpeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Resident kilobytes a call adds on top of what the process held before it.
template <typename F>
long addedkb(F&& call) {
    resetpeak();
    const long before = statuskb("VmRSS:");
    call();
    return statuskb("VmHWM:") - before;
}

// A 12-megapixel image in a caller's buffer: compressing it adds only the
// compressed file and a few rows; decompressing into the caller's buffer
// adds only a few rows.
template <typename T>
void checklibrarymemory(int bpp) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the library's";
#endif
    const int width = 4000, height = 3000;
    std::vector<T> image(static_cast<std::size_t>(width) * height);
    uint32_t noise = 12345;
    for (std::size_t i = 0; i < image.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        image[i] = static_cast<T>(((i % width) / 16 + (i / width) / 8 + ((noise >> 16) & 7)) & ((1u << bpp) - 1));
    }
    std::vector<T> back(image.size(), 1);
    std::vector<uint8_t> cdf;
    const vorken::Geometry g{width, height, bpp};
    const long compress = addedkb([&] { cdf = vorken::compress(std::span<const T>(image), g); });
    const long decompress = addedkb([&] { vorken::decompress(cdf, std::span<T>(back)); });
    ASSERT_TRUE(back == image);
    const long cdfkb = static_cast<long>(cdf.size() / 1024);
    std::cout << "library, 4000 x 3000 x " << bpp << " bits (" << image.size() * sizeof(T) / 1024
              << " KB of samples): compress adds " << compress << " KB for a " << cdfkb
              << " KB file, decompress adds " << decompress << " KB\n";
    EXPECT_LT(compress, cdfkb + 2048);
    EXPECT_LT(decompress, 2048);
}

TEST(LibraryMemory, BufferCallsAddOnlyTheirOutputAndAFewRows8) { checklibrarymemory<uint8_t>(8); }
TEST(LibraryMemory, BufferCallsAddOnlyTheirOutputAndAFewRows16) { checklibrarymemory<uint16_t>(16); }

}  // namespace
