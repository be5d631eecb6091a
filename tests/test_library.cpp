// The library seen from an embedding program: calls from many threads at
// once, failures as vorken::Error exactly as the command line reports them,
// compressed bytes identical to the program's, and the file functions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <latch>
#include <optional>
#include <variant>
#include <string>
#include <thread>
#include <vector>

#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;
using testutil::makepgm;
using testutil::readfile;
using testutil::runvorken;
using testutil::syntheticimage;
using testutil::writefile;
using Bytes = std::vector<uint8_t>;

namespace {

// Whatever the process writes to its standard output and error while `call`
// runs, at the descriptor level, so that stdio and direct writes both count.
std::string printedduring(const std::function<void()>& call) {
    // Text already buffered in stdio belongs to the time before the call. Flushing it while
    // descriptors 1 and 2 still point at their old targets keeps it out of the captured text.
    std::fflush(stdout);
    std::fflush(stderr);
    // One temporary file receives both streams, so the result mixes standard output and error in
    // the order the writes reach it.
    std::FILE* sink = std::tmpfile();
    // These duplicates are the way back to the original targets. Descriptors 1 and 2 belong to the
    // whole process, so a redirection also catches what other threads print meanwhile; the
    // threaded tests here call the library without this helper.
    const int saved1 = dup(1), saved2 = dup(2);
    dup2(fileno(sink), 1);
    dup2(fileno(sink), 2);
    // The flush has to come before the descriptors are switched back: what the call left in
    // stdio's buffers still goes to the sink, where otherwise it would appear on the real output
    // and be missed.
    auto restore = [&] {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved1, 1);
        dup2(saved2, 2);
        close(saved1);
        close(saved2);
    };
    // An exception from the call must not leave the process with redirected output. It is caught
    // only to undo the redirection and close the sink, then passed on unchanged; the text captured
    // until then is dropped.
    try {
        call();
    } catch (...) {
        restore();
        std::fclose(sink);
        throw;
    }
    restore();
    std::string text;
    // The redirected descriptors share the sink's file position, which after the call stands at
    // the end of what was written, so reading has to start over from the beginning.
    std::rewind(sink);
    // The character is held in an int because EOF lies outside the range of byte values; a char
    // could confuse byte 0xFF with the end of the file.
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

// The error that `call` throws, checking that it throws one and prints
// nothing on the way.
vorken::Error errorof(const std::function<void()>& call) {
    // Stays empty unless a vorken::Error arrives, which lets the code below tell "no exception"
    // from an error with unexpected contents.
    std::optional<vorken::Error> error;
    // The error is caught inside the redirected call, so printedduring returns normally and its
    // text can be checked. An exception of another type is not caught here: it passes through
    // printedduring, which restores the output, and reaches the test.
    std::string printed = printedduring([&] {
        try {
            call();
        } catch (const vorken::Error& e) {
            // Copied out of the handler, because the exception object ends with it while the
            // caller inspects code, message and detail later.
            error = e;
        }
    });
    EXPECT_EQ(printed, "");
    if (!error) {
        ADD_FAILURE() << "no vorken::Error thrown";
        // The function has to return something after recording the failure. Code 0 and this
        // message match none of the expectations in the tests, so the caller's comparisons fail
        // too.
        return vorken::Error("(none)", 0);
    }
    return *error;
}

// The command-line switches that stand for `p`.
std::vector<std::string> switchesfor(const vorken::Params& p) {
    // Each of the seven parameters is written out even when it has its default value, so the
    // comparison does not depend on the program and the library sharing defaults. The switch -wm
    // takes three values in a fixed order: wmistart, wmimax, wminext.
    return {"-pred", std::to_string(p.pred),        "-evol",   std::to_string(p.evol),
            "-trigger", std::to_string(p.trigger),  "-maxclen", std::to_string(p.maxclen),
            "-wm",   std::to_string(p.wmistart),    std::to_string(p.wmimax),
            std::to_string(p.wminext)};
}

// Keeps a missing file apart from an empty one: nullopt against an empty vector. The failure tests
// compare two such results to see whether program and library left the same thing behind.
std::optional<Bytes> fileifany(const fs::path& p) {
    if (!fs::exists(p)) return std::nullopt;
    return readfile(p);
}

// The braces fill the Image in member order: width, height, depth, samples. The same width, height
// and depth go to the generator, so the number of samples fits the geometry.
vorken::Image syntheticimg(int width, int height, int bpp, uint32_t seed) {
    return {width, height, bpp, syntheticimage(width, height, bpp, seed)};
}

// A valid compressed file to damage.
Bytes validcdf() { return vorken::compress(syntheticimg(40, 30, 8, 5)); }

// Takes its bytes by value, so the caller's file stays intact and calls can be nested to change
// several bytes. An offset beyond the end throws from at() instead of writing outside the vector.
Bytes patched(Bytes bytes, std::size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// Built from the string's own range, so no terminating zero byte is added to the file contents.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// ---------------------------------------------------------------------------
// Several threads at once.

TEST(LibraryThreads, ConcurrentCallsGiveTheBytesOfSequentialCalls) {
    // One image with its settings and the results expected for it. The threads only read the jobs,
    // so sharing them needs no lock.
    struct Job {
        vorken::Image image;
        vorken::Params params;
        Bytes cdf;       // compress(image, params), made one call after the other
        Bytes pgm;       // the image as a PGM file
        Bytes restored;  // decompresspgm(cdf)
    };
    std::vector<Job> jobs;
    // Pairs of depth and parameters. Members not named in the braces keep their defaults, so each
    // entry differs from the default run only in what it lists. The depths run from 1 to 16 bits.
    const std::vector<std::pair<int, vorken::Params>> kinds = {
        {1, {}}, {2, {.pred = 1, .evol = 1}}, {8, {}}, {8, {.pred = -1, .trigger = 300}},
        {8, {.evol = 5, .wmistart = 2, .wmimax = 9, .wminext = 64}}, {10, {.pred = 4}},
        {12, {.maxclen = 16}}, {16, {.pred = 7, .evol = 5}}};
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        Job job;
        // Width and seed depend on the index, from 150 for the first job to 150 + 13 * 7 = 241 for
        // the eighth, so that state leaking from one run to another would meet an image of another
        // size.
        job.image = syntheticimg(150 + 13 * static_cast<int>(k), 90, kinds[k].first, static_cast<uint32_t>(k));
        job.params = kinds[k].second;
        // The reference results come from calls made one after another, before the first thread
        // starts.
        job.cdf = vorken::compress(job.image, job.params);
        // The PGM states the largest maxval of the depth, for example 4095 for 12 bits. That is
        // also the maxval a restored file states, which is why the restored PGM can be compared
        // byte for byte with this one.
        job.pgm = makepgm(job.image.width, job.image.height, (1 << job.image.bpp) - 1, job.image.samples);
        job.restored = vorken::decompresspgm(job.cdf);
        jobs.push_back(std::move(job));
    }
    // A wrong reference would make the threaded comparisons meaningless, so the test ends here,
    // before threads exist that would have to be joined.
    for (const Job& job : jobs) ASSERT_TRUE(job.restored == job.pgm);

    const auto dir = testutil::scratchdir("library-threads");
    constexpr int threads = 8, rounds = 3;
    // One list per thread: each thread appends only to its own, and the outer vector keeps its
    // size while they run, so no lock is needed.
    std::vector<std::vector<std::string>> faults(threads);
    // Holds back each thread until the eighth has arrived, so that the calls really overlap
    // instead of the first thread finishing while the others are being created.
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Everything is captured by reference except t, which the loop goes on changing after the
        // thread has started; each thread needs its own copy.
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            // The thread number is part of the file names, so the threads share the directory but
            // no file.
            const fs::path pgmpath = dir / ("in" + std::to_string(t) + ".pgm");
            const fs::path cdfpath = dir / ("out" + std::to_string(t) + ".cdf");
            const fs::path backpath = dir / ("back" + std::to_string(t) + ".pgm");
            // Three rounds over eight jobs give 24 steps. At step 6, threads 0, 2, 4 and 6 take
            // job 6, while thread 3 takes job (6 + 3) % 8 = 1 and thread 5 takes job 3.
            for (std::size_t step = 0; step < rounds * jobs.size(); ++step) {
                // Even threads all take the same image at each step, odd
                // threads each a different one.
                const Job& job = jobs[(t % 2 == 0 ? step : step + t) % jobs.size()];
                const std::string where = "thread " + std::to_string(t) + " step " + std::to_string(step);
                try {
                    // Differences are recorded as text and the loop goes on, so one run shows
                    // which of the entry points failed and at which steps.
                    if (vorken::compress(job.image, job.params) != job.cdf) faults[t].push_back(where + ": compress");
                    if (vorken::decompress(job.cdf).samples != job.image.samples)
                        faults[t].push_back(where + ": decompress");
                    if (vorken::compresspgm(job.pgm, job.params) != job.cdf)
                        faults[t].push_back(where + ": compresspgm");
                    if (vorken::decompresspgm(job.cdf) != job.restored)
                        faults[t].push_back(where + ": decompresspgm");
                    // The same three files are written again at each step, so the file functions
                    // also have to replace the results of an earlier job, which may have been
                    // longer.
                    writefile(pgmpath, job.pgm);
                    vorken::compressfile(pgmpath.string(), cdfpath.string(), job.params);
                    vorken::decompressfile(cdfpath.string(), backpath.string());
                    if (readfile(cdfpath) != job.cdf) faults[t].push_back(where + ": compressfile");
                    if (readfile(backpath) != job.restored) faults[t].push_back(where + ": decompressfile");
                } catch (const std::exception& e) {
                    // An exception leaving a thread's function would end the whole process through
                    // std::terminate, so it is turned into an entry in the list.
                    faults[t].push_back(where + ": " + e.what());
                }
            }
        });
    }
    // The lists may be read only after the joins, which order the threads' writes before the reads
    // below.
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t)
        for (const auto& f : faults[t]) ADD_FAILURE() << f;
    fs::remove_all(dir);
}

// Failures in one thread do not disturb the runs of the others.
TEST(LibraryThreads, FailingCallsBesideWorkingOnesLeaveThemIntact) {
    const vorken::Image image = syntheticimg(300, 200, 12, 9);
    const Bytes cdf = vorken::compress(image);
    // The first half of the file holds the whole header and part of the stream, so decompression
    // starts normally and fails on the way, with work in progress that has to be given up.
    const Bytes truncated(cdf.begin(), cdf.begin() + static_cast<std::ptrdiff_t>(cdf.size() / 2));
    constexpr int threads = 8;
    // One counter per thread. Neighbouring ints are separate objects, so threads may increment
    // their own without a lock.
    std::vector<int> wrong(threads, 0);
    std::latch start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 6; ++i) {
                // Even threads compress and restore the intact image and compare both results; odd
                // threads run into the truncated stream at the same time.
                if (t % 2 == 0) {
                    if (vorken::compress(image) != cdf || vorken::decompress(cdf).samples != image.samples)
                        ++wrong[t];
                } else {
                    try {
                        vorken::decompress(truncated);
                        // Reached only if the truncated stream was accepted, which counts as a
                        // fault.
                        ++wrong[t];
                    } catch (const vorken::Error& e) {
                        // The failing threads check their error as well: code and text have to be
                        // those of a damaged stream, not something picked up from a neighbouring
                        // call.
                        if (e.code() != 4 || std::string(e.message()) != "error decompressing image") ++wrong[t];
                    }
                }
            }
        });
    for (auto& th : pool) th.join();
    // Comparing the whole vector shows in the failure text which threads went wrong and how often.
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
}

// ---------------------------------------------------------------------------
// Failures: the library's vorken::Error against the program's exit status and
// message for the same input, and the output file each leaves behind.

namespace {

// Where the output path of a case points: a new file in the scratch directory, the input file
// itself, or a file in a directory that does not exist.
enum class Output { fresh, sameasinput, inmissingdir };

// One failing input with the outcome that program and library must share. The table fills the
// members by position, so their order matters. The parameters are stated twice, as a struct and as
// switches, and both must mean the same. Decompression cases leave both empty, since their
// parameters come from the file's header.
struct FailureCase {
    std::string name;
    char mode;                   // 'c' or 'd'
    std::optional<Bytes> input;  // nullopt: the input file does not exist
    vorken::Params params;
    std::vector<std::string> switches;  // the same parameters on the command line
    // The value of Error::code(). The program can pass on only its low eight bits as exit status.
    int code;
    std::string message;
    Output output = Output::fresh;
};

Bytes pgm8() { return makepgm(32, 24, 255, syntheticimage(32, 24, 8, 3)); }

std::vector<FailureCase> failurecases() {
    // This intact 40 x 30 file at 8 bits is the base of the decompression cases. Each damages one
    // thing in it, so that the error expected is the only one present.
    const Bytes cdf = validcdf();
    const Bytes pgm = pgm8();
    // The patched offsets follow the header: 2 lies in the magic, 3 is the version, 8 the depth, 9
    // pred, 10 evol, 12 maxclen. Two fields are stored scaled: byte 11 holds trigger divided by
    // ten, so 201 means 2010, and byte 15 holds the exponent of wminext, so 27 means 2 to the
    // 27th. The messages are compared character by character, so their spelling must stay exactly
    // as the program prints it.
    return {
        {"maxclen_not_above_depth", 'c', pgm, {.maxclen = 8}, {"-maxclen", "8"}, 1,
         "maxclen<=bpp || maxclen>MAXmaxclen"},
        {"trigger_not_multiple_of_ten", 'c', pgm, {.trigger = 15}, {"-trigger", "15"}, 1, "trigger%10"},
        {"wminext_not_power_of_two", 'c', pgm, {.wminext = 3}, {"-wm", "0", "6", "3"}, 1,
         "1<<ceil_log_2(wminext) != wminext"},
        {"evol_0_obsolete", 'c', pgm, {.evol = 0}, {"-evol", "0"}, 100, "findmodelparams(): evol value obsolete!!!"},
        {"evol_4_obsolete", 'c', pgm, {.evol = 4}, {"-evol", "4"}, 100, "findmodelparams(): evol value obsolete!!!"},
        {"width_above_limit", 'c', text("P5\n30001 2\n255\n"), {}, {}, 1, "width<0 || width>30000"},
        {"pgm_magic_p6", 'c', text("P6\n2 2\n255\nabcd"), {}, {}, 3, "error reading PGMP5 header"},
        {"pgm_maxval_zero", 'c', text("P5\n2 2\n0\nabcd"), {}, {}, 3, "error in PGMP5 header"},
        {"pgm_maxval_65536", 'c', text("P5 2 2 65536\nabcdefgh"), {}, {}, 3, "error in PGMP5 header"},
        {"pgm_ends_after_maxval", 'c', text("P5\n2 2\n255"), {}, {}, 3, "error reading PGMP5 header"},
        {"pgm_empty", 'c', Bytes{}, {}, {}, 3, "error reading PGMP5 header"},
        {"pgm_pixels_missing", 'c', text("P5\n64 64\n255\n" + std::string(1000, 'x')), {}, {}, 4,
         "error reading pixels from infile"},
        {"pgm_missing", 'c', std::nullopt, {}, {}, 2, "error openning infile"},
        {"compress_onto_input", 'c', pgm, {}, {}, 2, "error openning outfile", Output::sameasinput},
        {"compress_into_missing_dir", 'c', pgm, {}, {}, 2, "error openning outfile", Output::inmissingdir},
        {"cdf_empty", 'd', Bytes{}, {}, {}, 3, "bad CDF header"},
        {"cdf_magic_cdg", 'd', patched(cdf, 2, 'G'), {}, {}, 3, "bad CDF header"},
        {"cdf_version_2", 'd', patched(cdf, 3, 2), {}, {}, 3, "bad CDF header version"},
        {"cdf_header_cut_at_10", 'd', Bytes(cdf.begin(), cdf.begin() + 10), {}, {}, 3, "error reading CDF header"},
        {"cdf_bpp_17", 'd', patched(cdf, 8, 17), {}, {}, 1, "bpp<0 || bpp>16"},
        {"cdf_pred_9", 'd', patched(cdf, 9, 9), {}, {}, 1, "pred<MINpred || pred>MAXpred"},
        {"cdf_trigger_2010", 'd', patched(cdf, 11, 201), {}, {}, 1, "trigger<MINtrigger || trigger>MAXtrigger"},
        {"cdf_maxclen_equal_bpp", 'd', patched(cdf, 12, 8), {}, {}, 1, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {"cdf_wminext_2_to_27", 'd', patched(cdf, 15, 27), {}, {}, 1, "wminext<MINwminext || wminext>MAXwminext"},
        {"cdf_evol_2_obsolete", 'd', patched(cdf, 10, 2), {}, {}, 100, "findmodelparams(): evol value obsolete!!!"},
        {"cdf_data_cut_in_half", 'd', Bytes(cdf.begin(), cdf.begin() + static_cast<std::ptrdiff_t>(cdf.size() / 2)),
         {}, {}, 4, "error decompressing image"},
        {"cdf_missing", 'd', std::nullopt, {}, {}, 2, "error openning infile"},
        {"decompress_onto_input", 'd', cdf, {}, {}, 2, "error openning outfile", Output::sameasinput},
    };
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Needs no state of its own; it exists to hand one FailureCase to each run of the test below.
class LibraryFailure : public testing::TestWithParam<FailureCase> {};

}  // namespace

// The program runs first and its results become the reference for the library on the same input.
// The order matters where the output path is the input itself: the input is written afresh between
// the two runs, so the library does not start from what the program left.
TEST_P(LibraryFailure, ThrowsWhatTheProgramReports) {
    const FailureCase& c = GetParam();
    const auto dir = testutil::scratchdir("library-failure-" + c.name);
    const fs::path in = dir / "input";
    // Without input bytes no file is created, which is the "missing input" case itself.
    if (c.input) writefile(in, *c.input);
    // The name passed in keeps the outputs of program and library apart within the scratch
    // directory. It plays no part when the output is the input file, where both use the same path.
    auto outpath = [&](const std::string& who) {
        switch (c.output) {
        case Output::sameasinput: return in;
        case Output::inmissingdir: return dir / "missing" / who;
        case Output::fresh: break;
        }
        return dir / who;
    };

    // The program.
    std::vector<std::string> args = {std::string(1, c.mode), in.string(), outpath("cli").string()};
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    const testutil::RunResult cli = runvorken(args);
    // An exit status carries eight bits, hence the mask. The codes in the table, 100 being the
    // largest, are not changed by it.
    EXPECT_EQ(cli.status, c.code & 0xff);
    // The error text is compared whole: it begins with a line break and has none at the end.
    EXPECT_EQ(cli.err, "\nVORKEN Error: " + c.message);
    EXPECT_EQ(cli.out, "");
    // Read before the input is restored below, because for an output equal to the input this is
    // the input file, and rewriting it would hide what the program did to it.
    const auto clioutput = fileifany(outpath("cli"));
    if (c.input) writefile(in, *c.input);  // in case the run wrote over it

    // The library: the file function, and the memory functions where the
    // failure is not about files.
    auto expect = [&](const vorken::Error& e, const std::string& call) {
        // Both message() and what() have to give the program's text without its "VORKEN Error"
        // prefix. The name of the call goes into the failure text, because up to three functions
        // are checked per case.
        EXPECT_EQ(e.code(), c.code) << call;
        EXPECT_EQ(std::string(e.message()), c.message) << call;
        EXPECT_EQ(std::string(e.what()), c.message) << call;
    };
    const std::string libout = outpath("lib").string();
    if (c.mode == 'c') {
        expect(errorof([&] { vorken::compressfile(in.string(), libout, c.params); }), "compressfile");
    } else {
        expect(errorof([&] { vorken::decompressfile(in.string(), libout); }), "decompressfile");
    }
    // The same file left behind, or none, as by the program.
    EXPECT_EQ(fileifany(outpath("lib")), clioutput);
    // Also covers the cases whose output is the input: a refusal must come before the file is
    // truncated or overwritten.
    if (c.input) {
        EXPECT_EQ(readfile(in), *c.input) << "the input was changed";
    }

    // With a missing input or a refused output path the failure lies in opening files, which has
    // no counterpart in memory. For the rest, the same bytes must give the same error without
    // files.
    if (c.input && c.output == Output::fresh) {
        if (c.mode == 'c') {
            expect(errorof([&] { vorken::compresspgm(*c.input, c.params); }), "compresspgm");
        } else {
            expect(errorof([&] { vorken::decompresspgm(*c.input); }), "decompresspgm");
            expect(errorof([&] { vorken::decompress(*c.input); }), "decompress");
        }
    }
    fs::remove_all(dir);
}

// The case name becomes the suffix of the test name. GoogleTest needs these to be unique and made
// of letters, digits and underscores, so new cases have to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryFailure, testing::ValuesIn(failurecases()),
                         [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// Parameters and images the command line cannot even express still fail with
// the message its validation gives for the same values read from a header.
TEST(LibraryLimits, ValuesOutsideTheCommandLineRangesAreRejected) {
    // A valid image at 8 bits, so that the parameters are the only reason for a failure.
    const vorken::Image small = syntheticimg(16, 16, 8, 1);
    // Several values lie one step outside the range: trigger 2010 follows 2000 and maxclen 32
    // follows 31, both of which the sample runs further down use successfully. A wmistart below
    // its minimum and one above wmimax share a message, as one condition covers both.
    const std::vector<std::pair<vorken::Params, std::string>> params = {
        {{.pred = 9}, "pred<MINpred || pred>MAXpred"},
        {{.pred = -2}, "pred<MINpred || pred>MAXpred"},
        {{.evol = 6}, "evol<MINevol || evol>MAXevol"},
        {{.trigger = -10}, "trigger<MINtrigger || trigger>MAXtrigger"},
        {{.trigger = 2010}, "trigger<MINtrigger || trigger>MAXtrigger"},
        {{.maxclen = 32}, "maxclen<=bpp || maxclen>MAXmaxclen"},
        {{.wmistart = 7, .wmimax = 6}, "wmistart<MINwmistart || wmistart>wmimax"},
        {{.wmistart = -1}, "wmistart<MINwmistart || wmistart>wmimax"},
        {{.wminext = 0}, "wminext<MINwminext || wminext>MAXwminext"},
        {{.wminext = 1 << 27}, "wminext<MINwminext || wminext>MAXwminext"},
    };
    for (const auto& [p, message] : params) {
        SCOPED_TRACE(message);
        const vorken::Error e = errorof([&] { vorken::compress(small, p); });
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(std::string(e.message()), message);
    }

    // The number of samples is given apart from width and height, so that an image can contradict
    // its own geometry.
    struct ImageCase {
        int width, height, bpp;
        std::size_t count;  // samples given
        int code;
        std::string message;
    };
    // An Image must hold exactly width times height samples: for 3 x 2, both 5 and 7 are refused.
    // The image that is 30001 wide has the right number, so only its width can be the cause.
    const std::vector<ImageCase> images = {
        {0, 4, 8, 0, 3, "error in PGMP5 header"},
        {4, 0, 8, 0, 3, "error in PGMP5 header"},
        {2, 2, 0, 4, 3, "error in PGMP5 header"},
        {2, 2, 17, 4, 3, "error in PGMP5 header"},
        {3, 2, 8, 5, 4, "error reading pixels from infile"},
        {3, 2, 8, 7, 4, "error reading pixels from infile"},
        {30001, 1, 8, 30001, 1, "width<0 || width>30000"},
    };
    for (const auto& c : images) {
        SCOPED_TRACE(c.message + " for " + std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bpp) + ", " + std::to_string(c.count) + " samples");
        // The value 1 fits each valid depth in the table, so the samples themselves give no reason
        // to fail.
        const vorken::Image image{c.width, c.height, c.bpp, std::vector<uint16_t>(c.count, 1)};
        const vorken::Error e = errorof([&] { vorken::compress(image); });
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(std::string(e.message()), c.message);
    }
}

// A file is checked header, parameters, model, then row by row: an image or
// a buffer whose samples and parameters are both wrong fails on the
// parameters, as its file does. A sample above 255 at a depth of 8 or less
// has no file form and fails as out of range.
// A header may claim rows of no samples: they decode to nothing, into an
// empty buffer of either type and any stride, touching no memory.
TEST(LibraryLimits, RowsOfNoSamplesDecodeIntoAnEmptyBuffer) {
    // Bytes 4 and 5 are the width, high byte first; clearing both turns the 40 of the valid file
    // into 0 and leaves height and stream as they were.
    const Bytes cdf = patched(patched(validcdf(), 4, 0), 5, 0);  // width 0, height 30
    // Stride 0 means rows that follow one another directly; 3 is an explicit stride wider than the
    // empty rows.
    for (const std::ptrdiff_t stride : {0, 3}) {
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> words;
        const vorken::Info a = vorken::decompress(cdf, std::span<uint8_t>(bytes), stride);
        const vorken::Info b = vorken::decompress(cdf, std::span<uint16_t>(words), stride);
        // The header's geometry is reported as it stands, with height 30 although no sample was
        // decoded.
        EXPECT_EQ(a.geometry, (vorken::Geometry{0, 30, 8}));
        EXPECT_EQ(b.geometry, (vorken::Geometry{0, 30, 8}));
    }
}

TEST(LibraryLimits, ParametersAndModelFailBeforeTheSamples) {
    // Each case carries the failure that should win. The first two have bad parameters besides the
    // bad sample; the last has valid defaults, so there the sample is what gets reported.
    const std::vector<std::pair<vorken::Params, std::pair<int, std::string>>> cases = {
        {{.wmistart = 7, .wmimax = 3}, {1, "wmistart<MINwmistart || wmistart>wmimax"}},
        {{.evol = 2}, {100, "findmodelparams(): evol value obsolete!!!"}},
        {{}, {4, "pixel value out of range in infile"}},
    };
    // The value 9 is too large for 3 bits, whose maximum is 7, yet fits 8 bits. The value 300 is
    // too large for both depths.
    for (const uint16_t bad : {uint16_t{9}, uint16_t{300}}) {
        for (const int bpp : {3, 8}) {
            // At 8 bits the sample 9 is valid and nothing would fail in the last case, so this
            // pair is left out.
            if (bad == 9 && bpp == 8) continue;
            std::vector<uint16_t> samples(20 * 3, 1);
            // Index 45 is row 2, column 5 of the 20-wide image. Two good rows come before it, so a
            // coder that looked at parameters only when needed could report the wrong thing.
            samples[45] = bad;  // in the last row
            const vorken::Image image{20, 3, bpp, samples};
            for (const auto& [p, failure] : cases) {
                SCOPED_TRACE(failure.second + ", sample " + std::to_string(bad) + " at " + std::to_string(bpp) + " bits");
                // The Image and the span overload get the same samples and must fail alike.
                for (const vorken::Error& e : {errorof([&] { vorken::compress(image, p); }),
                                               errorof([&] { vorken::compress(std::span<const uint16_t>(samples), {20, 3, bpp}, p); })}) {
                    EXPECT_EQ(e.code(), failure.first);
                    EXPECT_EQ(std::string(e.message()), failure.second);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The library's bytes are the program's.

namespace {

// Checks every entry point against the program for one PGM file.
void expectsameasprogram(const fs::path& pgmpath, const vorken::Params& params, const fs::path& dir) {
    // The program's two files are made first and serve as reference for the rest. The ASSERT
    // checks leave only this function, so a caller looping over images or settings goes on with
    // the next one. Its files in dir have fixed names and are overwritten by each call.
    const Bytes pgm = readfile(pgmpath);
    const fs::path cdfpath = dir / "cli.cdf", backpath = dir / "cli.pgm";
    std::vector<std::string> args = {"c", pgmpath.string(), cdfpath.string()};
    for (const auto& s : switchesfor(params)) args.push_back(s);
    const auto c = runvorken(args);
    ASSERT_EQ(c.status, 0) << c.err;
    const auto d = runvorken({"d", cdfpath.string(), backpath.string()});
    ASSERT_EQ(d.status, 0) << d.err;
    const Bytes clicdf = readfile(cdfpath), clipgm = readfile(backpath);

    Bytes cdf;
    // The capture returns only the printed text, so the compressed bytes leave the lambda through
    // a variable declared outside it.
    EXPECT_EQ(printedduring([&] { cdf = vorken::compresspgm(pgm, params); }), "");
    // Comparing inside EXPECT_TRUE makes a failure report the two sizes instead of printing both
    // files.
    EXPECT_TRUE(cdf == clicdf) << "compresspgm: " << cdf.size() << " bytes, the program's " << clicdf.size();
    EXPECT_TRUE(vorken::decompresspgm(clicdf) == clipgm) << "decompresspgm";
    // This image, restored from the program's file, is the source for the buffer checks below.
    // Compressing it again must give the same file, since it carries the depth that the header
    // states.
    const vorken::Image image = vorken::decompress(clicdf);
    EXPECT_TRUE(vorken::compress(image, params) == clicdf) << "compress of the decompressed image";

    // The buffer interface, with the samples of either type.
    const vorken::Geometry g{image.width, image.height, image.bpp};
    EXPECT_TRUE(vorken::compress(std::span<const uint16_t>(image.samples), g, params) == clicdf) << "16-bit buffer";
    std::vector<uint16_t> wide(image.samples.size());
    // Decompression also returns what the header says. Geometry and parameters must come back
    // equal to those used for compressing, so no parameter may be lost or rounded on its way
    // through the header.
    const vorken::Info info = vorken::decompress(clicdf, std::span<uint16_t>(wide));
    EXPECT_EQ(wide, image.samples) << "decompress into a 16-bit buffer";
    EXPECT_EQ(info.geometry, g);
    EXPECT_EQ(info.params, params);
    const vorken::Info header = vorken::info(clicdf);
    EXPECT_EQ(header.geometry, g);
    EXPECT_EQ(header.params, params);
    // Verification returns the same header data without being given a buffer for the samples.
    EXPECT_EQ(vorken::verify(clicdf).params, params);
    // Into a buffer of the caller's, of the bound's size.
    Bytes room(vorken::compressbound(g, params));
    // The bound is what a caller allocates before knowing the compressed size, so a real file
    // larger than it would break that use.
    ASSERT_GE(room.size(), clicdf.size());
    // compressinto returns the number of bytes it wrote. The vector is then cut to that length,
    // because the rest of the bound-sized buffer is not part of the file.
    room.resize(vorken::compressinto(room, std::span<const uint16_t>(image.samples), g, params));
    EXPECT_TRUE(room == clicdf) << "compressinto";
    const vorken::OwnedImage owned = vorken::decompressimage(clicdf);
    // The owning form picks its sample type by depth: bytes up to 8 bits, 16-bit words above.
    if (g.bpp <= 8) {
        // No value is lost in this conversion, since samples of a depth up to 8 are at most 255.
        const std::vector<uint8_t> narrow(image.samples.begin(), image.samples.end());
        EXPECT_TRUE(vorken::compress(std::span<const uint8_t>(narrow), g, params) == clicdf) << "8-bit buffer";
        std::vector<uint8_t> back(narrow.size());
        vorken::decompress(clicdf, std::span<uint8_t>(back));
        EXPECT_EQ(back, narrow) << "decompress into an 8-bit buffer";
        // Checked with ASSERT because std::get on the wrong alternative would throw instead of
        // giving a readable failure.
        ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(owned.samples));
        EXPECT_EQ(std::get<std::vector<uint8_t>>(owned.samples), narrow);
    } else {
        ASSERT_TRUE(std::holds_alternative<std::vector<uint16_t>>(owned.samples));
        EXPECT_EQ(std::get<std::vector<uint16_t>>(owned.samples), image.samples);
    }
}

struct SampleRun {
    vorken::Params params;
    std::string what;
};

// Parameters not named keep their defaults. In "extremes", pred -1, trigger 2000 and maxclen 31
// are the last values accepted, as the limit tests refuse -2, 2010 and 32. The last entry uses
// wminext 67108864, which is 2 to the 26th, the largest power of two allowed.
const std::vector<SampleRun> samplesettings = {
    {{}, "defaults"},
    {{.pred = 3, .evol = 5, .trigger = 500, .maxclen = 20, .wmistart = 1, .wmimax = 8, .wminext = 1024}, "mixed"},
    {{.pred = -1, .evol = 1, .trigger = 2000, .maxclen = 31, .wmistart = 0, .wmimax = 0, .wminext = 1}, "extremes"},
    {{.pred = 0, .wmistart = 15, .wmimax = 15, .wminext = 67108864}, "rarest updates"},
};

}  // namespace

TEST(LibraryBytes, SampleImagesEqualTheProgram) {
    const auto dir = testutil::scratchdir("library-samples");
    // Counts the images found, so that an empty directory fails the test instead of passing it
    // with nothing compared.
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(testutil::sourcedir() / "samples")) {
        if (entry.path().extension() != ".pgm") continue;
        ++seen;
        for (const auto& run : samplesettings) {
            SCOPED_TRACE(entry.path().filename().string() + ", " + run.what);
            expectsameasprogram(entry.path(), run.params, dir);
        }
    }
    EXPECT_GT(seen, 0) << "no sample images found";
    fs::remove_all(dir);
}

TEST(LibraryBytes, CorpusImagesEqualTheProgram) {
    const fs::path corpus = testutil::corpusdir();
    // The corpus is optional: an empty path means there is none, and the test is reported as
    // skipped rather than passed.
    if (corpus.empty()) GTEST_SKIP() << testutil::nocorpus();
    const auto dir = testutil::scratchdir("library-corpus");
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(corpus))
        if (entry.path().extension() == ".pgm") files.push_back(entry.path());
    // A directory is listed in no particular order; sorting makes the runs follow the same
    // sequence each time.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        expectsameasprogram(f, {}, dir);
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The file functions.

TEST(LibraryFiles, CompressfileAndDecompressfileRoundTrip) {
    // Depth and maxval are given separately because a PGM states only maxval. The depth must be
    // the smallest that holds it: 200 needs 8 bits, 511 needs 9 and 1000 needs 10.
    struct Case {
        int width, height, bpp, maxval;
        vorken::Params params;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 1, {}},
        {97, 41, 1, 1, {.pred = 2}},
        {64, 64, 5, 31, {.evol = 1}},
        {120, 80, 8, 255, {}},
        {120, 80, 8, 200, {.pred = 6, .wmistart = 3, .wmimax = 3}},  // maxval below 2^bpp-1
        {77, 33, 9, 511, {.evol = 5}},
        {64, 48, 10, 1000, {.maxclen = 11}},
        {200, 3, 16, 65535, {.pred = 5, .trigger = 1000}},
    };
    const auto dir = testutil::scratchdir("library-files");
    const fs::path pgmpath = dir / "image.pgm", cdfpath = dir / "image.cdf", backpath = dir / "back.pgm";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " maxval " + std::to_string(c.maxval));
        std::vector<uint16_t> samples = syntheticimage(c.width, c.height, c.bpp, 11);
        // The generator is given the depth, not maxval, so its values may exceed a maxval below
        // 2^bpp - 1. With maxval 200 a sample of 250 becomes 200, which keeps the PGM valid.
        for (auto& v : samples) v = static_cast<uint16_t>(std::min<int>(v, c.maxval));
        const Bytes pgm = makepgm(c.width, c.height, c.maxval, samples);
        writefile(pgmpath, pgm);
        // Earlier, longer contents of the output files must not survive.
        writefile(cdfpath, Bytes(1 << 20, 0xAB));
        // Each is 1 MiB long, far more than the largest image of the table needs, so a function
        // that overwrote without truncating would leave a tail and fail the comparisons.
        writefile(backpath, Bytes(1 << 20, 0xCD));

        EXPECT_EQ(printedduring([&] { vorken::compressfile(pgmpath.string(), cdfpath.string(), c.params); }), "");
        EXPECT_EQ(printedduring([&] { vorken::decompressfile(cdfpath.string(), backpath.string()); }), "");

        const Bytes cdf = readfile(cdfpath);
        // File and memory form must agree on the compressed bytes, which ties this test to the
        // comparisons with the program above.
        EXPECT_TRUE(cdf == vorken::compresspgm(pgm, c.params));
        // The restored file states maxval as 2^bpp - 1 and holds the same samples.
        EXPECT_TRUE(readfile(backpath) == makepgm(c.width, c.height, (1 << c.bpp) - 1, samples));
        const vorken::Image image = vorken::decompress(cdf);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
        EXPECT_EQ(image.bpp, c.bpp);
        EXPECT_TRUE(image.samples == samples);
    }
    fs::remove_all(dir);
}

// PNG and TIFF by content and by name, as the program reads and writes them:
// decompressfile writes the format the name asks for, compressfile (and
// compresspgm) read it back to the same compressed file, and a refusal
// carries the program's message and detail.
TEST(LibraryFiles, PngAndTiffByContentAndName) {
#if !defined(VORKEN_WITH_PNG) || !defined(VORKEN_WITH_TIFF)
    GTEST_SKIP() << "this build reads PGM only";
#endif
    const auto dir = testutil::scratchdir("library-images");
    // Ten bits per sample, so the formats have to carry a depth that does not fill a 16-bit word;
    // it must survive for the compressed file to come out the same again.
    const std::vector<uint16_t> samples = syntheticimage(70, 45, 10, 5);
    const Bytes pgm = makepgm(70, 45, 1023, samples);
    const Bytes cdf = vorken::compresspgm(pgm);
    writefile(dir / "x.cdf", cdf);
    // The upper-case name checks that the extension is matched without regard to case.
    for (const char* name : {"x.png", "x.tif", "x.TIFF"}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / name, again = dir / "again.cdf";
        EXPECT_EQ(printedduring([&] { vorken::decompressfile((dir / "x.cdf").string(), file.string()); }), "");
        // The name is appended to the path as text, giving for example "programx.png", so the
        // extension that selects the format is kept while the file differs from the library's.
        const testutil::RunResult program = runvorken({"d", (dir / "x.cdf").string(), (dir / "program").string() + name});
        EXPECT_EQ(program.status, 0);
        EXPECT_TRUE(readfile(file) == readfile((dir / "program").string() + name)) << "another file than the program's";
        EXPECT_EQ(printedduring([&] { vorken::compressfile(file.string(), again.string()); }), "");
        EXPECT_TRUE(readfile(again) == cdf);
        // Here the function sees only bytes and no name, so it has to recognise the format by
        // content.
        EXPECT_TRUE(vorken::compresspgm(readfile(file)) == cdf);
    }
    // The PNG's header made to claim grey and alpha, which its CRC then
    // gives away as damage.
    Bytes bytes = readfile(dir / "x.png");
    // In a PNG, 8 bytes of signature, 8 of chunk length and type, and 8 of width and height come
    // before these two: offset 24 is the bit depth and 25 the colour type, where 4 means grey with
    // alpha. The chunk's CRC is left as it was and no longer matches.
    bytes[24] = 8, bytes[25] = 4;
    writefile(dir / "la.png", bytes);
    try {
        vorken::compressfile((dir / "la.png").string(), (dir / "la.cdf").string());
        ADD_FAILURE() << "a damaged PNG compressed";
    } catch (const vorken::Error& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_STREQ(e.message(), "error reading PGMP5 header");
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The text after it comes from the decoding and is not fixed here.
        EXPECT_EQ(std::string(e.detail()).rfind((dir / "la.png").string() + ": damaged PNG: ", 0), 0u) << e.detail();
    }
    // The refusal has to come before an output file is created.
    EXPECT_FALSE(fs::exists(dir / "la.cdf"));
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The buffer interface: strides, sample types, and what it refuses.

TEST(LibraryBuffers, RegionsOfLargerBuffersCodeLikeTheirContiguousCopies) {
    for (int bpp : {1, 8, 12, 16}) {
        const int width = 37, height = 23;
        // Each row of the larger buffer has 37 samples of the image and 13 that do not belong to
        // it.
        const std::ptrdiff_t stride = 50;
        const auto samples = syntheticimage(width, height, bpp, 9);
        const vorken::Geometry g{width, height, bpp};
        // At 16 bits the filler 0xFFFF is itself a valid sample. Reading it there would not be
        // refused but would change the compressed bytes, which the comparison also catches.
        std::vector<uint16_t> canvas(static_cast<std::size_t>(stride) * height, 0xFFFF);
        for (int y = 0; y < height; ++y)
            std::copy_n(samples.begin() + y * width, width, canvas.begin() + y * stride);
        // The contiguous copy, given without a stride, supplies the bytes that the strided forms
        // must reproduce.
        const Bytes cdf = vorken::compress(std::span<const uint16_t>(samples), g);
        // Only the region is read: the canvas around it holds values no depth below 16 allows.
        EXPECT_TRUE(vorken::compress(std::span<const uint16_t>(canvas).first((height - 1) * stride + width), g, {}, stride) == cdf) << bpp;

        // Restoring into a region leaves the rest of the caller's buffer alone.
        std::vector<uint16_t> out(static_cast<std::size_t>(stride) * height, 0xABCD);
        // The span covers the 13 samples after the last row too, which a region does not need;
        // they have to keep their filler like those between the rows.
        vorken::decompress(cdf, std::span<uint16_t>(out), stride);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < stride; ++x)
                ASSERT_EQ(out[y * stride + x], x < width ? samples[y * width + x] : 0xABCD) << bpp << " " << x << "," << y;
        if (bpp <= 8) {
            // The filler becomes 0xFF as a byte, while samples of up to 8 bits keep their value.
            // The whole canvas of 50 * 23 = 1150 samples is passed, although the region ends after
            // 22 * 50 + 37 = 1137: a span may be longer than needed.
            std::vector<uint8_t> narrow(canvas.size());
            for (std::size_t i = 0; i < canvas.size(); ++i) narrow[i] = static_cast<uint8_t>(canvas[i]);
            EXPECT_TRUE(vorken::compress(std::span<const uint8_t>(narrow), g, {}, stride) == cdf) << bpp;
        }
    }
}

TEST(LibraryBuffers, RefusalsCarryTheProgramsMessages) {
    const vorken::Geometry g8{8, 4, 8}, g12{8, 4, 12};
    // The buffers hold exactly 8 * 4 = 32 samples, so taking one away or stretching the stride
    // makes them too short.
    const std::vector<uint8_t> bytes(32, 7);
    const std::vector<uint16_t> words(32, 7);
    std::vector<uint16_t> above8(32, 7), above12(32, 7);
    // The smallest value too large for 8 bits, at the very last sample, so a check that stopped
    // early would miss it. The 12-bit buffer has its own, 4096, in the first row.
    above8[31] = 256;
    above12[5] = 4096;
    const Bytes cdf8 = vorken::compress(std::span<const uint8_t>(bytes), g8);
    const Bytes cdf12 = vorken::compress(std::span<const uint16_t>(words), g12);
    std::vector<uint8_t> out8(32);
    std::vector<uint16_t> out16(32);
    struct Case {
        const char* what;
        // The calls refer to the test's local buffers, which outlive the table.
        std::function<void()> call;
        const char* message;
        int code;
    };
    // Some numbers are chosen at the edge. Stride 9 needs 3 * 9 + 8 = 35 samples where 32 are
    // given. A limit of 31 pixels is one below the image's 32. Of the shortened streams, 17 bytes
    // are the 16 of the header and one more, while 15 do not even hold the header. Bytes are
    // refused for 12 bits by their type, although the value 7 would fit.
    const Case cases[] = {
        {"span one sample short", [&] { vorken::compress(std::span<const uint8_t>(bytes).first(31), g8); },
         "error reading pixels from infile", 4},
        {"stride below the width", [&] { vorken::compress(std::span<const uint8_t>(bytes), g8, {}, 7); },
         "error reading pixels from infile", 4},
        {"stride too long for the span", [&] { vorken::compress(std::span<const uint8_t>(bytes), g8, {}, 9); },
         "error reading pixels from infile", 4},
        {"bytes for 12 bits", [&] { vorken::compress(std::span<const uint8_t>(bytes), g12); },
         "pixel value out of range in infile", 4},
        {"16-bit sample above 8 bits", [&] { vorken::compress(std::span<const uint16_t>(above8), g8); },
         "pixel value out of range in infile", 4},
        {"16-bit sample above 12 bits", [&] { vorken::compress(std::span<const uint16_t>(above12), g12); },
         "pixel value out of range in infile", 4},
        {"no width", [&] { vorken::compress(std::span<const uint8_t>(bytes), {0, 4, 8}); }, "error in PGMP5 header", 3},
        {"depth 17", [&] { vorken::compress(std::span<const uint16_t>(words), {8, 4, 17}); }, "error in PGMP5 header", 3},
        {"too wide", [&] { vorken::compress(std::span<const uint16_t>(words), {30001, 1, 8}); }, "width<0 || width>30000", 1},
        {"bad parameter", [&] { vorken::compress(std::span<const uint8_t>(bytes), g8, {.maxclen = 8}); },
         "maxclen<=bpp || maxclen>MAXmaxclen", 1},
        {"output one sample short", [&] { vorken::decompress(cdf8, std::span<uint8_t>(out8).first(31)); },
         "error writting pixels to outfile", 4},
        {"output stride below the width", [&] { vorken::decompress(cdf8, std::span<uint8_t>(out8), 4); },
         "error writting pixels to outfile", 4},
        {"bytes for a 12-bit file", [&] { vorken::decompress(cdf12, std::span<uint8_t>(out8)); },
         "error writting pixels to outfile", 4},
        {"over the caller's limit", [&] { vorken::decompress(cdf8, std::span<uint8_t>(out8), 0, {.maxpixels = 31}); },
         "width*height>maxpixels", 1},
        {"owning image over the limit", [&] { vorken::decompressimage(cdf12, {.maxpixels = 31}); },
         "width*height>maxpixels", 1},
        {"header cut short", [&] { vorken::info(std::span<const uint8_t>(cdf8).first(10)); }, "error reading CDF header", 3},
        {"not a compressed file", [&] { vorken::info(text("P5 1 1 255\n")); }, "bad CDF header", 3},
        {"stream cut short", [&] { vorken::decompress(std::span<const uint8_t>(cdf12).first(17), std::span<uint16_t>(out16)); },
         "error decompressing image", 4},
        {"verify a stream cut short", [&] { vorken::verify(std::span<const uint8_t>(cdf12).first(17)); },
         "error decompressing image", 4},
        {"verify over the limit", [&] { vorken::verify(cdf12, {.maxpixels = 31}); }, "width*height>maxpixels", 1},
        {"no room for the header", [&] { vorken::compressinto(std::span<uint8_t>(out8).first(15), std::span<const uint8_t>(bytes), g8); },
         "error writting CDF header", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vorken::Error e = errorof(c.call);
        EXPECT_STREQ(e.message(), c.message);
        EXPECT_EQ(e.code(), c.code);
        // errorcode() gives the same number as code() in another type, so both ways of asking must
        // agree.
        EXPECT_EQ(static_cast<int>(e.errorcode()), c.code);
    }
    // Exactly at the limit is allowed.
    EXPECT_NO_THROW(vorken::decompress(cdf8, std::span<uint8_t>(out8), 0, {.maxpixels = 32}));
    // The permitted call also has to deliver the samples, not merely return without an error.
    EXPECT_EQ(out8, bytes);
}

// A header that claims far more samples than its stream could hold is
// refused before memory for them is taken: 30000 x 30000 at 16 bits would be
// 1.8 GB.
// The bound holds where codewords are longest: noise, with the shortest
// and the longest codeword limits, at every depth, with and without the
// trailer.
TEST(LibraryBuffers, NoiseFitsTheBound) {
    // The seed is fixed, so each run tests the same noise and a failure can be repeated.
    std::mt19937 random(29);
    for (int bpp = 1; bpp <= 16; ++bpp) {
        const vorken::Geometry g{61, 17, bpp};
        std::vector<uint16_t> noise(61 * 17);
        // The mask keeps the low bits of the random number, for example 255 at 8 bits, so the
        // noise uses the full range of the depth.
        for (auto& v : noise) v = static_cast<uint16_t>(random() & ((1u << bpp) - 1));
        // The limit must be greater than the depth, so bpp + 1 is the smallest allowed value and
        // 31 the largest.
        for (const int maxclen : {bpp + 1, 31})
            for (const bool check : {false, true}) {
                SCOPED_TRACE("depth " + std::to_string(bpp) + ", maxclen " + std::to_string(maxclen));
                const vorken::Params p{.maxclen = maxclen};
                const std::size_t bound = vorken::compressbound(g, p, {.check = check});
                // The bound is 16 bytes of header, each sample at the longest codeword with the
                // sum rounded up to whole bytes, and 16 more for the trailer. For maxclen 9, 1037
                // samples take 9333 bits, or 1167 bytes, so the bound is 1183 without the trailer
                // and 1199 with it.
                EXPECT_EQ(bound, 16 + (61 * 17 * static_cast<std::size_t>(maxclen) + 7) / 8 + (check ? 16 : 0));
                Bytes out(bound);
                // The bound-sized buffer has to be enough; the returned length is then used for
                // the exact comparison and for the buffer that is too short.
                const std::size_t n = vorken::compressinto(out, std::span<const uint16_t>(noise), g, p, 0, {.check = check});
                out.resize(n);
                EXPECT_TRUE(out == vorken::compress(std::span<const uint16_t>(noise), g, p, 0, {.check = check}));
                // One byte less than the file needs. The header still fits, so the failure is
                // reported for the compressed pixels, unlike the 15-byte buffer in the refusals
                // above.
                Bytes tooshort(n - 1);
                const vorken::Error e = errorof([&] {
                    vorken::compressinto(tooshort, std::span<const uint16_t>(noise), g, p, 0, {.check = check});
                });
                EXPECT_STREQ(e.message(), "error writting compressed pixels to outfile");
                EXPECT_EQ(e.code(), 4);
            }
    }
}

TEST(LibraryBuffers, ImpossibleSizesFailWithoutTheirAllocation) {
    Bytes cdf = vorken::compress(syntheticimg(4, 4, 16, 1));
    // Width and height are stored high byte first: 0x75 and 0x30 give 117 * 256 + 48 = 30000. That
    // is the largest size accepted, so the range checks pass and the refusal has to come from the
    // stream, which holds only 16 samples.
    cdf[4] = cdf[6] = 0x75;
    cdf[5] = cdf[7] = 0x30;
    const vorken::Error owned = errorof([&] { vorken::decompressimage(cdf); });
    EXPECT_STREQ(owned.message(), "error decompressing image");
    // Both functions that allocate the samples themselves are covered; the forms that write into a
    // caller's buffer have no such allocation.
    const vorken::Error image = errorof([&] { vorken::decompress(cdf); });
    EXPECT_STREQ(image.message(), "error decompressing image");
}
