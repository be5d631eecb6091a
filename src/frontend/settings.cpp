/*
 * Turns the command line into a settings record and can print that record back. The mode and the
 * file names are taken by position; the switches after them are walked with one index, which each
 * switch moves past itself and its arguments. Most switches with a number are looked up in a table
 * that holds the field, the range and the messages, and they share one routine for conversion and
 * range check with -wm. Every check relies on errorexit not returning: the code after it uses the
 * pointer or value just tested without another guard.
 */
#include "frontend/settings.hpp"

#include <bit>
#include <climits>
#include <cstring>

#include "common/errors.hpp"
#include "common/limits.hpp"

namespace vorken {

// Printed when the mode is missing or unknown. Ranges and defaults are typed out here, while the
// parser checks against the MIN and MAX constants, so a changed limit has to be changed in both
// places.
const char* const usagetext =
    "\n"
    "VORKEN research ver. 04\n"
    "vorken c|d infile outfile [switches]\n"
    "       c - compress\n"
    "       d - decompress\n"
    "       t - test (vorken t infile): decode and verify, write nothing\n"
    "       image format: PGM P5\n"
    "       switches:\n"
    "         -echo      -- echo processed cmdline and input file header\n"
    "         -noheader  -- skip writting output file header (for testing only)\n"
    "         -generic8bpp -- (de)compress 8bpp imgs using generic 16bpp routines\n"
    "                       (slower, for testing only)\n"
    "       compression switches:\n"
    "         -decoronly -- decorrelate only (skip stat. compression)\n"
    "         -pred pred -- pred number: -1 to 8, def.: 8\n"
    "                       -1: raw binary copy \n"
    "                       0-7: Loslles JPEG predictors,\n"
    "                       8: (3A+3B-2C)/4\n"
    "         -evol evol -- model structure: 0 to 5, def.: 3\n"
    "                       1: consecutive bucket sizes: 1 1 1 2 2 4 4 8 8 ...\n"
    "                       3: 1 2 4 8 16 32 64 ...\n"
    "                       5: 1 4 16 64 256 1024 4096 16384 65536\n"
    "                       0, 2, 4: obsolete\n"
    "         -trigger trigger -- bucket trigger: 0 to 2000, def.: 0\n"
    "                       threshold for halving bucket counters\n"
    "                       must be an integer multiple of 10\n"
    "                       0: auto select trigger for evol and wait mask\n"
    "         -maxclen maxclen -- codeword length limit: img. depth+1 to 31, def.: 26\n"
    "         -wm wmistart wmimax wminext -- model update frequency controll \n"
    "                 wmistart -- starting frequency index: 0 to wmimax, def.: 0\n"
    "                       0: 100%, 1: 66%, 2: 40%, 3: 22.2%, 4: 11.8%,\n"
    "                       5: 6.06%, 6: 3.08%, 7: 1.55%, 8: 0.778%, ...\n"
    "                 wmimax -- target frequency index: wmistart to 15, def.: 6\n"
    "                 wminext -- number of pixels encoded before increasing\n"
    "                       frequency index: 1 to 100000000, def.: 2048\n"
    "                       must be an integer power of 2";

// `text` must not be null. Both loops end at the terminating null, which is neither white space
// nor a digit.
int convertarg(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    // Takes one sign at most: in "--5" the second '-' is no digit, so the result is 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // 64 bits leave room for one step past the limit: from at most 2147483648, the next digit
    // gives at most 21474836489.
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // The cap is one above INT_MAX because that is the magnitude of INT_MIN: "-2147483648"
        // stays exact, while the same digits without a sign become 2147483647 below.
        if (value > int64_t{INT_MAX} + 1) value = int64_t{INT_MAX} + 1;  // saturate, keep going
    }
    if (negative) return static_cast<int>(-value);  // INT_MIN at most
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

namespace {

// One switch that takes a single numeric argument.
struct ValueSwitch {
    const char* name;
    // A pointer to member, so that one piece of code can store into whichever parameter the table
    // row names.
    int Params::*field;
    // Both ends are accepted values.
    int low, high;
    bool allowdash;  // only -pred accepts an argument that begins with '-'
    const char* missing;
    const char* range;
    // The message when the switch is given in any mode but compression.
    const char* forbidden;
};

// Only ranges are checked from this table; that a trigger is a multiple of 10, as the usage text
// asks, is not tested here. The low end for -maxclen is 0 because the image depth it depends on is
// unknown while the command line is parsed.
constexpr ValueSwitch valueswitches[] = {
    {"-pred", &Params::pred, MINpred, MAXpred, true, "-pred requires argument",
     "-pred arg out of range", "-pred in forbidden for decompression"},
    {"-evol", &Params::evol, MINevol, MAXevol, false, "-evol requires argument",
     "-evol arg out of range", "-evol in forbidden for decompression"},
    {"-trigger", &Params::trigger, MINtrigger, MAXtrigger, false,
     "-trigger requires argument", "-trigger arg out of range",
     "-trigger in forbidden for decompression"},
    {"-maxclen", &Params::maxclen, 0, MAXmaxclen, false, "-maxclen requires argument",
     "-maxclen arg out of range", "-maxclen in forbidden for decompression"},
};

// Takes argv[i] as a numeric argument: present and, unless allowed, not
// beginning with '-'; converted and range-checked.
int takearg(char** argv, int i, bool allowdash, int low, int high, const char* missing,
            const char* range) {
    const char* arg = argv[i];
    // The null test comes first, since `i` may be the end of argv. With the dash test, "-evol
    // -echo" reports a missing argument instead of converting the next switch to 0.
    if (arg == nullptr || (!allowdash && arg[0] == '-')) errorexit(missing, EXIT_PARAMS);
    int value = convertarg(arg);
    if (value < low || value > high) errorexit(range, EXIT_PARAMS);
    return value;
}

}  // namespace

void parsecmdline(char** argv, Settings& s) {
    // An empty argument list has its null entry at argv[0], and argv[1] would then lie beyond the
    // end.
    const char* mode = argv[0] ? argv[1] : nullptr;
    if (mode == nullptr ||
        (std::strcmp(mode, "c") != 0 && std::strcmp(mode, "d") != 0 && std::strcmp(mode, "t") != 0))
        errorexit(usagetext, EXIT_USAGE);
    // The mode is exactly one known letter by now, so its first character decides. For "d" both
    // flags end up false.
    s.f_compress = mode[0] == 'c';
    s.testonly = mode[0] == 't';
    // Names are taken by position, even when they begin with '-'. Each entry is tested before the
    // next is read, so the end of argv is not passed.
    if (argv[2] == nullptr) errorexit("no infile", EXIT_PARAMS);
    s.infilename = argv[2];
    int i = 3;  // a test names no outfile
    if (!s.testonly) {
        if (argv[3] == nullptr) errorexit("no outfile", EXIT_PARAMS);
        s.outfilename = argv[3];
        i = 4;
    }

    // A branch that accepts a switch advances `i` by one plus its argument count and continues.
    // Arguments are checked for null before they are skipped, so `i` cannot jump over the
    // terminating entry. A repeated switch overwrites the earlier value.
    while (argv[i] != nullptr) {
        const char* sw = argv[i];
        if (std::strcmp(sw, "-echo") == 0) { s.echo = 1; ++i; continue; }
        if (std::strcmp(sw, "-noheader") == 0) { s.noheader = 1; ++i; continue; }
        if (std::strcmp(sw, "-decoronly") == 0) { s.decoronly = 1; ++i; continue; }
        if (std::strcmp(sw, "-generic8bpp") == 0) { s.generic8bpp = 1; ++i; continue; }
        if (std::strcmp(sw, "-v") == 0) { s.verbose = 1; ++i; continue; }
        if (std::strcmp(sw, "-f") == 0) { s.force = 1; ++i; continue; }
        if (std::strcmp(sw, "-auto") == 0) {
            // f_compress is false for a test too, so "t" refuses this switch with the same
            // message.
            if (!s.f_compress) errorexit("-auto in forbidden for decompression", EXIT_PARAMS);
            s.autoparams = 1;
            ++i;
            continue;
        }
        if (std::strcmp(sw, "-check") == 0) {  // compressing: write the trailer; else: require it
            s.check = 1;
            ++i;
            continue;
        }
        if (std::strcmp(sw, "-index") == 0) {
            if (!s.f_compress) errorexit("-index in forbidden for decompression", EXIT_PARAMS);
            s.index = 1;
            ++i;
            continue;
        }

        if (std::strcmp(sw, "-threads") == 0) {
            // This program's own switch takes a whole decimal number and
            // nothing else; a count above what can help is capped by the run.
            const char* arg = argv[i + 1];
            if (arg == nullptr || arg[0] == '-') errorexit("-threads requires argument", EXIT_PARAMS);
            // strspn gives the index of the first character that is no digit: 2 for both "12" and
            // "12x", where the first has its end there and the second an 'x'. An empty argument
            // would pass that test, so it is refused separately.
            if (arg[0] == '\0' || arg[std::strspn(arg, "0123456789")] != '\0')
                errorexit("-threads arg out of range", EXIT_PARAMS);
            // A number too large for an int is not refused but saturates at INT_MAX.
            s.threads = convertarg(arg);
            i += 2;
            continue;
        }

        const ValueSwitch* match = nullptr;
        for (const ValueSwitch& v : valueswitches)
            if (std::strcmp(sw, v.name) == 0) match = &v;
        if (match != nullptr) {
            // Tested before the argument is looked at, so a wrong mode is reported even when the
            // argument is missing too.
            if (!s.f_compress) errorexit(match->forbidden, EXIT_PARAMS);
            s.params.*(match->field) =
                takearg(argv, i + 1, match->allowdash, match->low, match->high, match->missing, match->range);
            i += 2;
            continue;
        }
        if (std::strcmp(sw, "-wm") == 0) {
            if (!s.f_compress) errorexit("-wm in forbidden for decompression", EXIT_PARAMS);
            const char* missing = "-wm requires argument (s)";
            Params& p = s.params;
            // The target index is not known yet, so the start is first checked against the largest
            // one allowed.
            p.wmistart = takearg(argv, i + 1, false, MINwmistart, MAXwmimax, missing, "-wmistart arg out of range");
            // The start just stored is the lower limit here, which keeps wmistart <= wmimax; the
            // order of these two calls matters. For "-wm 4 3 2048" the 4 is accepted, then 3 < 4
            // fails as the wmimax argument.
            p.wmimax = takearg(argv, i + 2, false, p.wmistart, MAXwmimax, missing, "-wmimax arg out of range");
            p.wminext = takearg(argv, i + 3, false, MINwminext, MAXwminext, missing, "-wminext arg out of range");
            i += 4;
            continue;
        }
        // Reached by unknown switches and by surplus file names alike.
        errorexit("commandline syntax error", EXIT_PARAMS);
    }
}

// Each entry starts with a line break and the last has none after it, so whatever is printed next
// must begin its own line.
void echoparams(const Settings& s, std::FILE* out) {
    std::fprintf(out, "\necho=%d", s.echo);
    std::fprintf(out, "\nf_compress=%d", s.f_compress);
    std::fprintf(out, "\nnoheader=%d", s.noheader);
    std::fprintf(out, "\ndecoronly=%d", s.decoronly);
    std::fprintf(out, "\ngeneric8bpp=%d", s.generic8bpp);
    std::fprintf(out, "\ninfilename=%s", s.infilename.c_str());
    std::fprintf(out, "\noutfilename=%s", s.outfilename.c_str());
    std::fprintf(out, "\nFILEFORMATVERSION=%d", FILEFORMATVERSION);
    std::fprintf(out, "\nVORKENVERSION=%d", VORKENVERSION);
    // The parser does not set the geometry; these three lines show the image only once its header
    // has been read.
    std::fprintf(out, "\nwidth=%d", s.geometry.width);
    std::fprintf(out, "\nheight=%d", s.geometry.height);
    std::fprintf(out, "\nbpp=%d", s.geometry.bpp);
    std::fprintf(out, "\npred=%d", s.params.pred);
    std::fprintf(out, "\nevol=%d", s.params.evol);
    std::fprintf(out, "\ntrigger=%d", s.params.trigger);
    std::fprintf(out, "\nmaxclen=%d", s.params.maxclen);
    std::fprintf(out, "\nwmistart=%d", s.params.wmistart);
    std::fprintf(out, "\nwmimax=%d", s.params.wmimax);
    std::fprintf(out, "\nwminext=%d", s.params.wminext);
}

}  // namespace vorken
