// The command line as a user sees it: arguments in; exit status, exact
// standard output, exact standard error and whether the output file was
// created, out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "frontend/settings.hpp"
#include "testutil.hpp"

namespace fs = std::filesystem;
using testutil::runvorken;

namespace {

const std::string E = "\nVORKEN Error: ";

// The echo listing for the shipped 256 x 256 8-bit sample with the given
// codec values.
std::string listing(int compress, const std::string& in, const std::string& out, int pred = 8,
                    int evol = 3, int trigger = 0, int maxclen = 26, int wmistart = 0, int wmimax = 6,
                    int wminext = 2048, int decoronly = 0) {
    return "\nVORKEN research ver. 04\nBEmachine() = 0\necho=1\nf_compress=" + std::to_string(compress) +
           "\nnoheader=0\ndecoronly=" + std::to_string(decoronly) + "\ngeneric8bpp=0\ninfilename=" + in +
           "\noutfilename=" + out + "\nFILEFORMATVERSION=3\nVORKENVERSION=4\nwidth=256\nheight=256\nbpp=8" +
           "\npred=" + std::to_string(pred) + "\nevol=" + std::to_string(evol) +
           "\ntrigger=" + std::to_string(trigger) + "\nmaxclen=" + std::to_string(maxclen) +
           "\nwmistart=" + std::to_string(wmistart) + "\nwmimax=" + std::to_string(wmimax) +
           "\nwminext=" + std::to_string(wminext);
}

struct CliCase {
    std::vector<std::string> args;  // IN: an 8-bit sample, CDF: its compressed form, OUT: the output
    int status;
    std::string out;
    std::string err;
    bool touched;  // the output file exists afterwards
};

void PrintTo(const CliCase& c, std::ostream* os) {
    *os << "vorken";
    for (const std::string& a : c.args) *os << " '" << a << "'";
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, StatusStreamsAndOutput) {
    const CliCase& c = GetParam();
    fs::path dir = testutil::scratchdir("cli");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    const std::string cdf = (dir / "sample.cdf").string();
    const std::string out = (dir / "out").string();
    ASSERT_EQ(runvorken({"c", in, cdf}).status, 0);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "IN" ? in : a == "CDF" ? cdf : a == "OUT" ? out : a);
    auto subst = [&](std::string s) {
        for (auto [key, value] : {std::pair{"IN", in}, {"CDF", cdf}, {"OUT", out}})
            for (std::size_t p; (p = s.find(std::string("<") + key + ">")) != std::string::npos;)
                s.replace(p, std::strlen(key) + 2, value);
        return s;
    };
    testutil::RunResult r = runvorken(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, subst(c.out));
    EXPECT_EQ(r.err, subst(c.err));
    EXPECT_EQ(fs::exists(out), c.touched);
    fs::remove_all(dir);
}

const std::string usage = std::string("\n") + vorken::usagetext;

INSTANTIATE_TEST_SUITE_P(
    Table, Cli,
    ::testing::Values(
        // Mode and file names.
        CliCase{{}, 255, usage, "", false},
        CliCase{{"x", "IN", "OUT"}, 255, usage, "", false},
        CliCase{{"C", "IN", "OUT"}, 255, usage, "", false},
        CliCase{{"c"}, 1, "", E + "no infile", false},
        CliCase{{"c", "IN"}, 1, "", E + "no outfile", false},
        CliCase{{"c", "/nonexistent/in.pgm", "OUT"}, 2, "", E + "error openning infile", false},
        CliCase{{"d", "/nonexistent/in.cdf", "OUT"}, 2, "", E + "error openning infile", false},
        CliCase{{"c", "IN", "/nonexistent/dir/out"}, 2, "", E + "error openning outfile", false},
        // Switches in the parser.
        CliCase{{"c", "IN", "OUT", "-Echo"}, 1, "", E + "commandline syntax error", false},
        CliCase{{"c", "IN", "OUT", "echo"}, 1, "", E + "commandline syntax error", false},
        CliCase{{"c", "IN", "OUT", "-pred", "3", "5"}, 1, "", E + "commandline syntax error", false},
        CliCase{{"d", "CDF", "OUT", "-pred", "3"}, 1, "", E + "-pred in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-pred"}, 1, "", E + "-pred in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-evol", "3"}, 1, "", E + "-evol in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-trigger", "10"}, 1, "", E + "-trigger in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-maxclen", "20"}, 1, "", E + "-maxclen in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-wm"}, 1, "", E + "-wm in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-auto"}, 1, "", E + "-auto in forbidden for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-echo", "-auto"}, 1, "", E + "-auto in forbidden for decompression", false},
        CliCase{{"c", "IN", "OUT", "-pred"}, 1, "", E + "-pred requires argument", false},
        CliCase{{"c", "IN", "OUT", "-pred", "9"}, 1, "", E + "-pred arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-pred", "-2"}, 1, "", E + "-pred arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-pred", "-99999999999"}, 1, "", E + "-pred arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-evol", "-1"}, 1, "", E + "-evol requires argument", false},
        CliCase{{"c", "IN", "OUT", "-evol"}, 1, "", E + "-evol requires argument", false},
        CliCase{{"c", "IN", "OUT", "-evol", "6"}, 1, "", E + "-evol arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-trigger", "-10"}, 1, "", E + "-trigger requires argument", false},
        CliCase{{"c", "IN", "OUT", "-trigger", "2001"}, 1, "", E + "-trigger arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-trigger", "99999999999"}, 1, "", E + "-trigger arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-maxclen", "32"}, 1, "", E + "-maxclen arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-maxclen"}, 1, "", E + "-maxclen requires argument", false},
        CliCase{{"c", "IN", "OUT", "-wm", "16", "6", "2048"}, 1, "", E + "-wmistart arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-wm", "4", "3", "2048"}, 1, "", E + "-wmimax arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6"}, 1, "", E + "-wm requires argument (s)", false},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "-6", "1"}, 1, "", E + "-wm requires argument (s)", false},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "0"}, 1, "", E + "-wminext arg out of range", false},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "100000001"}, 1, "", E + "-wminext arg out of range", false},
        // The validation, after the input header.
        CliCase{{"c", "IN", "OUT", "-trigger", "15"}, 1, "", E + "trigger%10", false},
        CliCase{{"c", "IN", "OUT", "-maxclen", "8"}, 1, "", E + "maxclen<=bpp || maxclen>MAXmaxclen", false},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "3"}, 1, "", E + "1<<ceil_log_2(wminext) != wminext", false},
        CliCase{{"d", "CDF", "OUT", "-decoronly"}, 1, "", E + "-decoronly not allowed for decompression", false},
        CliCase{{"d", "CDF", "OUT", "-decoronly", "-echo"}, 1,
                listing(0, "<CDF>", "<OUT>", 8, 3, 0, 26, 0, 6, 2048, 1),
                E + "-decoronly not allowed for decompression", false},
        CliCase{{"c", "IN", "OUT", "-echo", "-maxclen", "8"}, 1, listing(1, "<IN>", "<OUT>", 8, 3, 0, 8),
                E + "maxclen<=bpp || maxclen>MAXmaxclen", false},
        // Obsolete model structures pass the validation and end when the
        // model is built, after the output header.
        CliCase{{"c", "IN", "OUT", "-evol", "0"}, 100, "", E + "findmodelparams(): evol value obsolete!!!", true},
        CliCase{{"c", "IN", "OUT", "-evol", "2x"}, 100, "", E + "findmodelparams(): evol value obsolete!!!", true},
        CliCase{{"c", "IN", "OUT", "-evol", ""}, 100, "", E + "findmodelparams(): evol value obsolete!!!", true},
        CliCase{{"c", "IN", "OUT", "-evol", "4", "-decoronly"}, 0, "", "", true},
        // Successful runs: silent without -echo; the listing shows what was
        // taken, the last occurrence of a switch winning.
        CliCase{{"c", "IN", "OUT"}, 0, "", "", true},
        CliCase{{"d", "CDF", "OUT"}, 0, "", "", true},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "1"}, 0, "", "", true},
        CliCase{{"c", "IN", "OUT", "-echo"}, 0, listing(1, "<IN>", "<OUT>") + "\n\nFinished!\n", "", true},
        CliCase{{"c", "IN", "OUT", "-pred", "3", "-echo", "-pred", "5", "-evol", "1", "-trigger", "500",
                 "-maxclen", "20", "-wm", "2", "9", "64"},
                0, listing(1, "<IN>", "<OUT>", 5, 1, 500, 20, 2, 9, 64) + "\n\nFinished!\n", "", true},
        CliCase{{"c", "IN", "OUT", "-pred", "-echo", "-echo"}, 0, listing(1, "<IN>", "<OUT>", 0) + "\n\nFinished!\n",
                "", true},
        CliCase{{"c", "IN", "OUT", "-pred", "-1", "-echo"}, 0, listing(1, "<IN>", "<OUT>", -1) + "\n\nFinished!\n",
                "", true},
        CliCase{{"d", "CDF", "OUT", "-echo", "-noheader", "-generic8bpp"}, 0,
                [] {
                    std::string l = listing(0, "<CDF>", "<OUT>");
                    l.replace(l.find("noheader=0"), 10, "noheader=1");
                    l.replace(l.find("generic8bpp=0"), 13, "generic8bpp=1");
                    return l + "\n\nFinished!\n";
                }(),
                "", true}));

TEST(CliUsage, TextHas35LinesWithTheirTrailingBlanks) {
    std::string u = vorken::usagetext;
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 34);
    EXPECT_EQ(u.front(), '\n');
    EXPECT_NE(u.back(), '\n');
    EXPECT_NE(u.find("-1: raw binary copy \n"), std::string::npos);
    EXPECT_NE(u.find("frequency controll \n"), std::string::npos);
    EXPECT_EQ(u.substr(u.rfind('\n') + 1), "                       must be an integer power of 2");
}

// The output is never opened before the parameters pass, so an existing
// output file keeps its content when the run fails early.
TEST(CliFiles, FailedValidationLeavesExistingOutputAlone) {
    fs::path dir = testutil::scratchdir("keep");
    fs::path out = dir / "out.cdf";
    testutil::writefile(out, std::string("keep me"));
    auto in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    EXPECT_EQ(runvorken({"c", in, out.string(), "-trigger", "15"}).status, 1);
    EXPECT_EQ(testutil::readfile(out), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    fs::remove_all(dir);
}

// Writing the output over the input would empty the image before it is read.
TEST(CliFiles, OutputNamingTheInputIsRefused) {
    fs::path dir = testutil::scratchdir("same");
    fs::path in = dir / "a.pgm", link = dir / "b.pgm";
    fs::copy_file(testutil::sourcedir() / "samples" / "parrot_2bit.pgm", in);
    fs::create_hard_link(in, link);
    const auto original = testutil::readfile(in);
    for (const fs::path& out : {in, link, dir / "." / "a.pgm"}) {
        testutil::RunResult r = runvorken({"c", in.string(), out.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, E + "error openning outfile");
        EXPECT_EQ(testutil::readfile(in), original);
    }
    fs::remove_all(dir);
}

}  // namespace
