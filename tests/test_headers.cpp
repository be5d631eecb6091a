// The PGM and compressed-file headers, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "formats/headers.hpp"
#include "common/errors.hpp"

using namespace vorken;

namespace {

struct PgmCase {
    std::string bytes;
    const char* message;  // "" when accepted
    int width = 0, height = 0, bpp = 0;
    std::size_t samplebytes = 0;  // bytes after the header
};

TEST(PgmHeader, AcceptedAndRejectedForms) {
    const PgmCase cases[] = {
        {"P5\n640 480\n255\nXY", "", 640, 480, 8, 2},
        {"P5\n640 480\n255\r\nXY", "", 640, 480, 8, 2},
        {"P5640 480 255\nX", "", 640, 480, 8, 1},
        {"P5 +3\t\n2  \n1 trailing # text\nXXXXXX", "", 3, 2, 1, 6},
        {"P5\n1 1\n256\nXX", "", 1, 1, 9, 2},
        {"P5\n1 1\n1000\nXX", "", 1, 1, 10, 2},
        {"P5\n1 1\n65535\nXX", "", 1, 1, 16, 2},
        {"P5\n1 1\n2\nX", "", 1, 1, 2, 1},
        {"P5\n1 1\n128\nX", "", 1, 1, 8, 1},
        {"P5\n30001 1\n255\nX", "", 30001, 1, 8, 1},  // the size limit is the validation's
        {"P5\n2 1\n255 AB\nC\n", "", 2, 1, 8, 2},     // text to a byte 10 is header when the size says so
        {"P5\n1 1\n0\nX", "error in PGMP5 header"},
        {"P5\n1 1\n65536\nX", "error in PGMP5 header"},
        {"P5\n0 1\n255\nX", "error in PGMP5 header"},
        {"P5\n1 -1\n255\nX", "error in PGMP5 header"},
        {"P5\n99999999999 1\n255\nX", "", 2147483647, 1, 8, 1},
        {"P5\n1 1\n99999999999\nX", "error in PGMP5 header"},
        {"P5\n1 1\n-99999999999\nX", "error in PGMP5 header"},
        {"P2\n1 1\n255\nX", "error reading PGMP5 header"},
        {"P6\n1 1\n255\nX", "error reading PGMP5 header"},
        {" P5\n1 1\n255\nX", "error reading PGMP5 header"},
        {"P5\n# comment\n1 1\n255\nX", "", 1, 1, 8, 1},
        {"P5\n1 1\n# c\n255\nX", "", 1, 1, 8, 1},
        {"P5\n1 1\n255", "error reading PGMP5 header"},
        {"P5\n1 1\n255 XY", "", 1, 1, 8, 2},  // netpbm's reading: one blank, then the samples
        {"P5\n1 1\n+\n", "error reading PGMP5 header"},
        {"P5\n1 1", "error reading PGMP5 header"},
        {"", "error reading PGMP5 header"},
    };
    for (const PgmCase& c : cases) {
        std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
        MemoryInStream in(data);
        Geometry g;
        std::string message;
        try {
            readpgmheader(in, g);
        } catch (const VorkenError& e) {
            message = e.message();
            EXPECT_EQ(e.code(), 3);
        }
        EXPECT_EQ(message, c.message) << c.bytes;
        if (*c.message || c.width == 0) continue;
        EXPECT_EQ(g.width, c.width) << c.bytes;
        EXPECT_EQ(g.height, c.height) << c.bytes;
        EXPECT_EQ(g.bpp, c.bpp) << c.bytes;
        // The next byte read is the first sample.
        std::vector<uint8_t> rest(data.size());
        EXPECT_EQ(in.read(rest.data(), rest.size()), c.samplebytes) << c.bytes;
    }
}

// The forms of the end of a header, where the samples begin: netpbm's rule
// (exactly one byte after maxval, or the comment that byte opens) against the
// rest-of-line rule for headers that end their maxval line with a carriage
// return, blanks or a comment. Each form is read from memory and from a
// regular file, where the remaining size can decide between the two
// readings, and from a pipe, where it cannot.
struct PgmForm {
    const char* what;
    std::string header;  // the bytes before the first sample, as read where the size decides
    std::string body;    // the samples and whatever follows them
    const char* sized;   // the failure from memory or a file, "" when read
    const char* piped;   // the failure from a pipe, "" when read
    bool likenetpbm;     // netpbm finds the same samples
};

void PrintTo(const PgmForm& f, std::ostream* os) { *os << f.what; }

const char* const ambiguous = "error in PGMP5 header";
const char* const unreadable = "error reading PGMP5 header";

std::string textrow(std::size_t n, std::size_t linefeed) {
    std::string s(n, 'a');
    if (linefeed < n) s[linefeed] = '\n';
    return s;
}

const PgmForm pgmforms[] = {
    // One reading only: the maxval line ends with its line feed, or what
    // follows the blank after maxval cannot be the rest of a header line.
    {"line feed", "P5\n3 1\n255\n", "a\nb", "", "", true},
    {"GIMP comment", "P5\n# Created by GIMP version 2.10.34 PNM plug-in\n3 1\n255\n", "abc", "", "", true},
    {"comments everywhere", "P5#a\r3#b\n1 #c\n#d\n\t255\n", "abc", "", "", true},
    {"comment after maxval", "P5\n3 1\n255#c\n", "a\nb", "", "", true},
    {"netpbm, binary samples", "P5 3 1 255 ", "\1\n\2", "", "", true},
    {"netpbm, 16 bits", "P5 2 1 65535 ", std::string("\0\n\1\2", 4), "", "", true},
    {"netpbm, tab, no line feed", "P5 3 1 255\t", "abc", "", "", true},
    {"netpbm, a letter after maxval", "P5 3 1 255X", "abc", "", "", true},
    {"netpbm, comment ended by CR", "P5 3 1 255#c\r", "abc", "", "", true},
    {"netpbm, binary samples cut short", "P5 4 1 255 ", "\1\2", "", "", false},
    // Both readings possible: the size decides.
    {"netpbm, text samples", "P5 3 1 255 ", "a\nb", "", ambiguous, true},
    {"netpbm, text samples, an image after", "P5 3 1 255 ", "a\nbP5 1 1 255 z", "", ambiguous, true},
    {"netpbm, text samples, two images after", "P5 3 1 255 ", "a\nbP5\n2 1\n255\nxyP5 1 1 255\tz", "", ambiguous,
     true},
    {"CR LF", "P5\n3 1\n255\r\n", "abc", "", ambiguous, false},
    {"CR LF, an image after", "P5\n3 1\n255\r\n", "abcP5\n1 1\n255\r\nz", "", ambiguous, false},
    {"trailing blanks", "P5\n3 1\n255  \t\n", "abc", "", ambiguous, false},
    {"comment on the maxval line", "P5\n3 1\n255 # made by a script\n", "abc", "", ambiguous, false},
    {"comment ended by CR LF", "P5\n3 1\n255#c\r\n", "abc", "", ambiguous, false},
    {"CR LF cut short", "P5\n4 1\n255\r\n", "ab", "", ambiguous, false},  // the samples run out either way
    // Nothing decides.
    {"netpbm, text samples, bytes after", "P5 3 1 255 ", "a\nbjunk", ambiguous, ambiguous, false},
    {"trailing text, bytes after", "P5\n3 1\n255 text\n", "abcjunk", ambiguous, ambiguous, false},
    // Text far beyond what a header line holds: through a pipe it is
    // samples, in a file the size says the same.
    {"netpbm, long text samples", "P5 70000 1 255 ", textrow(70000, 70000), "", "", true},
    {"netpbm, long text samples with a line feed", "P5 70000 1 255 ", textrow(70000, 65600), "", "", true},
    // Headers that end too early.
    {"end after maxval", "P5\n3 1\n255", "", unreadable, unreadable, false},
    {"comment without end", "P5\n# no end", "", unreadable, unreadable, false},
    {"comment after maxval without end", "P5\n3 1\n255#no end", "", unreadable, unreadable, false},
};

// What reading the header left: the failure, or the bytes after it.
struct HeaderRead {
    std::string failure;
    std::string rest;
    Geometry g;
};

HeaderRead readheader(InStream& in) {
    HeaderRead r;
    try {
        readpgmheader(in, r.g);
    } catch (const VorkenError& e) {
        r.failure = e.message();
    }
    char buf[4096];
    for (std::size_t n; (n = in.read(buf, sizeof buf)) > 0;) r.rest.append(buf, n);
    return r;
}

HeaderRead throughfile(const std::string& bytes, bool pipe) {
    if (!pipe) {
        const auto path = std::filesystem::temp_directory_path() / ("vorken-header-" + std::to_string(getpid()));
        std::FILE* w = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), w);
        std::fclose(w);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        FileInStream in(f);
        HeaderRead r = readheader(in);
        std::fclose(f);
        std::filesystem::remove(path);
        return r;
    }
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fds[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    std::FILE* f = fdopen(fds[0], "rb");
    FileInStream in(f);
    HeaderRead r = readheader(in);  // reads to the end, so the writer always finishes
    writer.join();
    std::fclose(f);
    return r;
}

class PgmForms : public ::testing::TestWithParam<PgmForm> {};

TEST_P(PgmForms, SamplesBeginWhereTheFormSays) {
    const PgmForm& f = GetParam();
    const std::string bytes = f.header + f.body;
    const std::vector<uint8_t> data(bytes.begin(), bytes.end());
    MemoryInStream memory(data);
    const HeaderRead reads[] = {readheader(memory), throughfile(bytes, false), throughfile(bytes, true)};
    const char* const names[] = {"memory", "file", "pipe"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const char* expected = i < 2 ? f.sized : f.piped;
        EXPECT_EQ(reads[i].failure, expected);
        if (*expected == '\0') {
            EXPECT_TRUE(reads[i].rest == f.body) << "samples taken from the wrong place";
        }
    }
}

// netpbm, where it is installed, as the independent reader: it finds the same
// samples in the forms marked so, and others in the forms the rest-of-line
// rule keeps.
TEST(PgmHeader, FormsReadAsNetpbmReadsThem) {
    if (std::system("command -v pnmtoplainpnm >/dev/null 2>&1") != 0) GTEST_SKIP() << "netpbm not installed";
    const auto path = std::filesystem::temp_directory_path() / ("vorken-netpbm-" + std::to_string(getpid()) + ".pgm");
    for (const PgmForm& f : pgmforms) {
        if (*f.sized != '\0' || (f.header + f.body).size() > 1000) continue;  // only complete small images
        SCOPED_TRACE(f.what);
        std::FILE* w = std::fopen(path.c_str(), "wb");
        std::fwrite(f.header.data(), 1, f.header.size(), w);
        std::fwrite(f.body.data(), 1, f.body.size(), w);
        std::fclose(w);
        std::FILE* p = popen(("pnmtoplainpnm " + path.string() + " 2>/dev/null").c_str(), "r");
        std::string plain;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) plain.append(buf, n);
        const int status = pclose(p);
        std::istringstream text(plain);
        std::string magic;
        int width = 0, height = 0, maxval = 0;
        text >> magic >> width >> height >> maxval;
        std::vector<int> netpbm(static_cast<std::size_t>(width) * height);
        for (int& v : netpbm) text >> v;
        const int bytes = maxval > 255 ? 2 : 1;
        std::vector<int> ours(netpbm.size(), -1);
        for (std::size_t i = 0; i < ours.size() && bytes * (i + 1) <= f.body.size(); ++i)
            ours[i] = bytes == 1 ? static_cast<uint8_t>(f.body[i])
                                 : static_cast<uint8_t>(f.body[2 * i]) * 256 + static_cast<uint8_t>(f.body[2 * i + 1]);
        if (f.likenetpbm) {
            EXPECT_EQ(status, 0) << plain;
            EXPECT_EQ(netpbm, ours);
        } else if (status == 0) {
            EXPECT_NE(netpbm, ours);
        }
    }
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Forms, PgmForms, ::testing::ValuesIn(pgmforms), [](const auto& p) {
    std::string name;
    for (const char* c = p.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

TEST(PgmHeader, WrittenForm) {
    Geometry g{100, 50, 16};
    std::vector<uint8_t> out;
    MemoryOutStream o(out);
    writepgmheader(o, g);
    EXPECT_EQ(std::string(out.begin(), out.end()), "P5\n100 50\n65535\n");
    for (auto [bpp, text] : {std::pair{1, "P5\n100 50\n1\n"}, {8, "P5\n100 50\n255\n"}, {10, "P5\n100 50\n1023\n"}}) {
        out.clear();
        g.bpp = bpp;
        writepgmheader(o, g);
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
    }
}

std::vector<uint8_t> cdfbytes(const Geometry& g, const Params& p) {
    std::vector<uint8_t> out;
    MemoryOutStream o(out);
    writecdfheader(o, g, p);
    return out;
}

TEST(CdfHeader, DefaultsFor512By512) {
    EXPECT_EQ(cdfbytes({512, 512, 8}, {}), (std::vector<uint8_t>{0x43, 0x44, 0x46, 0x03, 0x02, 0x00, 0x02, 0x00, 0x08, 0x08,
                                                 0x03, 0x00, 0x1A, 0x00, 0x06, 0x0B}));
}

TEST(CdfHeader, EveryFieldRoundTrips) {
    struct Fields {
        int width, height, bpp, pred, evol, trigger, maxclen, wmistart, wmimax, wminext;
        uint8_t triggerbyte, exponent;
    };
    const Fields cases[] = {
        {1, 1, 1, -1, 1, 0, 2, 0, 0, 1, 0, 0},
        {30000, 257, 16, 8, 5, 2000, 31, 15, 15, 67108864, 200, 26},
        {255, 65535 / 3, 12, 4, 3, 500, 26, 3, 9, 2048, 50, 11},
        {0, 0, 9, 0, 3, 10, 10, 0, 6, 2, 1, 1},
    };
    for (const Fields& f : cases) {
        const Geometry g{f.width, f.height, f.bpp};
        const Params p{f.pred, f.evol, f.trigger, f.maxclen, f.wmistart, f.wmimax, f.wminext};
        std::vector<uint8_t> bytes = cdfbytes(g, p);
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_EQ(bytes[9], static_cast<uint8_t>(f.pred));
        EXPECT_EQ(bytes[11], f.triggerbyte);
        EXPECT_EQ(bytes[15], f.exponent);
        bytes.push_back(0xAB);  // the stream's first byte
        MemoryInStream in(bytes);
        Geometry rg;
        Params rp;
        readcdfheader(in, rg, rp);
        EXPECT_TRUE(rg == g);
        EXPECT_TRUE(rp == p);
        EXPECT_EQ(in.getbyte(), 0xAB);
    }
}

TEST(CdfHeader, DamagedAndShortHeaders) {
    const std::vector<uint8_t> good = {'C', 'D', 'F', 3, 0, 4, 0, 2, 4, 0xFF, 3, 0, 8, 0, 0, 0};
    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    };
    std::vector<Case> cases = {
        {{}, "bad CDF header"},
        {{'C', 'D'}, "bad CDF header"},
        {{'C', 'D', 'G', 3}, "bad CDF header"},
        {{'c', 'D', 'F', 3}, "bad CDF header"},
        {{'C', 'D', 'F'}, "bad CDF header version"},
        {{'C', 'D', 'F', 2}, "bad CDF header version"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 10), "error reading CDF header"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 15), "error reading CDF header"},
        {good, ""},
    };
    for (const Case& c : cases) {
        MemoryInStream in(c.bytes);
        Geometry g;
        Params p;
        std::string message;
        try {
            readcdfheader(in, g, p);
        } catch (const VorkenError& e) {
            message = e.message();
            EXPECT_EQ(e.code(), 3);
        }
        EXPECT_EQ(message, c.message) << c.bytes.size();
    }
}

TEST(CdfHeader, ValuesTheWriterNeverProduces) {
    struct Case {
        int offset;
        uint8_t value;
        int (*field)(const Geometry&, const Params&);
        int expected;
    };
    auto trigger = [](const Geometry&, const Params& p) { return p.trigger; };
    auto wminext = [](const Geometry&, const Params& p) { return p.wminext; };
    auto pred = [](const Geometry&, const Params& p) { return p.pred; };
    auto bpp = [](const Geometry& g, const Params&) { return g.bpp; };
    const Case cases[] = {
        {11, 201, trigger, 2010},  {15, 27, wminext, 1 << 27},  {15, 30, wminext, 1 << 30},
        {15, 31, wminext, INT_MAX}, {15, 255, wminext, INT_MAX}, {9, 0x80, pred, -128},
        {8, 17, bpp, 17},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = {'C', 'D', 'F', 3, 0, 4, 0, 2, 4, 0xFF, 3, 0, 8, 0, 0, 0};
        bytes[c.offset] = c.value;
        MemoryInStream in(bytes);
        Geometry g;
        Params p;
        readcdfheader(in, g, p);
        EXPECT_EQ(c.field(g, p), c.expected) << c.offset << " " << int(c.value);
    }
}

}  // namespace
