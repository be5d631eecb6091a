// Outputs that cannot be written the usual way: a folder out of inodes, a
// folder that takes no new file although the target may be written, a
// target that may be written but not replaced, a file size limit; and what
// others may see of a replacement while it is written. Each case runs the
// real program; the ones that need their own file systems (tmpfs and bind
// mounts) run only as root where mounting is allowed, and skip otherwise.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string E = "\nVORKEN Error: ";

// A file system of its own at `dir`, unmounted at the end; `mounted` tells
// whether this process may mount at all.
class Mount {
public:
    Mount(const fs::path& dir, const char* type, const char* source, unsigned long flags, const char* options)
        : dir_(dir) {
        if (!fs::exists(dir)) fs::create_directories(dir);
        mounted_ = mount(source, dir.c_str(), type, flags, options) == 0;
    }
    ~Mount() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }
    // Remounted read-only.
    bool readonly() { return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

private:
    fs::path dir_;
    bool mounted_ = false;
};

#define REQUIRE_MOUNT(m) \
    if (!(m).mounted()) GTEST_SKIP() << "needs root and tmpfs or bind mounts, which this process may not make"

// A scratch folder, removed when it goes, after the mounts made in it.
struct Scratch {
    fs::path dir;
    explicit Scratch(const std::string& name) : dir(testutil::scratchdir(name)) {}
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> randombytes(std::size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    return v;
}

// The program started with `args`, its standard error kept; with a staging
// folder as TMPDIR and a file size limit when given.
struct Started {
    pid_t pid = -1;
    fs::path errfile;

    Started(const std::vector<std::string>& args, const fs::path& scratch, const std::string& tmpdir = {},
            std::optional<rlim_t> filesize = {}) {
        errfile = scratch / "stderr.txt";
        pid = fork();
        if (pid == 0) {
            const int err = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
            if (filesize) {
                const rlimit limit{*filesize, *filesize};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            testutil::execvorken(args);
        }
    }
    // The wait status.
    int wait() const {
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    std::string err() const {
        const std::vector<uint8_t> bytes = testutil::readfile(errfile);
        return {bytes.begin(), bytes.end()};
    }
};

// Exit status and standard error of a run that ended normally.
struct Ended {
    int status;
    std::string err;
};

Ended run(const std::vector<std::string>& args, const fs::path& scratch, const std::string& tmpdir = {}) {
    const Started s(args, scratch, tmpdir);
    const int status = s.wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), s.err()};
}

// The sample compressed, whole and cut short.
struct Inputs {
    fs::path pgm = testutil::sourcedir() / "samples" / "jpegls_test8g.pgm";
    fs::path cdf, cut;
    explicit Inputs(const fs::path& dir) : cdf(dir / "in.cdf"), cut(dir / "cut.cdf") {
        EXPECT_EQ(testutil::runvorken({"c", pgm.string(), cdf.string()}).status, 0);
        std::vector<uint8_t> bytes = testutil::readfile(cdf);
        bytes.resize(bytes.size() / 2);
        testutil::writefile(cut, bytes);
    }
};

// A folder out of inodes takes no temporary file: the run fails before
// anything is written, and the target keeps every byte. Before, the target
// was opened "wb" and written in place, and a cut stream left a partial PGM.
TEST(OutputFaults, NoInodeForTheTemporaryFileFailsAndLeavesTheTarget) {
    const Scratch scratch("outinodes");
    const fs::path& dir = scratch.dir;
    const Inputs in(dir);
    Mount m(dir / "m", "tmpfs", "tmpfs", 0, "size=4m,nr_inodes=4");
    REQUIRE_MOUNT(m);
    const fs::path target = dir / "m" / "T";
    const std::vector<uint8_t> old = randombytes(300000, 1);
    testutil::writefile(target, old);
    testutil::writefile(dir / "m" / "f0", std::string());
    testutil::writefile(dir / "m" / "f1", std::string());
    const std::vector<std::string> before = entries(dir / "m");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"d", in.cut.string(), target.string()},
                                                 {"d", in.cdf.string(), target.string()},
                                                 {"c", in.pgm.string(), target.string()}}) {
        const Ended r = run(args, dir);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, E + "error openning outfile") << args[1];
        EXPECT_TRUE(testutil::readfile(target) == old) << args[1];
        EXPECT_EQ(entries(dir / "m"), before) << args[1];
    }
}

// A target that may be written in a folder that takes no new file (a file
// bound into a read-only file system): the output is made in the staging
// folder ($TMPDIR) and copied over the target only once complete. A failed
// or interrupted run leaves the target as it was and the staging folder
// empty; without a staging folder the run fails before writing.
TEST(OutputFaults, FolderThatTakesNoNewFileIsWrittenThroughTheStagingFolder) {
    const Scratch scratch("outstaged");
    const fs::path& dir = scratch.dir;
    const Inputs in(dir);
    Mount data(dir / "data", "tmpfs", "tmpfs", 0, "size=8m");
    REQUIRE_MOUNT(data);
    Mount ro(dir / "ro", "tmpfs", "tmpfs", 0, "size=1m");
    REQUIRE_MOUNT(ro);
    testutil::writefile(dir / "ro" / "T", std::string());
    ASSERT_TRUE(ro.readonly());
    const std::vector<uint8_t> old = randombytes(300000, 2);
    testutil::writefile(dir / "data" / "T", old);
    Mount bound(dir / "ro" / "T", nullptr, (dir / "data" / "T").c_str(), MS_BIND, nullptr);
    REQUIRE_MOUNT(bound);
    const fs::path target = dir / "ro" / "T", staging = dir / "staging";
    fs::create_directory(staging);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    const ino_t inode = st.st_ino;

    for (const fs::path& input : {in.cut, dir / "missing.cdf"}) {
        const Ended failed = run({"d", input.string(), target.string()}, dir, staging.string());
        EXPECT_EQ(failed.status, input == in.cut ? 4 : 2);
        EXPECT_TRUE(testutil::readfile(target) == old);
        EXPECT_TRUE(entries(staging).empty());
    }
    const Ended nostaging = run({"d", in.cdf.string(), target.string()}, dir, (dir / "absent").string());
    EXPECT_EQ(nostaging.status, 2);
    EXPECT_EQ(nostaging.err, E + "error openning outfile");
    EXPECT_TRUE(testutil::readfile(target) == old);

    // Interrupted while it writes: the input is a FIFO that stops halfway.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Started stopped({"c", fifo.string(), target.string()}, dir, staging.string());
    {
        const int w = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        const std::vector<uint8_t> bytes = testutil::readfile(in.pgm);
        ASSERT_EQ(write(w, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
        for (int i = 0; i < 5000 && entries(staging).empty(); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(entries(staging).size(), 1u) << "no staged output while the run writes";
        kill(stopped.pid, SIGTERM);
        const int status = stopped.wait();
        close(w);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    EXPECT_TRUE(testutil::readfile(target) == old);
    EXPECT_TRUE(entries(staging).empty());

    const Ended done = run({"d", in.cdf.string(), target.string()}, dir, staging.string());
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(testutil::readfile(target) == testutil::readfile(in.pgm));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_TRUE(entries(staging).empty());
}

// A target that may be written but not replaced (here a mount point, which
// no rename can take the place of): the finished temporary file beside it
// is copied over it, and a failed run leaves it alone.
TEST(OutputFaults, TargetThatCannotBeReplacedIsOverwrittenOnlyWhenComplete) {
    const Scratch scratch("outbound");
    const fs::path& dir = scratch.dir;
    const Inputs in(dir);
    Mount data(dir / "data", "tmpfs", "tmpfs", 0, "size=8m");
    REQUIRE_MOUNT(data);
    const std::vector<uint8_t> old = randombytes(300000, 3);
    testutil::writefile(dir / "data" / "T", old);
    fs::create_directory(dir / "folder");
    const fs::path target = dir / "folder" / "T";
    testutil::writefile(target, std::string());
    Mount bound(target, nullptr, (dir / "data" / "T").c_str(), MS_BIND, nullptr);
    REQUIRE_MOUNT(bound);
    const Ended failed = run({"d", in.cut.string(), target.string()}, dir);
    EXPECT_EQ(failed.status, 4);
    EXPECT_TRUE(testutil::readfile(target) == old);
    EXPECT_EQ(entries(dir / "folder"), std::vector<std::string>{"T"});
    const Ended done = run({"d", in.cdf.string(), target.string()}, dir);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_TRUE(testutil::readfile(dir / "data" / "T") == testutil::readfile(in.pgm));
    EXPECT_EQ(entries(dir / "folder"), std::vector<std::string>{"T"});
}

// A write beyond the file size limit (ulimit -f) ends the run by SIGXFSZ as
// before, now after removing the temporary file; the target stays.
TEST(OutputFaults, FileSizeLimitLeavesNoTemporaryFile) {
    const Scratch scratch("outfsize");
    const fs::path& dir = scratch.dir;
    const fs::path pgm = dir / "noise.pgm", cdf = dir / "noise.cdf", out = dir / "out", target = out / "T";
    std::vector<uint16_t> noise(1000 * 800);
    uint32_t x = 9;
    for (uint16_t& v : noise) v = static_cast<uint16_t>((x = x * 1664525u + 1013904223u) >> 24);
    testutil::writefile(pgm, testutil::makepgm(1000, 800, 255, noise));
    ASSERT_EQ(testutil::runvorken({"c", pgm.string(), cdf.string()}).status, 0);
    fs::create_directory(out);
    testutil::writefile(target, std::string("the old file"));
    for (const char* mode : {"d", "c"}) {
        const fs::path input = mode[0] == 'd' ? cdf : pgm;
        const Started s({mode, input.string(), target.string()}, dir, {}, rlim_t{200000});
        const int status = s.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << mode << " " << status;
        EXPECT_EQ(entries(out), std::vector<std::string>{"T"}) << mode;
        const std::vector<uint8_t> after = testutil::readfile(target);
        EXPECT_EQ(std::string(after.begin(), after.end()), "the old file") << mode;
    }
}

// The temporary file that replaces a target is readable by its writer
// alone while it is written, whatever the target's permissions (another
// user who opened it then would keep reading the new content); it takes
// the target's permissions just before it takes its place.
TEST(OutputFaults, ReplacementIsPrivateWhileItIsWritten) {
    const Scratch scratch("outprivate");
    const fs::path& dir = scratch.dir;
    const fs::path target = dir / "T", fifo = dir / "fifo";
    testutil::writefile(target, std::string("the old file"));
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> pgm = testutil::readfile(testutil::sourcedir() / "samples" / "jpegls_test8g.pgm");
    const Started s({"c", fifo.string(), target.string()}, dir);
    const int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, pgm.data(), pgm.size() / 2), static_cast<ssize_t>(pgm.size() / 2));
    std::optional<fs::path> temporary;
    for (int i = 0; i < 5000 && !temporary; ++i) {
        for (const std::string& name : entries(dir))
            if (name.rfind(".T.", 0) == 0) temporary = dir / name;
        if (!temporary) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(temporary) << "no temporary file while the run writes";
    struct stat st {};
    ASSERT_EQ(stat(temporary->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(write(w, pgm.data() + pgm.size() / 2, pgm.size() - pgm.size() / 2),
              static_cast<ssize_t>(pgm.size() - pgm.size() / 2));
    close(w);
    const int status = s.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.err();
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"T", "fifo", "stderr.txt"}));
}

}  // namespace
