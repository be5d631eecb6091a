#include "formats/headers.hpp"

#include <climits>
#include <cstdio>

#include "common/errors.hpp"

namespace vorken {

namespace {

const char* const readerror = "error reading PGMP5 header";
const char* const valueerror = "error in PGMP5 header";

bool isspacebyte(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A byte that may stand in the text of a header line: printable ASCII, tab,
// carriage return, vertical tab and form feed.
bool istextbyte(int c) { return (c >= ' ' && c <= '~') || (c >= '\t' && c <= '\r' && c != '\n'); }

// Skips white space and comments. A comment runs from '#' to the end of its
// line, which a line feed or a carriage return ends, as in netpbm; that byte
// then counts as white space. `c` holds the byte looked at next.
template <typename Next>
void skipspace(Next& next, int& c) {
    for (;;) {
        if (c == '#') {
            do c = next();
            while (c >= 0 && c != '\n' && c != '\r');
        } else if (isspacebyte(c)) {
            c = next();
        } else {
            return;
        }
    }
}

// Reads an optionally signed decimal number after any white space and
// comments. `c` holds the byte looked at next and is left at the first byte
// after the number. Values beyond the signed 32-bit range saturate. Returns
// false when no digit is found.
template <typename Next>
bool readnumber(Next& next, int& c, int& value) {
    skipspace(next, c);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = next();
    }
    if (c < '0' || c > '9') return false;
    int64_t v = 0;
    for (; c >= '0' && c <= '9'; c = next())
        if (v <= INT_MAX) v = v * 10 + (c - '0');
    if (negative) v = -v;
    value = static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
    return true;
}

// The values of a header up to the byte right after the digits of maxval.
struct PgmValues {
    int width = 0, height = 0, maxval = 0;
    int after = -1;  // the byte after maxval, -1 when the input ended there

    uint64_t samplebytes() const {
        return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (maxval > 255 ? 2u : 1u);
    }
};

// Reads "P5", width, height and maxval from `next` (a byte, -1 at the end).
// Returns the failure message, or null.
template <typename Next>
const char* readvalues(Next next, PgmValues& v) {
    if (next() != 'P' || next() != '5') return readerror;
    int c = next();
    if (!readnumber(next, c, v.width) || !readnumber(next, c, v.height) || !readnumber(next, c, v.maxval))
        return readerror;
    if (v.width <= 0 || v.height <= 0 || v.maxval <= 0 || v.maxval > 65535) return valueerror;
    v.after = c;
    return nullptr;
}

// The input ahead of its read position, fetched in blocks through peek.
class Lookahead {
public:
    explicit Lookahead(InStream& in) : in_(in) {}
    // The byte `offset` bytes past the read position; -1 past the end of the
    // input or beyond what it can show.
    int at(uint64_t offset) {
        if (offset - start_ >= length_) {  // also when offset < start_
            start_ = offset;
            length_ = in_.peek(offset, block_, sizeof block_);
            if (length_ == 0) return -1;
        }
        return block_[offset - start_];
    }

private:
    InStream& in_;
    uint8_t block_[4096];
    uint64_t start_ = 0;
    std::size_t length_ = 0;
};

// Two readings of where the samples begin after maxval, as byte counts from
// the byte after `after` (-1: the reading does not apply):
//  - netpbm's: after exactly one byte, `after` itself, unless that byte opens
//    a comment, which then runs to its line feed or carriage return;
//  - the line reading: after the first line feed from `after` on, provided
//    that the rest of the maxval line is text (trailing blanks, a carriage
//    return, a comment), as a header line is.
struct SampleStarts {
    int64_t netpbm = -1, line = -1;
};

SampleStarts samplestarts(Lookahead& ahead, uint64_t base, int after) {
    SampleStarts s;
    if (after == '\n') {
        s.netpbm = s.line = 0;
        return s;
    }
    int64_t k = 0;
    if (after != '#') {
        s.netpbm = 0;
    } else {
        for (int b; k < static_cast<int64_t>(MAXPGMHEADERBYTES) && (b = ahead.at(base + static_cast<uint64_t>(k))) >= 0; ++k)
            if (b == '\n' || b == '\r') {
                s.netpbm = k + 1;
                if (b == '\n') s.line = k + 1;
                break;
            }
        if (s.line >= 0 || s.netpbm < 0) return s;
        k = 0;
    }
    if (!istextbyte(after)) return s;
    for (int b; k < static_cast<int64_t>(MAXPGMHEADERBYTES) && (b = ahead.at(base + static_cast<uint64_t>(k))) >= 0 &&
                (b == '\n' || istextbyte(b));
         ++k)
        if (b == '\n') {
            s.line = k + 1;
            break;
        }
    return s;
}

// True when the bytes from `at` to `end` are whole P5 images, each with its
// samples where `netpbm` says (netpbm's reading or the line reading). Gives
// up, with false, after a thousand images.
bool wholeimages(Lookahead& ahead, uint64_t at, uint64_t end, bool netpbm) {
    for (int images = 0; images < 1000; ++images) {
        if (at == end) return true;
        PgmValues v;
        uint64_t pos = at;
        auto next = [&] { return pos - at >= MAXPGMHEADERBYTES ? -1 : ahead.at(pos++); };
        if (readvalues(next, v) != nullptr || v.after < 0) return false;
        const SampleStarts s = samplestarts(ahead, pos, v.after);
        const int64_t start = netpbm ? s.netpbm : s.line;
        if (start < 0 || pos + static_cast<uint64_t>(start) > end) return false;
        pos += static_cast<uint64_t>(start);
        if (v.samplebytes() > end - pos) return false;
        at = pos + v.samplebytes();
    }
    return false;
}

// How many bytes after `v.after` still belong to the header. Where the two
// readings differ, the size of the input decides: the samples must fill it
// exactly or leave only whole images after them (a multi-image file). When
// the input runs short under both readings, the line reading is kept (the
// samples run out whichever is taken). Anything else fails.
uint64_t headerrest(InStream& in, const PgmValues& v) {
    if (v.after == '\n') return 0;
    Lookahead ahead(in);
    const SampleStarts s = samplestarts(ahead, 0, v.after);
    if (s.netpbm == s.line || s.line < 0 || s.netpbm < 0) {
        const int64_t start = s.line < 0 ? s.netpbm : s.line;
        if (start < 0) errorexit(readerror, EXIT_HEADER);
        return static_cast<uint64_t>(start);
    }
    const int64_t left = in.remaining();
    if (left >= s.line) {
        const uint64_t n = v.samplebytes();
        auto fits = [&](int64_t start, bool netpbm) {
            const uint64_t rest = static_cast<uint64_t>(left - start);
            return rest == n || (rest > n && wholeimages(ahead, static_cast<uint64_t>(start) + n,
                                                         static_cast<uint64_t>(left), netpbm));
        };
        const bool netpbm = fits(s.netpbm, true), line = fits(s.line, false);
        if (netpbm != line) return static_cast<uint64_t>(netpbm ? s.netpbm : s.line);
        if (!netpbm && static_cast<uint64_t>(left - s.netpbm) < n) return static_cast<uint64_t>(s.line);
    }
    errorexit(valueerror, EXIT_HEADER);
}

}  // namespace

ImagesAhead imagesahead(InStream& in, int limit) {
    ImagesAhead found;
    if (!in.peeksanywhere()) {
        uint8_t first[3];
        if (in.peek(0, first, sizeof first) == sizeof first && first[0] == 'P' && first[1] == '5' &&
            (isspacebyte(first[2]) || first[2] == '#'))
            found = {1, true};
        return found;
    }
    const int64_t left = in.remaining();
    Lookahead ahead(in);
    for (uint64_t at = 0; found.count < limit;) {
        PgmValues v;
        uint64_t pos = at;
        if (readvalues([&] { return ahead.at(pos++); }, v) != nullptr) break;
        ++found.count;
        if (v.after < 0) break;
        const SampleStarts starts = samplestarts(ahead, pos, v.after);
        const int64_t start = starts.netpbm >= 0 ? starts.netpbm : starts.line;
        if (start < 0) break;
        at = pos + static_cast<uint64_t>(start) + v.samplebytes();
        if (left < 0 || at >= static_cast<uint64_t>(left)) break;
    }
    found.atleast = found.count >= limit;
    return found;
}

void readpgmheader(InStream& in, Geometry& s, int* maxval) {
    PgmValues v;
    uint64_t taken = 0;
    auto next = [&] { return ++taken > MAXPGMHEADERBYTES ? -1 : in.getbyte(); };
    if (const char* failure = readvalues(next, v)) errorexit(failure, EXIT_HEADER);
    s.width = v.width;
    s.height = v.height;
    s.bpp = bitlength(static_cast<uint32_t>(v.maxval));
    if (maxval != nullptr) *maxval = v.maxval;
    if (v.after < 0) errorexit(readerror, EXIT_HEADER);
    for (uint64_t skip = headerrest(in, v); skip > 0;) {
        uint8_t scratch[4096];
        const std::size_t n = skip < sizeof scratch ? static_cast<std::size_t>(skip) : sizeof scratch;
        if (in.read(scratch, n) != n) errorexit(readerror, EXIT_HEADER);
        skip -= n;
    }
}

void writepgmheader(OutStream& out, const Geometry& s, int maxval) {
    char header[64];
    int n = std::snprintf(header, sizeof header, "P5%c%d %d%c%d%c", 10, s.width, s.height, 10,
                          maxval != 0 ? maxval : 65535 >> (16 - s.bpp), 10);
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
