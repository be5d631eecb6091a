// Run options and codec parameters, the command-line parser, the validation
// of a complete parameter set and the echo listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vorken {

inline constexpr int FILEFORMATVERSION = 3;
inline constexpr int VORKENVERSION = 4;

inline constexpr int MINpred = -1, MAXpred = 8;
inline constexpr int MINevol = 0, MAXevol = 5;
inline constexpr int MINtrigger = 0, MAXtrigger = 2000;
inline constexpr int MAXmaxclen = 31;
inline constexpr int MINwmistart = 0, MAXwmimax = 15;
inline constexpr int MINwminext = 1, MAXwminext = 100000000;
inline constexpr int MAXdimension = 30000;
inline constexpr int MAXbpp = 16;

// One record per run. The parser fills the options, the input header the
// geometry (and, when decompressing, the codec parameters).
struct Settings {
    int echo = 0;
    int f_compress = 0;
    int noheader = 0;
    int decoronly = 0;
    int generic8bpp = 0;
    int verbose = 0;  // -v: a line of sizes and speed after a successful run
    std::string infilename;
    std::string outfilename;
    int width = 0;
    int height = 0;
    int bpp = 0;
    int pred = 8;
    int evol = 3;
    int trigger = 0;
    int maxclen = 26;
    int wmistart = 0;
    int wmimax = 6;
    int wminext = 2048;
};

extern const char* const usagetext;

// Bit length of x: 0 for 0, else the position of the highest one bit plus 1.
int bitlength(uint32_t x);
// 0 for x = 1, otherwise the bit length of x - 1.
int ceil_log_2(uint32_t x);

// atoi-like conversion: leading white space, optional sign, digits up to the
// first other character, 0 without digits. Values beyond the signed 32-bit
// range saturate, so they fall out of every range check.
int convertarg(const char* text);

// Fills `s` from argv (read up to its terminating null entry) or fails.
void parsecmdline(char** argv, Settings& s);
// Checks the complete record; fails with the first violated rule.
void checkparams(const Settings& s);
// Prints the nineteen-line listing of the processed parameters.
void echoparams(const Settings& s, std::FILE* out);

}  // namespace vorken
