#include "formats/headers.hpp"

#include <climits>
#include <cstdio>

#include "frontend/errors.hpp"

namespace vorken {

namespace {

bool isspacebyte(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads an optionally signed decimal number after any white space, the way
// formatted input does. `c` holds the byte looked at next and is left at the
// first byte after the number. Values beyond the signed 32-bit range
// saturate. Returns false when no digit is found.
bool readnumber(InStream& in, int& c, int& value) {
    while (isspacebyte(c)) c = in.getbyte();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = in.getbyte();
    }
    if (c < '0' || c > '9') return false;
    int64_t v = 0;
    for (; c >= '0' && c <= '9'; c = in.getbyte())
        if (v <= INT_MAX) v = v * 10 + (c - '0');
    if (negative) v = -v;
    value = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    return true;
}

}  // namespace

void readpgmheader(InStream& in, Geometry& s) {
    const char* readerror = "error reading PGMP5 header";
    int width = 0, height = 0, maxval = 0;
    if (in.getbyte() != 'P' || in.getbyte() != '5') errorexit(readerror, EXIT_HEADER);
    int c = in.getbyte();
    if (!readnumber(in, c, width) || !readnumber(in, c, height) || !readnumber(in, c, maxval))
        errorexit(readerror, EXIT_HEADER);
    if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535)
        errorexit("error in PGMP5 header", EXIT_HEADER);
    s.width = width;
    s.height = height;
    s.bpp = bitlength(static_cast<uint32_t>(maxval));
    // The rest of the maxval line, up to and including its line feed.
    while (c != '\n') {
        if (c < 0) errorexit(readerror, EXIT_HEADER);
        c = in.getbyte();
    }
}

void writepgmheader(OutStream& out, const Geometry& s) {
    char header[64];
    int n = std::snprintf(header, sizeof header, "P5%c%d %d%c%d%c", 10, s.width, s.height, 10,
                          65535 >> (16 - s.bpp), 10);
    if (n <= 0 || out.write(header, static_cast<std::size_t>(n)) != static_cast<std::size_t>(n) ||
        !out.flush())
        errorexit("error writting PGMP5 header", EXIT_HEADER);
}

void readcdfheader(InStream& in, Geometry& g, Params& p) {
    for (char magic : {'C', 'D', 'F'})
        if (in.getbyte() != magic) errorexit("bad CDF header", EXIT_HEADER);
    if (in.getbyte() != FILEFORMATVERSION) errorexit("bad CDF header version", EXIT_HEADER);
    int b[12];
    for (int& byte : b) byte = in.getbyte();
    for (int byte : b)
        if (byte < 0) errorexit("error reading CDF header", EXIT_HEADER);
    g.width = b[0] * 256 + b[1];
    g.height = b[2] * 256 + b[3];
    g.bpp = b[4];
    p.pred = static_cast<int8_t>(b[5]);
    p.evol = b[6];
    p.trigger = b[7] * 10;
    p.maxclen = b[8];
    p.wmistart = b[9];
    p.wmimax = b[10];
    // An exponent of 31 or more has no signed 32-bit power of two; it
    // saturates and so fails the range check like 27 to 30 do.
    p.wminext = b[11] >= 31 ? INT_MAX : 1 << b[11];
}

void writecdfheader(OutStream& out, const Geometry& g, const Params& p) {
    const uint8_t header[CDFHEADERSIZE] = {
        'C', 'D', 'F', FILEFORMATVERSION,
        static_cast<uint8_t>(g.width >> 8), static_cast<uint8_t>(g.width),
        static_cast<uint8_t>(g.height >> 8), static_cast<uint8_t>(g.height),
        static_cast<uint8_t>(g.bpp), static_cast<uint8_t>(p.pred),
        static_cast<uint8_t>(p.evol), static_cast<uint8_t>(p.trigger / 10),
        static_cast<uint8_t>(p.maxclen), static_cast<uint8_t>(p.wmistart),
        static_cast<uint8_t>(p.wmimax),
        static_cast<uint8_t>(ceil_log_2(static_cast<uint32_t>(p.wminext)))};
    if (out.write(header, sizeof header) != sizeof header || !out.flush())
        errorexit("error writting CDF header", EXIT_HEADER);
}

}  // namespace vorken
