// The program under faults: output devices that fail, inputs and outputs
// that cannot be opened, inputs shorter than their headers say, compressed
// headers with values out of range. Each case runs the real program and
// checks its exit status, its exact standard error (standard output stays
// empty) and what became of the output file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "testutil.hpp"

namespace fs = std::filesystem;

namespace {

// What the run must leave of its output.
enum class Output {
    Untouched,  // a file there keeps its content, a path that did not exist still does not
    Written,    // written by a successful run
    Device,     // a device or a path that can never hold a file: nothing to look at
};

struct FaultCase {
    const char* name;
    // Words in capitals stand for files the case needs (see Files::path).
    std::vector<std::string> args;
    int status;
    std::string message;  // after "\nVORKEN Error: "; empty for a successful run
    Output output;
    std::string begins = {};  // what a written output begins with, when it matters
    bool needsnonroot = false;  // the fault is a permission that root does not obey
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::string sentinel = "this file is not vorken's output";

// The files of one case, made when a case first names them.
class Files {
public:
    explicit Files(fs::path dir) : dir_(std::move(dir)) {}

    std::string path(const std::string& word) {
        auto found = made_.find(word);
        if (found != made_.end()) return found->second;
        const std::string p = make(word);
        made_[word] = p;
        return p;
    }

    const fs::path& dir() const { return dir_; }

private:
    std::string make(const std::string& word) {
        const fs::path samples = testutil::sourcedir() / "samples";
        if (word == "IN8") return (samples / "jpegls_test8g.pgm").string();
        if (word == "IN12") return (samples / "jpegls_test16_12bit.pgm").string();
        if (word == "NOISE") {
            // Random samples do not compress: both the compressed file and the
            // restored image are larger than the program's output buffer.
            std::mt19937 rng(5);
            std::vector<uint16_t> v(1024 * 640);
            for (uint16_t& s : v) s = static_cast<uint16_t>(rng() & 255);
            testutil::writefile(dir_ / "noise.pgm", testutil::makepgm(1024, 640, 255, v));
            return (dir_ / "noise.pgm").string();
        }
        if (word == "COPY" || word == "CDFCOPY") {  // an input that the case also names as output
            fs::copy_file(path(word == "COPY" ? "IN8" : "CDF8"), dir_ / word);
            return (dir_ / word).string();
        }
        if (word.rfind("CDF", 0) == 0) {  // CDF8, CDF12, CDFNOISE: the compressed input
            const std::string source = path(word == "CDFNOISE" ? "NOISE" : "IN" + word.substr(3));
            const fs::path cdf = dir_ / (word + ".cdf");
            EXPECT_EQ(testutil::runvorken({"c", source, cdf.string()}).status, 0);
            return cdf.string();
        }
        if (word.rfind("SHORT", 0) == 0) {  // SHORT8, SHORT12: a sample less its last 1000 bytes
            std::vector<uint8_t> bytes = testutil::readfile(path("IN" + word.substr(5)));
            bytes.resize(bytes.size() - 1000);
            testutil::writefile(dir_ / (word + ".pgm"), bytes);
            return (dir_ / (word + ".pgm")).string();
        }
        if (word.rfind("CUT", 0) == 0) {  // CUT<n>, CUTHALF: the compressed 8-bit sample cut short
            std::vector<uint8_t> bytes = testutil::readfile(path("CDF8"));
            bytes.resize(word == "CUTHALF" ? bytes.size() / 2 : std::stoul(word.substr(3)));
            testutil::writefile(dir_ / (word + ".cdf"), bytes);
            return (dir_ / (word + ".cdf")).string();
        }
        if (word.rfind("HEADER:", 0) == 0) {  // HEADER:<offset>=<byte>,...: header bytes replaced
            std::vector<uint8_t> bytes = testutil::readfile(path("CDF8"));
            std::istringstream edits(word.substr(7));
            for (std::string edit; std::getline(edits, edit, ',');) {
                const std::size_t eq = edit.find('=');
                bytes.at(std::stoul(edit.substr(0, eq))) = static_cast<uint8_t>(std::stoul(edit.substr(eq + 1)));
            }
            const fs::path p = dir_ / ("header" + std::to_string(made_.size()) + ".cdf");
            testutil::writefile(p, bytes);
            return p.string();
        }
        if (word == "DIR") {
            fs::create_directory(dir_ / "adirectory");
            return (dir_ / "adirectory").string();
        }
        if (word == "NOREAD") {
            fs::copy_file(path("IN8"), dir_ / "noread.pgm");
            fs::permissions(dir_ / "noread.pgm", fs::perms::none);
            return (dir_ / "noread.pgm").string();
        }
        if (word == "OUT") {
            testutil::writefile(dir_ / "out", sentinel);
            return (dir_ / "out").string();
        }
        if (word == "NOTDIR") {  // a path through a plain file
            testutil::writefile(dir_ / "plainfile", sentinel);
            return (dir_ / "plainfile" / "out").string();
        }
        if (word == "RODIR") {
            fs::create_directory(dir_ / "readonly");
            fs::permissions(dir_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
            return (dir_ / "readonly" / "out").string();
        }
        if (word == "LINK") {
            fs::create_symlink(path("COPY"), dir_ / "link");
            return (dir_ / "link").string();
        }
        return word;
    }

    fs::path dir_;
    std::map<std::string, std::string> made_;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, StatusMessageAndOutput) {
    const FaultCase& c = GetParam();
    if (c.needsnonroot && geteuid() == 0) GTEST_SKIP() << "root is not bound by file permissions";
    Files files(testutil::scratchdir(std::string("faults-") + c.name));
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(files.path(a));
    const std::string in = args.at(1), out = args.at(2);
    const std::vector<uint8_t> inbefore = fs::is_regular_file(in) ? testutil::readfile(in) : std::vector<uint8_t>{};

    const testutil::RunResult r = testutil::runvorken(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.message.empty() ? "" : "\nVORKEN Error: " + c.message);
    EXPECT_EQ(r.out, "");

    const std::vector<uint8_t> outafter =
        c.output == Output::Device ? std::vector<uint8_t>{} : testutil::readfile(out);
    const std::string outtext(outafter.begin(), outafter.end());
    switch (c.output) {
        case Output::Untouched:
            if (in == out || c.args[2] == "LINK") EXPECT_EQ(testutil::readfile(in), inbefore) << "input changed";
            else if (c.args[2] == "OUT") EXPECT_EQ(outtext, sentinel) << "output opened";
            else EXPECT_FALSE(fs::exists(out)) << "output created";
            break;
        case Output::Written:
            EXPECT_NE(outtext, sentinel) << "output not opened";
            EXPECT_EQ(outtext.substr(0, c.begins.size()), c.begins);
            break;
        case Output::Device:
            break;
    }
    // No temporary output is left behind.
    for (const fs::directory_entry& e : fs::directory_iterator(files.dir()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    // Leave a directory the test suite can remove.
    fs::permissions(files.dir(), fs::perms::owner_all, fs::perm_options::add);
    if (fs::exists(files.dir() / "readonly")) fs::permissions(files.dir() / "readonly", fs::perms::owner_all);
    fs::remove_all(files.dir());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        // A full device: the headers are flushed as soon as they are written,
        // so their failure is told apart from that of the rows.
        FaultCase{"cdf_header_to_full_device", {"c", "IN8", "/dev/full"}, 3, "error writting CDF header", Output::Device},
        FaultCase{"pgm_header_to_full_device", {"d", "CDF8", "/dev/full"}, 3, "error writting PGMP5 header", Output::Device},
        FaultCase{"compressed_rows_to_full_device", {"c", "IN8", "/dev/full", "-noheader"}, 4,
                  "error writting compressed pixels to outfile", Output::Device},
        FaultCase{"compressed_16bit_rows_to_full_device", {"c", "IN12", "/dev/full", "-noheader"}, 4,
                  "error writting compressed pixels to outfile", Output::Device},
        FaultCase{"decorrelated_rows_to_full_device", {"c", "IN8", "/dev/full", "-noheader", "-decoronly"}, 4,
                  "error writting decorelated pixels to outfile", Output::Device},
        FaultCase{"decorrelated_16bit_rows_to_full_device", {"c", "IN12", "/dev/full", "-noheader", "-decoronly"}, 4,
                  "error writting decorelated pixels to outfile", Output::Device},
        FaultCase{"pixel_rows_to_full_device", {"d", "CDF8", "/dev/full", "-noheader"}, 4,
                  "error writting pixels to outfile", Output::Device},
        FaultCase{"pixel_16bit_rows_to_full_device", {"d", "CDF12", "/dev/full", "-noheader", "-generic8bpp"}, 4,
                  "error writting pixels to outfile", Output::Device},
        // More rows than the output buffer holds: a write inside the row loop fails.
        FaultCase{"buffer_of_compressed_rows_to_full_device", {"c", "NOISE", "/dev/full", "-noheader"}, 4,
                  "error writting compressed pixels to outfile", Output::Device},
        FaultCase{"buffer_of_decorrelated_rows_to_full_device", {"c", "NOISE", "/dev/full", "-noheader", "-decoronly"},
                  4, "error writting decorelated pixels to outfile", Output::Device},
        FaultCase{"buffer_of_pixel_rows_to_full_device", {"d", "CDFNOISE", "/dev/full", "-noheader"}, 4,
                  "error writting pixels to outfile", Output::Device},

        // A folder and an unreadable file are no input.
        FaultCase{"pgm_input_is_a_directory", {"c", "DIR", "OUT"}, 2, "error openning infile", Output::Untouched},
        FaultCase{"cdf_input_is_a_directory", {"d", "DIR", "OUT"}, 2, "error openning infile", Output::Untouched},
        FaultCase{"unreadable_input", {"c", "NOREAD", "OUT"}, 2, "error openning infile", Output::Untouched, {}, true},

        // Outputs that cannot be created, or that would destroy the input.
        FaultCase{"output_below_a_plain_file", {"c", "IN8", "NOTDIR"}, 2, "error openning outfile", Output::Untouched},
        FaultCase{"output_in_read_only_folder", {"c", "IN8", "RODIR"}, 2, "error openning outfile", Output::Untouched,
                  {}, true},
        FaultCase{"output_in_proc", {"c", "IN8", "/proc/vorken-test.cdf"}, 2, "error openning outfile", Output::Device},
        FaultCase{"output_is_the_input", {"c", "COPY", "COPY"}, 2, "error openning outfile", Output::Untouched},
        FaultCase{"output_is_the_compressed_input", {"d", "CDFCOPY", "CDFCOPY"}, 2, "error openning outfile",
                  Output::Untouched},
        FaultCase{"output_links_to_the_input", {"c", "COPY", "LINK"}, 2, "error openning outfile", Output::Untouched},

        // Inputs shorter than their headers say: the run fails once it has
        // written part of the output, and the existing file stays as it was.
        FaultCase{"pgm_cut_short", {"c", "SHORT8", "OUT"}, 4, "error reading pixels from infile", Output::Untouched},
        FaultCase{"pgm_16bit_cut_short", {"c", "SHORT12", "OUT"}, 4, "error reading pixels from infile",
                  Output::Untouched},
        FaultCase{"cdf_cut_to_0_bytes", {"d", "CUT0", "OUT"}, 3, "bad CDF header", Output::Untouched},
        FaultCase{"cdf_cut_to_3_bytes", {"d", "CUT3", "OUT"}, 3, "bad CDF header version", Output::Untouched},
        FaultCase{"cdf_cut_to_15_bytes", {"d", "CUT15", "OUT"}, 3, "error reading CDF header", Output::Untouched},
        FaultCase{"cdf_cut_to_16_bytes", {"d", "CUT16", "OUT"}, 4, "error decompressing image", Output::Untouched},
        FaultCase{"cdf_cut_in_half", {"d", "CUTHALF", "OUT"}, 4, "error decompressing image", Output::Untouched},

        // Compressed headers with one value out of range (byte offsets as in
        // formats/headers.hpp; the sample is 256 x 256 x 8 bits).
        FaultCase{"cdf_magic", {"d", "HEADER:2=71", "OUT"}, 3, "bad CDF header", Output::Untouched},
        FaultCase{"cdf_version", {"d", "HEADER:3=2", "OUT"}, 3, "bad CDF header version", Output::Untouched},
        FaultCase{"cdf_width_30001", {"d", "HEADER:4=117,5=49", "OUT"}, 1, "width<0 || width>30000", Output::Untouched},
        FaultCase{"cdf_height_30001", {"d", "HEADER:6=117,7=49", "OUT"}, 1, "height<0 || height>30000",
                  Output::Untouched},
        FaultCase{"cdf_bpp_17", {"d", "HEADER:8=17", "OUT"}, 1, "bpp<0 || bpp>16", Output::Untouched},
        FaultCase{"cdf_bpp_0", {"d", "HEADER:8=0", "OUT"}, 1, "bpp<1", Output::Untouched},
        FaultCase{"cdf_pred_9", {"d", "HEADER:9=9", "OUT"}, 1, "pred<MINpred || pred>MAXpred", Output::Untouched},
        FaultCase{"cdf_pred_minus_2", {"d", "HEADER:9=254", "OUT"}, 1, "pred<MINpred || pred>MAXpred",
                  Output::Untouched},
        FaultCase{"cdf_evol_6", {"d", "HEADER:10=6", "OUT"}, 1, "evol<MINevol || evol>MAXevol", Output::Untouched},
        FaultCase{"cdf_trigger_2010", {"d", "HEADER:11=201", "OUT"}, 1, "trigger<MINtrigger || trigger>MAXtrigger",
                  Output::Untouched},
        FaultCase{"cdf_maxclen_equal_to_bpp", {"d", "HEADER:12=8", "OUT"}, 1, "maxclen<=bpp || maxclen>MAXmaxclen",
                  Output::Untouched},
        FaultCase{"cdf_maxclen_32", {"d", "HEADER:12=32", "OUT"}, 1, "maxclen<=bpp || maxclen>MAXmaxclen",
                  Output::Untouched},
        FaultCase{"cdf_wmistart_above_wmimax", {"d", "HEADER:13=7", "OUT"}, 1,
                  "wmistart<MINwmistart || wmistart>wmimax", Output::Untouched},
        FaultCase{"cdf_wmimax_16", {"d", "HEADER:14=16", "OUT"}, 1, "wmimax>MAXwmimax", Output::Untouched},
        FaultCase{"cdf_wmistart_and_wmimax_255", {"d", "HEADER:13=255,14=255", "OUT"}, 1, "wmimax>MAXwmimax",
                  Output::Untouched},
        FaultCase{"cdf_wminext_2_to_27", {"d", "HEADER:15=27", "OUT"}, 1, "wminext<MINwminext || wminext>MAXwminext",
                  Output::Untouched},
        FaultCase{"cdf_wminext_2_to_31", {"d", "HEADER:15=31", "OUT"}, 1, "wminext<MINwminext || wminext>MAXwminext",
                  Output::Untouched},
        FaultCase{"cdf_wminext_2_to_255", {"d", "HEADER:15=255", "OUT"}, 1,
                  "wminext<MINwminext || wminext>MAXwminext", Output::Untouched},
        // Values the validation passes: the model rejects the obsolete
        // structures once the output has its header; no rows, no failure.
        FaultCase{"cdf_evol_0", {"d", "HEADER:10=0", "OUT"}, 100, "findmodelparams(): evol value obsolete!!!",
                  Output::Untouched},
        FaultCase{"cdf_evol_4", {"d", "HEADER:10=4", "OUT"}, 100, "findmodelparams(): evol value obsolete!!!",
                  Output::Untouched},
        FaultCase{"cdf_height_0", {"d", "HEADER:6=0,7=0", "OUT"}, 0, "", Output::Written, "P5\n256 0\n255\n"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
