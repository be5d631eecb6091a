/*
 * Runs the vorken program and shell commands in forked children, and prepares the files, folders
 * and sample images that tests feed to them. A run goes through runvorken, which sets up the
 * streams, forks, lets execvorken replace the child, feeds standard input, waits, and only then
 * collects the output into a RunResult. Death by a signal is reported as 128 plus the signal
 * number, as a shell does. The image helpers chain: samples from syntheticimage can be passed to
 * makepgm, and the bytes to writefile.
 */
#include "testutil.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <termios.h>

#include <csignal>
#include <thread>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testutil {

namespace {

// Reads from the current offset to the end, so a caller must rewind a file that was just written.
// A read error ends the loop like end of file and keeps what came before it.
std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

}  // namespace

// In a child process: runs the program with these arguments in place of the
// child (exit status 127 when it cannot be started).
void execvorken(const std::vector<std::string>& args) {
    // execv wants pointers to mutable characters, so argv points into these copies, which must
    // stay alive and unresized until the call.
    std::vector<std::string> copy = args;
    std::string program = VORKEN_BINARY;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
}

int shell(const std::string& command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/bash", "bash", "-o", "pipefail", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool havetool(const std::string& name) { return shell("command -v " + name + " >/dev/null 2>&1") == 0; }

// A quote inside the path closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quoted(const std::filesystem::path& p) {
    std::string q = "'";
    for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

RunResult runvorken(const std::vector<std::string>& args) { return runvorken(args, Stdin{}); }

RunResult runvorken(const std::vector<std::string>& args, const Stdin& input, const std::filesystem::path& cwd,
                    bool terminal) {
    // Both streams go to files: no risk of a full pipe blocking the child.
    char outname[] = "/tmp/vorken-out-XXXXXX";
    char errname[] = "/tmp/vorken-err-XXXXXX";
    int outfd = mkstemp(outname), errfd = mkstemp(errname);
    if (outfd < 0 || errfd < 0) throw std::runtime_error("mkstemp");
    int feed[2] = {-1, -1};
    if (input.kind == Stdin::Kind::pipe && pipe(feed) != 0) throw std::runtime_error("pipe");
    // A terminal for standard output: its master side is read on a thread of
    // this process while the child runs, so that the child never blocks.
    int master = -1, slave = -1;
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        termios raw {};
        if (slave < 0 || tcgetattr(slave, &raw) != 0) throw std::runtime_error("pseudo-terminal");
        // Raw mode turns off output processing, which could send "\n" on as "\r\n". It is set
        // before the fork so that it already holds for the child's first byte.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (input.kind == Stdin::Kind::pipe) {
            dup2(feed[0], 0);
            close(feed[0]);
            // The child must drop its copy of the write end, or it would never see end of file on
            // its own standard input.
            close(feed[1]);
        } else if (input.kind == Stdin::Kind::file) {
            // Opened before the chdir below, so a relative input path is resolved against the
            // test's folder, not against `cwd`.
            const int fd = open(input.data.c_str(), O_RDONLY);
            if (fd < 0) _exit(126);
            dup2(fd, 0);
            close(fd);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        dup2(terminal ? slave : outfd, 1);
        if (terminal) {
            close(slave);
            close(master);
        }
        dup2(errfd, 2);
        execvorken(args);
    }
    std::string fromterminal;
    std::thread terminalreader;
    if (terminal) {
        // While this process holds the slave open, the master never reports the end, and the join
        // below would hang.
        close(slave);
        terminalreader = std::thread([&] {
            char buf[4096];
            // Once the child has exited, the read fails (EIO) or ends.
            for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) fromterminal.append(buf, static_cast<std::size_t>(n));
        });
    }
    // Feeding starts after the terminal reader, so a child that writes while it still reads cannot
    // stall both sides.
    if (input.kind == Stdin::Kind::pipe) {
        // The program may stop reading early: a write to the closed pipe
        // then fails instead of ending the test.
        close(feed[0]);
        // Set after the fork because an ignored signal stays ignored across exec: the child keeps
        // the disposition it inherited.
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old);
        for (std::size_t at = 0; at < input.data.size();) {
            const ssize_t n = write(feed[1], input.data.data() + at, input.data.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Closing the last write end gives the child its end of file; it has to come before
        // waitpid.
        close(feed[1]);
        sigaction(SIGPIPE, &old, nullptr);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (terminal) {
        // The join makes `fromterminal` complete and readable here without a lock; the master may
        // be closed only after it.
        terminalreader.join();
        close(master);
    }
    // The child wrote through the same open file descriptions, so the shared offsets stand at the
    // end of its output.
    lseek(outfd, 0, SEEK_SET);
    lseek(errfd, 0, SEEK_SET);
    RunResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus),
                terminal ? fromterminal : drain(outfd), drain(errfd)};
    // The sanitizer build's report status (cmake/sanitizer-options.cpp): a
    // test that looks only at the output must fail on a report too.
    if (r.status == 86) ADD_FAILURE() << "sanitizer report from vorken:\n" << r.err;
    close(outfd);
    close(errfd);
    unlink(outname);
    unlink(errname);
    return r;
}

std::vector<uint8_t> readfile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void writefile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writefile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// The process id keeps test processes running at the same time apart. Within one process, a second
// call with the same name deletes what the first one's folder held.
std::filesystem::path scratchdir(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() /
               ("vorken-test-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path sourcedir() { return VORKEN_SOURCE_DIR; }

std::filesystem::path corpusdir() {
    const std::filesystem::path dir = VORKEN_CORPUS_DIR;
    return std::filesystem::exists(dir / "MANIFEST.tsv") ? dir : std::filesystem::path{};
}

std::string nocorpus() {
    return "no image corpus at " + std::string(VORKEN_CORPUS_DIR) +
           " (no MANIFEST.tsv there); configure with -DVORKEN_CORPUS=<folder> to use one";
}

std::vector<uint8_t> makepgm(int width, int height, int maxval, const std::vector<uint16_t>& samples) {
    std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                         std::to_string(maxval) + "\n";
    std::vector<uint8_t> pgm(header.begin(), header.end());
    for (uint16_t v : samples) {
        // Above 255 a sample takes two bytes, high byte first: 291 (0x0123) is stored as 01 23.
        // Otherwise only the low byte is kept, so samples must already fit `maxval`.
        if (maxval > 255) pgm.push_back(static_cast<uint8_t>(v >> 8));
        pgm.push_back(static_cast<uint8_t>(v));
    }
    return pgm;
}

std::vector<uint16_t> syntheticimage(int width, int height, int bpp, uint32_t seed) {
    std::mt19937 rng(seed);
    const double mask = (1 << bpp) - 1;
    // The spread grows with the range: at 8 bits mask is 255 and the deviation about 4.5. Numbers
    // are drawn in row order and only where noise applies, so changing the loops or that condition
    // changes the image for a given seed.
    std::normal_distribution<double> noise(0, mask / 64 + 0.5);
    std::vector<uint16_t> v(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double g = mask * (0.5 + 0.4 * std::sin(x * 0.05 + y * 0.03));
            if ((x / 17 + y / 13) % 5 == 0) g = mask * 0.1;          // flat patches
            if ((x + y) % 97 < 3) g = mask - g;                        // sharp edges
            // Comes last, so it also covers patches and edges, except in bands such as columns 93
            // to 123, where patches stay exactly flat.
            if ((x / 31) % 7 != 3) g += noise(rng);                    // noise
            v[static_cast<std::size_t>(y) * width + x] =
                static_cast<uint16_t>(std::clamp(std::lround(g), 0L, static_cast<long>(mask)));
        }
    return v;
}

}  // namespace testutil
