// The program in real use: pipelines with netpbm and ImageMagick, headers
// those tools and GIMP write, runs interrupted by a signal, and the
// progress line on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool have(const char* tool) { return testutil::havetool(tool); }
using testutil::shell;
std::string quote(const fs::path& p) { return testutil::quoted(p); }

const std::string vorken = VORKEN_BINARY;

// The pipelines users write: netpbm on both sides of the program, through
// standard input and output.
TEST(Netpbm, PipelinesThroughStandardStreams) {
    if (!have("pngtopnm") || !have("pnmtopng") || !have("ppmtopgm")) GTEST_SKIP() << "netpbm not installed";
    const fs::path dir = testutil::scratchdir("netpbm-pipes");
    for (const char* sample : {"jpegls_test8g.pgm", "jpegls_test16_12bit.pgm", "parrot_2bit.pgm"}) {
        SCOPED_TRACE(sample);
        const fs::path image = testutil::sourcedir() / "samples" / sample;
        const fs::path png = dir / "scan.png", cdf = dir / "scan.cdf", back = dir / "back.png";
        ASSERT_EQ(shell("pnmtopng " + quote(image) + " > " + quote(png) + " 2>/dev/null"), 0);
        EXPECT_EQ(shell("pngtopnm " + quote(png) + " 2>/dev/null | ppmtopgm | " + vorken + " c - " +
                        quote(cdf)),
                  0);
        EXPECT_EQ(shell("" + vorken + " d " + quote(cdf) + " - | pnmtopng > " + quote(back) +
                        " 2>/dev/null"),
                  0);
        // The same samples as the image went in with, by netpbm's reading.
        EXPECT_EQ(shell("pngtopnm " + quote(back) + " 2>/dev/null | cmp -s - " + quote(image)), 0);
    }
    fs::remove_all(dir);
}

TEST(Netpbm, ImageMagickPipelineAndCommentHeader) {
    // A `convert` that is not ImageMagick's (GraphicsMagick's, or a stand-in
    // script) does not take these options.
    if (std::system("convert -version 2>/dev/null | grep -q ImageMagick") != 0)
        GTEST_SKIP() << "ImageMagick's convert not installed";
    const fs::path dir = testutil::scratchdir("imagemagick");
    const fs::path image = testutil::sourcedir() / "samples" / "jpegls_test8g.pgm";
    const fs::path commented = dir / "commented.pgm", cdf = dir / "c.cdf", back = dir / "back.pgm";
    // A header with a comment line between the magic and the width.
    ASSERT_EQ(shell("convert " + quote(image) + " -set comment 'made by ImageMagick' " + quote(commented)), 0);
    ASSERT_EQ(testutil::readfile(commented)[3], '#');
    EXPECT_EQ(shell("convert " + quote(commented) + " png:- | convert png:- pgm:- | " + vorken +
                    " c - " + quote(cdf)),
              0);
    EXPECT_EQ(shell(vorken + " c " + quote(commented) + " - | cmp -s - " + quote(cdf)), 0);
    EXPECT_EQ(shell(vorken + " d " + quote(cdf) + " " + quote(back)), 0);
    EXPECT_TRUE(testutil::readfile(back) == testutil::readfile(image));
    fs::remove_all(dir);
}

// Files whose header ends with one blank after maxval, as scripts write them
// and as netpbm reads them, alone and followed by a second image (a
// multi-image file): the restored samples are those the file holds, and
// netpbm agrees that it holds them. Headers with GIMP's comment line too.
TEST(Netpbm, ScriptAndGimpHeadersRestoreTheirSamples) {
    const fs::path dir = testutil::scratchdir("script-headers");
    const auto samples = testutil::syntheticimage(64, 64, 8, 3);
    std::string body;
    for (uint16_t v : samples) body.push_back(static_cast<char>(v));
    // The top row begins with text and a line feed byte, so that it could
    // also be read as the rest of the maxval line.
    for (int i = 0; i < 40; ++i) body[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    body[40] = '\n';
    const std::string lfform = "P5\n64 64\n255\n" + body;
    struct Case {
        const char* name;
        std::string bytes;
        int images;
    };
    const Case cases[] = {
        {"one blank", "P5 64 64 255 " + body, 1},
        {"one blank, an image after", "P5 64 64 255 " + body + "P5 64 64 255 " + body, 2},
        {"one blank, a line-feed image after", "P5 64 64 255 " + body + lfform, 2},
        {"GIMP", "P5\n# Created by GIMP version 2.10.34 PNM plug-in\n64 64\n255\n" + body, 1},
        {"GIMP, an image after", "P5\n# Created by GIMP version 2.10.34 PNM plug-in\n64 64\n255\n" + body + lfform, 2},
    };
    const fs::path in = dir / "in.pgm", cdf = dir / "in.cdf", back = dir / "back.pgm";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::writefile(in, c.bytes);
        if (have("pamfile")) {
            EXPECT_EQ(shell("test \"$(pamfile -allimages " + quote(in) + " | wc -l)\" -eq " + std::to_string(c.images)),
                      0)
                << "netpbm reads another number of images";
        }
        ASSERT_EQ(testutil::runvorken({"c", in.string(), cdf.string()}).status, 0);
        ASSERT_EQ(testutil::runvorken({"d", cdf.string(), back.string()}).status, 0);
        const auto restored = testutil::readfile(back);
        EXPECT_TRUE(std::string(restored.begin(), restored.end()) == lfform) << "other samples restored";
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Interrupted runs.

// A large image, written row by row: noise that compresses little, so that
// the output grows steadily during the run.
void writelargeimage(const fs::path& p, int width, int height) {
    std::ofstream f(p, std::ios::binary);
    f << "P5\n" << width << " " << height << "\n255\n";
    std::vector<char> row(static_cast<std::size_t>(width));
    uint32_t x = 1;
    for (int y = 0; y < height; ++y) {
        for (char& c : row) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        f.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// Starts `vorken args` with its output streams discarded; `ignorehangup`
// starts it as nohup would.
pid_t start(const std::vector<std::string>& args, bool ignorehangup = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (ignorehangup) std::signal(SIGHUP, SIG_IGN);
        std::vector<std::string> copy = args;
        std::vector<char*> argv = {const_cast<char*>(vorken.c_str())};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(vorken.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The temporary file a run writes in `dir`, once it holds `bytes`; empty
// when the run ended first.
fs::path waitfortemporary(const fs::path& dir, pid_t pid, std::uintmax_t bytes) {
    for (;;) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            std::error_code ec;
            if (e.path().filename().string()[0] == '.' && fs::file_size(e.path(), ec) >= bytes && !ec) return e.path();
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return {};
        std::this_thread::sleep_for(1ms);
    }
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Interrupted : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        dir_ = new fs::path(testutil::scratchdir("interrupted"));
        // 30000 x 3000 samples: 90 MB in, a little more out.
        writelargeimage(*dir_ / "large.pgm", 30000, 3000);
        ASSERT_EQ(testutil::runvorken({"c", (*dir_ / "large.pgm").string(), (*dir_ / "large.cdf").string()}).status, 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static fs::path* dir_;

    // Runs `mode` on the large file into `target` (which holds `sentinel`
    // unless empty), sends the signal once the output has reached a few MB,
    // and checks that the run ended by the signal and left nothing behind.
    void interrupt(const char* mode, const std::string& sentinel) {
        const int sig = GetParam();
        const fs::path work = *dir_ / ("work-" + std::to_string(sig) + mode + std::to_string(sentinel.size()));
        fs::create_directory(work);
        const fs::path target = work / "target";
        if (!sentinel.empty()) testutil::writefile(target, sentinel);
        const std::vector<std::string> before = entries(work);
        const fs::path in = *dir_ / (mode[0] == 'c' ? "large.pgm" : "large.cdf");
        const pid_t pid = start({mode, in.string(), target.string()});
        const fs::path temporary = waitfortemporary(work, pid, 4u << 20);
        ASSERT_FALSE(temporary.empty()) << "the run ended before the signal";
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
        EXPECT_EQ(entries(work), before) << "a file was left behind or removed";
        if (!sentinel.empty()) {
            const auto after = testutil::readfile(target);
            EXPECT_EQ(std::string(after.begin(), after.end()), sentinel) << "the target was changed";
        }
        fs::remove_all(work);
    }
};

fs::path* Interrupted::dir_ = nullptr;

TEST_P(Interrupted, CompressionLeavesNoPartialFileAndTheTargetAlone) {
    interrupt("c", "an existing file that the run must not touch");
    interrupt("c", "");
}

TEST_P(Interrupted, DecompressionLeavesNoPartialFileAndTheTargetAlone) {
    interrupt("d", "an existing file that the run must not touch");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

// Started as nohup starts it, the program keeps ignoring hangups.
TEST(Interruption, IgnoredHangupLetsTheRunFinish) {
    const fs::path dir = testutil::scratchdir("nohup");
    writelargeimage(dir / "in.pgm", 30000, 1000);
    ASSERT_EQ(testutil::runvorken({"c", (dir / "in.pgm").string(), (dir / "reference.cdf").string()}).status, 0);
    const pid_t pid = start({"c", (dir / "in.pgm").string(), (dir / "out.cdf").string()}, true);
    ASSERT_FALSE(waitfortemporary(dir, pid, 1u << 20).empty()) << "the run ended before the signal";
    kill(pid, SIGHUP);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(testutil::readfile(dir / "out.cdf") == testutil::readfile(dir / "reference.cdf"));
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The progress line.

// Runs `vorken c - out` with standard error on a pseudo-terminal and the
// image fed through a pipe in `pieces` parts over `duration`; returns what
// the terminal received.
std::string runonterminal(const fs::path& out, const std::string& image, int pieces,
                          std::chrono::milliseconds duration) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    const std::string slavename = ptsname(master);
    int feed[2];
    if (pipe(feed) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(slavename.c_str(), O_RDWR | O_NOCTTY);
        dup2(feed[0], 0);
        dup2(slave, 2);
        close(feed[1]);
        execl(vorken.c_str(), vorken.c_str(), "c", "-", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(feed[0]);
    std::string received;
    std::thread reader([&] {
        char buf[256];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    const std::size_t piece = image.size() / static_cast<std::size_t>(pieces) + 1;
    for (std::size_t at = 0; at < image.size(); at += piece) {
        const std::size_t n = std::min(piece, image.size() - at);
        if (write(feed[1], image.data() + at, n) != static_cast<ssize_t>(n)) break;
        std::this_thread::sleep_for(duration / pieces);
    }
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The slave side is closed with the child: the reader sees the end.
    reader.join();
    close(master);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) received += "[exit status " + std::to_string(status) + "]";
    return received;
}

TEST(Progress, ShownOnATerminalWhenTheRunLastsAndWipedAtTheEnd) {
    const fs::path dir = testutil::scratchdir("progress");
    const auto samples = testutil::syntheticimage(1000, 1000, 8, 9);
    const auto pgm = testutil::makepgm(1000, 1000, 255, samples);
    const std::string image(pgm.begin(), pgm.end());
    testutil::writefile(dir / "in.pgm", pgm);
    ASSERT_EQ(testutil::runvorken({"c", (dir / "in.pgm").string(), (dir / "reference.cdf").string()}).status, 0);

    const std::string slow = runonterminal(dir / "slow.cdf", image, 40, 2000ms);
    EXPECT_NE(slow.find("\rvorken: compressing "), std::string::npos) << slow;
    EXPECT_NE(slow.find('%'), std::string::npos) << slow;
    const std::string wipe = "\r" + std::string(26, ' ') + "\r";
    ASSERT_GE(slow.size(), wipe.size());
    EXPECT_EQ(slow.substr(slow.size() - wipe.size()), wipe) << "the line is not wiped at the end";
    EXPECT_TRUE(testutil::readfile(dir / "slow.cdf") == testutil::readfile(dir / "reference.cdf"));

    // A run of less than a second shows nothing.
    EXPECT_EQ(runonterminal(dir / "fast.cdf", image, 1, 0ms), "");
    EXPECT_TRUE(testutil::readfile(dir / "fast.cdf") == testutil::readfile(dir / "reference.cdf"));
    fs::remove_all(dir);
}

// A test (t) of a file says "testing". Decoding a file takes no time to
// speak of, so the run is held still for a second (SIGSTOP, SIGCONT) once it
// has read its first megabyte: it has then lasted a second, and the line
// shows at its next step.
TEST(Progress, SaysTestingForATest) {
    const fs::path dir = testutil::scratchdir("progress-test");
    const auto samples = testutil::syntheticimage(4000, 3000, 8, 5);
    testutil::writefile(dir / "in.pgm", testutil::makepgm(4000, 3000, 255, samples));
    const std::string cdf = (dir / "in.cdf").string();
    ASSERT_EQ(testutil::runvorken({"c", (dir / "in.pgm").string(), cdf}).status, 0);
    ASSERT_GT(fs::file_size(cdf), 4u << 20);

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_TRUE(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
    const std::string slavename = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(slavename.c_str(), O_RDWR | O_NOCTTY);
        dup2(slave, 2);
        execl(vorken.c_str(), vorken.c_str(), "t", cdf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string received;
    std::thread reader([&] {
        char buf[256];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    // The bytes the run has read so far, from /proc.
    auto readbytes = [pid] {
        std::ifstream io("/proc/" + std::to_string(pid) + "/io");
        std::string key;
        long long value = -1;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return -1LL;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (readbytes() < (1 << 20) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(1100ms);
    kill(pid, SIGCONT);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(received.find("\rvorken: testing "), std::string::npos) << received;
    fs::remove_all(dir);
}

}  // namespace
