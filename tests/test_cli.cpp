// The command line as a user sees it: arguments and standard input in; exit
// status, exact standard output, exact standard error, and what became of the
// output file and of a file that was there before, out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include "frontend/settings.hpp"
#include "testutil.hpp"
#include "vorken/vorken.hpp"

namespace fs = std::filesystem;
using testutil::runvorken;

namespace {

const std::string E = "\nVORKEN Error: ";
const std::string sentinel = "this file is not vorken's output";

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

// What the output path holds before the run.
enum class Before {
    nothing,
    file,         // a file that is not vorken's output
    image,        // a PGM image (P5)
    plainimage,   // a PGM image in the plain form (P2)
    imagelink,    // a symbolic link to a PGM image
    png,          // the start of a PNG image
    tiff,         // the start of a TIFF image
    compressed,   // a compressed file
};
// What it holds after.
enum class After {
    absent,   // no file
    kept,     // the file that was there, unchanged
    made,     // the reference result: the compressed sample (c), the sample itself (d)
    written,  // a new file
};

struct CliCase {
    // Words in capitals stand for files (see Fixture::word); "-" is a standard stream.
    std::vector<std::string> args;
    int status;
    std::string out;  // <IN>, <CDF>, <OUT> stand for the paths, <CDFDATA>, <PGMDATA> for the reference bytes
    std::string err;  // also <SPEED> for the speed of the -v line
    After after;
    Before before = Before::nothing;
    std::string input = {};  // standard input: a word whose bytes come through a pipe; FILE:word opens that file
    bool terminal = false;   // standard output is a terminal (out: what reached it)
};

void PrintTo(const CliCase& c, std::ostream* os) {
    if (!c.input.empty()) *os << c.input << " | ";
    *os << "vorken";
    for (const std::string& a : c.args) *os << " '" << a << "'";
    if (c.before != Before::nothing) *os << " over a file of kind " << static_cast<int>(c.before);
    if (c.terminal) *os << " onto a terminal";
}

// The files of one case, in a fresh folder that is also the working folder.
struct Fixture {
    fs::path dir = testutil::scratchdir("cli");
    std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    std::vector<uint8_t> pgm = testutil::readfile(in);
    std::string cdf = (dir / "sample.cdf").string();
    std::string out = (dir / "out").string();
    std::set<std::string> made = {"sample.cdf", "out"};

    Fixture() { EXPECT_EQ(runvorken({"c", in, cdf}).status, 0); }
    ~Fixture() { fs::remove_all(dir); }

    std::string add(const std::string& name, const std::vector<uint8_t>& bytes) {
        testutil::writefile(dir / name, bytes);
        made.insert(name);
        return (dir / name).string();
    }

    std::string word(const std::string& w) {
        if (w == "IN") return in;
        if (w == "CDF") return cdf;
        if (w == "OUT") return out;
        if (w == "COPY") return add("copy.pgm", pgm);
        if (w == "DASH") {  // a file named "-", reached as ./-
            add("-", pgm);
            return "./-";
        }
        if (w == "SHORT") return add("short.pgm", {pgm.begin(), pgm.end() - 1000});
        if (w == "CUT") {
            const auto c = testutil::readfile(cdf);
            return add("cut.cdf", {c.begin(), c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2)});
        }
        if (w == "DIR") {
            fs::create_directory(dir / "folder");
            made.insert("folder");
            return (dir / "folder").string();
        }
        if (w == "TEXTPGM") {  // one blank after maxval; the first row is text up to a line feed
            const std::string t = "P5 8 2 255 abcdefg\nABCDEFGH";
            return add("text.pgm", {t.begin(), t.end()});
        }
        if (w == "EMPTY") return add("empty", {});
        if (w == "MULTI" || w == "MULTICUT" || w == "TRAILING") {  // the sample, then more images or other bytes
            std::vector<uint8_t> bytes = pgm;
            const auto parrot = testutil::readfile(testutil::sourcedir() / "samples" / "parrot_2bit.pgm");
            const auto liver = testutil::readfile(testutil::sourcedir() / "samples" / "liver_seg_bilevel.pgm");
            if (w == "TRAILING") {
                bytes.insert(bytes.end(), {'\n', 'P', '6', '\n'});
            } else {
                bytes.insert(bytes.end(), parrot.begin(), parrot.end());
                bytes.insert(bytes.end(), liver.begin(), liver.end() - (w == "MULTICUT" ? 1000 : 0));
            }
            return add("multi.pgm", bytes);
        }
        if (w == "JUNK") {  // a byte after a complete stream without a trailer
            auto c = testutil::readfile(cdf);
            c.push_back(0);
            return add("junk.cdf", c);
        }
        if (w == "CHECKED" || w == "BADCHECK" || w == "CUTTRAILER" || w == "TAILED") {  // compressed with -check
            const std::string checked = (dir / "checked.cdf").string();
            EXPECT_EQ(runvorken({"c", in, checked, "-check"}).status, 0);
            made.insert("checked.cdf");
            auto c = testutil::readfile(checked);
            if (w == "CHECKED") return checked;
            if (w == "CUTTRAILER") c.resize(c.size() - 5);  // within the trailer
            else c[20000] ^= 0x80;                          // within the stream, which still decodes
            // Damage that also reached the tail: no valid trailer, and more
            // than a trailer's length after the damaged stream.
            if (w == "TAILED") c.push_back(0);
            return add("damaged.cdf", c);
        }
        return w;
    }
};

std::string replaceall(std::string s, const std::string& key, const std::string& value) {
    for (std::size_t p = 0; (p = s.find(key, p)) != std::string::npos; p += value.size()) s.replace(p, key.size(), value);
    return s;
}

class Cli : public ::testing::TestWithParam<CliCase> {};

TEST_P(Cli, StatusStreamsAndFiles) {
    const CliCase& c = GetParam();
    Fixture f;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(f.word(a));
    // What the output path holds before the run, and what "kept" compares with.
    std::vector<uint8_t> before(sentinel.begin(), sentinel.end());
    const auto parrot = testutil::readfile(testutil::sourcedir() / "samples" / "parrot_2bit.pgm");
    if (c.before == Before::image || c.before == Before::imagelink) before = parrot;
    if (c.before == Before::plainimage) before = {'P', '2', '\n', '1', ' ', '1', '\n', '3', '\n', '2', '\n'};
    if (c.before == Before::compressed) before = testutil::readfile(f.cdf);
    if (c.before == Before::png) before = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (c.before == Before::tiff) before = {'M', 'M', 0, 42, 0, 0, 0, 8};
    if (c.before == Before::imagelink) {
        f.add("target.pgm", before);
        fs::create_symlink("target.pgm", f.out);
    } else if (c.before != Before::nothing) {
        testutil::writefile(f.out, before);
    }
    testutil::Stdin input;
    if (c.input.rfind("FILE:", 0) == 0) {
        input = {testutil::Stdin::Kind::file, f.word(c.input.substr(5))};
    } else if (!c.input.empty()) {
        const auto bytes = testutil::readfile(f.word(c.input));
        input = {testutil::Stdin::Kind::pipe, std::string(bytes.begin(), bytes.end())};
    }
    const auto cdfdata = testutil::readfile(f.cdf);
    auto expand = [&](std::string s) {
        s = replaceall(s, "<IN>", f.in);
        s = replaceall(s, "<CDF>", f.cdf);
        s = replaceall(s, "<OUT>", f.out);
        s = replaceall(s, "<DIR>", f.dir.string());
        s = replaceall(s, "<CDFDATA>", std::string(cdfdata.begin(), cdfdata.end()));
        return replaceall(s, "<PGMDATA>", std::string(f.pgm.begin(), f.pgm.end()));
    };

    testutil::RunResult r = runvorken(args, input, f.dir, c.terminal);
    EXPECT_EQ(r.status, c.status);
    if (c.out == "<CDFPART>" || c.out == "<PGMPART>") {
        // A run that fails part way has written every row before the failure
        // to standard output: most of the reference bytes, and no other.
        const std::string whole = expand(c.out == "<CDFPART>" ? "<CDFDATA>" : "<PGMDATA>");
        EXPECT_TRUE(whole.compare(0, r.out.size(), r.out) == 0 && r.out.size() < whole.size() &&
                    r.out.size() > whole.size() / 3)
            << "standard output: " << r.out.size() << " bytes of " << whole.size();
    } else {
        EXPECT_TRUE(r.out == expand(c.out)) << "standard output: " << r.out.size() << " bytes\n" << r.out.substr(0, 300);
    }
    EXPECT_EQ(std::regex_replace(r.err, std::regex("[0-9]+\\.[0-9] MP/s"), "<SPEED> MP/s"), expand(c.err));

    const bool exists = fs::exists(f.out);
    const auto outbytes = exists ? testutil::readfile(f.out) : std::vector<uint8_t>{};
    switch (c.after) {
        case After::absent: EXPECT_FALSE(exists) << "output created"; break;
        case After::kept: EXPECT_TRUE(outbytes == before) << "output changed"; break;
        case After::made: EXPECT_TRUE(outbytes == (c.args[0] == "c" ? cdfdata : f.pgm)) << "not the expected output"; break;
        case After::written:
            EXPECT_TRUE(exists && outbytes != f.pgm && outbytes != before)
                << "no output";
            break;
    }
    // Nothing else is left in the folder: no temporary file, no partial output.
    for (const fs::directory_entry& e : fs::directory_iterator(f.dir))
        EXPECT_TRUE(f.made.count(e.path().filename().string())) << "left behind: " << e.path().filename();
    EXPECT_TRUE(testutil::readfile(f.in) == f.pgm);
}

const std::string usage = std::string("\n") + vorken::usagetext;

// The image files this build reads and writes, as the build configured them.
#if defined(VORKEN_WITH_PNG) && defined(VORKEN_WITH_TIFF)
const std::string formats = "PGM, PNG and TIFF";
#elif defined(VORKEN_WITH_PNG)
const std::string formats = "PGM and PNG";
#elif defined(VORKEN_WITH_TIFF)
const std::string formats = "PGM and TIFF";
#else
const std::string formats = "PGM";
#endif

// The text of --help: the usage text without its leading empty line, then
// the forms it does not show.
const std::string help = std::string(vorken::usagetext + 1) +
                         "\n"
                         "       other forms:\n"
                         "         vorken --help | -h -- print this text\n"
                         "         vorken --version   -- print the program's version\n"
                         "       infile or outfile - : standard input or standard output\n"
                         "       more switches:\n"
                         "         -v         -- sizes, ratio, bits per sample and speed on standard error\n"
                         "         -threads n -- threads to use: a whole number, 0: one per core, def.: 1\n"
                         "         -f         -- replace an image with compressed data or a compressed file\n"
                         "                       with an image; write binary data to a terminal\n"
                         "       compression switches:\n"
                         "         -auto      -- choose pred and evol for the image from its first rows\n"
                         "         -check     -- append a trailer: maxval and a checksum of the samples\n"
                         "                       (with d and t: require that trailer)\n"
                         "         -index     -- append a band index: d -threads then decodes bands at once\n"
                         "       image files: this build reads and writes " + formats + "\n"
                         "         c tells them apart by their content; d writes PNG or TIFF to an outfile\n"
                         "         named .png, .tif or .tiff, PGM to any other and to -\n";

// The -v lines for the sample: 65551 bytes of image, 41909 compressed.
const std::string vc = "vorken: <IN> 65551 bytes, <OUT> 41909 bytes, ratio 1.564, 5.116 bits/sample, <SPEED> MP/s\n";
const std::string vd = "vorken: <CDF> 41909 bytes, <OUT> 65551 bytes, ratio 1.564, 5.116 bits/sample, <SPEED> MP/s\n";

using A = After;

INSTANTIATE_TEST_SUITE_P(
    Table, Cli,
    ::testing::Values(
        // Mode and file names.
        CliCase{{}, 255, usage, "", A::absent},
        CliCase{{"x", "IN", "OUT"}, 255, usage, "", A::absent},
        CliCase{{"C", "IN", "OUT"}, 255, usage, "", A::absent},
        CliCase{{"-v", "IN", "OUT"}, 255, usage, "", A::absent},
        CliCase{{"--Help"}, 255, usage, "", A::absent},
        CliCase{{"c"}, 1, "", E + "no infile", A::absent},
        CliCase{{"c", "IN"}, 1, "", E + "no outfile", A::absent},
        CliCase{{"c", "/nonexistent/in.pgm", "OUT"}, 2, "", E + "error openning infile", A::absent},
        CliCase{{"d", "/nonexistent/in.cdf", "OUT"}, 2, "", E + "error openning infile", A::absent},
        CliCase{{"c", "IN", "/nonexistent/dir/out"}, 2, "", E + "error openning outfile", A::absent},
        CliCase{{"c", "IN", ""}, 2, "", E + "error openning outfile", A::absent},
        // Help and version.
        CliCase{{"--help"}, 0, help, "", A::absent},
        CliCase{{"-h"}, 0, help, "", A::absent},
        CliCase{{"-h", "c", "IN", "OUT"}, 0, help, "", A::absent},
        CliCase{{"--version"}, 0, "vorken " + std::string(VORKEN_PROJECT_VERSION) + "\nimage files: " + formats + "\n", "",
                A::absent},
        CliCase{{"c", "IN", "OUT", "--help"}, 1, "", E + "commandline syntax error", A::absent},
        // Switches in the parser.
        CliCase{{"c", "IN", "OUT", "-Echo"}, 1, "", E + "commandline syntax error", A::absent},
        CliCase{{"c", "IN", "OUT", "echo"}, 1, "", E + "commandline syntax error", A::absent},
        CliCase{{"c", "IN", "OUT", "-V"}, 1, "", E + "commandline syntax error", A::absent},
        CliCase{{"c", "IN", "OUT", "-pred", "3", "5"}, 1, "", E + "commandline syntax error", A::absent},
        CliCase{{"d", "CDF", "OUT", "-pred", "3"}, 1, "", E + "-pred in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-pred"}, 1, "", E + "-pred in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-evol", "3"}, 1, "", E + "-evol in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-trigger", "10"}, 1, "", E + "-trigger in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-maxclen", "20"}, 1, "", E + "-maxclen in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-wm"}, 1, "", E + "-wm in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-auto"}, 1, "", E + "-auto in forbidden for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-echo", "-auto"}, 1, "", E + "-auto in forbidden for decompression", A::absent},
        CliCase{{"c", "IN", "OUT", "-pred"}, 1, "", E + "-pred requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-pred", "9"}, 1, "", E + "-pred arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-pred", "-2"}, 1, "", E + "-pred arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-pred", "-99999999999"}, 1, "", E + "-pred arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol", "-1"}, 1, "", E + "-evol requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol"}, 1, "", E + "-evol requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol", "6"}, 1, "", E + "-evol arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-trigger", "-10"}, 1, "", E + "-trigger requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-trigger", "2001"}, 1, "", E + "-trigger arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-trigger", "99999999999"}, 1, "", E + "-trigger arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-maxclen", "32"}, 1, "", E + "-maxclen arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-maxclen"}, 1, "", E + "-maxclen requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "16", "6", "2048"}, 1, "", E + "-wmistart arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "4", "3", "2048"}, 1, "", E + "-wmimax arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6"}, 1, "", E + "-wm requires argument (s)", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "-6", "1"}, 1, "", E + "-wm requires argument (s)", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "0"}, 1, "", E + "-wminext arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "100000001"}, 1, "", E + "-wminext arg out of range", A::absent},
        // The validation, after the input header; an existing output stays.
        CliCase{{"c", "IN", "OUT", "-trigger", "15"}, 1, "", E + "trigger%10", A::absent},
        CliCase{{"c", "IN", "OUT", "-trigger", "15"}, 1, "", E + "trigger%10", A::kept, Before::file},
        CliCase{{"c", "IN", "OUT", "-maxclen", "8"}, 1, "", E + "maxclen<=bpp || maxclen>MAXmaxclen", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "3"}, 1, "", E + "1<<ceil_log_2(wminext) != wminext", A::absent},
        CliCase{{"d", "CDF", "OUT", "-decoronly"}, 1, "", E + "-decoronly not allowed for decompression", A::absent},
        CliCase{{"d", "CDF", "OUT", "-decoronly", "-echo"}, 1,
                listing(0, "<CDF>", "<OUT>", 8, 3, 0, 26, 0, 6, 2048, 1),
                E + "-decoronly not allowed for decompression", A::absent},
        CliCase{{"c", "IN", "OUT", "-echo", "-maxclen", "8"}, 1, listing(1, "<IN>", "<OUT>", 8, 3, 0, 8),
                E + "maxclen<=bpp || maxclen>MAXmaxclen", A::absent},
        // Obsolete model structures pass the validation and end when the
        // model is built, after the output header: no output remains.
        CliCase{{"c", "IN", "OUT", "-evol", "0"}, 100, "", E + "findmodelparams(): evol value obsolete!!!", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol", "2x"}, 100, "", E + "findmodelparams(): evol value obsolete!!!", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol", ""}, 100, "", E + "findmodelparams(): evol value obsolete!!!", A::absent},
        CliCase{{"c", "IN", "OUT", "-evol", "0"}, 100, "", E + "findmodelparams(): evol value obsolete!!!", A::kept,
                Before::file},
        CliCase{{"c", "IN", "OUT", "-evol", "4", "-decoronly"}, 0, "", "", A::written},
        // Inputs that fail part way: the existing output stays, none is made.
        CliCase{{"c", "SHORT", "OUT"}, 4, "", E + "error reading pixels from infile", A::absent},
        CliCase{{"c", "SHORT", "OUT"}, 4, "", E + "error reading pixels from infile", A::kept, Before::file},
        CliCase{{"c", "SHORT", "OUT", "-v"}, 4, "", E + "error reading pixels from infile", A::kept, Before::file},
        CliCase{{"d", "CUT", "OUT"}, 4, "", E + "error decompressing image", A::kept, Before::file},
        CliCase{{"c", "DIR", "OUT"}, 2, "", E + "error openning infile", A::kept, Before::file},
        CliCase{{"d", "DIR", "OUT"}, 2, "", E + "error openning infile", A::kept, Before::file},
        CliCase{{"c", "IN", "DIR"}, 2, "", E + "error openning outfile", A::absent},
        CliCase{{"c", "EMPTY", "OUT"}, 3, "", E + "error reading PGMP5 header", A::kept, Before::file},
        // Successful runs: silent without -echo; the listing shows what was
        // taken, the last occurrence of a switch winning. An existing file is
        // replaced.
        CliCase{{"c", "IN", "OUT"}, 0, "", "", A::made},
        CliCase{{"c", "IN", "OUT"}, 0, "", "", A::made, Before::file},
        CliCase{{"d", "CDF", "OUT"}, 0, "", "", A::made},
        CliCase{{"d", "CDF", "OUT"}, 0, "", "", A::made, Before::file},
        CliCase{{"c", "IN", "/dev/null"}, 0, "", "", A::absent},
        CliCase{{"c", "IN", "OUT", "-wm", "0", "6", "1"}, 0, "", "", A::written},
        CliCase{{"c", "IN", "OUT", "-echo"}, 0, listing(1, "<IN>", "<OUT>") + "\n\nFinished!\n", "", A::made},
        CliCase{{"c", "IN", "OUT", "-pred", "3", "-echo", "-pred", "5", "-evol", "1", "-trigger", "500",
                 "-maxclen", "20", "-wm", "2", "9", "64"},
                0, listing(1, "<IN>", "<OUT>", 5, 1, 500, 20, 2, 9, 64) + "\n\nFinished!\n", "", A::written},
        CliCase{{"c", "IN", "OUT", "-pred", "-echo", "-echo"}, 0, listing(1, "<IN>", "<OUT>", 0) + "\n\nFinished!\n",
                "", A::written},
        CliCase{{"c", "IN", "OUT", "-pred", "-1", "-echo"}, 0, listing(1, "<IN>", "<OUT>", -1) + "\n\nFinished!\n",
                "", A::written},
        CliCase{{"d", "CDF", "OUT", "-echo", "-noheader", "-generic8bpp"}, 0,
                [] {
                    std::string l = listing(0, "<CDF>", "<OUT>");
                    l.replace(l.find("noheader=0"), 10, "noheader=1");
                    l.replace(l.find("generic8bpp=0"), 13, "generic8bpp=1");
                    return l + "\n\nFinished!\n";
                }(),
                "", A::written},
        // -v: one line on standard error after a successful run.
        CliCase{{"c", "IN", "OUT", "-v"}, 0, "", vc, A::made},
        CliCase{{"d", "CDF", "OUT", "-v"}, 0, "", vd, A::made},
        CliCase{{"d", "CDF", "OUT", "-v", "-echo"}, 0, listing(0, "<CDF>", "<OUT>") + "\n\nFinished!\n", vd, A::made},
        // Standard streams. With the output on standard output, the listing
        // and the closing line go to standard error.
        CliCase{{"c", "IN", "-"}, 0, "<CDFDATA>", "", A::absent},
        CliCase{{"d", "CDF", "-"}, 0, "<PGMDATA>", "", A::absent},
        CliCase{{"c", "-", "OUT"}, 0, "", "", A::made, Before::nothing, "IN"},
        CliCase{{"d", "-", "OUT"}, 0, "", "", A::made, Before::file, "CDF"},
        CliCase{{"d", "-", "-"}, 0, "<PGMDATA>", "", A::absent, Before::nothing, "CDF"},
        CliCase{{"c", "-", "OUT"}, 0, "", "", A::made, Before::nothing, "FILE:IN"},
        CliCase{{"c", "IN", "-", "-echo"}, 0, "<CDFDATA>", listing(1, "<IN>", "-") + "\n\nFinished!\n", A::absent},
        CliCase{{"c", "-", "-", "-v"}, 0, "<CDFDATA>",
                "vorken: (stdin) 65551 bytes, (stdout) 41909 bytes, ratio 1.564, 5.116 bits/sample, <SPEED> MP/s\n",
                A::absent, Before::nothing, "IN"},
        CliCase{{"c", "-", "OUT"}, 3, "", E + "error reading PGMP5 header", A::kept, Before::file, "EMPTY"},
        CliCase{{"c", "-", "OUT"}, 4, "", E + "error reading pixels from infile", A::kept, Before::file, "SHORT"},
        CliCase{{"c", "SHORT", "-"}, 4, "<CDFPART>", E + "error reading pixels from infile", A::absent},
        CliCase{{"d", "-", "-"}, 4, "<PGMPART>", E + "error decompressing image", A::absent, Before::nothing, "CUT"},
        CliCase{{"c", "-", "OUT"}, 2, "", E + "error openning infile", A::kept, Before::file, "FILE:DIR"},
        CliCase{{"c", "DASH", "OUT"}, 0, "", "", A::made},
        CliCase{{"c", "-", "OUT", "-auto"}, 0, "", "", A::written, Before::file, "IN"},
        CliCase{{"c", "-", "COPY"}, 2, "", E + "error openning outfile", A::absent, Before::nothing, "FILE:COPY"},
        // A header with one blank after maxval, whose first row reads as the
        // rest of a header line: the size of a file decides, a pipe cannot.
        CliCase{{"c", "TEXTPGM", "OUT"}, 0, "", "", A::written},
        CliCase{{"c", "-", "OUT"}, 0, "", "", A::written, Before::nothing, "FILE:TEXTPGM"},
        CliCase{{"c", "-", "OUT"}, 3, "", E + "error in PGMP5 header", A::kept, Before::file, "TEXTPGM"},
        // The check trailer: written by c -check; a test (t) decodes and
        // verifies, names no output and writes nothing, and takes nothing
        // after a stream but one valid trailer; d and t with -check require
        // that trailer (a file without one fails before any output exists).
        CliCase{{"d", "CDF", "OUT", "-check"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"d", "CDF", "OUT", "-check"}, 4, "", E + "error decompressing image", A::kept, Before::file},
        CliCase{{"d", "CHECKED", "OUT", "-check"}, 0, "", "", A::made, Before::file},
        CliCase{{"d", "-", "-", "-check"}, 0, "<PGMDATA>", "", A::absent, Before::nothing, "CHECKED"},
        // From a pipe the end shows last: the rows are out before it.
        CliCase{{"d", "-", "-", "-check"}, 4, "<PGMDATA>", E + "error decompressing image", A::absent, Before::nothing,
                "CDF"},
        CliCase{{"d", "-", "OUT", "-check"}, 4, "", E + "error decompressing image", A::kept, Before::file, "CDF"},
        CliCase{{"d", "TAILED", "OUT", "-check"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"d", "TAILED", "OUT"}, 0, "", "", A::written},
        CliCase{{"d", "JUNK", "OUT"}, 0, "", "", A::made},
        CliCase{{"t", "CDF", "-check"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t", "CHECKED", "-check"}, 0, "", "", A::absent},
        CliCase{{"t", "-", "-check"}, 4, "", E + "error decompressing image", A::absent, Before::nothing, "CDF"},
        CliCase{{"t", "TAILED"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t", "-"}, 4, "", E + "error decompressing image", A::absent, Before::nothing, "TAILED"},
        CliCase{{"t", "JUNK"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"c", "IN", "OUT", "-check", "-decoronly"}, 1, "", E + "-check not allowed with -decoronly",
                A::kept, Before::file},
        CliCase{{"d", "CHECKED", "OUT"}, 0, "", "", A::made, Before::file},
        CliCase{{"d", "-", "-"}, 0, "<PGMDATA>", "", A::absent, Before::nothing, "CHECKED"},
        CliCase{{"d", "BADCHECK", "OUT"}, 4, "", E + "error decompressing image", A::kept, Before::file},
        CliCase{{"d", "BADCHECK", "OUT"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"d", "CUTTRAILER", "OUT"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t"}, 1, "", E + "no infile", A::absent},
        CliCase{{"t", "/nonexistent/in.cdf"}, 2, "", E + "error openning infile", A::absent},
        CliCase{{"t", "CDF", "OUT"}, 1, "", E + "commandline syntax error", A::absent},
        CliCase{{"t", "CDF", "-pred", "3"}, 1, "", E + "-pred in forbidden for decompression", A::absent},
        CliCase{{"t", "IN"}, 3, "", E + "bad CDF header", A::absent},
        CliCase{{"t", "CUT"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t", "CDF"}, 0, "", "", A::absent},
        CliCase{{"t", "CHECKED"}, 0, "", "", A::absent},
        CliCase{{"t", "CHECKED", "-threads", "2"}, 0, "", "", A::absent},
        CliCase{{"t", "BADCHECK"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t", "CUTTRAILER"}, 4, "", E + "error decompressing image", A::absent},
        CliCase{{"t", "-"}, 4, "", E + "error decompressing image", A::absent, Before::nothing, "BADCHECK"},
        CliCase{{"t", "-"}, 4, "", E + "error decompressing image", A::absent, Before::nothing, "CUTTRAILER"},
        CliCase{{"t", "-", "-v"}, 0, "",
                "vorken: (stdin) 41925 bytes, 65536 bytes of samples, checksum matches\n", A::absent,
                Before::nothing, "CHECKED"},
        CliCase{{"t", "CDF", "-v"}, 0, "",
                "vorken: <CDF> 41909 bytes, 65536 bytes of samples, decodes; no check trailer\n",
                A::absent},
        CliCase{{"t", "CDF", "-echo"}, 0, listing(0, "<CDF>", "") + "\n\nFinished!\n", "", A::absent},
        CliCase{{"t", "CHECKED", "-v"}, 0, "",
                "vorken: <DIR>/checked.cdf 41925 bytes, 65536 bytes of samples, checksum matches\n", A::absent},
        CliCase{{"t", "CDF", "-f"}, 0, "", "", A::absent},
        // Compressed data over a PGM image, or an image over a compressed
        // file (judged by the first bytes, links followed), is refused
        // without -f, after a line that says why; a file of the same kind,
        // or of another, is replaced as before.
        CliCase{{"c", "IN", "OUT"}, 2, "",
                "\nvorken: not replacing the PGM image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::image},
        CliCase{{"c", "IN", "OUT"}, 2, "",
                "\nvorken: not replacing the PGM image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::plainimage},
        CliCase{{"c", "IN", "OUT", "-v"}, 2, "",
                "\nvorken: not replacing the PGM image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::imagelink},
        CliCase{{"c", "IN", "OUT", "-decoronly"}, 2, "",
                "\nvorken: not replacing the PGM image <OUT> with decorrelated rows (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::image},
        CliCase{{"c", "-", "OUT"}, 2, "",
                "\nvorken: not replacing the PGM image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::image, "IN"},
        CliCase{{"d", "CDF", "OUT"}, 2, "",
                "\nvorken: not replacing the compressed file <OUT> with an image (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::compressed},
        CliCase{{"d", "CDF", "OUT", "-noheader", "-echo"}, 2,
                [] {
                    std::string l = listing(0, "<CDF>", "<OUT>");
                    return l.replace(l.find("noheader=0"), 10, "noheader=1");
                }(),
                "\nvorken: not replacing the compressed file <OUT> with an image (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::compressed},
        CliCase{{"c", "IN", "OUT"}, 2, "",
                "\nvorken: not replacing the PNG image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::png},
        CliCase{{"c", "IN", "OUT"}, 2, "",
                "\nvorken: not replacing the TIFF image <OUT> with compressed data (-f replaces it)" + E +
                    "error openning outfile",
                A::kept, Before::tiff},
        CliCase{{"d", "CDF", "OUT"}, 0, "", "", A::made, Before::png},
        CliCase{{"c", "IN", "OUT", "-trigger", "15"}, 1, "", E + "trigger%10", A::kept, Before::image},
        CliCase{{"c", "IN", "OUT", "-f"}, 0, "", "", A::made, Before::image},
        CliCase{{"c", "IN", "OUT", "-f"}, 0, "", "", A::made, Before::imagelink},
        CliCase{{"d", "CDF", "OUT", "-f"}, 0, "", "", A::made, Before::compressed},
        CliCase{{"d", "-", "OUT", "-f", "-v"}, 0, "",
                "vorken: (stdin) 41909 bytes, <OUT> 65551 bytes, ratio 1.564, 5.116 bits/sample, <SPEED> MP/s\n",
                A::made, Before::compressed, "CDF"},
        CliCase{{"c", "IN", "OUT"}, 0, "", "", A::made, Before::compressed},
        CliCase{{"d", "CDF", "OUT"}, 0, "", "", A::made, Before::image},
        // Binary data onto a terminal is refused without -f; the echo
        // listing goes to standard error, as always with standard output.
        CliCase{{"c", "IN", "-"}, 2, "",
                "\nvorken: not writing compressed data to a terminal (-f writes it)" + E + "error openning outfile",
                A::absent, Before::nothing, "", true},
        CliCase{{"d", "CDF", "-"}, 2, "",
                "\nvorken: not writing an image to a terminal (-f writes it)" + E + "error openning outfile",
                A::absent, Before::nothing, "", true},
        CliCase{{"c", "-", "-", "-echo"}, 2, "",
                listing(1, "-", "-") + "\nvorken: not writing compressed data to a terminal (-f writes it)" + E +
                    "error openning outfile",
                A::absent, Before::nothing, "IN", true},
        CliCase{{"c", "IN", "-", "-f"}, 0, "<CDFDATA>", "", A::absent, Before::nothing, "", true},
        CliCase{{"d", "CDF", "-", "-f"}, 0, "<PGMDATA>", "", A::absent, Before::nothing, "", true},
        CliCase{{"c", "IN", "OUT"}, 0, "", "", A::made, Before::nothing, "", true},
        CliCase{{"t", "CDF"}, 0, "", "", A::absent, Before::nothing, "", true},
        // -threads takes a whole decimal number only; a count beyond the
        // cores is capped.
        CliCase{{"c", "IN", "OUT", "-threads", "abc"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", "4x"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", ""}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", "2.5"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", " 4"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", "+4"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"d", "CDF", "OUT", "-threads", "0x10"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"t", "CDF", "-threads", "two"}, 1, "", E + "-threads arg out of range", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", "-1"}, 1, "", E + "-threads requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads"}, 1, "", E + "-threads requires argument", A::absent},
        CliCase{{"c", "IN", "OUT", "-threads", "007"}, 0, "", "", A::made},
        CliCase{{"c", "IN", "OUT", "-threads", "1000"}, 0, "", "", A::made},
        CliCase{{"c", "IN", "OUT", "-threads", "99999999999"}, 0, "", "", A::made},
        CliCase{{"d", "CDF", "OUT", "-threads", "1000"}, 0, "", "", A::made},
        // A file of several images: the first is compressed, and standard
        // error says how many more there were (from a pipe: whether there
        // was another).
        CliCase{{"c", "MULTI", "OUT"}, 0, "", "vorken: <DIR>/multi.pgm holds 3 images: the first is compressed, 2 left out\n",
                A::made},
        CliCase{{"c", "MULTI", "OUT", "-threads", "4", "-v"}, 0, "",
                "vorken: <DIR>/multi.pgm holds 3 images: the first is compressed, 2 left out\n"
                "vorken: <DIR>/multi.pgm 65551 bytes, <OUT> 41909 bytes, ratio 1.564, 5.116 bits/sample, <SPEED> MP/s\n",
                A::made},
        CliCase{{"c", "MULTI", "OUT", "-auto"}, 0, "",
                "vorken: <DIR>/multi.pgm holds 3 images: the first is compressed, 2 left out\n", A::written},
        CliCase{{"c", "MULTI", "-", "-echo"}, 0, "<CDFDATA>",
                listing(1, "<DIR>/multi.pgm", "-") + "\n\nFinished!\n"
                "vorken: <DIR>/multi.pgm holds 3 images: the first is compressed, 2 left out\n",
                A::absent},
        CliCase{{"c", "MULTICUT", "OUT"}, 0, "",
                "vorken: <DIR>/multi.pgm holds 3 images: the first is compressed, 2 left out\n", A::made},
        CliCase{{"c", "TRAILING", "OUT"}, 0, "", "", A::made},
        CliCase{{"c", "-", "OUT"}, 0, "", "vorken: (stdin) holds 3 images: the first is compressed, 2 left out\n",
                A::made, Before::nothing, "FILE:MULTI"},
        CliCase{{"c", "-", "OUT"}, 0, "",
                "vorken: (stdin) holds more than one image: the first is compressed, at least 1 left out\n", A::made,
                Before::nothing, "MULTI"},
        CliCase{{"c", "-", "OUT"}, 0, "", "", A::made, Before::nothing, "TRAILING"}));

TEST(CliUsage, TextHas36LinesWithTheirTrailingBlanks) {
    std::string u = vorken::usagetext;
    EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 35);
    EXPECT_EQ(u.front(), '\n');
    EXPECT_NE(u.back(), '\n');
    EXPECT_NE(u.find("-1: raw binary copy \n"), std::string::npos);
    EXPECT_NE(u.find("frequency controll \n"), std::string::npos);
    EXPECT_EQ(u.substr(u.rfind('\n') + 1), "                       must be an integer power of 2");
}

// The switches and forms that a text names: words of one or two dashes and
// a letter, after a blank or the start of a line.
std::set<std::string> switchesin(const std::string& text) {
    static const std::regex word("(?:^|[\\s|`])(--?[a-z][a-z0-9]*)");
    std::set<std::string> found;
    for (std::sregex_iterator m(text.begin(), text.end(), word), end; m != end; ++m) found.insert((*m)[1]);
    return found;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t begin = text.find(from);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find(to, begin + from.size()) - begin);
}

// --help, the man page's synopsis and the README's usage name the same
// switches and forms, so that none can be added to one and forgotten in
// another.
TEST(CliHelp, NamesWhatTheManPageAndTheReadmeName) {
    const testutil::RunResult r = runvorken({"--help"});
    ASSERT_EQ(r.status, 0);
    const std::set<std::string> named = switchesin(r.out);
    EXPECT_TRUE(named.count("-threads") && named.count("-check") && named.count("--version")) << r.out;

    const auto man = testutil::readfile(testutil::sourcedir() / "man" / "vorken.1");
    const std::string synopsis =
        replaceall(between(std::string(man.begin(), man.end()), ".SH SYNOPSIS", ".SH DESCRIPTION"), "\\-", "-");
    EXPECT_EQ(switchesin(synopsis), named);

    const auto readme = testutil::readfile(testutil::sourcedir() / "README.md");
    const std::string section = between(std::string(readme.begin(), readme.end()), "\n## Usage", "\nExamples:");
    std::set<std::string> table;  // the first column of the switch table
    static const std::regex row("\n\\| `(-[a-z0-9]+)` \\|");
    for (std::sregex_iterator m(section.begin(), section.end(), row), end; m != end; ++m) table.insert((*m)[1]);
    std::set<std::string> switches = named;
    for (const char* form : {"--help", "-h", "--version"}) switches.erase(form);
    EXPECT_EQ(table, switches);
    EXPECT_EQ(switchesin(section), named);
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

// A replaced output keeps the target's permissions; a symbolic link keeps
// pointing at it, and the file it points at is the one replaced.
TEST(CliFiles, ReplacementKeepsModeAndLinks) {
    const fs::path dir = testutil::scratchdir("replace");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    const fs::path target = dir / "t.cdf", link = dir / "link.cdf", chained = dir / "chain.cdf";
    testutil::writefile(target, sentinel);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("link.cdf", chained);
    fs::create_symlink("t.cdf", link);
    ASSERT_EQ(runvorken({"c", in, (dir / "reference.cdf").string()}).status, 0);
    const auto reference = testutil::readfile(dir / "reference.cdf");
    for (const fs::path& out : {target, link, chained}) {
        SCOPED_TRACE(out.filename().string());
        testutil::writefile(target, sentinel);
        ASSERT_EQ(runvorken({"c", in, out.string()}).status, 0);
        EXPECT_TRUE(testutil::readfile(target) == reference);
        EXPECT_EQ(fs::status(target).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(chained));
    }
    // A link to a file that does not exist yet: the file is made where it points.
    fs::create_symlink("new.cdf", dir / "dangling.cdf");
    ASSERT_EQ(runvorken({"c", in, (dir / "dangling.cdf").string()}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.cdf"));
    EXPECT_TRUE(testutil::readfile(dir / "new.cdf") == reference);
    fs::remove_all(dir);
}

// A new output file gets the permissions that the umask leaves, as one that
// the program opened itself would.
TEST(CliFiles, NewOutputFollowsTheUmask) {
    const fs::path dir = testutil::scratchdir("umask");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        const mode_t old = umask(mask);
        const fs::path out = dir / ("out" + std::to_string(mask));
        const int status = runvorken({"c", in, out.string()}).status;
        umask(old);
        ASSERT_EQ(status, 0);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
    fs::remove_all(dir);
}

// A target that may not be written is not replaced either, although its
// folder would allow a new file. Root is not bound by the permission, so
// this runs as another user (as .ci/run does).
TEST(CliFiles, ReadOnlyTargetIsNotReplaced) {
    if (geteuid() == 0) GTEST_SKIP() << "root is not bound by file permissions; run as an unprivileged user";
    const fs::path dir = testutil::scratchdir("readonly");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    const fs::path target = dir / "t.cdf";
    testutil::writefile(target, sentinel);
    fs::permissions(target, fs::perms::owner_read);
    const testutil::RunResult r = runvorken({"c", in, target.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, E + "error openning outfile");
    const auto after = testutil::readfile(target);
    EXPECT_EQ(std::string(after.begin(), after.end()), sentinel);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    fs::permissions(target, fs::perms::owner_all);
    fs::remove_all(dir);
}

// A file that may be written in a folder that takes no new file: there is
// no room for a temporary file beside it, so the output is made in the
// staging folder ($TMPDIR, else /tmp) and copied over the file once it is
// complete, as a program that opens its output for writing would write it;
// a failed run leaves the file as it was. Runs as another user than root,
// as the test above.
TEST(CliFiles, WritableFileInReadOnlyFolderIsWrittenOnlyWhenComplete) {
    if (geteuid() == 0) GTEST_SKIP() << "root is not bound by file permissions; run as an unprivileged user";
    const fs::path dir = testutil::scratchdir("inplace");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    ASSERT_EQ(runvorken({"c", in, (dir / "reference.cdf").string()}).status, 0);
    std::vector<uint8_t> cut = testutil::readfile(dir / "reference.cdf");
    cut.resize(cut.size() / 2);
    testutil::writefile(dir / "cut.cdf", cut);
    const fs::path folder = dir / "folder", target = folder / "t.cdf";
    fs::create_directory(folder);
    testutil::writefile(target, sentinel);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const testutil::RunResult failed = runvorken({"d", (dir / "cut.cdf").string(), target.string()});
    EXPECT_EQ(failed.status, 4);
    const auto kept = testutil::readfile(target);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), sentinel);
    const testutil::RunResult r = runvorken({"c", in, target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testutil::readfile(target) == testutil::readfile(dir / "reference.cdf"));
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove_all(dir);
}

// Out of memory ends the run with the allocation message and exit 4, never
// an abort: the program runs under an address-space limit that its file
// buffers do not fit in.
TEST(CliFiles, OutOfMemoryIsAnAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    const fs::path dir = testutil::scratchdir("nomemory");
    const std::string in = (testutil::sourcedir() / "samples" / "jpegls_test8g.pgm").string();
    const std::string out = (dir / "out.cdf").string();
    testutil::writefile(out, sentinel);
    // Runs the program under an address-space limit of `kb` kilobytes.
    auto limited = [](rlim_t kb, std::vector<const char*> args, std::string& err) {
        int errpipe[2];
        if (pipe(errpipe) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(errpipe[1], 2);
            close(errpipe[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            const rlimit limit{kb << 10, kb << 10};
            setrlimit(RLIMIT_AS, &limit);
            args.insert(args.begin(), VORKEN_BINARY);
            args.push_back(nullptr);
            execv(VORKEN_BINARY, const_cast<char* const*>(args.data()));
            _exit(127);
        }
        close(errpipe[1]);
        err.clear();
        char buf[256];
        for (ssize_t n; (n = read(errpipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        close(errpipe[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    // The smallest limits under which the program starts and prints; the
    // exact figure depends on the C library and the loader, so limits are
    // tried upwards from where `--version` first runs.
    bool seen = false;
    for (rlim_t kb = 1024; kb <= 65536 && !seen; kb += 128) {
        std::string err;
        const int started = limited(kb, {"--version"}, err);
        if (!WIFEXITED(started) || WEXITSTATUS(started) != 0) continue;  // cannot even start
        const int status = limited(kb, {"c", in.c_str(), out.c_str()}, err);
        ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << " at " << kb << " KB: " << err;
        if (WEXITSTATUS(status) == 0) break;  // enough memory: the limit was too high to fail
        EXPECT_EQ(WEXITSTATUS(status), 4) << kb << " KB";
        EXPECT_TRUE(err == E + "error memory allocation" || err.find(E + "error ") == 0) << err;
        seen = err == E + "error memory allocation";
        const auto after = testutil::readfile(out);
        EXPECT_EQ(std::string(after.begin(), after.end()), sentinel);
    }
    EXPECT_TRUE(seen) << "no limit made an allocation fail";
    fs::remove_all(dir);
#endif
}

}  // namespace
