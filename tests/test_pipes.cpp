// Inputs through a pipe that never end: a compressed header followed by
// endless bytes, and PGM headers whose text runs on (a comment, blanks,
// digits). The program must stop reading and fail; before, it read (and,
// decompressing, held) the pipe for as long as it delivered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// How a run through an endless pipe ended.
struct Piped {
    int status = -1;     // exit status, or 1000 + the signal
    std::string err;
    bool stopped = false;  // the program stopped reading before the writer gave up
};

// Runs `vorken args` with `prefix` and then `filler` repeated on its
// standard input, for at most `most` bytes of filler.
Piped endless(const std::vector<std::string>& args, const std::string& prefix, const std::string& filler,
              uint64_t most, const fs::path& dir) {
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path errfile = dir / "stderr.txt";
    int feed[2];
    if (pipe(feed) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(feed[0], 0);
        close(feed[0]);
        close(feed[1]);
        const int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err, 2);
        testutil::execvorken(args);
    }
    close(feed[0]);
    Piped r;
    std::string repeated;
    while (repeated.size() < (1u << 16)) repeated += filler;
    const std::string first = prefix + repeated;
    uint64_t sent = 0;
    for (const std::string* b = &first; sent < most; b = &repeated) {
        const ssize_t n = write(feed[1], b->data(), b->size());
        if (n < 0) {
            r.stopped = true;  // EPIPE: the program has closed its input
            break;
        }
        sent += static_cast<uint64_t>(n);
    }
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    const std::vector<uint8_t> e = testutil::readfile(errfile);
    r.err.assign(e.begin(), e.end());
    return r;
}

// A compressed header: width x height samples of 16 bits, the default
// parameters (maxclen 26).
std::string cdfheader(int width, int height) {
    const char h[16] = {'C', 'D', 'F', 3, static_cast<char>(width >> 8), static_cast<char>(width),
                        static_cast<char>(height >> 8), static_cast<char>(height), 16, 8, 3, 0, 26, 0, 6, 11};
    return std::string(h, 16);
}

// An endless stream after a 200 x 200 x 16-bit header (at most 130000
// bytes of stream and a 16-byte trailer): every mode stops after at most
// that and fails, whatever the bytes and wherever the output goes.
TEST(EndlessPipes, CompressedInputStopsAtTheMostAStreamCanHold) {
    const fs::path dir = testutil::scratchdir("endlesscdf");
    const std::string out = (dir / "out.pgm").string();
    std::string noise;
    uint32_t x = 7;
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((x = x * 1664525u + 1013904223u) >> 24));
    for (const std::string& filler : {std::string(4096, '\0'), noise}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"t", "-"},
                                                     {"t", "-", "-check"}, {"d", "-", out},
                                                     {"d", "-", "-"}, {"d", "-", out, "-threads", "2"}}) {
            std::string line;
            for (const std::string& a : args) line += " " + a;
            const Piped r = endless(args, cdfheader(200, 200), filler, uint64_t{64} << 20, dir);
            EXPECT_TRUE(r.stopped) << line << ": read on";
            EXPECT_EQ(r.status, 4) << line;
            EXPECT_TRUE(r.err == "\nVORKEN Error: error decompressing image" ||
                        r.err == "\nVORKEN Error: error decompressing (statdecompressrow())")
                << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
    fs::remove_all(dir);
}

// A header alone through a pipe (a hand-made one of width 0, whose rows
// need no stream): nothing follows it, and the output is the PGM header,
// into a file (decoded as the pipe arrives) and to standard output (read
// whole first).
TEST(EndlessPipes, HeaderAloneThroughAPipe) {
    const fs::path dir = testutil::scratchdir("pipeheader");
    const testutil::Stdin pipe{testutil::Stdin::Kind::pipe, cdfheader(0, 16)};
    const testutil::RunResult file = testutil::runvorken({"d", "-", (dir / "out.pgm").string()}, pipe);
    EXPECT_EQ(file.status, 0) << file.err;
    const std::vector<uint8_t> out = testutil::readfile(dir / "out.pgm");
    EXPECT_EQ(std::string(out.begin(), out.end()), "P5\n0 16\n65535\n");
    const testutil::RunResult standard = testutil::runvorken({"d", "-", "-"}, pipe);
    EXPECT_EQ(standard.status, 0) << standard.err;
    EXPECT_EQ(standard.out, "P5\n0 16\n65535\n");
    EXPECT_EQ(testutil::runvorken({"t", "-"}, pipe).status, 0);
    fs::remove_all(dir);
}

// Header text that never ends: a comment, blanks, the digits of a number.
TEST(EndlessPipes, PgmHeaderTextIsBounded) {
    const fs::path dir = testutil::scratchdir("endlesspgm");
    const std::string out = (dir / "out.cdf").string();
    struct Case {
        std::string prefix, filler, message;
    };
    for (const Case& c : {Case{"P5\n#", std::string(1, '\0'), "error reading PGMP5 header"},
                          Case{"P5\n# a comment", std::string(1, 'x'), "error reading PGMP5 header"},
                          Case{"P5\n", std::string(" \t\r"), "error reading PGMP5 header"},
                          Case{"P5\n", std::string("1"), "error reading PGMP5 header"},
                          Case{"P5 16 16 ", std::string("9"), "error in PGMP5 header"}}) {
        const Piped r = endless({"c", "-", out}, c.prefix, c.filler, uint64_t{64} << 20, dir);
        EXPECT_TRUE(r.stopped) << c.prefix << ": read on";
        EXPECT_EQ(r.status, 3) << c.prefix;
        EXPECT_EQ(r.err, "\nVORKEN Error: " + c.message) << c.prefix;
        EXPECT_FALSE(fs::exists(out));
    }
    fs::remove_all(dir);
}

}  // namespace
