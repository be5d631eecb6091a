// The run sequence, shared by the command line and the library.
#pragma once

#include <cstdint>
#include <cstdio>

#include "formats/streams.hpp"
#include "frontend/settings.hpp"

namespace vorken {

// Runs `vorken c|d infile outfile [switches]` from argv (null-terminated) and
// returns the exit status. Prints exactly what the command line prints:
// normal output on stdout (on stderr when the output file is stdout), one
// error message on stderr.
int runcommandline(char** argv);

// What the command line adds to a run on files; the library sets none of it.
struct RunHooks {
    std::FILE* echo = nullptr;      // the echo listing goes here, before validation
    bool standardstreams = false;   // "-" names standard input or output
    bool cleanuponsignal = false;   // SIGINT, SIGTERM and SIGHUP remove the temporary output
    bool progress = false;          // the progress line on standard error (a terminal)
};

// The bytes a run read and wrote, and whether a trailer vouched for a
// decompression's samples.
struct RunTotals {
    uint64_t inbytes = 0, outbytes = 0;
    bool checked = false;
};

// One run on named files, from opening the input to closing the output:
// input header, echo listing, validation, output opened, output header,
// pipeline, and a checked close. A regular output file is written under a
// temporary name in its folder and takes the target's name only when the
// run has succeeded; a failed run leaves an existing target as it was.
// Fails through errorexit.
RunTotals runfiles(Settings& s, const RunHooks& hooks);

// One run between streams: input header, validation, output header (unless
// noheader), pipeline.
void runstreams(Settings& s, InStream& in, OutStream& out);

class TrailedInput;

// The pipeline the settings select, on the PGM samples or the compressed
// stream that follow the input header in `in`. A decompression reads the
// stream through `trailed` (made on `in` after the header), or through one
// of its own when that is null; a test (testonly) writes nothing.
void runpipeline(const Settings& s, InStream& in, OutStream& out, TrailedInput* trailed = nullptr);

// The message for a failed write of this run's output.
const char* writeerrormessage(const Settings& s);

}  // namespace vorken
