// The command line's settings, its parser and the echo listing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "library/run.hpp"

namespace vorken {

// One record per run: the run's settings, which the library's run takes,
// and what only the command line needs. The parser fills the options and,
// when compressing, the parameters; the input header fills the geometry
// (and, when decompressing, the parameters).
struct Settings : RunSettings {
    int echo = 0;
    int verbose = 0;  // -v: a line of sizes and speed after a successful run
    int force = 0;    // -f: write over a file of the other kind, and onto a terminal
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
// Prints the nineteen-line listing of the processed parameters.
void echoparams(const Settings& s, std::FILE* out);

}  // namespace vorken
