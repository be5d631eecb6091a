// Run options and codec parameters, the command-line parser, the validation
// of a complete parameter set and the echo listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/limits.hpp"
#include "vorken/vorken.hpp"

namespace vorken {


// One record per run: the run's options, the image geometry and the codec
// parameters. The parser fills the options and, when compressing, the
// parameters; the input header fills the geometry (and, when decompressing,
// the parameters). Lower layers are handed only the Geometry or the Params
// part they need.
struct Settings : Geometry, Params {
    int echo = 0;
    int f_compress = 0;
    int noheader = 0;
    int decoronly = 0;
    int generic8bpp = 0;
    int verbose = 0;  // -v: a line of sizes and speed after a successful run
    int autoparams = 0;  // -auto: pred and evol chosen per image (pipeline/autoparams.hpp)
    int threads = 1;     // -threads: threads the run may use, 0 for one per core
    int check = 0;       // -check: the check trailer after the stream (formats/trailer.hpp)
    int testonly = 0;    // mode t: decode and verify, write nothing
    int maxval = 0;      // the PGM's maxval: the source's, or a trailer's; 0 for 2^bpp-1
    std::string infilename;
    std::string outfilename;
};

extern const char* const usagetext;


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
