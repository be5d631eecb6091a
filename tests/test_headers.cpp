// The PGM and compressed-file headers, byte for byte.
#include <gtest/gtest.h>

#include "formats/headers.hpp"
#include "frontend/settings.hpp"
#include "frontend/errors.hpp"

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
        {"P5 +3\t\n2  \n1 trailing # text\nX", "", 3, 2, 1, 1},
        {"P5\n1 1\n256\nXX", "", 1, 1, 9, 2},
        {"P5\n1 1\n1000\nXX", "", 1, 1, 10, 2},
        {"P5\n1 1\n65535\nXX", "", 1, 1, 16, 2},
        {"P5\n1 1\n2\nX", "", 1, 1, 2, 1},
        {"P5\n1 1\n128\nX", "", 1, 1, 8, 1},
        {"P5\n30001 1\n255\nX", "", 30001, 1, 8, 1},  // the size limit is the validation's
        {"P5\n2 1\n255 AB\nC\n", "", 2, 1, 8, 2},     // samples up to a byte 10 count as header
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
        {"P5\n# comment\n1 1\n255\nX", "error reading PGMP5 header"},
        {"P5\n1 1\n# c\n255\nX", "error reading PGMP5 header"},
        {"P5\n1 1\n255", "error reading PGMP5 header"},
        {"P5\n1 1\n255 XY", "error reading PGMP5 header"},
        {"P5\n1 1\n+\n", "error reading PGMP5 header"},
        {"P5\n1 1", "error reading PGMP5 header"},
        {"", "error reading PGMP5 header"},
    };
    for (const PgmCase& c : cases) {
        std::vector<uint8_t> data(c.bytes.begin(), c.bytes.end());
        MemoryInStream in(data);
        Settings s;
        std::string message;
        try {
            readpgmheader(in, s);
        } catch (const VorkenError& e) {
            message = e.message();
            EXPECT_EQ(e.code(), 3);
        }
        EXPECT_EQ(message, c.message) << c.bytes;
        if (*c.message || c.width == 0) continue;
        EXPECT_EQ(s.width, c.width) << c.bytes;
        EXPECT_EQ(s.height, c.height) << c.bytes;
        EXPECT_EQ(s.bpp, c.bpp) << c.bytes;
        // The next byte read is the first sample.
        std::vector<uint8_t> rest(data.size());
        EXPECT_EQ(in.read(rest.data(), rest.size()), c.samplebytes) << c.bytes;
    }
}

TEST(PgmHeader, WrittenForm) {
    Settings s;
    s.width = 100;
    s.height = 50;
    std::vector<uint8_t> out;
    MemoryOutStream o(out);
    s.bpp = 16;
    writepgmheader(o, s);
    EXPECT_EQ(std::string(out.begin(), out.end()), "P5\n100 50\n65535\n");
    for (auto [bpp, text] : {std::pair{1, "P5\n100 50\n1\n"}, {8, "P5\n100 50\n255\n"}, {10, "P5\n100 50\n1023\n"}}) {
        out.clear();
        s.bpp = bpp;
        writepgmheader(o, s);
        EXPECT_EQ(std::string(out.begin(), out.end()), text);
    }
}

std::vector<uint8_t> cdfbytes(const Settings& s) {
    std::vector<uint8_t> out;
    MemoryOutStream o(out);
    writecdfheader(o, s, s);
    return out;
}

TEST(CdfHeader, DefaultsFor512By512) {
    Settings s;
    s.width = 512;
    s.height = 512;
    s.bpp = 8;
    EXPECT_EQ(cdfbytes(s), (std::vector<uint8_t>{0x43, 0x44, 0x46, 0x03, 0x02, 0x00, 0x02, 0x00, 0x08, 0x08,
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
        Settings s;
        s.width = f.width; s.height = f.height; s.bpp = f.bpp; s.pred = f.pred; s.evol = f.evol;
        s.trigger = f.trigger; s.maxclen = f.maxclen; s.wmistart = f.wmistart; s.wmimax = f.wmimax;
        s.wminext = f.wminext;
        std::vector<uint8_t> bytes = cdfbytes(s);
        ASSERT_EQ(bytes.size(), 16u);
        EXPECT_EQ(bytes[9], static_cast<uint8_t>(f.pred));
        EXPECT_EQ(bytes[11], f.triggerbyte);
        EXPECT_EQ(bytes[15], f.exponent);
        bytes.push_back(0xAB);  // the stream's first byte
        MemoryInStream in(bytes);
        Settings r;
        readcdfheader(in, r, r);
        EXPECT_EQ(std::tie(r.width, r.height, r.bpp, r.pred, r.evol, r.trigger, r.maxclen, r.wmistart, r.wmimax, r.wminext),
                  std::tie(s.width, s.height, s.bpp, s.pred, s.evol, s.trigger, s.maxclen, s.wmistart, s.wmimax, s.wminext));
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
        Settings s;
        std::string message;
        try {
            readcdfheader(in, s, s);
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
        int Settings::*field;
        int expected;
    };
    const Case cases[] = {
        {11, 201, &Settings::trigger, 2010},  {15, 27, &Settings::wminext, 1 << 27},
        {15, 30, &Settings::wminext, 1 << 30}, {15, 31, &Settings::wminext, INT_MAX},
        {15, 255, &Settings::wminext, INT_MAX}, {9, 0x80, &Settings::pred, -128},
        {8, 17, &Settings::bpp, 17},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = {'C', 'D', 'F', 3, 0, 4, 0, 2, 4, 0xFF, 3, 0, 8, 0, 0, 0};
        bytes[c.offset] = c.value;
        MemoryInStream in(bytes);
        Settings s;
        readcdfheader(in, s, s);
        EXPECT_EQ(s.*(c.field), c.expected) << c.offset << " " << int(c.value);
    }
}

}  // namespace
