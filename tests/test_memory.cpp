// The program keeps a few rows and the model in memory, whatever the height
// of the image: its peak resident memory for 30000 x 2000 images is that for
// 30000 x 16, and little above that of a 1 x 1 image.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// Runs `argv` and returns its exit status.
int runprogram(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Peak resident kilobytes of `vorken args...`, which must succeed.
long peakkb(const fs::path& dir, std::vector<std::string> args) {
    const std::string report = (dir / "report").string();
    args.insert(args.begin(), {RSSPROBE, report, VORKEN_BINARY});
    EXPECT_EQ(runprogram(args), 0);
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
};

Peaks measure(const fs::path& dir, int width, int height, int bpp) {
    const fs::path pgm = dir / "image.pgm", cdf = dir / "image.cdf", back = dir / "back.pgm";
    writeimage(pgm, width, height, bpp);
    Peaks p{peakkb(dir, {"c", pgm.string(), cdf.string()}), peakkb(dir, {"d", cdf.string(), back.string()})};
    EXPECT_TRUE(samefiles(pgm, back)) << width << "x" << height << " does not come back";
    std::cout << "peak resident memory, " << width << " x " << height << " x " << bpp
              << " bits: compress " << p.compress << " KB, decompress " << p.decompress << " KB\n";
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
    EXPECT_LT(low.compress - base.compress, 4096);
    EXPECT_LT(low.decompress - base.decompress, 4096);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Depths, PeakMemory, ::testing::Values(8, 16),
                         [](const auto& p) { return "bpp" + std::to_string(p.param); });

}  // namespace
