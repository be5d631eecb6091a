// Helpers shared by the tests: running the program, files, images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorken/vorken.hpp"

namespace testutil {

struct RunResult {
    int status;  // exit status, 0..255
    std::string out;
    std::string err;
};

// Runs the vorken program with `args` and captures both output streams.
RunResult runvorken(const std::vector<std::string>& args);

// Standard input of a run: the test's own, bytes through a pipe, or a file
// opened as standard input.
struct Stdin {
    enum class Kind { inherit, pipe, file } kind = Kind::inherit;
    std::string data;  // the bytes for a pipe, the path of a file
};
// The same with a standard input and, when `cwd` is not empty, in that folder.
// With `terminal`, standard output is a pseudo-terminal in raw mode (bytes
// pass unchanged) and `out` holds what reached it.
RunResult runvorken(const std::vector<std::string>& args, const Stdin& input, const std::filesystem::path& cwd = {},
                    bool terminal = false);

// In a child process: runs the program with these arguments in place of the
// child (exit status 127 when it cannot be started).
[[noreturn]] void execvorken(const std::vector<std::string>& args);
// Runs a bash command line (with pipefail) and returns its exit status.
int shell(const std::string& command);
// Whether a program of that name is on the PATH.
bool havetool(const std::string& name);
// A path in single quotes, for a shell command line.
std::string quoted(const std::filesystem::path& p);

std::vector<uint8_t> readfile(const std::filesystem::path& p);
void writefile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes);
void writefile(const std::filesystem::path& p, const std::string& bytes);

// A fresh, empty directory for one test.
std::filesystem::path scratchdir(const std::string& name);

std::filesystem::path sourcedir();
// The image corpus (the CMake cache variable VORKEN_CORPUS, by default
// ../shared/corpus beside the source tree), or an empty path when it is
// absent.
std::filesystem::path corpusdir();
// Why corpus-wide tests skip: where the corpus was looked for.
std::string nocorpus();

// A PGM file of `width` x `height` samples of `bpp` bits.
std::vector<uint8_t> makepgm(int width, int height, int maxval, const std::vector<uint16_t>& samples);

// Samples that look like an image: a smooth gradient with noise, edges and
// flat patches, in 0..2^bpp - 1.
std::vector<uint16_t> syntheticimage(int width, int height, int bpp, uint32_t seed);

// Codec parameters with these fields, the others at their defaults.
inline vorken::Params params(int pred, int evol, int maxclen, int wmistart = 0, int wmimax = 6, int wminext = 2048) {
    vorken::Params p;
    p.pred = pred;
    p.evol = evol;
    p.maxclen = maxclen;
    p.wmistart = wmistart;
    p.wmimax = wmimax;
    p.wminext = wminext;
    return p;
}

}  // namespace testutil
