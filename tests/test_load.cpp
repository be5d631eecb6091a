// Many runs of the program at once: four per core, each compressing an image
// and decompressing the result, on the shipped samples and, beside the
// project, on corpus images of moderate size. Every run must succeed in
// silence and restore its image sample for sample.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "formats/headers.hpp"
#include "formats/streams.hpp"
#include "common/errors.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// The sample bytes of a PGM file, after its header.
std::vector<uint8_t> samplebytes(const fs::path& p) {
    const std::vector<uint8_t> bytes = testutil::readfile(p);
    vorken::MemoryInStream in(bytes);
    vorken::Geometry s;
    try {
        vorken::readpgmheader(in, s);
    } catch (const vorken::Error& e) {
        // The failure is recorded here because two unreadable files would both yield an empty
        // vector and compare equal.
        ADD_FAILURE() << p << ": " << e.message();
        return {};
    }
    std::vector<uint8_t> rest(bytes.size());
    rest.resize(in.read(rest.data(), rest.size()));
    // Cuts off whatever follows the samples and never grows the vector, so a truncated file stays
    // short and compares unequal to a full one. Above 8 bits a sample takes two bytes: 100 x 50 at
    // 12 bits keeps 10000.
    rest.resize(std::min(rest.size(), std::size_t(s.width) * s.height * (s.bpp > 8 ? 2 : 1)));
    return rest;
}

struct Job {
    fs::path image, cdf, back, log;
    std::vector<std::string> switches;
    pid_t pid = 0;
    int status = -1;
};

// Takes its own copy of the words, since `argv` points into these strings and they must stay alive
// until execv.
int runandwait(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers inherited
        // from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, so signal 11 gives 139 and can't pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts `vorken c` and then `vorken d` in a process of their own, both
// streams going to the job's log.
void start(Job& job) {
    // The parent returns at once with the pid, to be waited for later; the child leaves only
    // through _exit, so it never runs on into the test body.
    job.pid = fork();
    if (job.pid != 0) return;
    // Opened after the fork, so the test's own output stays where it was. Both programs inherit
    // the descriptors, which share one file offset and so don't overwrite each other.
    const int log = open(job.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    std::vector<std::string> c = {VORKEN_BINARY, "c", job.image.string(), job.cdf.string()};
    c.insert(c.end(), job.switches.begin(), job.switches.end());
    const int status = runandwait(c);
    // A failed compression ends the job with its own status, and decompression is not tried.
    if (status != 0) _exit(status);
    _exit(runandwait({VORKEN_BINARY, "d", job.cdf.string(), job.back.string()}));
}

TEST(Load, ParallelRunsRestoreTheirImages) {
    const fs::path dir = testutil::scratchdir("load");
    std::vector<fs::path> images;
    for (const char* name :
         {"jpegls_test8g.pgm", "jpegls_test16_12bit.pgm", "parrot_2bit.pgm", "liver_seg_bilevel.pgm"})
        images.push_back(testutil::sourcedir() / "samples" / name);
    const fs::path corpus = testutil::corpusdir();
    if (corpus.empty()) std::cout << testutil::nocorpus() << ": the shipped samples only\n";
    if (!corpus.empty())
        for (const fs::directory_entry& f : fs::directory_iterator(corpus))
            if (f.path().extension() == ".pgm" && f.file_size() <= (2u << 20)) images.push_back(f.path());
    // Directory order is unspecified; sorting keeps the pairing of images and switches repeatable.
    std::sort(images.begin(), images.end());

    const std::vector<std::vector<std::string>> switches = {
        {}, {"-generic8bpp"}, {"-pred", "4", "-evol", "1"}, {"-evol", "5", "-maxclen", "24"},
        {"-pred", "-1", "-wm", "0", "3", "256"}, {"-pred", "7", "-trigger", "300"}};
    // hardware_concurrency may return 0; the floor of 2 still gives 8 jobs.
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    std::vector<Job> jobs(4 * cores);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job& j = jobs[i];
        // Both lists are cycled: with 4 images and 6 switch sets, job 4 takes image 0 with set 4,
        // and pairs repeat from job 12.
        j.image = images[i % images.size()];
        j.switches = switches[i % switches.size()];
        const std::string n = std::to_string(i);
        j.cdf = dir / (n + ".cdf");
        j.back = dir / (n + ".pgm");
        j.log = dir / (n + ".log");
    }

    const auto begin = std::chrono::steady_clock::now();
    for (Job& j : jobs) start(j);
    // Waits only once all jobs are started, or they would run one after another.
    for (Job& j : jobs) {
        int status = 0;
        waitpid(j.pid, &status, 0);
        j.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    std::cout << jobs.size() << " compressions and decompressions of " << std::min(jobs.size(), images.size())
              << " images in parallel: " << took.count() << " s\n";

    for (const Job& j : jobs) {
        SCOPED_TRACE(j.image.filename().string() + " with " + std::to_string(j.switches.size()) + " switch words");
        EXPECT_EQ(j.status, 0);
        const std::vector<uint8_t> log = testutil::readfile(j.log);
        EXPECT_EQ(std::string(log.begin(), log.end()), "");
        // Compares samples, so headers may differ.
        EXPECT_TRUE(samplebytes(j.image) == samplebytes(j.back)) << "samples differ";
    }
    fs::remove_all(dir);
}

}  // namespace
